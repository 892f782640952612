/*
 * Test fixtures that check the format library against an independent decoder and build input files
 * by hand. MagickRGBA shells out to ImageMagick's convert twice, first for the flattened page size
 * and then for the raw RGBA bytes. ToRGBA and MaxDiff turn both decodes into comparable 4-channel
 * images and measure how far apart they are. BuildTiff lays out a TIFF structure in two passes: it
 * computes every block's offset, then writes the header and entries into a zeroed buffer of the
 * total size. WithExif wraps that TIFF in an APP1 segment placed right after a JPEG's SOI.
 */
#include "format/fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/test_support.h"

namespace vok::fixtures {

Result<Image> MagickRGBA(const std::string& path) {
  // The "[0]" suffix selects the first frame, and the whole argument is quoted for the shell.
  std::string in = testing::Quote(path + "[0]");
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Flattening onto a transparent background renders the frame on its page, so the reported size
  // is the page size, not the frame size.
  auto size = testing::Sh("convert " + in + " -background none -flatten -format '%w %h' info:-", dir);
  if (!size) return Fail(size.error());
  Image img;
  img.channels = 4;
  std::istringstream(*size) >> img.width >> img.height;
  auto pix = testing::Sh("convert " + in + " -background none -flatten -depth 8 rgba:-", dir);
  if (!pix) return Fail(pix.error());
  // The raw output must be exactly width × height × 4 bytes; for example, a 3×2 page needs 24
  // bytes.
  if (pix->size() != size_t(img.width) * img.height * 4) {
    return Fail(Error::New("convert gave " + std::to_string(pix->size()) + " bytes"));
  }
  img.pix.assign(pix->begin(), pix->end());
  return img;
}

Image ToRGBA(const Image& img) {
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.channels = 4;
  size_t n = size_t(img.width) * img.height;
  out.pix.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = img.pix.data() + i * img.channels;
    uint8_t* d = out.pix.data() + i * 4;
    // One or two channels mean grey; a grey+alpha pixel (80, 128) becomes (80, 80, 80, 128).
    bool grey = img.channels < 3;
    d[0] = s[0];
    d[1] = grey ? s[0] : s[1];
    d[2] = grey ? s[0] : s[2];
    // Alpha comes from the second byte for 2 channels and the fourth byte for 4 channels; any
    // other count gets opaque 255.
    d[3] = img.channels == 2 ? s[1] : img.channels == 4 ? s[3] : 255;
  }
  return out;
}

int MaxDiff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pix.size() != b.pix.size()) {
    return -1;
  }
  int worst = 0;
  const size_t c = static_cast<size_t>(a.channels);
  for (size_t px = 0; px < a.pix.size(); px += c) {
    // The colour of a fully transparent pixel is not part of the picture.
    if (c == 4 && a.pix[px + 3] == 0 && b.pix[px + 3] == 0) continue;
    // Both bytes promote to int before subtracting, so std::abs sees the true difference, for
    // example 3 - 250 = -247.
    for (size_t i = px; i < px + c; ++i) worst = std::max(worst, std::abs(a.pix[i] - b.pix[i]));
  }
  return worst;
}

void PutBE16(ByteVec& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutBE32(ByteVec& out, uint32_t v) {
  // PutBE16 keeps only the low 16 bits of its argument, so v >> 16 supplies the high half.
  PutBE16(out, v >> 16);
  PutBE16(out, v & 0xFFFF);
}

ByteVec PNGChunkBytes(const std::string& type, const ByteVec& data) {
  ByteVec out;
  PutBE32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the 4 type bytes and the data, but not the length field.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  PutBE32(out, static_cast<uint32_t>(crc));
  return out;
}

namespace {

struct TiffWriter {
  bool big;
  ByteVec out;

  void Put16(size_t at, uint32_t v) {
    // For little-endian output with v = 0x1234, out[at] is 0x34 and out[at+1] is 0x12; `out` must
    // already be large enough.
    out[at + (big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    out[at + (big ? 1 : 0)] = static_cast<uint8_t>(v);
  }
  void Put32(size_t at, uint32_t v) {
    Put16(at + (big ? 0 : 2), v >> 16);
    Put16(at + (big ? 2 : 0), v & 0xFFFF);
  }
};

// SHORT takes 2 bytes, LONG 4 and RATIONAL 8; every other type counts 1 byte per item.
size_t TypeSize(uint16_t type) { return type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 1; }

uint32_t Count(const TiffField& f) {
  // The ASCII count includes the terminating zero, which the zero-filled buffer already holds.
  if (f.type == 2) return static_cast<uint32_t>(f.text.size() + 1);
  if (f.type == 7 || f.type == 1) return static_cast<uint32_t>(f.text.size());
  // RATIONAL values are counted as numerator/denominator pairs.
  return static_cast<uint32_t>(f.type == 5 ? f.numbers.size() / 2 : f.numbers.size());
}

size_t ValueSize(const TiffField& f) { return TypeSize(f.type) * Count(f); }

// Rounds a size up to an even number, so 5 becomes 6.
size_t Even(size_t n) { return n + (n & 1); }

// The value bytes of `f` written at `at`.
void PutValue(TiffWriter& w, size_t at, const TiffField& f) {
  if (f.type == 2 || f.type == 7 || f.type == 1) {
    std::copy(f.text.begin(), f.text.end(), w.out.begin() + static_cast<ptrdiff_t>(at));
    return;
  }
  for (size_t i = 0; i < f.numbers.size(); ++i) {
    if (f.type == 3) w.Put16(at + 2 * i, f.numbers[i]);
    else w.Put32(at + 4 * i, f.numbers[i]);
  }
}

}  // namespace

ByteVec BuildTiff(const TiffLayout& layout) {
  enum { kIFD0, kExif, kGPS, kIFD1 };
  std::vector<TiffField> dirs[4] = {layout.ifd0, layout.exif, layout.gps, {}};
  // The pointer value is a placeholder 0, replaced once dirAt[kExif] is known.
  if (!layout.exif.empty()) dirs[kIFD0].push_back({0x8769, 4, {0}, ""});
  if (!layout.gps.empty()) dirs[kIFD0].push_back({0x8825, 4, {0}, ""});
  if (!layout.thumbnail.empty()) {
    dirs[kIFD1] = {{0x0103, 3, {6}, ""},
                   {0x0201, 4, {0}, ""},
                   {0x0202, 4, {static_cast<uint32_t>(layout.thumbnail.size())}, ""}};
  }
  for (auto& d : dirs) {
    std::sort(d.begin(), d.end(), [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
  }
  // Offsets of every block, in the order asked for.
  auto dirIndex = [](TiffBlock b) {
    switch (b) {
      case TiffBlock::IFD0: case TiffBlock::IFD0Values: return kIFD0;
      case TiffBlock::Exif: case TiffBlock::ExifValues: return kExif;
      case TiffBlock::GPS: case TiffBlock::GPSValues: return kGPS;
      default: return kIFD1;
    }
  };
  size_t dirAt[4] = {}, valuesAt[4] = {}, thumbAt = 0;
  // The first block starts right after the 8-byte header.
  size_t pos = 8;
  for (TiffBlock b : layout.order) {
    int d = dirIndex(b);
    if (b == TiffBlock::Thumbnail) {
      thumbAt = pos;
      pos += Even(layout.thumbnail.size());
    } else if (b == TiffBlock::IFD0 || b == TiffBlock::Exif || b == TiffBlock::GPS ||
               b == TiffBlock::IFD1) {
      dirAt[d] = pos;
      // A directory takes 2 + 12n + 4 bytes, so 3 entries take 42. An empty directory takes no
      // space, except IFD0, which is always written.
      if (d == kIFD0 || !dirs[d].empty()) pos += 2 + 12 * dirs[d].size() + 4;
    } else {
      valuesAt[d] = pos;
      for (const auto& f : dirs[d]) {
        // Values of 4 bytes or fewer fit inside their 12-byte entry and take no space in the
        // values block.
        if (ValueSize(f) > 4) pos += Even(ValueSize(f));
      }
    }
  }
  for (auto& f : dirs[kIFD0]) {
    if (f.tag == 0x8769) f.numbers = {static_cast<uint32_t>(dirAt[kExif])};
    if (f.tag == 0x8825) f.numbers = {static_cast<uint32_t>(dirAt[kGPS])};
  }
  for (auto& f : dirs[kIFD1]) {
    if (f.tag == 0x0201) f.numbers = {static_cast<uint32_t>(thumbAt)};
  }
  TiffWriter w{layout.big, ByteVec(pos, 0)};
  // The two bytes are "MM" for big-endian and "II" for little-endian, followed by the number 42 in
  // that order.
  w.out[0] = w.out[1] = layout.big ? 'M' : 'I';
  w.Put16(2, 42);
  w.Put32(4, static_cast<uint32_t>(dirAt[kIFD0]));
  for (int d = 0; d < 4; ++d) {
    if (d != kIFD0 && dirs[d].empty()) continue;
    size_t at = dirAt[d], values = valuesAt[d];
    w.Put16(at, static_cast<uint32_t>(dirs[d].size()));
    for (size_t i = 0; i < dirs[d].size(); ++i) {
      const TiffField& f = dirs[d][i];
      size_t e = at + 2 + 12 * i;
      w.Put16(e, f.tag);
      w.Put16(e + 2, f.type);
      w.Put32(e + 4, Count(f));
      if (ValueSize(f) <= 4) {
        PutValue(w, e + 8, f);
      } else {
        w.Put32(e + 8, static_cast<uint32_t>(values));
        PutValue(w, values, f);
        values += Even(ValueSize(f));
      }
    }
    // Only IFD0 links to a following directory (IFD1, when there is a thumbnail); every other
    // next-offset is 0.
    uint32_t next = d == kIFD0 && !dirs[kIFD1].empty() ? static_cast<uint32_t>(dirAt[kIFD1]) : 0;
    w.Put32(at + 2 + 12 * dirs[d].size(), next);
  }
  std::copy(layout.thumbnail.begin(), layout.thumbnail.end(), w.out.begin() + static_cast<ptrdiff_t>(thumbAt));
  return w.out;
}

ByteVec WithExif(const ByteVec& jpeg, const ByteVec& tiff) {
  // Copies the 2-byte SOI, so `jpeg` must hold at least 2 bytes.
  ByteVec out(jpeg.begin(), jpeg.begin() + 2);
  PutBE16(out, 0xFFE1);
  // The segment length counts its own 2 bytes, the 6-byte "Exif\0\0" header and the TIFF data.
  PutBE16(out, static_cast<uint32_t>(2 + 6 + tiff.size()));
  for (char c : std::string("Exif\0\0", 6)) out.push_back(static_cast<uint8_t>(c));
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace vok::fixtures
