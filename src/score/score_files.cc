#include "score/score_files.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/file.h"
#include "format/jpeg_codec.h"
#include "format/png_codec.h"
#include "score/ssimulacra2.h"
#include "score/webp_decode.h"

namespace vok::score {
namespace {

enum class Kind { JPEG, PNG, WebP, Other };

// PNG and JPEG are decoded from the file as it is read, so a large original never has its
// compressed bytes and its pixels in memory at once (a 24 MP PNG holds about 45 MB of them);
// the rest is read whole.
Result<Kind> Sniff(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  std::array<uint8_t, 12> head{};
  auto got = PreadFull(fd->get(), head, 0);
  if (!got) return Fail(got.error());
  const std::span<const uint8_t> h(head.data(), *got);
  if (IsWebP(h)) return Kind::WebP;
  if (h.size() >= 2 && h[0] == 0xFF && h[1] == 0xD8) return Kind::JPEG;
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (h.size() >= 8 && std::equal(kPng, kPng + 8, h.begin())) return Kind::PNG;
  return Kind::Other;
}

Result<Image> DecodePNGFile(const std::string& path) {
  Image img;
  if (Status st = ReadPNGFile(path, WholeImageSink(img)); !st) return Fail(st.error());
  return img;
}

}  // namespace

Result<Image> DecodeForScore(const std::string& path) {
  auto kind = Sniff(path);
  if (!kind) return Fail(kind.error());
  switch (*kind) {
    case Kind::PNG:
      return DecodePNGFile(path);
    case Kind::JPEG: {
      auto dec = JpegDecoder::Open(path);
      if (!dec) return Fail(dec.error());
      return dec->Decode();
    }
    case Kind::WebP:
    case Kind::Other:
      break;
  }
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  if (IsWebP(*data)) return DecodeWebP(*data);
  return DecodeImageBytes(*data);
}

Result<std::pair<Image, Image>> DecodePair(const std::string& original,
                                           const std::string& distorted,
                                           std::string* failed) {
  // A progressive JPEG keeps every coefficient (two bytes a sample) until its last scan: decode
  // it while the other picture's pixels are not in memory yet. JPEGs first, then the distorted
  // picture first (our encoders' output, progressive more often than originals).
  auto a_kind = Sniff(original), b_kind = Sniff(distorted);
  const bool original_first =
      a_kind && b_kind && *a_kind == Kind::JPEG && *b_kind != Kind::JPEG;
  const std::string* order[2] = {&distorted, &original};
  if (original_first) std::swap(order[0], order[1]);
  Image got[2];
  for (int i = 0; i < 2; ++i) {
    auto img = DecodeForScore(*order[i]);
    if (!img) {
      if (failed) *failed = *order[i];
      return Fail(img.error());
    }
    got[i] = std::move(*img);
  }
  if (original_first) return std::pair(std::move(got[0]), std::move(got[1]));
  return std::pair(std::move(got[1]), std::move(got[0]));
}

Result<double> ScoreFiles(const std::string& original, const std::string& distorted) {
  auto pair = DecodePair(original, distorted);
  if (!pair) return Fail(pair.error());
  return Ssimulacra2(pair->first, pair->second);
}

}  // namespace vok::score
