#include "engine/memory_cost.h"

#include <algorithm>

#include "format/decode.h"

namespace vok {
namespace {

// Peak resident memory of one run on a 6000 x 4000 picture (24 megapixels, a camera photo:
// smooth areas with noise), measured on the development machine with `/usr/bin/time -f %M`
// and the arguments the tool wrappers pass; bytes per pixel = peak / 24,000,000, rounded up.
//   cjpeg-mod  (JPEG source, -optimize -quality 80)     306,292 KB   13.1
//   pngquant-mod (PNG source)                            128,196 KB    5.5
//   advpng -z -3 (its PNG result)                         99,612 KB    4.3
//   cwebp lossy (JPEG source)                            120,528 KB    5.2 -> 6.7: a PNG source
//                                                        was measured at 157 MB earlier
//   cwebp -lossless (JPEG source)                        802,632 KB   34.3
//   gifsicle, gif2webp: not measured on a 24 MP GIF (GIFs that large are rare); their working
//   set is an 8-bit canvas plus one RGBA frame: 4 and 8 are conservative guesses.
constexpr EncoderCost kCjpeg{"cjpeg-mod", 13.1};
constexpr EncoderCost kPngquant{"pngquant-mod", 5.5};
constexpr EncoderCost kAdvpng{"advpng", 4.3};
constexpr EncoderCost kCwebpLossy{"cwebp", 6.7};
constexpr EncoderCost kCwebpLossless{"cwebp -lossless", 34.3};
constexpr EncoderCost kGifsicle{"gifsicle", 4};
constexpr EncoderCost kGif2webp{"gif2webp", 8};

// In the server while a target-size attempt or a resize runs: the source decoded (up to 4 bytes
// a pixel), the scaled attempt (up to 4) and its encoding at full quality (about 2): 10.
constexpr double kSearchBytesPerPixel = 10;

// The score of the result (result_score.h), after the encoders have ended: the original and the
// result decoded (up to 4 bytes a pixel each) and the rows of the six scales (under 1): 9.
// While a target-score search runs an encoder, the decoded original (up to 4) is held beside
// it, and the attempt decoded after it ends: the search adds the whole 9 to the encoder's peak.
constexpr double kScoreBytesPerPixel = 9;

}  // namespace

int64_t EstimateCompressMemory(const std::string& decoder, int64_t width, int64_t height,
                               const CompressOptions& options) {
  const double pixels = static_cast<double>(std::max<int64_t>(width, 0)) *
                        static_cast<double>(std::max<int64_t>(height, 0));
  double perPixel = 0;
  const bool gif = decoder == "gif";
  const auto target = ParseTargetFormat(options.format);
  if (target == TargetFormat::WebpLossless) {
    perPixel = gif ? kGif2webp.bytesPerPixel : kCwebpLossless.bytesPerPixel;
  } else if (target == TargetFormat::WebpLossy) {
    perPixel = gif ? kGif2webp.bytesPerPixel : kCwebpLossy.bytesPerPixel;
  } else if (decoder == "jpeg") {
    perPixel = kCjpeg.bytesPerPixel;
  } else if (decoder == "png") {
    perPixel = std::max(kPngquant.bytesPerPixel, kAdvpng.bytesPerPixel);
  } else if (gif) {
    perPixel = kGifsicle.bytesPerPixel;
  }
  if (options.targetSize > 0 || options.targetWidth > 0 || options.targetHeight > 0) {
    perPixel += kSearchBytesPerPixel;
  }
  if (options.targetScore > 0 && options.targetSize == 0) {
    perPixel += kScoreBytesPerPixel;
  } else if (target != TargetFormat::WebpLossless) {
    perPixel = std::max(perPixel, kScoreBytesPerPixel);
  }
  return kRunOverheadBytes + static_cast<int64_t>(pixels * perPixel);
}

int64_t EstimateCompressMemoryOf(const std::string& path, const CompressOptions& options) {
  auto header = readDecodeConfig(path);
  if (!header) return kRunOverheadBytes;
  return EstimateCompressMemory(header->format, header->config.width, header->config.height,
                                options);
}

}  // namespace vok
