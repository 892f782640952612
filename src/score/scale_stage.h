// One scale of the stream of rows (see scale_chain.h): the rings of rows the blur across rows
// needs, the error maps of each finished row, and the 2x2 mean that feeds the next scale.
// Internal to the score library.
#pragma once

#include <vector>

#include "score/gauss_kernel.h"
#include "score/pooled_score.h"

namespace vok::score {

class ScaleStage {
 public:
  // `next` (may be null) receives this scale's rows halved; it must outlive this stage.
  ScaleStage(int width, int height, ScaleStage* next);

  // Row after row, top to bottom: both pictures' linear R, G, B planes of `width` values.
  void Push(const float* const original[3], const float* const distorted[3]);
  // After the last row: finishes this scale and then the next.
  void Finish();
  // The pools; valid after Finish().
  const ScalePools& pools() const { return pools_; }

 private:
  static constexpr int kReach = kGaussTaps - 1;         // rows on each side the blur reads
  static constexpr int kBlurDepth = 2 * kReach + 1;     // blurred rows kept
  static constexpr int kXybDepth = kReach + 1;          // rows kept for the edge maps
  static constexpr int kQuantities = 5;                 // x1, x2, x1^2, x2^2, x1 x2

  float* Xyb(int picture, int c, int row) {
    return xyb_.data() + ((size_t(row % kXybDepth) * 2 + picture) * 3 + c) * width_;
  }
  float* Blurred(int c, int q, int row) {
    return blurred_.data() + ((size_t(row % kBlurDepth) * 3 + c) * kQuantities + q) * width_;
  }
  void EmitRow(int n);  // error maps of row n: rows n - kReach .. min(n + kReach, last) are in
  void PoolRow(int c, const float* x1, const float* x2);
  // Keeps an even row, or sends the 2x2 mean of the kept row and this one to next_.
  void Halve(const float* const original[3], const float* const distorted[3]);

  const int width_, height_;
  ScaleStage* const next_;
  int pushed_ = 0;   // rows received
  int emitted_ = 0;  // rows whose error maps are pooled
  std::vector<float> xyb_;      // kXybDepth rows x 2 pictures x 3 channels
  std::vector<float> blurred_;  // kBlurDepth rows x 3 channels x kQuantities
  std::vector<float> scratch_;  // products before the row blur; blurred quantities of a row
  std::vector<float> even_;     // the even row waiting for its pair: 2 pictures x 3 planes
  std::vector<float> half_;     // the halved row for the next scale: 2 x 3 planes
  double sums_[3][6] = {};      // per channel: ssim, ssim^4, artifact, artifact^4, detail, detail^4
  ScalePools pools_;
};

}  // namespace vok::score
