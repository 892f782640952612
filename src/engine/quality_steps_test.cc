#include "engine/quality_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace vok {
namespace {

// Scores that rise with the quality the way encoders' do, and the ways they do not quite.
struct Curve {
  const char* name;
  double (*score)(int q);
};
const Curve kCurves[] = {
    {"linear at the assumed slope", [](int q) { return 40 + 0.5 * q; }},
    {"steep", [](int q) { return -100 + 3.0 * q; }},
    {"shallow", [](int q) { return 60 + 0.05 * q; }},
    {"saturating", [](int q) { return 100 - 60 * std::exp(-q / 25.0); }},
    {"plateaus of five", [](int q) { return 30 + 0.6 * (q / 5 * 5); }},
    {"a jump at 93", [](int q) { return q < 93 ? 40 + 0.3 * q : 76 + 0.1 * q; }},
    {"flat, then a cliff at 90", [](int q) { return q < 90 ? 40 + 0.01 * q : 100.0; }},
    {"convex", [](int q) { return 100 * std::pow(q / 100.0, 8); }},
};

TEST(LowestReaching, FindsTheLowestQualityThatReaches) {
  const double thresholds[] = {0, 45, 60, 65.5, 70, 75, 79.9, 85, 200};
  const int guesses[] = {0, 50, 72, 100};
  for (const auto& c : kCurves) {
    for (double t : thresholds) {
      for (int guess : guesses) {
        SCOPED_TRACE(std::string(c.name) + " threshold " + std::to_string(t) + " guess " +
                     std::to_string(guess));
        std::optional<int> want;
        for (int q = 0; q <= 100 && !want; ++q) {
          if (c.score(q) >= t) want = q;
        }
        std::map<int, double> scored;
        std::set<int> asked;
        int calls = 0;
        auto got = LowestReaching(scored, t, 0, 100, guess, [&](int q) -> Result<double> {
          EXPECT_TRUE(asked.insert(q).second) << "quality " << q << " scored twice";
          EXPECT_GE(q, 0);
          EXPECT_LE(q, 100);
          ++calls;
          return c.score(q);
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
        // Never worse than twice a bisection of 101 qualities (7 halvings), plus the guess.
        EXPECT_LE(calls, 15);
        EXPECT_EQ(scored.size(), asked.size());
      }
    }
  }
}

// On the slope it assumes, a search ends in two encodes; a second threshold reuses the scores
// kept from the first.
TEST(LowestReaching, FewEncodesWhenTheSlopeIsRight) {
  auto score = [](int q) { return 40 + 0.5 * q; };
  std::map<int, double> scored;
  int calls = 0;
  auto scoreAt = [&](int q) -> Result<double> {
    ++calls;
    return score(q);
  };
  auto first = LowestReaching(scored, 73, 30, 100, 60, scoreAt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 66);
  EXPECT_LE(calls, 3);
  calls = 0;
  auto again = LowestReaching(scored, 73, 30, 100, 60, scoreAt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 66);
  EXPECT_EQ(calls, 0);
  auto higher = LowestReaching(scored, 75, 30, 100, 60, scoreAt);
  ASSERT_TRUE(higher.has_value());
  EXPECT_EQ(*higher, 70);
  EXPECT_LE(calls, 2);
}

// A narrower range is searched inside itself only, and an encoder's error ends the search.
TEST(LowestReaching, RangeAndErrors) {
  std::map<int, double> scored;
  auto got = LowestReaching(scored, 50, 60, 80, 70, [](int q) -> Result<double> {
    EXPECT_GE(q, 60);
    EXPECT_LE(q, 80);
    return static_cast<double>(q);
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 60);
  auto none = LowestReaching(scored, 90, 60, 80, 70, [](int q) -> Result<double> { return q; });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  const Error broken = Error::Fixed("encoder broke");
  std::map<int, double> fresh;
  auto failed = LowestReaching(fresh, 50, 0, 100, 50,
                               [&](int) -> Result<double> { return Fail(broken); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(broken));
}

}  // namespace
}  // namespace vok
