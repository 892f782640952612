#include "score/xyb.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vok::score {
namespace {

TEST(Xyb, FastCbrtHasFloatPrecision) {
  // The responses the colour conversion takes lie in [0.0038, 1.01]; cover well beyond.
  for (double v = 1e-4; v < 4.0; v *= 1.0137) {
    const float got = FastCbrt(static_cast<float>(v));
    EXPECT_NEAR(got, std::cbrt(static_cast<float>(v)), 3e-7 * std::cbrt(v)) << v;
  }
}

TEST(Xyb, SrgbCurve) {
  struct Case {
    float encoded, linear;
  } cases[] = {{0.0f, 0.0f}, {0.04045f, 0.0031308f}, {0.5f, 0.2140411f}, {1.0f, 1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(SrgbToLinear(c.encoded), c.linear, 1e-6) << c.encoded;
  EXPECT_FLOAT_EQ(LinearOf8Bit()[255], 1.0f);
  EXPECT_FLOAT_EQ(LinearOf8Bit()[128], SrgbToLinear(128 / 255.0f));
}

TEST(Xyb, ScoreXybOfKnownColours) {
  // Expected values worked out by hand from the published constants (double precision).
  struct Case {
    int r, g, b;
    double x, y, bmy;
  } cases[] = {
      {0, 0, 0, 0.42, 0.01, 0.55},                     // black: every response at the bias
      {128, 100, 50, 0.4718062, 0.3820349, 0.4862224},  // a warm brown
      {140, 90, 60, 0.5151610, 0.3780900, 0.5101278},
  };
  const auto& lut = LinearOf8Bit();
  for (const auto& c : cases) {
    const float r = lut[c.r], g = lut[c.g], b = lut[c.b];
    float x, y, bmy;
    LinearToScoreXYB(&r, &g, &b, &x, &y, &bmy, 1);
    EXPECT_NEAR(x, c.x, 2e-6) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(y, c.y, 2e-6) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(bmy, c.bmy, 2e-6) << c.r << "," << c.g << "," << c.b;
  }
}

TEST(Xyb, GreysHaveNoChroma) {
  // Every row of the absorbance matrix sums to one: a grey gives L = M = S.
  for (int v = 0; v < 256; v += 15) {
    const float l = LinearOf8Bit()[v];
    float x, y, bmy;
    LinearToScoreXYB(&l, &l, &l, &x, &y, &bmy, 1);
    EXPECT_NEAR(x, 0.42f, 1e-6) << v;
    EXPECT_NEAR(bmy, 0.55f, 1e-6) << v;
  }
}

}  // namespace
}  // namespace vok::score
