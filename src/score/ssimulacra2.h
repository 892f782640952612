// SSIMULACRA 2.1, Cloudinary's perceptual score of a distorted picture against its original:
// 100 for identical pictures, about 90 visually lossless, 70 high quality, 50 medium, 30 low,
// 10 very low, and below zero for extreme distortion. It compares the pictures at six scales
// (1:1 to 1:32) in the XYB colour space with an SSIM map and two edge maps (artifacts added,
// detail lost), pooled by their mean and their 4-norm and weighted by 108 published weights.
// Our scores follow the published tool's to within a small fraction of a point (see
// testdata/expected.tsv and scripts/score-reference).
//
// Inputs are 8-bit sRGB (Image of format/decode.h: grey, grey + alpha, RGB or RGBA). Rules:
//   - Transparency, as the published tool treats it: when the original has an alpha channel,
//     both pictures are laid over a dark grey (0.1) and over a light grey (0.9), in sRGB
//     values, and the lower of the two scores counts; when only the distorted picture has
//     one, it is laid over middle grey (0.5).
//   - The original must be at least 8x8 pixels (the first scale's blur and halving need it):
//     smaller pictures are refused with ErrScoreTooSmall, as the published tool refuses them.
//   - Both pictures must have the same width and height (ErrScoreSizeMismatch).
// Memory: a few rows per scale (scale_chain.h) on top of the two pictures. One thread.
#pragma once

#include "base/error.h"
#include "format/decode.h"

namespace vok::score {

// "score: the original is smaller than 8x8 pixels"
extern const Error ErrScoreTooSmall;
// "score: the pictures differ in size"
extern const Error ErrScoreSizeMismatch;
// An Image whose size, channel count and pixel buffer do not agree.
extern const Error ErrScoreBadPicture;  // "score: not a decoded picture"

Result<double> Ssimulacra2(const Image& original, const Image& distorted);

}  // namespace vok::score
