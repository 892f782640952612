#include "score/xyb.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vok::score {
namespace {

// Opsin absorbance matrix (rows: the L, M and S responses to linear red, green and blue).
// Each row sums to 1 so that grey stays grey; the third column and the first two entries are
// the published figures, the remaining entry of each row makes up the sum.
constexpr float kM00 = 0.30f, kM02 = 0.078f, kM01 = 1.0f - kM02 - kM00;
constexpr float kM10 = 0.23f, kM12 = 0.078f, kM11 = 1.0f - kM12 - kM10;
constexpr float kM20 = 0.24342268924547819f, kM21 = 0.20476744424496821f;
constexpr float kM22 = 1.0f - kM20 - kM21;
// Bias added to every response before the cube root.
constexpr float kOpsinBias = 0.0037930732552754493f;

}  // namespace

float SrgbToLinear(float encoded) {
  const double v = encoded;
  if (v <= 0.04045) return static_cast<float>(v / 12.92);
  return static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

const std::array<float, 256>& LinearOf8Bit() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = SrgbToLinear(static_cast<float>(i / 255.0));
    return t;
  }();
  return table;
}

float FastCbrt(float v) {
  // First guess: a third of the exponent through the bit pattern (Kahan's constant), done in
  // float arithmetic so that a loop of these vectorises; then two Halley steps, each of which
  // triples the correct digits (3 % -> 1e-4 -> float precision).
  const auto bits = static_cast<float>(std::bit_cast<int32_t>(v));
  float r = std::bit_cast<float>(static_cast<int32_t>(bits * (1.0f / 3.0f)) + 0x2A51067D);
  for (int i = 0; i < 2; ++i) {
    const float r3 = r * r * r;
    r = r * (r3 + 2.0f * v) / (2.0f * r3 + v);
  }
  return r;
}

void LinearToScoreXYB(const float* r, const float* g, const float* b, float* x, float* y,
                      float* bminusy, int n) {
  static const float cbrt_bias = std::cbrt(kOpsinBias);
  const float cb = cbrt_bias;
  for (int i = 0; i < n; ++i) {
    // Inputs are never negative here, so the responses are at least the bias.
    const float l = std::max(kM00 * r[i] + kM01 * g[i] + kM02 * b[i] + kOpsinBias, kOpsinBias);
    const float m = std::max(kM10 * r[i] + kM11 * g[i] + kM12 * b[i] + kOpsinBias, kOpsinBias);
    const float s = std::max(kM20 * r[i] + kM21 * g[i] + kM22 * b[i] + kOpsinBias, kOpsinBias);
    const float lc = FastCbrt(l) - cb, mc = FastCbrt(m) - cb, sc = FastCbrt(s) - cb;
    const float yy = 0.5f * (lc + mc);
    x[i] = 0.5f * (lc - mc) * 14.0f + 0.42f;
    y[i] = yy + 0.01f;
    bminusy[i] = (sc - yy) + 0.55f;
  }
}

}  // namespace vok::score
