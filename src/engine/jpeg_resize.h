// JPEG resize that keeps the source's EXIF segment: the fast scaler's output with the source's
// first "Exif" APP1 carried over, unchanged, right after the start-of-image marker. Nothing else
// of the source's metadata passes (no XMP, ICC profile, comment or JFIF header of the source);
// the EXIF content, orientation included, is not edited and the pixels are not rotated.
#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace vok {

// Scales `input` to w x h (each clamped by the scaler to 1..the source's side, aspect ratio not
// kept, quality 100) and returns the JPEG. With a non-empty `output` the same bytes are also
// written there (mode 0666 before the umask); on any error nothing is written. Errors are passed
// on unchanged: the open error, the scaler's ("Epeg could not open image %s", "Epeg encode
// error"), the segment parser's and the write error. Thread-safe; no shared state.
Result<ByteVec> jpgResizePreserveExif(const std::string& input, const std::string& output, int w, int h);

}  // namespace vok
