// The fast JPEG scaler: a JPEG file is decoded at the smallest DCT scale (1/8 .. 8/8) that is
// still at least the requested size, filtered to exactly that size and encoded again. The full-size
// picture is never held in memory unless the requested size needs it. The output carries none of
// the source's metadata segments. Calls share no state and may run in parallel.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace vok {

// How calcThumbnailSize fits an image to a size. Any value other than ScaleTypeFitMin behaves
// like ScaleTypeFitMax.
inline constexpr int ScaleTypeFitMax = 0;  // the longer side becomes the size
inline constexpr int ScaleTypeFitMin = 1;  // the shorter side becomes the size

// Any failure while decoding, scaling, encoding or writing the output file.
extern const Error errorEpegEncode;  // "Epeg encode error"

struct ThumbnailSize {
  int64_t thumbWidth = 0;
  int64_t thumbHeight = 0;
};

// Pure arithmetic on 64-bit integers, product before division, truncating. Scaling happens only
// when the longer side exceeds `size`, whatever the scale type. A side of 0 or less (which
// would divide by 0) leaves the size unchanged.
ThumbnailSize calcThumbnailSize(int64_t w, int64_t h, int64_t size, int scaleType);

// Scales `input` to w x h, each clamped to 1..the source's own side, without keeping the aspect
// ratio, at quality 100. With `output` empty the JPEG is returned; otherwise it is written to
// `output` (created with mode 0666 before the umask) and the returned bytes are empty.
// Errors: "Epeg could not open image <input>" when the file or its JPEG header cannot be read;
// errorEpegEncode for everything after that.
Result<ByteVec> Resize(const std::string& input, const std::string& output, int w, int h);

// The JPEG thumbnail of `input`: calcThumbnailSize of the source size, then scaled as in Resize
// at `quality` (clamped to 1..100). Always in memory. Same errors as Resize.
Result<ByteVec> Thumbnail(const std::string& input, int size, int quality, int scaleType);

}  // namespace vok
