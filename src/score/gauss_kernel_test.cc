#include "score/gauss_kernel.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace vok::score {
namespace {

// Direct zero-padded convolution with the kernel, in double: the independent reading of what
// BlurRow and BlurColumn must give.
std::vector<double> Convolve(const std::vector<float>& in, const GaussKernel& k) {
  const int n = static_cast<int>(in.size());
  std::vector<double> out(n, 0.0);
  for (int x = 0; x < n; ++x) {
    for (int j = -(kGaussTaps - 1); j <= kGaussTaps - 1; ++j) {
      if (x + j >= 0 && x + j < n) out[x] += k.taps[std::abs(j)] * double(in[x + j]);
    }
  }
  return out;
}

TEST(GaussKernel, IsTheSampledGaussianOfSigmaOnePointFiveWithUnitGain) {
  const GaussKernel& k = ScoreKernel();
  double sum = k.taps[0], variance = 0.0;
  for (int j = 1; j < kGaussTaps; ++j) {
    sum += 2.0 * k.taps[j];
    variance += 2.0 * j * j * k.taps[j];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_NEAR(variance, 1.5 * 1.5, 0.03);
  for (int j = 0; j < kGaussTaps; ++j) {
    const double gauss = std::exp(-0.5 * j * j / 2.25) / std::sqrt(2 * M_PI * 2.25);
    EXPECT_NEAR(k.taps[j], gauss, 0.002) << "tap " << j;
  }
  // The figures of the recursion the paper's equations give at sigma 1.5 (radius 5).
  EXPECT_NEAR(k.taps[0], 0.264621, 1e-6);
  EXPECT_NEAR(k.taps[4], 0.00941437, 1e-7);
}

TEST(GaussKernel, RowAndColumnBlursAreTheZeroPaddedConvolution) {
  // Lengths around the kernel's reach: shorter than one side, the whole window, long rows.
  for (int n : {1, 2, 4, 5, 8, 9, 10, 17, 64}) {
    std::vector<float> in(n);
    for (int i = 0; i < n; ++i) in[i] = 0.1f + 0.8f * std::fmod(i * 0.37f, 1.0f);
    const auto want = Convolve(in, ScoreKernel());
    std::vector<float> row(n);
    BlurRow(ScoreKernel(), in.data(), row.data(), n);
    // The same samples as n one-pixel rows blurred across rows.
    std::vector<float> col(n);
    for (int y = 0; y < n; ++y) {
      const float* rows[2 * kGaussTaps - 1];
      for (int j = -(kGaussTaps - 1); j <= kGaussTaps - 1; ++j) {
        rows[j + kGaussTaps - 1] = (y + j >= 0 && y + j < n) ? &in[y + j] : nullptr;
      }
      BlurColumn(ScoreKernel(), rows + kGaussTaps - 1, &col[y], 1);
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(row[i], want[i], 1e-6) << "row, n " << n << " x " << i;
      EXPECT_NEAR(col[i], want[i], 1e-6) << "column, n " << n << " y " << i;
    }
  }
}

TEST(GaussKernel, BordersDarkenAsZeroPaddingDoes) {
  std::vector<float> ones(32, 1.0f), out(32);
  BlurRow(ScoreKernel(), ones.data(), out.data(), 32);
  EXPECT_NEAR(out[0], 0.632311, 1e-5);  // the centre tap and one side only
  EXPECT_NEAR(out[3], 0.990586, 1e-5);
  EXPECT_NEAR(out[16], 1.0, 1e-6);
  EXPECT_NEAR(out[31], out[0], 1e-6);
}

}  // namespace
}  // namespace vok::score
