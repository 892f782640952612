/*
 * Pulls the embedded thumbnail out of a JPEG stream. GetThumbnail reads segments one at a time
 * until the first EXIF APP1 segment. ExifThumbnailBytes then checks that segment's six-byte
 * header, and locateThumbnail walks the TIFF data: from the header to IFD0, past its entries to
 * the link to IFD1, and through IFD1 for the offset and length tags. Each position is tested
 * against the data's size before it is read, and each failure returns its own fixed error.
 */
#include "thumb/exif_thumb.h"

#include <cstring>

namespace vok {
namespace {

const Error errorNoExif = Error::Fixed("exif: no EXIF segment");
const Error errorExifHeader = Error::Fixed("exif: segment does not start with the EXIF header");
const Error errorExifNotTiff = Error::Fixed("exif: TIFF header invalid");
const Error errorIfdOutside = Error::Fixed("exif: directory outside the EXIF data");
const Error errorNoIfd1 = Error::Fixed("exif: no IFD1");
const Error errorTagMissing = Error::Fixed("exif: thumbnail offset or length tag missing");
const Error errorTagType = Error::Fixed("exif: thumbnail tag is not one LONG");
const Error errorThumbOutside = Error::Fixed("exif: thumbnail outside the EXIF data");
const Error errorTooManySegments = Error::Fixed("exif: no EXIF segment among the first 4096");

constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint16_t kTagOffset = 0x0201;  // JPEGInterchangeFormat
constexpr uint16_t kTagLength = 0x0202;  // JPEGInterchangeFormatLength
constexpr uint16_t kTypeLong = 4;

struct Span {
  uint64_t offset = 0, length = 0;
};

// IFD1's thumbnail tags, read from the TIFF data with every position checked before use.
Result<Span> locateThumbnail(std::span<const uint8_t> tiff) {
  // Eight bytes cover the byte-order mark, the 42 and the 32-bit IFD0 offset, so the
  // fixed-position reads below stay inside the data.
  if (tiff.size() < 8) return Fail(errorExifNotTiff);
  bool big;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    big = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else {
    return Fail(errorExifNotTiff);
  }
  const uint64_t size = tiff.size();
  // u16 and u32 check no bounds themselves; each use is preceded by a test of its position against
  // size.
  auto u16 = [&](uint64_t at) -> uint16_t {
    const uint8_t* p = tiff.data() + at;
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
  };
  // The value is kept in 64 bits, so sums such as ifd1 + 2 + 12 * count cannot wrap even for
  // offsets near 2^32.
  auto u32 = [&](uint64_t at) -> uint64_t { return big ? uint64_t{u16(at)} << 16 | u16(at + 2)
                                                       : uint64_t{u16(at + 2)} << 16 | u16(at); };
  if (u16(2) != 42) return Fail(errorExifNotTiff);

  const uint64_t ifd0 = u32(4);
  if (ifd0 + 2 > size) return Fail(errorIfdOutside);
  // A 2-byte count comes first, then 12 bytes per entry, then the 4-byte link to the next IFD:
  // with IFD0 at 8 and 3 entries, the link sits at 8 + 2 + 36 = 46.
  const uint64_t next = ifd0 + 2 + 12 * uint64_t{u16(ifd0)};
  if (next + 4 > size) return Fail(errorIfdOutside);
  const uint64_t ifd1 = u32(next);
  // A zero link means IFD0 is the last directory.
  if (ifd1 == 0) return Fail(errorNoIfd1);
  if (ifd1 + 2 > size) return Fail(errorIfdOutside);
  const uint64_t count = u16(ifd1);
  // The whole IFD1 table is checked here, so the loop reads its entries without further tests.
  if (ifd1 + 2 + 12 * count > size) return Fail(errorIfdOutside);

  bool have_offset = false, have_length = false;
  Span s;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t e = ifd1 + 2 + 12 * i;
    const uint16_t tag = u16(e);
    if (tag != kTagOffset && tag != kTagLength) continue;
    // Each wanted tag must be a LONG with a count of 1, so its value is the entry's last four
    // bytes at e + 8; a repeated tag overwrites the earlier value.
    if (u16(e + 2) != kTypeLong || u32(e + 4) != 1) return Fail(errorTagType);
    (tag == kTagOffset ? s.offset : s.length) = u32(e + 8);
    (tag == kTagOffset ? have_offset : have_length) = true;
  }
  if (!have_offset || !have_length) return Fail(errorTagMissing);
  // The offset is tested first so that size - offset cannot underflow, and the subtraction keeps
  // offset + length from overflowing: with size 100, offset 90 and length 20, 20 > 10 fails.
  if (s.length == 0 || s.offset > size || s.length > size - s.offset) return Fail(errorThumbOutside);
  return s;
}

}  // namespace

Result<ByteVec> ExifThumbnailBytes(std::span<const uint8_t> payload) {
  if (payload.size() < sizeof kExifHeader || std::memcmp(payload.data(), kExifHeader, sizeof kExifHeader) != 0) {
    return Fail(errorExifHeader);
  }
  const std::span<const uint8_t> tiff = payload.subspan(sizeof kExifHeader);
  auto at = locateThumbnail(tiff);
  if (!at) return Fail(at.error());
  const uint8_t* thumb = tiff.data() + at->offset;
  return ByteVec(thumb, thumb + at->length);
}

Result<ByteVec> GetThumbnail(std::shared_ptr<SeekReader> r) {
  if (!r) return Fail(errorNoExif);
  // Segment by segment, keeping none but the one looked for: the memory stays one payload
  // (64 KiB at most) however many segments precede it.
  for (int i = 0; i < kMaxJpegSegments; ++i) {
    auto seg = ParserJPGChunkFromReader(*r);
    if (!seg) return Fail(errorNoExif);  // end of the segments, of the data, or a read error
    const uint8_t type = (*seg)->Type();
    if (type == 0xDA || type == 0xD9) return Fail(errorNoExif);  // the first scan, or the end
    // The first EXIF segment decides the result: if its thumbnail cannot be read, no later segment
    // is tried.
    if (auto app1 = (*seg)->App1(); app1 && app1->Key == "Exif") {
      return ExifThumbnailBytes((*seg)->Data());
    }
  }
  // Reached only when kMaxJpegSegments segments went by with no EXIF segment, scan or end marker.
  return Fail(errorTooManySegments);
}

}  // namespace vok
