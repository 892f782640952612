#include "thumb/jpeg_scale.h"

#include <algorithm>

#include "base/log.h"
#include "base/strfmt.h"
#include "format/jpeg_codec.h"
#include "thumb/resample.h"

namespace vok {

const Error errorEpegEncode = Error::Fixed("Epeg encode error");

namespace {

Error openError(const std::string& input) {
  return Error::New(Sprintf("Epeg could not open image %s", input));
}

// Decode at the smallest DCT scale that still covers (w, h), filter to exactly (w, h) (each
// clamped to 1..source), encode. The decoder is released by the caller's scope on every path.
Result<ByteVec> scaleEncode(JpegDecoder& dec, const std::string& input, int64_t w, int64_t h,
                            int quality) {
  const int tw = static_cast<int>(std::clamp<int64_t>(w, 1, dec.width()));
  const int th = static_cast<int>(std::clamp<int64_t>(h, 1, dec.height()));
  auto img = dec.DecodeAtLeast(tw, th);
  if (!img) {
    LogDebug("jpeg scale %v: %v", input, img.error());
    return Fail(errorEpegEncode);
  }
  auto scaled = ShrinkResample(*img, tw, th);
  if (!scaled) {
    LogDebug("jpeg scale %v: %v", input, scaled.error());
    return Fail(errorEpegEncode);
  }
  auto jpeg = EncodeJpeg(*scaled, quality);
  if (!jpeg) {
    LogDebug("jpeg scale %v: %v", input, jpeg.error());
    return Fail(errorEpegEncode);
  }
  return jpeg;
}

}  // namespace

ThumbnailSize calcThumbnailSize(int64_t w, int64_t h, int64_t size, int scaleType) {
  // A side of 0 or less would be a divisor of 0; such a size is returned as it is.
  if (w <= 0 || h <= 0) return {w, h};
  if (w > h) {
    if (w <= size) return {w, h};
    if (scaleType == ScaleTypeFitMin) return {w * size / h, size};
    return {size, h * size / w};
  }
  if (h <= size) return {w, h};
  if (scaleType == ScaleTypeFitMin) return {size, h * size / w};
  return {w * size / h, size};
}

Result<ByteVec> Resize(const std::string& input, const std::string& output, int w, int h) {
  auto dec = JpegDecoder::Open(input);
  if (!dec) return Fail(openError(input));
  auto jpeg = scaleEncode(*dec, input, w, h, 100);
  if (!jpeg) return Fail(jpeg.error());
  if (output.empty()) return jpeg;
  if (auto st = WriteFile(output, *jpeg); !st) {
    LogDebug("jpeg scale %v: %v", input, st.error());
    return Fail(errorEpegEncode);
  }
  return ByteVec{};
}

Result<ByteVec> Thumbnail(const std::string& input, int size, int quality, int scaleType) {
  auto dec = JpegDecoder::Open(input);
  if (!dec) return Fail(openError(input));
  ThumbnailSize ts = calcThumbnailSize(dec->width(), dec->height(), size, scaleType);
  return scaleEncode(*dec, input, ts.thumbWidth, ts.thumbHeight, quality);
}

}  // namespace vok
