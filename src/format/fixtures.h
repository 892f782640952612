// Test fixtures for the format library: ImageMagick as an independent decoder to check ours
// against, and hand-built byte sequences. The temporary directory, the log capture and the
// shell runner for the fixture tools are in base/test_support.h.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"

namespace vok::fixtures {

// The first frame of `path` as ImageMagick renders it on its page, as 8-bit RGBA.
Result<Image> MagickRGBA(const std::string& path);

// `img` expanded to 4 channels (grey to RGB, missing alpha opaque).
Image ToRGBA(const Image& img);

// Largest absolute difference between two images of the same size and channel count, or -1
// when the sizes or channel counts differ. Pixels transparent in both are equal.
int MaxDiff(const Image& a, const Image& b);

// Big-endian helpers for hand-built byte sequences.
void PutBE16(ByteVec& out, uint32_t v);
void PutBE32(ByteVec& out, uint32_t v);
// A PNG chunk with its CRC.
ByteVec PNGChunkBytes(const std::string& type, const ByteVec& data);

// One field of a hand-built TIFF directory. SHORT (3) and LONG (4) values come from `numbers`,
// RATIONAL (5) from pairs of them (numerator, denominator); ASCII (2) and UNDEFINED (7) from
// `text` (ASCII with its terminating zero). Numbers are written in the structure's byte order.
struct TiffField {
  uint16_t tag = 0;
  uint16_t type = 0;
  std::vector<uint32_t> numbers;
  std::string text;
};

// The blocks of an EXIF TIFF structure; BuildTiff lays them out in the order given.
enum class TiffBlock { IFD0, IFD0Values, Exif, ExifValues, GPS, GPSValues, IFD1, Thumbnail };

struct TiffLayout {
  bool big = false;
  std::vector<TiffField> ifd0, exif, gps;  // the pointer fields to EXIF and GPS are added
  ByteVec thumbnail;                       // IFD1 (Compression 6, offset, length) when not empty
  std::vector<TiffBlock> order = {TiffBlock::IFD0, TiffBlock::IFD0Values, TiffBlock::Exif,
                                  TiffBlock::ExifValues, TiffBlock::GPS, TiffBlock::GPSValues,
                                  TiffBlock::IFD1, TiffBlock::Thumbnail};
};

// The TIFF data (header at offset 0, IFD0's offset in it) with each directory's entries sorted by
// tag, values longer than 4 bytes in the directory's values block, every block at an even offset.
ByteVec BuildTiff(const TiffLayout& layout);

// `jpeg` with an APP1 segment "Exif", 0, 0, `tiff` inserted right after its SOI.
ByteVec WithExif(const ByteVec& jpeg, const ByteVec& tiff);

}  // namespace vok::fixtures
