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
extern const Error ErrUnknownFormat;  // "image: unknown format"
// A header that announces more pixels than kMaxDecodePixels; refused before any allocation.
extern const Error ErrImageTooLarge;  // "image: too large to decode"
// Largest picture (width * height) decoded whole by this process.
inline constexpr int64_t kMaxDecodePixels = int64_t{1} << 28;

// Reads only the header of the file at `path`.
Result<DecodeConfig> readDecodeConfig(const std::string& path);
// The header of bytes already in memory.
Result<DecodeConfig> DecodeConfigBytes(std::span<const uint8_t> data);
// Decodes the whole file; a GIF gives its first frame.
Result<Image> openImage(const std::string& path);
// Decodes bytes already in memory (any of the three formats); `format` receives the decoder name.
Result<Image> DecodeImageBytes(std::span<const uint8_t> data, std::string* format = nullptr);
// Width and height of the decoded picture.
Result<std::pair<int, int>> GetDimensions(const std::string& path);
// PNG at the default compression level, in memory.
Result<ByteVec> PNGImageToBytes(const Image& img);

}  // namespace vok
