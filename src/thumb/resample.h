// Picture resampling with the Mitchell–Netravali cubic, B = C = 1/3 (D. P. Mitchell and
// A. N. Netravali, "Reconstruction Filters in Computer Graphics", SIGGRAPH 1988), through stb's
// resizer. Samples are filtered as stored (no gamma conversion); pictures with alpha are filtered
// premultiplied, so transparent pixels do not bleed their colour into opaque neighbours.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "format/decode.h"

namespace vok {

// `src` resampled to exactly w x h (the aspect ratio is not kept). w and h must be >= 1.
Result<Image> Resample(const Image& src, int w, int h);

// Averages blocks of fx x fy pixels (the last row and column of blocks may be partial), with
// alpha weighting. A cheap box pre-shrink: the output is ceil(width / fx) x ceil(height / fy).
Image BoxShrink(const Image& src, int fx, int fy);

// BoxShrink fed one source row at a time, so a decoder never holds the full-size picture.
// Feed exactly `height` rows of width * channels samples, then Take() the result.
class BoxShrinker {
 public:
  BoxShrinker(int width, int height, int channels, int fx, int fy);
  void AddRow(const uint8_t* row);
  Image Take() { return std::move(out_); }

 private:
  void emit();
  int width_, height_, ch_, fx_, fy_;
  bool alpha_;
  int y_ = 0;       // source rows fed so far
  int rows_ = 0;    // source rows in the block being summed
  std::vector<uint64_t> acc_;  // sums per output column; colour premultiplied with alpha
  Image out_;
};

// Thumbnail resampling, the way libvips does it: a box pre-shrink by whole factors that still
// leaves at least twice the target size on each side, then the Mitchell–Netravali filter to
// exactly w x h. For reductions below 4x this is Resample itself.
Result<Image> ShrinkResample(const Image& src, int w, int h);

}  // namespace vok
