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

const Error errResampleSize = Error::Fixed("resample: bad picture or target size");
const Error errResampleFailed = Error::Fixed("resample: out of memory");

bool validImage(const Image& img) {
  return img.width > 0 && img.height > 0 && img.channels >= 1 && img.channels <= 4 &&
         img.pix.size() >= static_cast<size_t>(img.width) * img.height * img.channels;
}

bool hasAlpha(const Image& img) { return img.channels == 2 || img.channels == 4; }

}  // namespace

Result<Image> Resample(const Image& src, int w, int h) {
  if (!validImage(src) || w < 1 || h < 1 ||
      static_cast<int64_t>(w) * h > kMaxDecodePixels) {
    return Fail(errResampleSize);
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
  if (!ok) return Fail(errResampleFailed);
  return out;
}

Image BoxShrink(const Image& src, int fx, int fy) {
  fx = std::clamp(fx, 1, std::max(src.width, 1));
  fy = std::clamp(fy, 1, std::max(src.height, 1));
  if ((fx == 1 && fy == 1) || !validImage(src)) return src;
  const int ch = src.channels;
  const bool alpha = hasAlpha(src);
  const int ow = (src.width + fx - 1) / fx, oh = (src.height + fy - 1) / fy;
  Image out{ow, oh, ch, ByteVec(static_cast<size_t>(ow) * oh * ch)};
  // Sums per output column; with alpha the colour sums are alpha-weighted (premultiplied).
  std::vector<uint64_t> acc(static_cast<size_t>(ow) * ch);
  for (int oy = 0; oy < oh; oy++) {
    std::fill(acc.begin(), acc.end(), 0);
    const int y0 = oy * fy, y1 = std::min(src.height, y0 + fy);
    for (int y = y0; y < y1; y++) {
      const uint8_t* p = src.row(y);
      for (int ox = 0; ox < ow; ox++) {
        uint64_t* a = &acc[static_cast<size_t>(ox) * ch];
        const int xn = std::min(fx, src.width - ox * fx);
        for (int i = 0; i < xn; i++, p += ch) {
          if (alpha) {
            const uint32_t al = p[ch - 1];
            for (int c = 0; c < ch - 1; c++) a[c] += p[c] * al;
            a[ch - 1] += al;
          } else {
            for (int c = 0; c < ch; c++) a[c] += p[c];
          }
        }
      }
    }
    uint8_t* q = out.row(oy);
    for (int ox = 0; ox < ow; ox++, q += ch) {
      const uint64_t* a = &acc[static_cast<size_t>(ox) * ch];
      const uint64_t n = static_cast<uint64_t>(std::min(fx, src.width - ox * fx)) * (y1 - y0);
      if (!alpha) {
        for (int c = 0; c < ch; c++) q[c] = static_cast<uint8_t>((a[c] + n / 2) / n);
        continue;
      }
      const uint64_t asum = a[ch - 1];
      for (int c = 0; c < ch - 1; c++) {
        q[c] = asum == 0 ? 0 : static_cast<uint8_t>((a[c] + asum / 2) / asum);
      }
      q[ch - 1] = static_cast<uint8_t>((asum + n / 2) / n);
    }
  }
  return out;
}

Result<Image> ShrinkResample(const Image& src, int w, int h) {
  if (!validImage(src) || w < 1 || h < 1) return Fail(errResampleSize);
  const int fx = static_cast<int>(std::max<int64_t>(1, src.width / (2 * int64_t{w})));
  const int fy = static_cast<int>(std::max<int64_t>(1, src.height / (2 * int64_t{h})));
  if (fx == 1 && fy == 1) return Resample(src, w, h);
  return Resample(BoxShrink(src, fx, fy), w, h);
}

}  // namespace vok
