// Shrink-on-load for PNG previews: a non-interlaced PNG is decoded row by row straight into a
// box pre-shrink, so neither the file nor the full-size picture is held in memory. The samples
// are those of the whole-image decoder (palettes and low bit depths expanded, tRNS as alpha,
// 16-bit scaled to 8), so the result equals BoxShrink of the decoded picture.
#pragma once

#include <string>

#include "base/error.h"
#include "format/decode.h"

namespace vok {

// Not a PNG, or an interlaced one (its rows arrive in seven passes): decode it whole instead.
extern const Error errorPngNotStreamable;

struct ShrunkImage {
  Image img;            // the pre-shrunk picture
  int fullWidth = 0;    // the size of the whole picture, from its header
  int fullHeight = 0;
};

// The PNG at `path` decoded and box-shrunk by whole factors chosen so that the picture still
// has at least twice the size it takes when fitted into box x box (see fitThumbnailBox).
// Errors: the open error, errorPngNotStreamable, errorImageTooLarge, "png: <libpng's reason>".
Result<ShrunkImage> DecodePNGShrunk(const std::string& path, int box);

}  // namespace vok
