// Helpers for the thumbnail tests: JPEG and EXIF fixture builders and an independent JPEG
// reader. The temporary directory and the shell runner for ImageMagick, libjpeg-turbo's cjpeg
// and exiftool are in base/test_support.h.
#pragma once

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/file.h"
#include "base/test_support.h"

namespace vok::testing {

// A flat JPEG of any size, cheaply: a PNM stream piped into cjpeg (grey is cheaper still).
inline bool MakeFlatJpeg(const std::string& path, int w, int h, bool grey = false) {
  const int ch = grey ? 1 : 3;
  return Sh(std::string("{ printf '") + (grey ? "P5" : "P6") + "\\n" + std::to_string(w) + " " + std::to_string(h) +
            "\\n255\\n'; head -c " + std::to_string(int64_t{ch} * w * h) +
            " /dev/zero | tr '\\0' '\\200'; } | cjpeg -quality 50 > " + path)
      .has_value();
}

struct JpegInfo {
  bool ok = false;
  int width = 0, height = 0;
  int subsamp = -1;
};

// Header of JPEG bytes read by TurboJPEG, independently of the code under test.
inline JpegInfo ReadJpegInfo(std::span<const uint8_t> jpeg) {
  JpegInfo info;
  tjhandle h = tjInitDecompress();
  int cs = 0;
  info.ok = tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &info.width,
                                &info.height, &info.subsamp, &cs) == 0;
  tjDestroy(h);
  return info;
}

// Pixels of JPEG bytes as RGB, decoded by TurboJPEG; empty on failure.
inline ByteVec DecodeJpegRgb(std::span<const uint8_t> jpeg, int* w, int* h) {
  JpegInfo info = ReadJpegInfo(jpeg);
  if (!info.ok) return {};
  ByteVec pix(static_cast<size_t>(info.width) * info.height * 3);
  tjhandle t = tjInitDecompress();
  int rc = tjDecompress2(t, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pix.data(), info.width, 0,
                         info.height, TJPF_RGB, 0);
  tjDestroy(t);
  if (rc != 0) return {};
  *w = info.width;
  *h = info.height;
  return pix;
}

// The payload of an EXIF APP1 segment ("Exif", 0, 0, TIFF) with IFD0 holding one Orientation
// entry and IFD1 holding the thumbnail tags, followed by `thumb`. Fields let a test break it.
struct ExifLayout {
  bool big_endian = false;
  bool with_ifd1 = true;
  bool with_offset = true;
  bool with_length = true;
  uint16_t tag_type = 4;  // LONG
  int64_t offset = -1;    // -1: where the thumbnail really is
  int64_t length = -1;    // -1: its real length
  ByteVec thumb;          // empty: FF D8 FF D9
};

inline ByteVec MakeExifPayload(const ExifLayout& s) {
  const ByteVec thumb = s.thumb.empty() ? ByteVec{0xFF, 0xD8, 0xFF, 0xD9} : s.thumb;
  ByteVec t;
  auto u16 = [&](uint32_t v) {
    if (s.big_endian) t.insert(t.end(), {uint8_t(v >> 8), uint8_t(v)});
    else t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto u32 = [&](uint32_t v) {
    if (s.big_endian) { u16(v >> 16); u16(v & 0xFFFF); } else { u16(v & 0xFFFF); u16(v >> 16); }
  };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag); u16(type); u32(1);
    if (type == 3) { u16(value); u16(0); } else { u32(value); }
  };
  const int n1 = int(s.with_offset) + int(s.with_length);
  const uint32_t ifd1 = 8 + 2 + 12 + 4;
  const uint32_t data = ifd1 + 2 + 12 * n1 + 4;
  t.push_back(s.big_endian ? 'M' : 'I');
  t.push_back(s.big_endian ? 'M' : 'I');
  u16(42);
  u32(8);
  u16(1);
  entry(0x0112, 3, 6);  // Orientation
  u32(s.with_ifd1 ? ifd1 : 0);
  u16(n1);
  if (s.with_offset) entry(0x0201, s.tag_type, s.offset < 0 ? data : uint32_t(s.offset));
  if (s.with_length) entry(0x0202, s.tag_type, s.length < 0 ? uint32_t(thumb.size()) : uint32_t(s.length));
  u32(0);
  t.insert(t.end(), thumb.begin(), thumb.end());
  ByteVec p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

// `jpeg` with an APP1 segment holding `payload` inserted right after SOI.
inline ByteVec InsertApp1(const ByteVec& jpeg, const ByteVec& payload) {
  const size_t len = payload.size() + 2;
  ByteVec out;
  out.reserve(jpeg.size() + len + 2);
  for (uint8_t b : {uint8_t{0xFF}, uint8_t{0xD8}, uint8_t{0xFF}, uint8_t{0xE1}, uint8_t(len >> 8), uint8_t(len)}) {
    out.push_back(b);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (jpeg.size() > 2) out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

inline mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace vok::testing
