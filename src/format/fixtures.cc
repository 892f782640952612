#include "format/fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/test_support.h"

namespace vok::fixtures {

Result<Image> MagickRGBA(const std::string& path) {
  std::string in = testing::Quote(path + "[0]");
  std::string dir = std::filesystem::path(path).parent_path().string();
  auto size = testing::Sh("convert " + in + " -background none -flatten -format '%w %h' info:-", dir);
  if (!size) return Fail(size.error());
  Image img;
  img.channels = 4;
  std::istringstream(*size) >> img.width >> img.height;
  auto pix = testing::Sh("convert " + in + " -background none -flatten -depth 8 rgba:-", dir);
  if (!pix) return Fail(pix.error());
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
    bool grey = img.channels < 3;
    d[0] = s[0];
    d[1] = grey ? s[0] : s[1];
    d[2] = grey ? s[0] : s[2];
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
    for (size_t i = px; i < px + c; ++i) worst = std::max(worst, std::abs(a.pix[i] - b.pix[i]));
  }
  return worst;
}

void PutBE16(ByteVec& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutBE32(ByteVec& out, uint32_t v) {
  PutBE16(out, v >> 16);
  PutBE16(out, v & 0xFFFF);
}

ByteVec PNGChunkBytes(const std::string& type, const ByteVec& data) {
  ByteVec out;
  PutBE32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  PutBE32(out, static_cast<uint32_t>(crc));
  return out;
}

}  // namespace vok::fixtures
