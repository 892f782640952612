// The TIFF structure inside an EXIF APP1 payload, read just far enough to follow the chain of
// image file directories, and the removal of the embedded thumbnail (IFD1 and what follows it).
// Every view points into the segment's payload; writing through `raw` changes the segment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace vok {

enum class ByteOrder { LittleEndian, BigEndian };

extern const Error errorTiffTooShort;  // "tiff length < 8"
extern const Error errorNotTiff;       // "not tiffBuf"

// One image file directory.
struct IFD {
  uint16_t TagCount = 0;
  // Position of the 4-byte next-directory field from the directory's first byte:
  // TagCount * 12 + 2 in 16-bit arithmetic.
  uint16_t EndPosition = 0;
  // Offset of the next directory from the start of the TIFF data; 0 when there is none or when
  // the value read is larger than the bytes from this directory to the end of the TIFF data.
  uint32_t NextIfdOffset = 0;
  std::span<const uint8_t> Data;  // the first NextIfdOffset bytes of raw
  std::span<uint8_t> raw;         // from the directory's first byte to the end of the TIFF data
  ByteOrder order = ByteOrder::LittleEndian;

  // Writes `value` into the next-directory field, in place, in the directory's byte order.
  Status SetNextIfdOffset(uint32_t value);
};

struct Tiff {
  std::vector<IFD> Ifds;  // IFD0 first, in chain order
  ByteOrder Order = ByteOrder::LittleEndian;
  std::span<uint8_t> raw;
};

// JPGChunks::StripThumbnail (declared in jpeg_chunks.h) cuts a segment only when IFD0, its
// values and its EXIF, GPS and interoperability sub-directories with their values all lie before
// IFD1; otherwise the segment stays whole, thumbnail included, and a DEBUG line says why.

// Parses the TIFF header and the directory chain; the walk stops at an offset of 0 or at a
// directory already visited. Errors: errorTiffTooShort, errorNotTiff, or one that names the
// out-of-range access.
Result<Tiff> parseTiff(std::span<uint8_t> tiffBuf);
// `ifdBuff` runs from the directory's first byte to the end of the TIFF data. Fails when the
// count or the next-directory field lies past its end.
Result<IFD> parseIFD(std::span<uint8_t> ifdBuff, ByteOrder order);
// The directory that `ifd` links to, or nullopt when its NextIfdOffset is 0.
Result<std::optional<IFD>> nextIFD(std::span<uint8_t> tiffBuf, const IFD& ifd, ByteOrder order);

}  // namespace vok
