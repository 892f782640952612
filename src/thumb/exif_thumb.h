// The JPEG thumbnail embedded in a JPEG's EXIF data: IFD1's JPEGInterchangeFormat (offset,
// counted from the start of the TIFF data) and JPEGInterchangeFormatLength tags.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"
#include "format/jpeg_chunks.h"

namespace vok {

// The embedded thumbnail's bytes from the payload of an EXIF APP1 segment ("Exif", 0, 0, then
// the TIFF data), found one way only: a bounds-checked walk to IFD1 and its two tags. A missing
// IFD1, a missing tag, a tag of the wrong type or a thumbnail that reaches outside the data
// each give their own error.
Result<ByteVec> ExifThumbnailBytes(std::span<const uint8_t> app1_payload);

// The embedded thumbnail of the JPEG stream `r`, read from its start: its first EXIF APP1
// segment ahead of the first scan (at most kMaxJpegSegments segments are looked at, one held in
// memory at a time), then ExifThumbnailBytes.
Result<ByteVec> GetThumbnail(std::shared_ptr<SeekReader> r);

}  // namespace vok
