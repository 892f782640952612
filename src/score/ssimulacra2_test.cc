#include "score/ssimulacra2.h"

#include <gtest/gtest.h>

#include "score/pooled_score.h"
#include "score/scale_chain.h"

namespace vok::score {
namespace {

// A width x height picture with `channels` channels whose samples follow a fixed pattern
// (different per channel and per seed); alpha, when present, is `alpha`.
Image Pattern(int width, int height, int channels, int seed = 0, int alpha = 255) {
  Image img{width, height, channels, {}};
  img.pix.resize(size_t(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * channels;
      for (int c = 0; c < channels; ++c) p[c] = uint8_t((x * 7 + y * 13 + c * 50 + seed * 31) ^ (x * y));
      if (channels == 2 || channels == 4) p[channels - 1] = uint8_t(alpha);
    }
  }
  return img;
}

TEST(Ssimulacra2, IdenticalPicturesScoreOneHundred) {
  struct Case {
    int w, h, channels;
  } cases[] = {{8, 8, 3}, {9, 17, 1}, {64, 48, 3}, {33, 21, 4}, {40, 40, 2}, {300, 20, 3}};
  for (const auto& c : cases) {
    const Image img = Pattern(c.w, c.h, c.channels);
    auto s = Ssimulacra2(img, img);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, 100.0) << c.w << "x" << c.h << "x" << c.channels;
  }
}

TEST(Ssimulacra2, DifferentPicturesScoreLess) {
  auto s = Ssimulacra2(Pattern(64, 48, 3, 0), Pattern(64, 48, 3, 1));
  ASSERT_TRUE(s);
  EXPECT_LT(*s, 100.0);
}

TEST(Ssimulacra2, RefusesWhatItCannotScore) {
  struct Case {
    const char* what;
    Image a, b;
    const Error& want;
  } cases[] = {
      {"7 wide", Pattern(7, 8, 3), Pattern(7, 8, 3), ErrScoreTooSmall},
      {"7 high", Pattern(8, 7, 3), Pattern(8, 7, 3), ErrScoreTooSmall},
      {"1x1", Pattern(1, 1, 3), Pattern(1, 1, 3), ErrScoreTooSmall},
      {"width differs", Pattern(16, 16, 3), Pattern(17, 16, 3), ErrScoreSizeMismatch},
      {"height differs", Pattern(16, 16, 3), Pattern(16, 15, 3), ErrScoreSizeMismatch},
      {"small distorted", Pattern(16, 16, 3), Pattern(4, 4, 3), ErrScoreSizeMismatch},
      {"no pixels", Image{16, 16, 3, {}}, Pattern(16, 16, 3), ErrScoreBadPicture},
      {"five channels", Pattern(16, 16, 3), Image{16, 16, 5, ByteVec(16 * 16 * 5)}, ErrScoreBadPicture},
  };
  for (const auto& c : cases) {
    auto s = Ssimulacra2(c.a, c.b);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().Is(c.want)) << c.what << ": " << s.error().text();
  }
}

TEST(Ssimulacra2, TransparencyHidesColourAndOpaqueAlphaChangesNothing) {
  // Fully transparent pixels count as the background, whatever colour they carry.
  auto hidden = Ssimulacra2(Pattern(32, 32, 4, 0, 0), Pattern(32, 32, 4, 5, 0));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, 100.0);
  // Opaque alpha: the same score as without the channel.
  auto rgb = Ssimulacra2(Pattern(32, 32, 3, 0), Pattern(32, 32, 3, 2));
  auto rgba = Ssimulacra2(Pattern(32, 32, 4, 0), Pattern(32, 32, 4, 2));
  ASSERT_TRUE(rgb && rgba);
  EXPECT_NE(*rgb, 100.0);
  EXPECT_NEAR(*rgba, *rgb, 1e-9);
  // Half transparent: the differences shrink, so the score rises.
  auto half = Ssimulacra2(Pattern(32, 32, 4, 0, 128), Pattern(32, 32, 4, 2, 128));
  ASSERT_TRUE(half);
  EXPECT_GT(*half, *rgb);
}

TEST(Ssimulacra2, ScalesStopAfterTheFirstUnderEightPixels) {
  struct Case {
    int w, h;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {7, 100, {}},
      {8, 8, {{8, 8}, {4, 4}}},
      {37, 23, {{37, 23}, {19, 12}, {10, 6}}},
      {64, 64, {{64, 64}, {32, 32}, {16, 16}, {8, 8}, {4, 4}}},
      {256, 9, {{256, 9}, {128, 5}}},
      {1000, 1000, {{1000, 1000}, {500, 500}, {250, 250}, {125, 125}, {63, 63}, {32, 32}}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanScales(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(PooledScore, NoErrorIsOneHundredAndWeightsFollowTheScalesPresent) {
  std::vector<ScalePools> six(6), one(1);
  EXPECT_EQ(ScoreFromPools(six), 100.0);
  // The mean artifact map of Y at the first scale: the eighth weight when only one scale
  // exists (0.000437...), the 38th (zero) when there are six.
  one[0].artifact[1][0] = 1.0;
  six[0].artifact[1][0] = 1.0;
  EXPECT_LT(ScoreFromPools(one), 100.0);
  EXPECT_EQ(ScoreFromPools(six), 100.0);
  // A large error maps below zero; more error, lower score.
  std::vector<ScalePools> bad(6), worse(6);
  bad[0].ssim[1][1] = 0.1;  // weight 1.84
  worse[0].ssim[1][1] = 0.2;
  EXPECT_LT(ScoreFromPools(worse), ScoreFromPools(bad));
  EXPECT_LT(ScoreFromPools(bad), 100.0);
}

}  // namespace
}  // namespace vok::score
