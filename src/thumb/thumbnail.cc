/*
 * Produces preview pictures from image files. MakeThumbnail reads only the header and refuses
 * pictures above the pixel limit. It then sends non-JPEG files to a decode-and-resample route, and
 * JPEG files first to their embedded EXIF thumbnail, then to the JPEG scaler. The resample route
 * fits the full source size into the 120-pixel box and finishes with ShrinkResample. ResizePNG
 * decodes, resamples to an exact or aspect-derived size and optionally writes a PNG.
 */
#include "thumb/thumbnail.h"

#include <algorithm>

#include "base/file.h"
#include "base/log.h"
#include "thumb/exif_thumb.h"
#include "thumb/jpeg_scale.h"
#include "thumb/png_shrink.h"
#include "thumb/resample.h"

namespace vok {

const Error ErrNoThumbnail = Error::Fixed("image should not produce thumbnail");

namespace {

const Error errorEmbeddedTooLarge = Error::Fixed("exif: embedded thumbnail too large");

// The product is taken in 64 bits so large header sides cannot overflow, and a picture of exactly
// the limit passes.
bool overLimit(int64_t w, int64_t h) { return w * h > kMaxThumbnailPixels; }

}  // namespace

Result<Image> MakeThumbnail(const std::string& path) {
  auto cfg = readDecodeConfig(path);
  if (!cfg) return Fail(cfg.error());
  if (overLimit(cfg->config.width, cfg->config.height)) return Fail(ErrNoThumbnail);
  if (cfg->format != "jpeg") return ThumbnailByResize(path);
  // Any EXIF failure falls through to the scaler, and its error is dropped.
  if (auto img = ThumbnailByExif(path)) return img;
  return ThumbnailByEpeg(path);
}

Result<Image> ThumbnailByExif(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  auto bytes = GetThumbnail(FileReader(std::move(*fd)));  // the reader closes the file
  if (!bytes) return Fail(bytes.error());
  // The embedded picture is small in bytes but may announce any size: check before decoding.
  auto cfg = DecodeConfigBytes(*bytes);
  if (!cfg) return Fail(cfg.error());
  if (cfg->config.width > kMaxEmbeddedThumbnailSide ||
      cfg->config.height > kMaxEmbeddedThumbnailSide) {
    return Fail(errorEmbeddedTooLarge);
  }
  return DecodeImageBytes(*bytes);
}

Result<Image> ThumbnailByEpeg(const std::string& path) {
  auto jpeg = Thumbnail(path, kThumbnailBox, kThumbnailQuality, ScaleTypeFitMax);
  if (!jpeg) return Fail(jpeg.error());
  return DecodeImageBytes(*jpeg);
}

std::pair<int, int> fitThumbnailBox(int w, int h, int box) {
  if (w <= box && h <= box) return {w, h};
  int64_t tw = w, th = h;
  if (tw > box) {
    // The width is fitted first, with truncation: 130 x 500 gives 120 x 461, and the height pass
    // then gives 31 x 120.
    th = std::max<int64_t>(1, th * box / tw);
    tw = box;
  }
  if (th > box) {
    tw = std::max<int64_t>(1, int64_t{box} * tw / th);
    th = box;
  }
  return {static_cast<int>(tw), static_cast<int>(th)};
}

Result<Image> ThumbnailByResize(const std::string& path) {
  // PNGs shrink while they decode; interlaced ones, GIFs and anything else decode whole.
  auto shrunk = DecodePNGShrunk(path, kThumbnailBox);
  if (!shrunk && shrunk.error().Is(errorPngNotStreamable)) {
    auto whole = openImage(path);
    // The full decode stands in as an unshrunk picture whose own size is also the full size.
    if (whole) shrunk = ShrunkImage{*whole, whole->width, whole->height};
    else shrunk = Fail(whole.error());
  }
  if (!shrunk) {
    Println("decode failed");
    return Fail(shrunk.error());
  }
  // The box is fitted to the full source size, so a picture already shrunk during decoding keeps
  // the original aspect.
  auto [w, h] = fitThumbnailBox(shrunk->fullWidth, shrunk->fullHeight, kThumbnailBox);
  // When decoding already reached the target size, no filtering is needed.
  if (w == shrunk->img.width && h == shrunk->img.height) return std::move(shrunk->img);
  return ShrinkResample(shrunk->img, w, h);
}

Result<Image> ResizePNG(const std::string& input, const std::string& output, int w, int h) {
  auto img = openImage(input);
  if (!img) return Fail(img.error());
  int64_t tw = w, th = h;
  if (tw == 0 && th == 0) {
    tw = img->width;
    th = img->height;
  } else if (tw == 0) {  // rounded to the nearest pixel
    // For example, 400 x 300 with h = 150 gives (60000 + 150) / 300 = 200.
    tw = std::max<int64_t>(1, (th * img->width + img->height / 2) / img->height);
  } else if (th == 0) {
    th = std::max<int64_t>(1, (tw * img->height + img->width / 2) / img->width);
  }
  // Each side is checked in 64 bits before narrowing to int, and Resample also limits their
  // product.
  if (tw > kMaxDecodePixels || th > kMaxDecodePixels) return Fail(errorImageTooLarge);
  auto out = Resample(*img, static_cast<int>(tw), static_cast<int>(th));
  if (!out) return Fail(out.error());
  if (output.empty()) return out;
  auto png = PNGImageToBytes(*out);
  if (!png) return Fail(png.error());
  if (auto st = WriteFile(output, *png); !st) return Fail(st.error());
  return out;
}

}  // namespace vok
