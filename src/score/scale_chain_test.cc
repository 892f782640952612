// The stream of rows against the plain computation on whole pictures: same pools at every
// scale, for sizes that exercise the rings (fewer rows than the blur spans, odd sizes).
#include "score/scale_chain.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "score/gauss_kernel.h"
#include "score/xyb.h"

namespace vok::score {
namespace {

// Three row-major planes; at(c, x, y) reads index y * w + x of plane c.
struct Planes {  // three planes of w x h
  int w = 0, h = 0;
  std::vector<float> v[3];
  float& at(int c, int x, int y) { return v[c][size_t(y) * w + x]; }
};

// A deterministic picture: a mix of position, channel and seed picks an index in 0..255 of
// LinearOf8Bit(), and seeds 1 and 2 give the two pictures compared.
Planes Make(int w, int h, int seed) {
  Planes p{w, h, {}};
  for (int c = 0; c < 3; ++c) {
    p.v[c].resize(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        p.at(c, x, y) = LinearOf8Bit()[((x * 37 + y * 11 + c * 80 + seed * 7) ^ (x * y * seed)) & 255];
      }
    }
  }
  return p;
}

// Reference for the next scale: the 2x2 mean, with coordinates clamped by min so the last column
// and row repeat. For width 9 the result has 5 columns, and the fifth averages column 8 with
// itself.
Planes Halve(Planes& in) {
  Planes out{(in.w + 1) / 2, (in.h + 1) / 2, {}};
  for (int c = 0; c < 3; ++c) {
    out.v[c].resize(size_t(out.w) * out.h);
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x) {
        float s = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) s += in.at(c, std::min(2 * x + dx, in.w - 1), std::min(2 * y + dy, in.h - 1));
        }
        out.at(c, x, y) = s * 0.25f;
      }
    }
  }
  return out;
}

// A zero-padded separable blur in double: rows into t, then columns into out. j runs over -4..4,
// the kGaussTaps - 1 reach of the kernel.
std::vector<double> Blur(const std::vector<double>& in, int w, int h) {
  const auto& k = ScoreKernel().taps;
  std::vector<double> t(in.size(), 0.0), out(in.size(), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int j = -4; j <= 4; ++j)
        if (x + j >= 0 && x + j < w) t[y * w + x] += k[std::abs(j)] * in[y * w + x + j];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int j = -4; j <= 4; ++j)
        if (y + j >= 0 && y + j < h) out[y * w + x] += k[std::abs(j)] * t[(y + j) * w + x];
  return out;
}

// The whole-picture reading of one scale: each pixel goes to XYB on its own, then per channel the
// means, squares and product are blurred and the formulas of scale_chain.h are applied pixel by
// pixel.
ScalePools Plain(Planes& a, Planes& b) {
  const int w = a.w, h = a.h, n = w * h;
  std::vector<float> xa[3], xb[3];
  for (auto* p : {&xa, &xb}) for (auto& v : *p) v.resize(n);
  for (int i = 0; i < n; ++i) {
    LinearToScoreXYB(&a.v[0][i], &a.v[1][i], &a.v[2][i], &xa[0][i], &xa[1][i], &xa[2][i], 1);
    LinearToScoreXYB(&b.v[0][i], &b.v[1][i], &b.v[2][i], &xb[0][i], &xb[1][i], &xb[2][i], 1);
  }
  ScalePools pools;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> p1(n), p2(n), q11(n), q22(n), q12(n);
    for (int i = 0; i < n; ++i) {
      p1[i] = xa[c][i], p2[i] = xb[c][i];
      q11[i] = p1[i] * p1[i], q22[i] = p2[i] * p2[i], q12[i] = p1[i] * p2[i];
    }
    auto m1 = Blur(p1, w, h), m2 = Blur(p2, w, h), s11 = Blur(q11, w, h), s22 = Blur(q22, w, h),
         s12 = Blur(q12, w, h);
    double sum[6] = {};
    for (int i = 0; i < n; ++i) {
      const double ssim = std::max(1 - (1 - (m1[i] - m2[i]) * (m1[i] - m2[i])) *
                                           (2 * (s12[i] - m1[i] * m2[i]) + 0.0009) /
                                           (s11[i] - m1[i] * m1[i] + s22[i] - m2[i] * m2[i] + 0.0009), 0.0);
      const double d = (1 + std::abs(p2[i] - m2[i])) / (1 + std::abs(p1[i] - m1[i])) - 1;
      const double v[3] = {ssim, std::max(d, 0.0), std::max(-d, 0.0)};
      // Even slots sum a map's values and odd slots their fourth powers. They are pooled below as
      // the mean and as the fourth root of the mean fourth power.
      for (int m = 0; m < 3; ++m) sum[2 * m] += v[m], sum[2 * m + 1] += std::pow(v[m], 4);
    }
    // Pointers to the three [3][2] arrays let one loop fill all of the maps.
    double (*maps[3])[2] = {pools.ssim, pools.artifact, pools.detail};
    for (int m = 0; m < 3; ++m) {
      maps[m][c][0] = sum[2 * m] / n;
      maps[m][c][1] = std::pow(sum[2 * m + 1] / n, 0.25);
    }
  }
  return pools;
}

TEST(ScaleChain, StreamEqualsThePlainComputationOnWholePictures) {
  // The sizes run from the smallest accepted to several scales. 8x8 gives 8x8 and 4x4, and 130x67
  // gives five scales: 130x67, 65x34, 33x17, 17x9 and 9x5, stopping because 5 is under 8. The
  // 12-row case also covers short heights.
  for (auto [w, h] : {std::pair{8, 8}, {9, 31}, {37, 23}, {64, 12}, {130, 67}}) {
    Planes a = Make(w, h, 1), b = Make(w, h, 2);
    ScaleChain chain(w, h);
    for (int y = 0; y < h; ++y) {
      // Row y of each picture as pointers to its R, G and B values at x = 0.
      const float* ra[3] = {&a.at(0, 0, y), &a.at(1, 0, y), &a.at(2, 0, y)};
      const float* rb[3] = {&b.at(0, 0, y), &b.at(1, 0, y), &b.at(2, 0, y)};
      chain.Push(ra, rb);
    }
    const auto got = chain.Finish();
    const auto sizes = PlanScales(w, h);
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t s = 0; s < sizes.size(); ++s) {
      // Both pictures are halved after the first scale, so the assertion checks that Halve's sizes
      // match PlanScales.
      if (s > 0) a = Halve(a), b = Halve(b);
      ASSERT_EQ(std::pair(a.w, a.h), sizes[s]);
      const ScalePools want = Plain(a, b);
      for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 2; ++k) {
          const std::string where = std::to_string(w) + "x" + std::to_string(h) + " scale " +
                                    std::to_string(s) + " channel " + std::to_string(c);
          // A relative tolerance of 1e-4 plus 1e-9 absolute lets pools that are zero still
          // compare.
          EXPECT_NEAR(got[s].ssim[c][k], want.ssim[c][k], 1e-4 * want.ssim[c][k] + 1e-9) << where;
          EXPECT_NEAR(got[s].artifact[c][k], want.artifact[c][k], 1e-4 * want.artifact[c][k] + 1e-9) << where;
          EXPECT_NEAR(got[s].detail[c][k], want.detail[c][k], 1e-4 * want.detail[c][k] + 1e-9) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vok::score
