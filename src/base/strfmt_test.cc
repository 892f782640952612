/*
 * Table-driven checks of the formatting, error and log-text helpers. Each test first builds an
 * array of cases, each holding a computed value and the expected one, and then compares every
 * pair, so a failure names the case by its input.
 */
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
  // Every Sprintf call already ran while the array was built; the loop only compares. The last
  // case shows that a verb with no argument left is written as "%!v(MISSING)" and does not fail.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A copy of a fixed error keeps its identity, while a new error with the same text does not match
// it. FromErrno appends the system's message for the errno to the given context.
TEST(Error, FixedErrorsCompareByIdentity) {
  static const Error fixed = Error::Fixed("ALREADY_COMPRESSED");
  Error copy = fixed;
  EXPECT_TRUE(copy.Is(fixed));
  EXPECT_FALSE(Error::New("ALREADY_COMPRESSED").Is(fixed));
  EXPECT_EQ(Error::FromErrno(2, "open /x").text(), "open /x: no such file or directory");
}

TEST(LogSafeText, EscapesAndCaps) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    size_t cap;
    std::string want;
  } cases[] = {
      {"plain text", 100, "plain text"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 100, "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb\tc\rd\\e", 100, "a\\nb\\tc\\rd\\\\e"},
      {"\x00\x1b[31m\x7f"s, 100, "\\x00\\x1b[31m\\x7f"},
      {"\xff\xd8\xff\xe0", 100, "\\xff\\xd8\\xff\\xe0"},       // a JPEG's first bytes
      {"\xc2\x85", 100, "\\xc2\\x85"},                         // C1 control U+0085
      {"\xc0\xaf \xed\xa0\x80 \xe2\x82", 100,                  // overlong, surrogate, cut
       "\\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
      {"0123456789", 4, "0123...(10 bytes)"},
      {"ab\xe2\x82\xac", 4, "ab...(5 bytes)"},                    // never half a character
      {"0123", 4, "0123"},
  };
  // The cap counts input bytes. For "ab€" (5 bytes) with cap 4, the euro sign spans bytes 2 to 4
  // and would cross the cap, so only "ab" is kept. Input exactly at the cap, as with "0123", gets
  // no note.
  for (const auto& c : cases) EXPECT_EQ(LogSafeText(c.in, c.cap), c.want) << c.in;
}

// LogCut cuts where LogSafeText cuts and escapes nothing: escaping its result gives what
// LogSafeText gives, so a caller that only bounds its text gets the same line from the logger.
TEST(LogCut, CutsLikeLogSafeTextWithoutEscaping) {
  // The "\xff\xfe\xfd" case cuts after two bytes, showing that invalid bytes count as one
  // character each and are cut as such.
  struct Case {
    std::string in;
    size_t cap;
    std::string want;
  } cases[] = {
      {"0123456789", 4, "0123...(10 bytes)"},
      {"ab\xe2\x82\xac", 4, "ab...(5 bytes)"},
      {"a\nb\x1b", 100, "a\nb\x1b"},
      {"\xff\xfe\xfd", 2, "\xff\xfe...(3 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogCut(c.in, c.cap), c.want) << c.in;
    const std::string escaped = LogSafeText(c.in, c.cap);
    // The largest size_t as the cap means no second cut. Escaping LogCut's output must then match
    // LogSafeText applied directly.
    EXPECT_EQ(LogSafeText(LogCut(c.in, c.cap), static_cast<size_t>(-1)), escaped) << c.in;
  }
}

}  // namespace

}  // namespace vok
