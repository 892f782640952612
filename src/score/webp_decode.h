// WebP decoding for the score, through libwebp's simple API (still pictures only): RGB, or RGBA
// when the file carries transparency. The format library knows JPEG, PNG and GIF; WebP is read
// here because the score is its only reader in this process.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "format/decode.h"

namespace vok::score {

// An animated WebP ("webp: animated pictures are not supported").
extern const Error ErrWebPAnimated;

// Whether `data` starts like a WebP file: "RIFF", four size bytes, "WEBP".
bool IsWebP(std::span<const uint8_t> data);

// Decodes a still WebP. Errors: ErrWebPAnimated, errorImageTooLarge (over kMaxDecodePixels,
// refused from the header), "webp: <libwebp's reason>".
Result<Image> DecodeWebP(std::span<const uint8_t> data);

}  // namespace vok::score
