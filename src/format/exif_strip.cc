// JPGChunks::StripThumbnail: cuts every "Exif" APP1 payload where IFD1 begins and unlinks IFD1
// from IFD0. Only the directory counts and next-directory fields are read; nothing is copied.
#include "format/exif_strip.h"

#include <optional>
#include <unordered_set>

#include "base/log.h"
#include "base/strfmt.h"
#include "format/jpeg_chunks.h"

namespace vok {

const Error errorTiffTooShort = Error::Fixed("tiff length < 8");
const Error errorNotTiff = Error::Fixed("not tiffBuf");

namespace {

constexpr size_t kExifHeader = 6;  // "Exif", 0, 0

uint16_t Get16(const uint8_t* p, ByteOrder o) {
  return o == ByteOrder::BigEndian ? static_cast<uint16_t>((p[0] << 8) | p[1])
                                   : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p, ByteOrder o) {
  if (o == ByteOrder::BigEndian) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Bytes a directory really spans: count, entries and next-directory field (no 16-bit wrap).
uint64_t DirectorySize(uint16_t count) { return 2 + uint64_t{count} * 12 + 4; }

// Bytes per value of each TIFF field type (BYTE .. DOUBLE, IFD); 0 for a type not known here.
uint64_t TypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                   // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;         // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

// Tags whose value is the offset of a sub-directory: EXIF and GPS in IFD0, interoperability
// in the EXIF directory.
bool IsSubDirectoryTag(uint16_t tag) { return tag == 0x8769 || tag == 0x8825 || tag == 0xA005; }

// Looks for the first byte that a directory, or anything it or its sub-directories point to,
// places at or beyond `limit` (an offset into the TIFF data). Values of up to 4 bytes sit in
// the entry itself; larger ones and sub-directories are elsewhere. Returns that offset, or
// nullopt when everything lies before `limit`.
class ReferenceWalk {
 public:
  ReferenceWalk(std::span<const uint8_t> tiff, ByteOrder order, uint64_t limit)
      : tiff_(tiff), order_(order), limit_(limit) {}

  std::optional<uint64_t> FirstBeyond(uint64_t dir, int depth = 0) {
    if (dir + 2 > limit_ || dir + 2 > tiff_.size()) return dir;
    const uint16_t count = Get16(tiff_.data() + dir, order_);
    if (dir + DirectorySize(count) > limit_) return dir;  // the directory itself reaches over
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* e = tiff_.data() + dir + 2 + 12 * i;
      const uint16_t tag = Get16(e, order_), type = Get16(e + 2, order_);
      const uint64_t size = TypeSize(type) * Get32(e + 4, order_);
      const uint64_t at = Get32(e + 8, order_);
      if (size > 4 && at + size > limit_) return at;
      if (IsSubDirectoryTag(tag) && (type == 4 || type == 13) && depth < 2 && visited_ < 8) {
        ++visited_;  // a sub-directory pointing back at its parent cannot loop
        if (auto beyond = FirstBeyond(at, depth + 1)) return beyond;
      }
    }
    return std::nullopt;
  }

 private:
  std::span<const uint8_t> tiff_;
  ByteOrder order_;
  uint64_t limit_;
  int visited_ = 0;
};

}  // namespace

Status IFD::SetNextIfdOffset(uint32_t value) {
  if (size_t{EndPosition} + 4 > raw.size()) {
    return Fail(Error::New(Sprintf("exif: next-directory field at %v beyond %v bytes", EndPosition,
                                   raw.size())));
  }
  uint8_t* p = raw.data() + EndPosition;
  for (int i = 0; i < 4; ++i) {
    int shift = order == ByteOrder::BigEndian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<uint8_t>(value >> shift);
  }
  return {};
}

Result<IFD> parseIFD(std::span<uint8_t> ifdBuff, ByteOrder order) {
  if (ifdBuff.size() < 2) {
    return Fail(Error::New(Sprintf("exif: directory count beyond the tiff data (%v bytes left)",
                                   ifdBuff.size())));
  }
  IFD d;
  d.order = order;
  d.raw = ifdBuff;
  d.TagCount = Get16(ifdBuff.data(), order);
  d.EndPosition = static_cast<uint16_t>(d.TagCount * 12 + 2);
  if (DirectorySize(d.TagCount) > ifdBuff.size()) {
    return Fail(Error::New(Sprintf("exif: directory of %v entries needs %v bytes, %v left",
                                   d.TagCount, DirectorySize(d.TagCount), ifdBuff.size())));
  }
  d.NextIfdOffset = Get32(ifdBuff.data() + d.EndPosition, order);
  if (d.NextIfdOffset > ifdBuff.size()) d.NextIfdOffset = 0;
  d.Data = ifdBuff.first(d.NextIfdOffset);
  return d;
}

Result<std::optional<IFD>> nextIFD(std::span<uint8_t> tiffBuf, const IFD& ifd, ByteOrder order) {
  if (ifd.NextIfdOffset == 0) return std::optional<IFD>();
  if (ifd.NextIfdOffset > tiffBuf.size()) {
    return Fail(Error::New(Sprintf("exif: directory offset %v beyond the tiff data (%v bytes)",
                                   ifd.NextIfdOffset, tiffBuf.size())));
  }
  auto next = parseIFD(tiffBuf.subspan(ifd.NextIfdOffset), order);
  if (!next) return Fail(next.error());
  return std::optional<IFD>(*next);
}

Result<Tiff> parseTiff(std::span<uint8_t> tiffBuf) {
  if (tiffBuf.size() < 8) return Fail(errorTiffTooShort);
  Tiff t;
  t.raw = tiffBuf;
  t.Order = tiffBuf[0] == 'M' && tiffBuf[1] == 'M' ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
  if (Get16(tiffBuf.data() + 2, t.Order) != 42) return Fail(errorNotTiff);
  uint32_t first = Get32(tiffBuf.data() + 4, t.Order);
  if (first > tiffBuf.size()) {
    return Fail(Error::New(Sprintf("exif: IFD0 offset %v beyond the tiff data (%v bytes)", first,
                                   tiffBuf.size())));
  }
  auto ifd = parseIFD(tiffBuf.subspan(first), t.Order);
  if (!ifd) return Fail(ifd.error());
  // A chain that links back to a directory already read ends there.
  std::unordered_set<uint32_t> seen{first};
  std::optional<IFD> cur = *ifd;
  while (cur) {
    t.Ifds.push_back(*cur);
    if (!seen.insert(cur->NextIfdOffset).second) break;
    auto next = nextIFD(tiffBuf, *cur, t.Order);
    if (!next) return Fail(next.error());
    cur = *next;
  }
  return t;
}

Status JPGChunks::StripThumbnail() {
  for (const JPGChunkPtr& seg : Chunks) {
    auto app1 = seg->App1();
    if (!app1 || app1->Key != "Exif") continue;
    Println("get exif %v", seg->Length());
    std::span<uint8_t> payload(seg->data);
    auto tiffBuf = payload.size() > kExifHeader ? payload.subspan(kExifHeader) : std::span<uint8_t>();
    auto tiff = parseTiff(tiffBuf);
    if (!tiff) return Fail(tiff.error());
    if (tiff->Ifds.size() < 2) continue;  // no thumbnail directory in this segment
    IFD& ifd0 = tiff->Ifds[0];
    const uint32_t cut = ifd0.NextIfdOffset;
    // The cut keeps only what lies before IFD1: refuse it when that would lose part of IFD0.
    uint64_t ifd0Start = static_cast<uint64_t>(ifd0.raw.data() - tiffBuf.data());
    uint64_t ifd0End = ifd0Start + DirectorySize(ifd0.TagCount);
    if (cut < ifd0End) {
      return Fail(Error::New(Sprintf("exif: IFD1 at offset %v lies inside IFD0 (%v to %v)", cut,
                                     ifd0Start, ifd0End)));
    }
    // Writers may store IFD0's values and the EXIF, GPS and interoperability directories after
    // IFD1 and its thumbnail; cutting there would leave them dangling. The thumbnail then stays.
    if (auto beyond = ReferenceWalk(tiffBuf, tiff->Order, cut).FirstBeyond(ifd0Start)) {
      LogDebug("exif: not cut: IFD0 refers to offset %v, at or after IFD1 (%v)", *beyond, cut);
      continue;
    }
    if (auto s = ifd0.SetNextIfdOffset(0); !s) return Fail(s.error());
    ByteVec data = std::move(seg->data);
    data.resize(kExifHeader + cut);  // shrinks in place
    if (auto s = seg->SetData(std::move(data)); !s) return Fail(s.error());
    Println("get exif after %v", seg->Length());
  }
  return {};
}

}  // namespace vok
