// Preview pictures by the cheapest route that works: for a JPEG its embedded EXIF thumbnail,
// else the fast JPEG scaler; for PNG and GIF a full decode and a resample into 120 x 120.
// Images over 26,214,400 pixels get no preview. No state; any thread (the caller serialises
// previews under its thumbnail lock). Also the resample-and-store step of the PNG size search.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "format/decode.h"

namespace vok {

inline constexpr int64_t maxThumbnailMemorySize = 209715200;  // 200 MiB, 8 bytes per pixel
inline constexpr int64_t kMaxThumbnailPixels = maxThumbnailMemorySize / 8;
inline constexpr int kThumbnailBox = 120;
inline constexpr int kThumbnailQuality = 75;
// An embedded EXIF thumbnail with a longer side than this is not a thumbnail but a second
// picture (cameras embed 160 x 120, some up to 640 x 480): it is refused from its header,
// before decoding, and the scaler makes the preview instead.
inline constexpr int kMaxEmbeddedThumbnailSide = 1024;

extern const Error ErrNoThumbnail;  // "image should not produce thumbnail"

// Header check and pixel limit, then ThumbnailByResize for PNG and GIF, and for a JPEG
// ThumbnailByExif falling back silently to ThumbnailByEpeg.
Result<Image> MakeThumbnail(const std::string& path);

// The embedded EXIF thumbnail at its own size. Refused (error) when its header announces a side
// over kMaxEmbeddedThumbnailSide.
Result<Image> ThumbnailByExif(const std::string& path);

// The JPEG scaler's 120-pixel thumbnail at quality 75 (ScaleTypeFitMax), decoded.
Result<Image> ThumbnailByEpeg(const std::string& path);

// Full decode (first frame of a GIF) fitted into the box; prints "decode failed" when the
// decode fails. The fit: a box pre-shrink keeping at least 2x, then Mitchell–Netravali.
Result<Image> ThumbnailByResize(const std::string& path);

// Size of a w x h picture fitted into a box x box square: unchanged when it fits; otherwise the
// width is fitted first, then the height, with integer division and sides of at least 1.
std::pair<int, int> fitThumbnailBox(int w, int h, int box);

// Decodes `input`, resamples it to exactly w x h with Mitchell–Netravali (a 0 side follows the
// other with the source's aspect ratio, both 0 keep the source size) and, when `output` is not
// empty, writes it as PNG (mode 0666 before the umask). An encode or write error is returned
// in place of the picture.
Result<Image> ResizePNG(const std::string& input, const std::string& output, int w, int h);

}  // namespace vok
