// The memory estimate of a run counts the score of its result: after the encoders for a plain
// compression (the larger of the two), beside them for a target-score search.
#include "engine/memory_cost.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(EstimateCompressMemory, CountsTheScore) {
  constexpr int64_t w = 6000, h = 4000;  // 24 MP
  constexpr double px = static_cast<double>(w * h);
  struct Case {
    const char* decoder;
    CompressOptions options;
    double perPixel;  // expected bytes per pixel above the fixed overhead
  } cases[] = {
      {"jpeg", {}, 13.1},                                    // cjpeg-mod's peak is above the score's
      {"png", {}, 9},                                        // the score's peak is above pngquant's
      {"png", {.format = "webp_lossless"}, 34.3},            // lossless: not decoded, 100
      {"jpeg", {.targetScore = 80}, 13.1 + 9},               // the search holds the original
      {"png", {.targetScore = 80}, 5.5 + 9},
      {"jpeg", {.targetSize = 100000, .targetScore = 80}, 13.1 + 10},  // the size search wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decoder) + " " + String(c.options));
    EXPECT_EQ(EstimateCompressMemory(c.decoder, w, h, c.options),
              kRunOverheadBytes + static_cast<int64_t>(px * c.perPixel));
  }
}

}  // namespace
}  // namespace vok
