// JPGChunks::StripThumbnail: cuts every "Exif" APP1 payload where IFD1 begins and unlinks IFD1
// from IFD0. Only the directory counts and next-directory fields are read; nothing is copied.
#include "format/exif_strip.h"

#include <unordered_set>

#include "base/log.h"
#include "base/strfmt.h"
#include "format/jpeg_chunks.h"

namespace vok {

const Error ErrTiffTooShort = Error::Fixed("tiff length < 8");
const Error ErrNotTiff = Error::Fixed("not tiffBuf");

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
  if (tiffBuf.size() < 8) return Fail(ErrTiffTooShort);
  Tiff t;
  t.raw = tiffBuf;
  t.Order = tiffBuf[0] == 'M' && tiffBuf[1] == 'M' ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
  if (Get16(tiffBuf.data() + 2, t.Order) != 42) return Fail(ErrNotTiff);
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
    if (auto s = ifd0.SetNextIfdOffset(0); !s) return Fail(s.error());
    ByteVec data = std::move(seg->data);
    data.resize(kExifHeader + cut);  // shrinks in place
    if (auto s = seg->SetData(std::move(data)); !s) return Fail(s.error());
    Println("get exif after %v", seg->Length());
  }
  return {};
}

}  // namespace vok
