/*
 * Tests range parsing against a file size, the rule for which range sets are worth sending, and
 * the Content-Range and boundary texts.
 */
#include "rpc/byte_ranges.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vok {

// Lets gtest print a ByteRange as {start, length} in failure messages; gtest finds it by
// argument-dependent lookup in vok.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << "{" << r.start << ", " << r.length << "}"; }

namespace {

// Every header read against a file of 100 bytes (or the size given).
TEST(ByteRanges, ParseAgainstTheFileSize) {
  struct Case {
    std::string header;
    RangeKind kind;
    std::vector<ByteRange> ranges;
    // Each case reads against 100 bytes unless it names another size. The two cases with size 0
    // show that nothing can overlap an empty file.
    int64_t size = 100;
  } cases[] = {
      {"bytes=0-9", RangeKind::kOk, {{0, 10}}},
      {"bytes=90-", RangeKind::kOk, {{90, 10}}},
      {"bytes=-10", RangeKind::kOk, {{90, 10}}},
      {"bytes=-500", RangeKind::kOk, {{0, 100}}},
      {"bytes=95-1000", RangeKind::kOk, {{95, 5}}},
      {"bytes=95-99999999999999999999999", RangeKind::kOk, {{95, 5}}},
      {"Bytes = 10-19 ", RangeKind::kOk, {{10, 10}}},
      {"bytes=0-1,98-", RangeKind::kOk, {{0, 2}, {98, 2}}},
      {"bytes=100-,0-4", RangeKind::kOk, {{0, 5}}},
      {"bytes=0-99,0-99", RangeKind::kOk, {{0, 100}, {0, 100}}},
      {"bytes=100-", RangeKind::kNoOverlap, {}},
      {"bytes=200-300, 150-", RangeKind::kNoOverlap, {}},
      {"bytes=-0", RangeKind::kNoOverlap, {}},
      {"bytes=0-", RangeKind::kNoOverlap, {}, 0},
      {"bytes=-5", RangeKind::kNoOverlap, {}, 0},
      {"items=0-5", RangeKind::kIgnore, {}},
      {"bytes= , ", RangeKind::kIgnore, {}},
      {"bytes=5-2", RangeKind::kInvalid, {}},
      {"bytes=a-b", RangeKind::kInvalid, {}},
      {"bytes=5", RangeKind::kInvalid, {}},
      {"bytes=+5-9", RangeKind::kInvalid, {}},
      {"bytes", RangeKind::kInvalid, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.header);
    std::vector<ByteRange> got;
    EXPECT_EQ(ParseRange(tc.header, tc.size, got), tc.kind);
    // Ranges are not compared for kInvalid, since ParseRange may have appended some before it met
    // the bad item.
    if (tc.kind != RangeKind::kInvalid) {
      EXPECT_EQ(got, tc.ranges);
    }
  }
}

TEST(ByteRanges, ASetIsWorthSendingOnlyWhenSmallerThanTheFile) {
  EXPECT_TRUE(RangesReasonable({{0, 10}, {50, 50}}, 100));
  EXPECT_TRUE(RangesReasonable({{0, 100}}, 100));
  EXPECT_FALSE(RangesReasonable({{0, 100}, {0, 1}}, 100));  // more than the file in all
  // kMaxRanges one-byte ranges add up to 64 of 100 bytes and pass. A 65th makes 65, still within
  // the file, but breaks the count.
  std::vector<ByteRange> most(kMaxRanges, ByteRange{0, 1});
  EXPECT_TRUE(RangesReasonable(most, 100));
  most.push_back({1, 1});
  EXPECT_FALSE(RangesReasonable(most, 100));  // too many, however small
}

TEST(ByteRanges, ContentRangeAndBoundary) {
  EXPECT_EQ(ContentRange({0, 10}, 100), "bytes 0-9/100");
  EXPECT_EQ(ContentRange({99, 1}, 100), "bytes 99-99/100");
  const std::string b = RandomBoundary();
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls differ because each draws new random bytes.
  EXPECT_NE(RandomBoundary(), b);
}

}  // namespace
}  // namespace vok
