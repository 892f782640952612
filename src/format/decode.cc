/*
 * Decoding and header reading dispatch on the leading bytes through codec::Sniff and the codec
 * entry points, and this code's own part is how the bytes reach them. The path readers wrap a file
 * descriptor or an in-memory span in a ReadAtFn so that codec::ReadHeader can pull only the header
 * bytes, while whole decodes get the complete data. The error values defined here are fixed, so
 * callers test them with Is().
 */
#include "format/decode.h"

#include <algorithm>
#include <cstring>

#include "format/codecs.h"

namespace vok {

const Error errorUnknownFormat = Error::Fixed("image: unknown format");
const Error errorImageTooLarge = Error::Fixed("image: too large to decode");
const Error errorJpegGap = Error::Fixed("jpeg: more than 65536 bytes between two segments");
const Error errorJpegSegments = Error::Fixed("jpeg: more than 4096 segments before the frame header");

Result<DecodeConfig> readDecodeConfig(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  int raw = fd->get();
  // The reader captures only the raw descriptor, which `fd` keeps open for the rest of this
  // function.
  return codec::ReadHeader([raw](uint64_t offset, std::span<uint8_t> out) {
    return PreadFull(raw, out, static_cast<int64_t>(offset));
  });
}

Result<DecodeConfig> DecodeConfigBytes(std::span<const uint8_t> data) {
  // The reader keeps the ReadAtFn contract: 0 at or past the end, and a short count near it. With
  // 10 bytes, offset 8 and an 8-byte buffer, n = min(8, 2) = 2.
  return codec::ReadHeader([data](uint64_t offset, std::span<uint8_t> out) -> Result<size_t> {
    if (offset >= data.size()) return 0;
    size_t n = std::min<uint64_t>(out.size(), data.size() - offset);
    std::memcpy(out.data(), data.data() + offset, n);
    return n;
  });
}

Result<Image> DecodeImageBytes(std::span<const uint8_t> data, std::string* format) {
  // Sniff looks at the leading bytes of the whole span. `format` is written only for a recognised
  // kind, so on Unknown it keeps whatever the caller had put there.
  switch (codec::Sniff(data)) {
    case codec::Kind::JPEG:
      if (format) *format = "jpeg";
      return codec::DecodeJPEG(data);
    case codec::Kind::PNG:
      if (format) *format = "png";
      return codec::DecodePNG(data);
    case codec::Kind::GIF:
      if (format) *format = "gif";
      return codec::DecodeGIF(data);
    case codec::Kind::Unknown:
      break;
  }
  return Fail(errorUnknownFormat);
}

Result<Image> openImage(const std::string& path) {
  // The whole file is read into memory first, because each decoder takes the complete data.
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return DecodeImageBytes(*data);
}

Result<std::pair<int, int>> GetDimensions(const std::string& path) {
  // The decoded picture starts at 0,0 and has the header's size (a GIF its logical screen).
  auto cfg = readDecodeConfig(path);
  if (!cfg) return Fail(cfg.error());
  return std::pair<int, int>(cfg->config.width, cfg->config.height);
}

Result<ByteVec> PNGImageToBytes(const Image& img) { return codec::EncodePNG(img); }

}  // namespace vok
