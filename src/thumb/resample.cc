/*
 * Resizes decoded pictures in memory. Resample scales to an exact size through stb's Mitchell
 * filter, BoxShrink averages whole blocks of pixels, and ShrinkResample box-shrinks by whole
 * factors before filtering the rest. Pictures with two or four channels treat the last channel as
 * alpha and weight colour by it on both paths. BoxShrinker keeps one output row of 64-bit sums and
 * flushes it into its picture each time a block of rows is complete. It must be fed every row
 * before Take.
 */
#include "thumb/resample.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// stb's resizer, compiled here with internal linkage (the system libstb exports the same names).
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace vok {
namespace {

const Error errorResampleSize = Error::Fixed("resample: bad picture or target size");
const Error errorResampleFailed = Error::Fixed("resample: out of memory");

bool validImage(const Image& img) {
  return img.width > 0 && img.height > 0 && img.channels >= 1 && img.channels <= 4 &&
         img.pix.size() >= static_cast<size_t>(img.width) * img.height * img.channels;
}

bool hasAlpha(const Image& img) { return img.channels == 2 || img.channels == 4; }

}  // namespace

Result<Image> Resample(const Image& src, int w, int h) {
  // The product is formed in 64 bits, so large w and h cannot wrap round below the limit.
  if (!validImage(src) || w < 1 || h < 1 ||
      static_cast<int64_t>(w) * h > kMaxDecodePixels) {
    return Fail(errorResampleSize);
  }
  if (w == src.width && h == src.height) return src;
  Image out{w, h, src.channels, ByteVec(static_cast<size_t>(w) * h * src.channels)};
  // STBIR_FILTER_MITCHELL is the cubic with B = 1/3, C = 1/3. Edges are clamped, and without
  // STBIR_FLAG_ALPHA_PREMULTIPLIED stb weights every colour sample by its alpha.
  int ok = stbir_resize_uint8_generic(
      src.pix.data(), src.width, src.height, src.width * src.channels, out.pix.data(), w, h,
      w * src.channels, src.channels,
      hasAlpha(src) ? src.channels - 1 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
      STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return Fail(errorResampleFailed);
  return out;
}

BoxShrinker::BoxShrinker(int width, int height, int channels, int fx, int fy)
    : width_(width),
      height_(height),
      ch_(channels),
      fx_(std::clamp(fx, 1, std::max(width, 1))),
      fy_(std::clamp(fy, 1, std::max(height, 1))),
      alpha_(channels == 2 || channels == 4) {
  // Ceiling division keeps a partial last block: width 5 with fx 2 gives 3 output columns.
  const int ow = (width_ + fx_ - 1) / fx_, oh = (height_ + fy_ - 1) / fy_;
  out_ = Image{ow, oh, ch_, ByteVec(static_cast<size_t>(ow) * oh * ch_)};
  acc_.assign(static_cast<size_t>(ow) * ch_, 0);
}

void BoxShrinker::AddRow(const uint8_t* p) {
  if (y_ >= height_) return;
  for (int ox = 0; ox < out_.width; ox++) {
    uint64_t* a = &acc_[static_cast<size_t>(ox) * ch_];
    // The last block of a row may be narrower: width 5, fx 2 and ox 2 give xn = 1, while p keeps
    // advancing one pixel per step across the whole row.
    const int xn = std::min(fx_, width_ - ox * fx_);
    for (int i = 0; i < xn; i++, p += ch_) {
      if (alpha_) {
        const uint32_t al = p[ch_ - 1];
        for (int c = 0; c < ch_ - 1; c++) a[c] += p[c] * al;
        a[ch_ - 1] += al;
      } else {
        for (int c = 0; c < ch_; c++) a[c] += p[c];
      }
    }
  }
  y_++;
  rows_++;
  // A block is flushed after fy rows or at the last source row, which closes a partial bottom
  // block.
  if (rows_ == fy_ || y_ == height_) emit();
}

void BoxShrinker::emit() {
  uint8_t* q = out_.row((y_ - 1) / fy_);
  for (int ox = 0; ox < out_.width; ox++, q += ch_) {
    const uint64_t* a = &acc_[static_cast<size_t>(ox) * ch_];
    const uint64_t n = static_cast<uint64_t>(std::min(fx_, width_ - ox * fx_)) * rows_;
    if (!alpha_) {
      for (int c = 0; c < ch_; c++) q[c] = static_cast<uint8_t>((a[c] + n / 2) / n);
      continue;
    }
    const uint64_t asum = a[ch_ - 1];
    // Dividing by the alpha sum undoes the premultiplication, and a fully transparent block gets
    // colour 0.
    for (int c = 0; c < ch_ - 1; c++) q[c] = asum == 0 ? 0 : static_cast<uint8_t>((a[c] + asum / 2) / asum);
    // Alpha is the plain rounded mean: 16 opaque pixels out of 32 give (4080 + 16) / 32 = 128.
    q[ch_ - 1] = static_cast<uint8_t>((asum + n / 2) / n);
  }
  std::fill(acc_.begin(), acc_.end(), 0);
  rows_ = 0;
}

Image BoxShrink(const Image& src, int fx, int fy) {
  if ((fx <= 1 && fy <= 1) || !validImage(src)) return src;
  BoxShrinker s(src.width, src.height, src.channels, fx, fy);
  for (int y = 0; y < src.height; y++) s.AddRow(src.row(y));
  return s.Take();
}

Result<Image> ShrinkResample(const Image& src, int w, int h) {
  if (!validImage(src) || w < 1 || h < 1) return Fail(errorResampleSize);
  // For example, 400 x 300 to 50 x 37 gives fx = 400 / 100 = 4 and fy = 300 / 74 = 4, so the box
  // stage yields 100 x 75 before filtering.
  const int fx = static_cast<int>(std::max<int64_t>(1, src.width / (2 * int64_t{w})));
  const int fy = static_cast<int>(std::max<int64_t>(1, src.height / (2 * int64_t{h})));
  if (fx == 1 && fy == 1) return Resample(src, w, h);
  return Resample(BoxShrink(src, fx, fy), w, h);
}

}  // namespace vok
