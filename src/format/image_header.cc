// Header readers: the picture size and colour model without decoding, reading only what the
// header needs (for a JPEG, the segment headers up to the frame header, however large the
// metadata ahead of it, through a 64 KiB window and within the bounds kMaxJpegGap and
// kMaxJpegSegments).
#include <array>
#include <cstring>

#include "base/strfmt.h"
#include "format/codecs.h"

namespace vok::codec {
namespace {

const Error errorHeaderTruncated = Error::Fixed("image: header truncated");

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads exactly out.size() bytes at `offset` or fails with errorHeaderTruncated.
Status ReadExact(const ReadAtFn& read, uint64_t offset, std::span<uint8_t> out) {
  auto got = read(offset, out);
  if (!got) return Fail(got.error());
  if (*got < out.size()) return Fail(errorHeaderTruncated);
  return {};
}

// Byte access through a 64 KiB window, so walking a JPEG's segments costs one read per window
// and not one per field or per fill byte.
class Window {
 public:
  explicit Window(const ReadAtFn& read) : read_(read), buf_(64 * 1024) {}

  Result<uint8_t> At(uint64_t pos) {
    if (pos < start_ || pos - start_ >= size_) {
      auto got = read_(pos, buf_);
      if (!got) return Fail(got.error());
      start_ = pos;
      size_ = *got;
      if (size_ == 0) return Fail(errorHeaderTruncated);
    }
    return buf_[pos - start_];
  }

  Status Read(uint64_t pos, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) {
      auto b = At(pos + i);
      if (!b) return Fail(b.error());
      out[i] = *b;
    }
    return {};
  }

 private:
  const ReadAtFn& read_;
  ByteVec buf_;
  uint64_t start_ = 0;
  size_t size_ = 0;
};

DecodeConfig Config(uint32_t w, uint32_t h, std::string model, std::string format) {
  DecodeConfig c;
  c.config.width = static_cast<int>(w);
  c.config.height = static_cast<int>(h);
  c.config.colorModel = std::move(model);
  c.format = std::move(format);
  return c;
}

bool IsSOF(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The position of the next marker's FF at or after `pos`, skipping what libjpeg skips there:
// stray bytes, fill bytes (FF FF) and stuffed FF 00 pairs, at most kMaxJpegGap of them.
Result<uint64_t> NextMarker(Window& in, uint64_t pos) {
  for (uint64_t skipped = 0;; ++skipped, ++pos) {
    if (skipped > kMaxJpegGap) return Fail(errorJpegGap);
    auto b = in.At(pos);
    if (!b) return Fail(b.error());
    if (*b != 0xFF) continue;
    auto code = in.At(pos + 1);
    if (!code) return Fail(code.error());
    if (*code != 0xFF && *code != 0x00) return pos;
  }
}

Result<DecodeConfig> JPEGHeader(Window& in) {
  uint64_t pos = 2;  // after SOI
  for (int segments = 0;; ++segments) {
    if (segments >= kMaxJpegSegments) return Fail(errorJpegSegments);
    auto at = NextMarker(in, pos);
    if (!at) return Fail(at.error());
    pos = *at;
    std::array<uint8_t, 4> m{};  // FF, code, length
    if (auto s = in.Read(pos, std::span(m).first(2)); !s) return Fail(s.error());
    uint8_t code = m[1];
    if (code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (code == 0xD9 || code == 0xDA) return Fail(Error::New("jpeg: no frame header"));
    if (auto s = in.Read(pos, m); !s) return Fail(s.error());
    uint16_t len = BE16(&m[2]);
    if (len < 2) return Fail(Error::New(Sprintf("jpeg: bad segment length at offset %v", pos)));
    if (IsSOF(code)) {
      std::array<uint8_t, 6> sof{};  // precision, height, width, components
      if (len < 2 + sof.size()) return Fail(Error::New("jpeg: short frame header"));
      if (auto s = in.Read(pos + 4, sof); !s) return Fail(s.error());
      uint16_t h = BE16(&sof[1]), w = BE16(&sof[3]);
      if (w == 0 || h == 0) return Fail(Error::New("jpeg: invalid image size"));
      switch (sof[5]) {
        case 1: return Config(w, h, "gray", "jpeg");
        case 3: return Config(w, h, "ycbcr", "jpeg");
        case 4: return Config(w, h, "cmyk", "jpeg");
        default: return Fail(Error::New(Sprintf("jpeg: unsupported component count %v", sof[5])));
      }
    }
    pos += 2 + uint64_t{len};
  }
}

Result<DecodeConfig> PNGHeader(const ReadAtFn& read) {
  std::array<uint8_t, 33> b{};  // signature, IHDR length and type, 13 data bytes
  if (auto s = ReadExact(read, 0, b); !s) return Fail(s.error());
  if (BE32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) {
    return Fail(Error::New("png: IHDR missing"));
  }
  uint32_t w = BE32(&b[16]), h = BE32(&b[20]);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
    return Fail(Error::New("png: invalid image size"));
  }
  bool deep = b[24] == 16;
  switch (b[25]) {
    case 0: return Config(w, h, deep ? "gray16" : "gray", "png");
    case 2: return Config(w, h, deep ? "rgb48" : "rgb", "png");
    case 3: return Config(w, h, "paletted", "png");
    case 4: return Config(w, h, deep ? "graya32" : "graya", "png");
    case 6: return Config(w, h, deep ? "rgba64" : "rgba", "png");
    default: return Fail(Error::New(Sprintf("png: invalid colour type %v", b[25])));
  }
}

Result<DecodeConfig> GIFHeader(const ReadAtFn& read) {
  std::array<uint8_t, 10> b{};  // "GIF89a", logical screen width and height
  if (auto s = ReadExact(read, 0, b); !s) return Fail(s.error());
  uint16_t w = LE16(&b[6]), h = LE16(&b[8]);
  if (w == 0 || h == 0) return Fail(Error::New("gif: invalid image size"));
  return Config(w, h, "paletted", "gif");
}

}  // namespace

Kind Sniff(std::span<const uint8_t> head) {
  static constexpr uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) return Kind::JPEG;
  if (head.size() >= 8 && std::memcmp(head.data(), kPNG, 8) == 0) return Kind::PNG;
  if (head.size() >= 6 && (std::memcmp(head.data(), "GIF87a", 6) == 0 ||
                           std::memcmp(head.data(), "GIF89a", 6) == 0)) {
    return Kind::GIF;
  }
  return Kind::Unknown;
}

Result<DecodeConfig> ReadHeader(const ReadAtFn& read) {
  std::array<uint8_t, kSniffBytes> head{};
  auto got = read(0, head);
  if (!got) return Fail(got.error());
  switch (Sniff(std::span(head).first(*got))) {
    case Kind::JPEG: {
      Window in(read);
      return JPEGHeader(in);
    }
    case Kind::PNG: return PNGHeader(read);
    case Kind::GIF: return GIFHeader(read);
    case Kind::Unknown: break;
  }
  return Fail(errorUnknownFormat);
}

}  // namespace vok::codec
