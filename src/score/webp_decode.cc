/*
 * Recognises and decodes still WebP pictures through libwebp. The header is read first to refuse
 * animations, empty sizes and pictures over the pixel limit, then the pixels are decoded straight
 * into the Image's tightly packed RGB or RGBA buffer.
 */
#include "score/webp_decode.h"

#include <cstring>
#include <string>

#include <webp/decode.h>

namespace vok::score {

const Error ErrWebPAnimated = Error::Fixed("webp: animated pictures are not supported");

namespace {

// Status codes not listed here become "decode error".
Error StatusError(VP8StatusCode status) {
  const char* why = "decode error";
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: why = "out of memory"; break;
    case VP8_STATUS_INVALID_PARAM: why = "invalid parameter"; break;
    case VP8_STATUS_BITSTREAM_ERROR: why = "corrupt data"; break;
    case VP8_STATUS_UNSUPPORTED_FEATURE: why = "unsupported feature"; break;
    case VP8_STATUS_NOT_ENOUGH_DATA: why = "truncated file"; break;
    default: break;
  }
  return Error::New(std::string("webp: ") + why);
}

}  // namespace

bool IsWebP(std::span<const uint8_t> data) {
  return data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 &&
         std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

Result<Image> DecodeWebP(std::span<const uint8_t> data) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return Fail(StatusError(status));
  if (features.has_animation) return Fail(ErrWebPAnimated);
  if (features.width <= 0 || features.height <= 0) return Fail(Error::New("webp: invalid size"));
  // The product is taken in 64 bits so that two large int sides cannot overflow before the
  // comparison.
  if (int64_t{features.width} * features.height > kMaxDecodePixels) return Fail(errorImageTooLarge);

  Image img;
  img.width = features.width;
  img.height = features.height;
  img.channels = features.has_alpha ? 4 : 3;
  const int stride = img.width * img.channels;
  // Rows have no padding, so the buffer is exactly stride x height, the size passed to libwebp.
  img.pix.resize(size_t(stride) * img.height);
  const uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(data.data(), data.size(), img.pix.data(), img.pix.size(), stride)
          : WebPDecodeRGBInto(data.data(), data.size(), img.pix.data(), img.pix.size(), stride);
  // The Into calls return null when decoding fails.
  if (done == nullptr) return Fail(Error::New("webp: corrupt data"));
  return img;
}

}  // namespace vok::score
