/*
 * Scores two decoded 8-bit pictures. It checks that each buffer matches its size, that the
 * original is large enough and that both sizes agree. It then converts each row of both pictures
 * to linear RGB planes and pushes them through a ScaleChain, whose pools ScoreFromPools turns into
 * the score. An original with alpha is scored twice, over two backgrounds, and the lower score is
 * kept.
 */
#include "score/ssimulacra2.h"

#include <algorithm>
#include <vector>

#include "score/scale_chain.h"
#include "score/xyb.h"

namespace vok::score {

const Error ErrScoreTooSmall = Error::Fixed("score: the original is smaller than 8x8 pixels");
const Error ErrScoreSizeMismatch = Error::Fixed("score: the pictures differ in size");
const Error ErrScoreBadPicture = Error::Fixed("score: not a decoded picture");

namespace {

constexpr float kDarkBackground = 0.1f, kLightBackground = 0.9f, kMiddleBackground = 0.5f;

// Rejects a zero side, a channel count outside 1..4, and a buffer whose length is not width x
// height x channels, an empty one included.
bool Valid(const Image& img) {
  return img.width > 0 && img.height > 0 && img.channels >= 1 && img.channels <= 4 &&
         img.pix.size() == size_t(img.width) * img.height * img.channels;
}

bool HasAlpha(const Image& img) { return img.channels == 2 || img.channels == 4; }

// Row y of `img` as linear R, G, B planes; transparency laid over the grey `background`
// (an sRGB value in 0..1).
void LinearRow(const Image& img, int y, float background, float* const planes[3]) {
  const auto& lut = LinearOf8Bit();
  const uint8_t* p = img.row(y);
  const int ch = img.channels;
  const bool alpha = HasAlpha(img);
  // A grey picture feeds its one sample to all three planes.
  const int colours = alpha ? ch - 1 : ch;  // 1 (grey) or 3
  const float linear_background = SrgbToLinear(background);
  for (int x = 0; x < img.width; ++x, p += ch) {
    const uint8_t a = alpha ? p[ch - 1] : 255;
    for (int c = 0; c < 3; ++c) {
      const uint8_t v = p[colours == 1 ? 0 : c];
      float lin;
      if (a == 255) {
        lin = lut[v];
      } else if (a == 0) {
        lin = linear_background;
      } else {
        // Partial alpha is blended in sRGB values and only then linearised. For example, white at
        // alpha 128 over 0.1 gives about 0.502 + 0.498 x 0.1 ≈ 0.552 before the curve.
        const float af = a * (1.0f / 255.0f);
        lin = SrgbToLinear(af * (v * (1.0f / 255.0f)) + (1.0f - af) * background);
      }
      planes[c][x] = lin;
    }
  }
}

double ScoreOver(const Image& original, const Image& distorted, float background) {
  const size_t w = static_cast<size_t>(original.width);
  // One buffer holds both pictures' current row and is refilled for each row, top to bottom, the
  // order ScaleChain takes them in.
  std::vector<float> buf(6 * w);
  float* const a[3] = {&buf[0], &buf[w], &buf[2 * w]};
  float* const b[3] = {&buf[3 * w], &buf[4 * w], &buf[5 * w]};
  ScaleChain chain(original.width, original.height);
  for (int y = 0; y < original.height; ++y) {
    LinearRow(original, y, background, a);
    LinearRow(distorted, y, background, b);
    chain.Push(a, b);
  }
  const auto pools = chain.Finish();
  return ScoreFromPools(pools);
}

}  // namespace

Result<double> Ssimulacra2(const Image& original, const Image& distorted) {
  if (!Valid(original) || !Valid(distorted)) return Fail(ErrScoreBadPicture);
  if (original.width < kMinScaleSide || original.height < kMinScaleSide) {
    return Fail(ErrScoreTooSmall);
  }
  if (original.width != distorted.width || original.height != distorted.height) {
    return Fail(ErrScoreSizeMismatch);
  }
  // Only the original's alpha picks the two-background pass. A distorted picture with alpha over
  // an opaque original is laid over middle grey, while a distorted picture without alpha ignores
  // the background.
  if (!HasAlpha(original)) return ScoreOver(original, distorted, kMiddleBackground);
  return std::min(ScoreOver(original, distorted, kDarkBackground),
                  ScoreOver(original, distorted, kLightBackground));
}

}  // namespace vok::score
