// Header reading and whole decoding of JPEG, PNG and GIF on arbitrary bytes, then a PNG
// round trip of what decoded. Pictures whose header announces more than a million pixels are
// only header-read: the pixel bound itself is covered by the unit tests, and a fuzzer that
// allocates a gigabyte per input finds nothing faster.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "format/decode.h"

namespace {

constexpr int64_t kFuzzMaxPixels = int64_t{1} << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vok;
  std::span<const uint8_t> in(data, size);
  auto hdr = DecodeConfigBytes(in);
  if (!hdr) return 0;
  Check(hdr->config.width > 0 && hdr->config.height > 0);
  if (int64_t{hdr->config.width} * hdr->config.height > kFuzzMaxPixels) return 0;

  std::string format;
  auto img = DecodeImageBytes(in, &format);
  if (!img) return 0;
  Check(format == hdr->format);
  Check(img->channels >= 1 && img->channels <= 4);
  Check(img->pix.size() == size_t(img->width) * img->height * img->channels);
  if (int64_t{img->width} * img->height <= 4096) {
    auto png = PNGImageToBytes(*img);
    Check(png.has_value());
    auto back = DecodeImageBytes(*png);
    Check(back && back->pix == img->pix);
  }
  return 0;
}
