/*
 * Tests the resampler against an independent double-precision Mitchell–Netravali filter on random
 * pictures. It checks that alpha keeps transparent colour out of both the filter and the box
 * average, and verifies box averaging and the shrink-then-filter path with worked values. The
 * reference builds normalised weights per axis and applies them in two separable passes:
 * horizontal into a double buffer, then vertical with rounding.
 */
#include "thumb/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vok {
namespace {

// Mitchell–Netravali with B = C = 1/3, straight from the paper's piecewise cubic.
double mitchell(double x) {
  constexpr double B = 1.0 / 3, C = 1.0 / 3;
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2) {
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  }
  return 0;
}

// One output sample along one axis: pixel centres mapped, the kernel widened by the reduction
// factor, weights normalised, edges clamped.
std::vector<std::vector<std::pair<int, double>>> weights(int in, int out) {
  // s is output over input. For reductions widen = s stretches the kernel by 1/s so it covers
  // every source pixel folding into one output pixel; enlargements keep the unit kernel.
  const double s = static_cast<double>(out) / in, widen = std::min(1.0, s);
  std::vector<std::vector<std::pair<int, double>>> all(out);
  for (int o = 0; o < out; o++) {
    const double centre = (o + 0.5) / s;
    // The radius in source pixels covers the widened support 2 / widen plus one for the truncated
    // centre: 24 to 10 gives ceil(4.8) + 1 = 6.
    const int r = static_cast<int>(std::ceil(2 / widen)) + 1;
    double sum = 0;
    for (int i = static_cast<int>(centre) - r; i <= static_cast<int>(centre) + r; i++) {
      double w = mitchell((i + 0.5 - centre) * widen);
      if (w == 0) continue;
      // Taps past an edge are clamped to the border pixel, which may then appear several times
      // with separate weights.
      all[o].push_back({std::clamp(i, 0, in - 1), w});
      sum += w;
    }
    // Normalising makes the weights sum to 1, so a flat picture stays flat even with clamped taps.
    for (auto& p : all[o]) p.second /= sum;
  }
  return all;
}

Image reference(const Image& src, int w, int h) {
  const int ch = src.channels;
  auto wx = weights(src.width, w), wy = weights(src.height, h);
  std::vector<double> tmp(static_cast<size_t>(w) * src.height * ch);
  for (int y = 0; y < src.height; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < ch; c++) {
        double v = 0;
        for (auto [i, wt] : wx[x]) v += wt * src.row(y)[i * ch + c];
        tmp[(static_cast<size_t>(y) * w + x) * ch + c] = v;
      }
  Image out{w, h, ch, ByteVec(static_cast<size_t>(w) * h * ch)};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < ch; c++) {
        double v = 0;
        for (auto [i, wt] : wy[y]) v += wt * tmp[(static_cast<size_t>(i) * w + x) * ch + c];
        // The result is rounded and clamped to 0..255 because the cubic's negative lobes can
        // overshoot.
        out.row(y)[x * ch + c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

Image noise(int w, int h, int ch, unsigned seed) {
  std::mt19937 rng(seed);
  Image img{w, h, ch, ByteVec(static_cast<size_t>(w) * h * ch)};
  // Each byte takes the low 8 bits of one generator output, and the fixed seed makes runs
  // repeatable.
  for (auto& b : img.pix) b = static_cast<uint8_t>(rng());
  return img;
}

TEST(Resample, MatchesTheMitchellNetravaliFilter) {
  struct Case {
    int sw, sh, ch, w, h;
  } cases[] = {
      {24, 16, 3, 10, 7},   // down
      {24, 16, 1, 37, 29},  // up
      {40, 40, 3, 200, 100},  // exact size, aspect not kept
      {31, 17, 1, 5, 17},   // one axis only
  };
  for (const Case& c : cases) {
    Image src = noise(c.sw, c.sh, c.ch, 7);
    auto got = Resample(src, c.w, c.h);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, c.w);
    ASSERT_EQ(got->height, c.h);
    Image want = reference(src, c.w, c.h);
    int worst = 0;
    for (size_t i = 0; i < want.pix.size(); i++) worst = std::max(worst, std::abs(got->pix[i] - want.pix[i]));
    EXPECT_LE(worst, 2) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

TEST(Resample, TransparentPixelsLendNoColour) {
  // Left half transparent red, right half opaque blue.
  Image src{8, 4, 4, ByteVec(8 * 4 * 4)};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 8; x++) {
      uint8_t* p = src.row(y) + x * 4;
      if (x < 4) p[0] = 255; else p[2] = p[3] = 255;
    }
  for (auto img : {Resample(src, 3, 2), Resample(src, 2, 1), Result<Image>(BoxShrink(src, 8, 4))}) {
    ASSERT_TRUE(img);
    for (size_t i = 0; i < img->pix.size(); i += 4) {
      // Fully transparent output pixels carry no meaningful colour, so they are skipped.
      if (img->pix[i + 3] == 0) continue;
      EXPECT_LT(img->pix[i], 8) << "red leaked at " << i / 4;
      EXPECT_GT(img->pix[i + 2], 247);
    }
  }
  Image half = BoxShrink(src, 8, 4);
  // One block of 32 pixels, 16 of them opaque blue, gives colour 255*255*16 / 4080 = 255 and alpha
  // (4080 + 16) / 32 = 128.
  EXPECT_EQ(half.pix, (ByteVec{0, 0, 255, 128}));
}

TEST(BoxShrink, AveragesWholeAndPartialBlocks) {
  Image src{5, 3, 1, ByteVec{10, 20, 30, 40, 50,   //
                             30, 40, 50, 60, 70,   //
                             100, 100, 0, 0, 9}};
  Image out = BoxShrink(src, 2, 2);
  ASSERT_EQ(out.width, 3);
  ASSERT_EQ(out.height, 2);
  // With 2 x 2 blocks, (10+20+30+40+2)/4 = 25 and the partial right column gives (50+70+1)/2 = 60.
  // The bottom blocks span one row, so (100+100+1)/2 = 100.
  EXPECT_EQ(out.pix, (ByteVec{25, 45, 60, 100, 0, 9}));
}

TEST(ShrinkResample, CloseToTheDirectFilterAtExactSize) {
  Image src{400, 300, 3, ByteVec(400 * 300 * 3)};
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 400; x++) {
      uint8_t* p = src.row(y) + x * 3;
      p[0] = static_cast<uint8_t>(x * 255 / 399);
      p[1] = static_cast<uint8_t>(y * 255 / 299);
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin(x / 20.0));
    }
  auto direct = Resample(src, 50, 37);
  auto shrunk = ShrinkResample(src, 50, 37);
  ASSERT_TRUE(direct && shrunk);
  ASSERT_EQ(shrunk->width, 50);
  ASSERT_EQ(shrunk->height, 37);
  int worst = 0;
  for (size_t i = 0; i < direct->pix.size(); i++) worst = std::max(worst, std::abs(direct->pix[i] - shrunk->pix[i]));
  EXPECT_LE(worst, 6);

  // Scaling 65000 wide to 120 x 1 box-shrinks by 270 x 5 to 241 x 2 before filtering.
  auto line = ShrinkResample(noise(65000, 10, 3, 1), 120, 1);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->width, 120);
  EXPECT_EQ(line->height, 1);
  EXPECT_FALSE(Resample(src, 0, 10));
}

}  // namespace
}  // namespace vok
