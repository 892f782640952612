/*
 * Streams one scale of the score row by row. Each pushed row of both pictures is turned into XYB
 * and kept in one ring, and five quantities per channel (each picture, its square, and their
 * product) are blurred along the row into a second ring. A row is blurred down its column and
 * pooled only once the kReach rows below it have arrived, and Finish emits the rest. Pooling sums
 * three error maps and their fourth powers per channel, and Finish turns these sums into means and
 * 4-norms. Pairs of rows are averaged 2x2 into the next stage, and Finish cascades down the chain.
 */
#include "score/scale_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "score/xyb.h"

namespace vok::score {
namespace {

// Added to both the numerator and the denominator of the ratio: where both pictures are flat, with
// no variance or covariance, the ratio is kC2 / kC2 = 1, so the error rests on the means alone.
constexpr float kC2 = 0.0009f;

double Fourth(double v) {
  v *= v;
  return v * v;
}

}  // namespace

ScaleStage::ScaleStage(int width, int height, ScaleStage* next)
    : width_(width), height_(height), next_(next) {
  const size_t w = static_cast<size_t>(width);
  xyb_.resize(kXybDepth * 2 * 3 * w);
  blurred_.resize(kBlurDepth * 3 * kQuantities * w);
  // The first width values of scratch_ take each product before its row blur. The five widths
  // after them take the column-blurred quantities of the row being emitted, which PoolRow reads as
  // mu1, mu2, s11, s22, s12.
  scratch_.resize((1 + kQuantities) * w);
  // Only a stage with a successor needs the waiting even row and the halved row.
  if (next_) {
    even_.resize(2 * 3 * w);
    half_.resize(2 * 3 * ((w + 1) / 2));
  }
}

void ScaleStage::Push(const float* const original[3], const float* const distorted[3]) {
  const int y = pushed_;
  const float* const* in[2] = {original, distorted};
  for (int p = 0; p < 2; ++p) {
    LinearToScoreXYB(in[p][0], in[p][1], in[p][2], Xyb(p, 0, y), Xyb(p, 1, y), Xyb(p, 2, y),
                     width_);
  }
  const GaussKernel& k = ScoreKernel();
  float* product = scratch_.data();
  // The products share scratch_'s first row, each one blurred before the next overwrites it.
  for (int c = 0; c < 3; ++c) {
    const float* x1 = Xyb(0, c, y);
    const float* x2 = Xyb(1, c, y);
    BlurRow(k, x1, Blurred(c, 0, y), width_);
    BlurRow(k, x2, Blurred(c, 1, y), width_);
    for (int x = 0; x < width_; ++x) product[x] = x1[x] * x1[x];
    BlurRow(k, product, Blurred(c, 2, y), width_);
    for (int x = 0; x < width_; ++x) product[x] = x2[x] * x2[x];
    BlurRow(k, product, Blurred(c, 3, y), width_);
    for (int x = 0; x < width_; ++x) product[x] = x1[x] * x2[x];
    BlurRow(k, product, Blurred(c, 4, y), width_);
  }
  // This counts the row before the emit loop and Halve, which both read pushed_ as rows received
  // including this one. Row n is pooled once pushed_ exceeds n + kReach, that is, once row n +
  // kReach is in.
  ++pushed_;
  while (emitted_ + kReach < pushed_) EmitRow(emitted_++);
  if (next_) Halve(original, distorted);
}

void ScaleStage::Finish() {
  while (emitted_ < height_) EmitRow(emitted_++);
  const double pixels = static_cast<double>(width_) * height_;
  for (int c = 0; c < 3; ++c) {
    double (*maps[3])[2] = {pools_.ssim, pools_.artifact, pools_.detail};
    for (int m = 0; m < 3; ++m) {
      maps[m][c][0] = sums_[c][2 * m] / pixels;
      // This is the 4-norm. For example, errors that are all 0.5 give a fourth-power mean of
      // 0.0625, whose fourth root is again 0.5; a few large errors push it above the mean.
      maps[m][c][1] = std::sqrt(std::sqrt(sums_[c][2 * m + 1] / pixels));
    }
  }
  // The successor finishes after this stage, so every stage's pools are set once the first stage's
  // Finish returns.
  if (next_) next_->Finish();
}

void ScaleStage::EmitRow(int n) {
  const GaussKernel& k = ScoreKernel();
  const float* rows[kBlurDepth];
  float* out[kQuantities];
  // The outputs start after scratch_'s first row, which Push uses for products.
  for (int q = 0; q < kQuantities; ++q) out[q] = scratch_.data() + (1 + q) * size_t(width_);
  for (int c = 0; c < 3; ++c) {
    for (int q = 0; q < kQuantities; ++q) {
      for (int j = -kReach; j <= kReach; ++j) {
        const int r = n + j;
        // Rows above the top or below the bottom are passed as null. rows + kReach points
        // BlurColumn at row n, which it reads at offsets -kReach..kReach.
        rows[j + kReach] = (r >= 0 && r < height_) ? Blurred(c, q, r) : nullptr;
      }
      BlurColumn(k, rows + kReach, out[q], width_);
    }
    // Each channel is pooled inside the loop because the next channel reuses the out rows.
    PoolRow(c, Xyb(0, c, n), Xyb(1, c, n));
  }
}

void ScaleStage::PoolRow(int c, const float* x1, const float* x2) {
  const size_t w = static_cast<size_t>(width_);
  const float* mu1 = scratch_.data() + w;
  const float* mu2 = mu1 + w;
  const float* s11 = mu2 + w;
  const float* s22 = s11 + w;
  const float* s12 = s22 + w;
  double* sum = sums_[c];
  for (size_t x = 0; x < w; ++x) {
    const float m1 = mu1[x], m2 = mu2[x];
    const float num_m = 1.0f - (m1 - m2) * (m1 - m2);
    const float num_s = 2.0f * (s12[x] - m1 * m2) + kC2;
    const float den_s = (s11[x] - m1 * m1) + (s22[x] - m2 * m2) + kC2;
    // This is an error rather than a similarity: 0 where the local statistics agree, and clamped
    // so a ratio above 1 never gives a negative value.
    const double ssim = std::max(1.0 - static_cast<double>(num_m * num_s / den_s), 0.0);
    sum[0] += ssim;
    sum[1] += Fourth(ssim);
    // Compares the distorted picture's deviation from its local mean with the original's. With |x1
    // - m1| = 0.1 and |x2 - m2| = 0.3, d = 1.3 / 1.1 - 1 ≈ 0.18 goes to artifact; swapped, d ≈
    // -0.15 goes to detail.
    const double d = (1.0 + std::abs(x2[x] - m2)) / (1.0 + std::abs(x1[x] - m1)) - 1.0;
    const double artifact = std::max(d, 0.0), detail = std::max(-d, 0.0);
    sum[2] += artifact;
    sum[3] += Fourth(artifact);
    sum[4] += detail;
    sum[5] += Fourth(detail);
  }
}

void ScaleStage::Halve(const float* const original[3], const float* const distorted[3]) {
  const size_t w = static_cast<size_t>(width_);
  const float* const* in[2] = {original, distorted};
  // This is the row Push just stored, since Push counted it before calling this.
  const int y = pushed_ - 1;
  if (y % 2 == 0) {  // keep the even row until its pair arrives
    for (int p = 0; p < 2; ++p) {
      for (int c = 0; c < 3; ++c) std::memcpy(&even_[(p * 3 + c) * w], in[p][c], w * sizeof(float));
    }
    // At an odd height's last row, bottom below is the very row just copied into even_.
    if (y + 1 < height_) return;
    // The last row of an odd height pairs with itself.
  }
  // The 2x2 mean in linear light, the last column repeated when the width is odd.
  const size_t half = (w + 1) / 2;
  float* out[2][3];
  for (int p = 0; p < 2; ++p) {
    for (int c = 0; c < 3; ++c) {
      const float* top = &even_[(p * 3 + c) * w];
      const float* bottom = in[p][c];
      float* o = &half_[(p * 3 + c) * half];
      for (size_t ox = 0; ox < w / 2; ++ox) {
        o[ox] = (top[2 * ox] + top[2 * ox + 1] + bottom[2 * ox] + bottom[2 * ox + 1]) * 0.25f;
      }
      // For example, w = 5: ox runs 0..1 over columns 0..3, and o[2] (half = 3) comes from column
      // 4 alone.
      if (w % 2 == 1) o[half - 1] = (top[w - 1] + top[w - 1] + bottom[w - 1] + bottom[w - 1]) * 0.25f;
      out[p][c] = o;
    }
  }
  // out points into half_, which the next pair overwrites.
  next_->Push(out[0], out[1]);
}

}  // namespace vok::score
