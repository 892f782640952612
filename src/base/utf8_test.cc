#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(MakeUtf8Valid, RepairsEachBadByteAndReplacementCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"A\xFF" "B", "A?B"},
      {"A\xE2\x82", "A??"},                       // truncated 3-byte sequence
      {"\xEF\xBF\xBD", "?"},                      // U+FFFD itself
      {"\xC0\xAF", "??"},                         // overlong "/"
      {"\xED\xA0\x80", "???"},                    // surrogate U+D800
      {"\xF4\x90\x80\x80", "????"},               // above U+10FFFF
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"exit status 1|\xFF\xFE", "exit status 1|??"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeUtf8Valid(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vok
