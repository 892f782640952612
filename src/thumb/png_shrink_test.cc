/*
 * Checks that DecodePNGShrunk equals, sample for sample, the BoxShrink of the whole decode across
 * many PNG kinds. It also checks that interlaced and non-PNG files give errorPngNotStreamable, and
 * that a cut or missing file keeps its own error.
 */
#include "thumb/png_shrink.h"

#include <gtest/gtest.h>

#include "thumb/resample.h"
#include "thumb/test_util.h"
#include "thumb/thumbnail.h"

namespace vok {
namespace {

using testing::Sh;
using testing::TempDir;

TEST(DecodePNGShrunk, EqualsTheBoxShrinkOfTheWholeDecode) {
  TempDir d;
  // The derived files cover palette with and without tRNS, 16-bit grey and RGB, RGBA, grey with
  // alpha and 1-bit grey.
  ASSERT_TRUE(Sh("cd " + d.path() + " && convert -size 517x301 plasma:fractal -strip -depth 8 base.png"
                 " && convert base.png -colors 200 PNG8:palette.png"
                 " && convert base.png -fuzz 40% -transparent '#808080' PNG8:palette-trns.png"
                 " && convert base.png -colorspace Gray -depth 16 grey16.png"
                 " && convert base.png -depth 16 PNG48:rgb16.png"
                 " && convert base.png \\( +clone -colorspace Gray \\) -alpha off -compose CopyOpacity -composite "
                 "PNG32:rgba.png"
                 " && convert rgba.png -colorspace Gray -type GrayscaleAlpha ga.png"
                 " && convert -size 250x3 gradient: -colorspace Gray -depth 1 bits1.png"));
  for (const char* f : {"base.png", "palette.png", "palette-trns.png", "grey16.png", "rgb16.png", "rgba.png",
                        "ga.png", "bits1.png"}) {
    auto whole = openImage(d / f);
    ASSERT_TRUE(whole) << f;
    auto got = DecodePNGShrunk(d / f, 120);
    ASSERT_TRUE(got) << f << ": " << got.error().text();
    EXPECT_EQ(got->fullWidth, whole->width) << f;
    EXPECT_EQ(got->fullHeight, whole->height) << f;
    auto [tw, th] = fitThumbnailBox(whole->width, whole->height, 120);
    // The factors repeat those of DecodePNGShrunk's start callback: full side over twice the
    // fitted side, at least 1. The exact pixel match below thus needs every streamed row to equal
    // the whole decode's row.
    Image want = BoxShrink(*whole, std::max(1, whole->width / (2 * tw)), std::max(1, whole->height / (2 * th)));
    EXPECT_EQ(got->img.width, want.width) << f;
    EXPECT_EQ(got->img.height, want.height) << f;
    EXPECT_EQ(got->img.channels, want.channels) << f;
    EXPECT_TRUE(got->img.pix == want.pix) << f;
  }
}

TEST(DecodePNGShrunk, LeavesOthersToTheWholeDecoder) {
  TempDir d;
  ASSERT_TRUE(Sh("cd " + d.path() + " && convert -size 300x200 plasma:fractal -interlace PNG interlaced.png"
                 " && convert -size 30x20 xc:red a.gif && convert -size 300x200 plasma:fractal -strip cut.png"
                 " && head -c 2000 cut.png > cut2.png && mv cut2.png cut.png"));
  // The interlaced file is refused in the start callback; the GIF's errorNotPng is mapped to
  // errorPngNotStreamable.
  for (const char* f : {"interlaced.png", "a.gif"}) {
    auto got = DecodePNGShrunk(d / f, 120);
    ASSERT_FALSE(got) << f;
    EXPECT_TRUE(got.error().Is(errorPngNotStreamable)) << f;
  }
  auto inter = MakeThumbnail(d / "interlaced.png");  // whole decode instead
  ASSERT_TRUE(inter);
  EXPECT_EQ(inter->width, 120);
  EXPECT_EQ(inter->height, 80);

  auto cut = DecodePNGShrunk(d / "cut.png", 120);
  ASSERT_FALSE(cut);
  // rfind from 0 is a prefix test: the cut file fails inside libpng's read.
  EXPECT_EQ(cut.error().text().rfind("png: ", 0), 0u) << cut.error().text();
  auto missing = DecodePNGShrunk(d / "missing.png", 120);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (d / "missing.png") + ": no such file or directory");
}

}  // namespace
}  // namespace vok
