#include "thumb/exif_thumb.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <cstring>

namespace vok {
namespace {

const Error errNoExif = Error::Fixed("exif: no EXIF segment");
const Error errExifHeader = Error::Fixed("exif: segment does not start with the EXIF header");
const Error errExifUnreadable = Error::Fixed("exif: EXIF data could not be read");
const Error errNoThumbnail = Error::Fixed("exif: no embedded thumbnail");
const Error errNotTiff = Error::Fixed("exif: TIFF header invalid");
const Error errIfdOutside = Error::Fixed("exif: directory outside the EXIF data");
const Error errNoIfd1 = Error::Fixed("exif: no IFD1");
const Error errTagMissing = Error::Fixed("exif: thumbnail offset or length tag missing");
const Error errTagType = Error::Fixed("exif: thumbnail tag is not one LONG");
const Error errThumbOutside = Error::Fixed("exif: thumbnail outside the EXIF data");
const Error errLibexifDisagrees = Error::Fixed("exif: libexif found a different thumbnail");

constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint16_t kTagOffset = 0x0201;  // JPEGInterchangeFormat
constexpr uint16_t kTagLength = 0x0202;  // JPEGInterchangeFormatLength
constexpr uint16_t kTypeLong = 4;

struct Span {
  uint64_t offset = 0, length = 0;
};

// IFD1's thumbnail tags, read from the TIFF data with every position checked before use.
Result<Span> locateThumbnail(std::span<const uint8_t> tiff) {
  if (tiff.size() < 8) return Fail(errNotTiff);
  ExifByteOrder order;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    order = EXIF_BYTE_ORDER_INTEL;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    order = EXIF_BYTE_ORDER_MOTOROLA;
  } else {
    return Fail(errNotTiff);
  }
  const uint64_t size = tiff.size();
  auto u16 = [&](uint64_t at) { return exif_get_short(tiff.data() + at, order); };
  auto u32 = [&](uint64_t at) { return static_cast<uint64_t>(exif_get_long(tiff.data() + at, order)); };
  if (u16(2) != 42) return Fail(errNotTiff);

  const uint64_t ifd0 = u32(4);
  if (ifd0 + 2 > size) return Fail(errIfdOutside);
  const uint64_t next = ifd0 + 2 + 12 * uint64_t{u16(ifd0)};
  if (next + 4 > size) return Fail(errIfdOutside);
  const uint64_t ifd1 = u32(next);
  if (ifd1 == 0) return Fail(errNoIfd1);
  if (ifd1 + 2 > size) return Fail(errIfdOutside);
  const uint64_t count = u16(ifd1);
  if (ifd1 + 2 + 12 * count > size) return Fail(errIfdOutside);

  bool have_offset = false, have_length = false;
  Span s;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t e = ifd1 + 2 + 12 * i;
    const uint16_t tag = u16(e);
    if (tag != kTagOffset && tag != kTagLength) continue;
    if (u16(e + 2) != kTypeLong || u32(e + 4) != 1) return Fail(errTagType);
    (tag == kTagOffset ? s.offset : s.length) = u32(e + 8);
    (tag == kTagOffset ? have_offset : have_length) = true;
  }
  if (!have_offset || !have_length) return Fail(errTagMissing);
  if (s.length == 0 || s.offset > size || s.length > size - s.offset) return Fail(errThumbOutside);
  return s;
}

}  // namespace

Result<ByteVec> ExifThumbnailBytes(std::span<const uint8_t> payload) {
  if (payload.size() < sizeof kExifHeader || std::memcmp(payload.data(), kExifHeader, sizeof kExifHeader) != 0) {
    return Fail(errExifHeader);
  }
  const std::span<const uint8_t> tiff = payload.subspan(sizeof kExifHeader);
  auto at = locateThumbnail(tiff);
  if (!at) return Fail(at.error());
  const uint8_t* thumb = tiff.data() + at->offset;

  std::unique_ptr<ExifData, void (*)(ExifData*)> ed(
      exif_data_new_from_data(payload.data(), static_cast<unsigned>(payload.size())), exif_data_unref);
  if (!ed) return Fail(errExifUnreadable);
  if (ed->data == nullptr || ed->size == 0) return Fail(errNoThumbnail);
  if (at->length != ed->size || std::memcmp(thumb, ed->data, ed->size) != 0) return Fail(errLibexifDisagrees);
  return ByteVec(thumb, thumb + at->length);
}

Result<ByteVec> GetThumbnail(std::shared_ptr<SeekReader> r) {
  auto chunks = ParseJPGChunksFromReader(std::move(r));
  if (!chunks) return Fail(chunks.error());
  JPGChunkPtr exif = chunks->GetExif();
  if (!exif) return Fail(errNoExif);
  return ExifThumbnailBytes(exif->Data());
}

}  // namespace vok
