// The last step of the score: the pooled error maps of every scale, weighted and mapped to the
// 0..100 scale (100: no difference; about 90: visually lossless; 50: medium; 10: very low; it
// goes below zero for extreme distortion).
#pragma once

#include <span>

namespace vok::score {

inline constexpr int kMaxScales = 6;

// The error maps of one scale, pooled per channel (0: X, 1: Y, 2: B - Y) as the mean
// (norm[0]) and the 4-norm, (mean of the 4th powers)^(1/4) (norm[1]).
struct ScalePools {
  double ssim[3][2] = {};      // 1 - SSIM, with the luminance term free of its denominator
  double artifact[3][2] = {};  // the distorted picture has edges where the original is flat
  double detail[3][2] = {};    // the original has edges where the distorted one is flat
};

// The score of the pools of the scales computed, finest first (one to kMaxScales of them).
// With fewer than six scales (a small picture) the weights are taken in the order the
// published tool takes them, channel by channel over the scales present, so small pictures
// score as they do there.
double ScoreFromPools(std::span<const ScalePools> scales);

}  // namespace vok::score
