// The multi-scale stage of the score, run as a stream of rows: the two pictures enter as rows of
// linear RGB, top to bottom, and every scale keeps only the few rows its blur spans. Memory is
// a few dozen rows per scale, whatever the height (about 2.5 MB per 1000 pixels of width), and
// the pictures are read once.
//
// At each scale, for each channel of the score's XYB (xyb.h), with mu the blurred picture and
// the sigmas the blurred squares and product (gauss_kernel.h):
//   ssim     = 1 - (1 - (mu1 - mu2)^2) * (2 (s12 - mu1 mu2) + C2) / (s11 - mu1^2 + s22 - mu2^2 + C2)
//              (clamped at 0; C2 = 0.0009; the luminance term drops SSIM's denominator, which
//              would weigh errors in the darks more although the values are already
//              perceptually spaced)
//   d        = (1 + |x2 - mu2|) / (1 + |x1 - mu1|) - 1
//   artifact = max(d, 0): edges in the distorted picture where the original is flat (ringing,
//              blocking, banding); detail = max(-d, 0): edges lost (blur, smearing).
// The next scale is the 2x2 mean of this one's linear RGB (the last column and row repeated
// when the size is odd), converted to XYB again.
#pragma once

#include <memory>
#include <vector>

#include "score/pooled_score.h"

namespace vok::score {

class ScaleStage;

// Pictures smaller than this on either side have no first scale.
inline constexpr int kMinScaleSide = 8;

// The scales of a width x height picture (at least kMinScaleSide on both sides): the first, and
// each next one while the one before is at least kMinScaleSide on both sides, at most six.
std::vector<std::pair<int, int>> PlanScales(int width, int height);

// Not thread-safe; one per score.
class ScaleChain {
 public:
  // width and height at least kMinScaleSide.
  ScaleChain(int width, int height);
  ~ScaleChain();
  ScaleChain(const ScaleChain&) = delete;
  ScaleChain& operator=(const ScaleChain&) = delete;

  // The next row of both pictures as planes of `width` linear R, G and B values in 0..1.
  void Push(const float* const original[3], const float* const distorted[3]);
  // After the last row: the pools of every scale, finest first.
  std::vector<ScalePools> Finish();

 private:
  std::vector<std::unique_ptr<ScaleStage>> stages_;
};

}  // namespace vok::score
