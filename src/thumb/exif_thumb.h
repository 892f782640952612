// The JPEG thumbnail embedded in a JPEG's EXIF data: IFD1's JPEGInterchangeFormat (offset,
// counted from the start of the TIFF data) and JPEGInterchangeFormatLength tags.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "format/jpeg_chunks.h"

namespace vok {

// The embedded thumbnail's bytes from the payload of an EXIF APP1 segment ("Exif", 0, 0, then
// the TIFF data). libexif reads the EXIF data; the IFD1 tags are also read here, through a
// bounds-checked walk, and every offset and length is checked against the TIFF data whatever
// libexif accepts: a missing IFD1, a missing tag, a tag of the wrong type or a thumbnail that
// reaches outside the data each give their own error.
Result<ByteVec> ExifThumbnailBytes(std::span<const uint8_t> app1_payload);

// The embedded thumbnail of the JPEG stream `r` (read from its start up to the first scan):
// its first EXIF APP1 segment, then ExifThumbnailBytes.
Result<ByteVec> GetThumbnail(std::shared_ptr<SeekReader> r);

}  // namespace vok
