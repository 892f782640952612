// Header reading, whole-image decoding (JPEG, PNG, GIF) and PNG encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace vok {

// A decoded picture: 8-bit samples, interleaved, rows packed (stride = width * channels).
// channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA (alpha not premultiplied).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  ByteVec pix;

  uint8_t* row(int y) { return pix.data() + static_cast<size_t>(y) * width * channels; }
  const uint8_t* row(int y) const { return pix.data() + static_cast<size_t>(y) * width * channels; }
};

struct ImageConfig {
  int width = 0;
  int height = 0;
  std::string colorModel;  // e.g. "ycbcr", "gray", "cmyk", "rgba", "paletted"
};

struct DecodeConfig {
  ImageConfig config;
  std::string format;  // decoder name: "jpeg", "png" or "gif"
};

// Every input that no decoder recognises (BMP, WebP, text, ...).
extern const Error errorUnknownFormat;  // "image: unknown format"
// A header that announces more pixels than kMaxDecodePixels; refused before any allocation.
extern const Error errorImageTooLarge;  // "image: too large to decode"
// Largest picture (width * height) decoded whole by this process.
inline constexpr int64_t kMaxDecodePixels = int64_t{1} << 28;

// Bounds of the JPEG header walk (every JPEG decode starts with it): bytes skipped between two
// segments (fill bytes FF, stray bytes, stuffed FF 00, as libjpeg skips them) and the number of
// segments ahead of the frame header. Real files have a few bytes and a few dozen segments.
inline constexpr uint64_t kMaxJpegGap = 65536;
inline constexpr int kMaxJpegSegments = 4096;
extern const Error errorJpegGap;       // "jpeg: more than 65536 bytes between two segments"
extern const Error errorJpegSegments;  // "jpeg: more than 4096 segments before the frame header"

// Reads only the header of the file at `path`, through a 64 KiB buffer.
Result<DecodeConfig> readDecodeConfig(const std::string& path);
// The header of bytes already in memory.
Result<DecodeConfig> DecodeConfigBytes(std::span<const uint8_t> data);
// Decodes the whole file; a GIF gives its first frame.
Result<Image> openImage(const std::string& path);
// Decodes bytes already in memory (any of the three formats); `format` receives the decoder name.
Result<Image> DecodeImageBytes(std::span<const uint8_t> data, std::string* format = nullptr);
// Width and height of the picture, from its header (readDecodeConfig): nothing is decoded.
Result<std::pair<int, int>> GetDimensions(const std::string& path);
// PNG at the default compression level, in memory.
Result<ByteVec> PNGImageToBytes(const Image& img);

}  // namespace vok
