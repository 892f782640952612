// The process's one PNG reader, over libpng, used for whole-picture decoding and for the
// preview's shrink-on-load alike. One set-up for every read: ancillary chunks are skipped
// unread (libpng would otherwise allocate whatever a text or profile chunk's length field
// claims), pictures over kMaxDecodePixels are refused from IHDR before any pixel memory exists,
// and every sample format comes out as 8-bit grey, grey + alpha, RGB or RGBA (palettes and low
// bit depths expanded, tRNS as alpha, 16-bit samples scaled with rounding).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "format/decode.h"

namespace vok {

// Input that does not start with the PNG signature.
extern const Error errorNotPng;  // "png: not a PNG file"

struct PNGInfo {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  bool interlaced = false;
};

// Where the rows go. `row(y)` gives the buffer (width * channels bytes) that row y is read into;
// for an interlaced picture each pass adds pixels to every row, so every row's buffer must stay
// valid and untouched until the read ends. `done(y)` (optional) says row y is complete; rows
// complete top to bottom. None of the three may throw.
struct PNGRowSink {
  std::function<Status(const PNGInfo&)> start;  // once, after IHDR; an error ends the read
  std::function<uint8_t*(int y)> row;
  std::function<void(int y)> done;
};

// Reads the PNG in `data` or in the file at `path` into `sink`. Errors: the open error,
// errorNotPng, errorImageTooLarge, the error of `start`, or "png: <libpng's reason>".
Status ReadPNG(std::span<const uint8_t> data, const PNGRowSink& sink);
Status ReadPNGFile(const std::string& path, const PNGRowSink& sink);

// A sink that reads the whole picture into `img` (sized by `start`), which must outlive the read.
PNGRowSink WholeImageSink(Image& img);

}  // namespace vok
