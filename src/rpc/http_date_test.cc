/*
 * Checks ParseHttpDate on all three forms, on letter case and surrounding whitespace, and on the
 * texts it must reject. Checks FormatHttpDate on known instants, a negative one included, and that
 * parsing a formatted date gives back the same second.
 */
#include "rpc/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vok {
namespace {

TEST(HttpDate, ThreeFormsAndFormatting) {
  // 9075 days after the epoch plus 31777 seconds of the day.
  constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"sun, 06 NOV 1994 08:49:37 GMT", k1994},
      {" Sun, 06 Nov 1994 08:49:37 GMT ", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Wednesday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years below 69: 20xx
      {"Wed, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT+1", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  // The rejections cover an impossible leap day, hour 24, minute 60, a one-digit day in the fixed
  // form, a zone other than GMT or UTC, trailing text, a missing clock and bare numbers.
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.want) << c.text;

  EXPECT_EQ(FormatHttpDate(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHttpDate(1709208000), "Thu, 29 Feb 2024 12:00:00 GMT");
  // The leap day of 2000 at midnight, the last second before 2100, and an ordinary instant.
  for (int64_t t : {int64_t(951782400), int64_t(4102444799), int64_t(1700000000)}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t) << t;
  }
}

}  // namespace
}  // namespace vok
