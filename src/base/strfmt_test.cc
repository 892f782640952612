#include "base/strfmt.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("data short, total %v, needed %v", 3, size_t{10}), "data short, total 3, needed 10"},
      {Sprintf("[cmd] %s: %s", std::string("/bin/x"), "exit status 1"), "[cmd] /bin/x: exit status 1"},
      {Sprintf("--resize=%vx%v", 200, -1), "--resize=200x-1"},
      {Sprintf("<%X>", 0xFFD8), "<FFD8>"},
      {Sprintf("%v %v", true, Error::New("boom")), "true boom"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v"), "%!v(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, FixedErrorsCompareByIdentity) {
  static const Error fixed = Error::Fixed("ALREADY_COMPRESSED");
  Error copy = fixed;
  EXPECT_TRUE(copy.Is(fixed));
  EXPECT_FALSE(Error::New("ALREADY_COMPRESSED").Is(fixed));
  EXPECT_EQ(Error::FromErrno(2, "open /x").text(), "open /x: no such file or directory");
}

}  // namespace
}  // namespace vok
