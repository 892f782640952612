/*
 * Tests the JPEG scaler from outside. calcThumbnailSize and ChooseDctScale are checked through
 * tables of hand-traced cases. Resize and Thumbnail are run on small JPEGs made once per suite,
 * checking output size, colour placement, CMYK and grey input, file output, the error of each
 * failure and extreme shapes.
 */
#include "thumb/jpeg_scale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "format/jpeg_codec.h"
#include "thumb/test_util.h"

namespace vok {
namespace {

using testing::MakeFlatJpeg;
using testing::ReadJpegInfo;
using testing::Sh;
using testing::TempDir;

// Traced: 4000x3000 at 120 FitMax takes the w > h branch and gives {120, 3000*120/4000 = 90},
// while FitMin gives {4000*120/3000 = 160, 120}. For 65000x10 the height truncates to 10*120/65000
// = 0. The 64-bit row's product, 3000000000 * 2000000000 = 6e18, still fits in int64_t before the
// division by 3.
TEST(CalcThumbnailSize, Table) {
  struct Case {
    int64_t w, h, size;
    int type;
    int64_t tw, th;
  } cases[] = {
      {4000, 3000, 120, ScaleTypeFitMax, 120, 90},
      {3000, 4000, 120, ScaleTypeFitMax, 90, 120},
      {100, 80, 120, ScaleTypeFitMax, 100, 80},
      {4000, 3000, 120, ScaleTypeFitMin, 160, 120},
      {1000, 100, 200, ScaleTypeFitMin, 2000, 200},
      {500, 500, 120, ScaleTypeFitMax, 120, 120},
      {500, 500, 120, ScaleTypeFitMin, 120, 120},
      {4000, 3000, 120, 7, 120, 90},         // unknown types fit like FitMax
      {65000, 10, 120, ScaleTypeFitMax, 120, 0},  // the scaler clamps 0 to 1
      {100, 150, 120, ScaleTypeFitMin, 120, 180},  // the test looks at the longer side
      {3000000000, 3, 2000000000, ScaleTypeFitMin, 2000000000000000000, 2000000000},  // 64-bit
      {0, 500, 120, ScaleTypeFitMax, 0, 500},  // no division by 0
  };
  for (const Case& c : cases) {
    ThumbnailSize got = calcThumbnailSize(c.w, c.h, c.size, c.type);
    EXPECT_EQ(got.thumbWidth, c.tw) << c.w << "x" << c.h << " size " << c.size << " type " << c.type;
    EXPECT_EQ(got.thumbHeight, c.th) << c.w << "x" << c.h << " size " << c.size << " type " << c.type;
  }
}

// Traced: 1000x750 wanting 130x90 fails at M = 1, since (1000+7)/8 = 125 < 130, and passes at M =
// 2 with 250x188. 800 wide gives (800+7)/8 = 100 < 101 at M = 1, while 801 gives 101.
TEST(ChooseDctScale, SmallestScaleCoveringTheRequest) {
  struct Case {
    int sw, sh, w, h, m;
  } cases[] = {
      {6000, 4000, 120, 80, 1},   // 750x500
      {1000, 750, 120, 90, 1},    // 125x94
      {1000, 750, 130, 90, 2},    // 125 < 130 -> 250x188
      {1000, 750, 1000, 750, 8},  // full size
      {1000, 750, 5000, 5000, 8},  // clamped to the source
      {17, 17, 3, 3, 1},          // ceil(17/8) = 3
      {8, 8, 0, -4, 1},           // clamped to 1
      {65000, 10, 120, 1, 1},     // 8125x2
      {801, 600, 101, 1, 1},      // ceil(801 / 8) = 101
      {800, 600, 101, 1, 2},      // 100 < 101
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseDctScale(c.sw, c.sh, c.w, c.h), c.m) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

class JpegScaleTest : public ::testing::Test {
 protected:
  // dir_ is static, so the fixtures are made once and outlive each test until TearDownTestSuite
  // deletes the directory.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Left half red, right half blue, 64x48.
    ASSERT_TRUE(Sh("convert -size 32x48 xc:red -size 32x48 xc:blue +append -quality 95 " + src()));
    ASSERT_TRUE(Sh("convert -size 64x48 xc:red -colorspace CMYK -quality 95 " + cmyk()));
    ASSERT_TRUE(Sh("convert -size 40x30 xc:gray40 -colorspace Gray " + gray()));
    ASSERT_TRUE(Sh("convert -size 16x16 xc:red png:" + (*dir_ / "png.jpg")));  // PNG bytes, .jpg name
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string src() { return *dir_ / "rb.jpg"; }
  static std::string cmyk() { return *dir_ / "cmyk.jpg"; }
  static std::string gray() { return *dir_ / "gray.jpg"; }
  static TempDir* dir_;
};
TempDir* JpegScaleTest::dir_ = nullptr;

// The source is 64x48, so a width of 100 clamps to 64 and 0 or -5 clamp to 1; 7x48 shows the
// aspect ratio is not kept.
TEST_F(JpegScaleTest, ResizeClampsEachSideWithoutKeepingAspect) {
  struct Case {
    int w, h, ew, eh;
  } cases[] = {
      {32, 24, 32, 24}, {100, 24, 64, 24}, {0, 24, 1, 24}, {-5, -5, 1, 1},
      {64, 48, 64, 48}, {64, 1, 64, 1},    {7, 48, 7, 48},
  };
  for (const Case& c : cases) {
    auto jpeg = Resize(src(), "", c.w, c.h);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    auto info = ReadJpegInfo(*jpeg);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(info.height, c.eh) << c.w << "x" << c.h;
  }
}

TEST_F(JpegScaleTest, PixelsKeepTheirPlaceAndColour) {
  auto jpeg = Thumbnail(src(), 16, 90, ScaleTypeFitMax);
  ASSERT_TRUE(jpeg);
  int w = 0, h = 0;
  ByteVec rgb = testing::DecodeJpegRgb(*jpeg, &w, &h);
  ASSERT_EQ(w, 16);
  ASSERT_EQ(h, 12);
  // 64x48 into 16 FitMax gives 16x12. Index (6*16 + 1)*3 is row 6, column 1, in the red half;
  // column 14 lies in the blue half, both far from the seam.
  const uint8_t* left = &rgb[(6 * 16 + 1) * 3];
  const uint8_t* right = &rgb[(6 * 16 + 14) * 3];
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 60);
  EXPECT_LT(right[0], 60);
  EXPECT_GT(right[2], 200);
}

TEST_F(JpegScaleTest, CmykAndGreySources) {
  auto jpeg = Thumbnail(cmyk(), 8, 90, ScaleTypeFitMax);  // Adobe CMYK, stored inverted
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  int w = 0, h = 0;
  ByteVec rgb = testing::DecodeJpegRgb(*jpeg, &w, &h);
  ASSERT_EQ(w, 8);
  EXPECT_GT(rgb[0], 200);
  EXPECT_LT(rgb[1], 60);
  EXPECT_LT(rgb[2], 60);

  auto grey = Resize(gray(), "", 20, 15);
  ASSERT_TRUE(grey);
  auto info = ReadJpegInfo(*grey);
  // A one-channel image is encoded as JCS_GRAYSCALE, so the output carries no chroma.
  EXPECT_EQ(info.subsamp, TJSAMP_GRAY);
  EXPECT_EQ(info.width, 20);
}

TEST_F(JpegScaleTest, ResizeToFileReturnsNoBytes) {
  TempDir out;
  auto r = Resize(src(), out / "o.jpg", 16, 16);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  auto bytes = ReadFile(out / "o.jpg");
  ASSERT_TRUE(bytes);
  auto info = ReadJpegInfo(*bytes);
  EXPECT_EQ(info.width, 16);
  EXPECT_EQ(info.height, 16);
  struct stat st {};
  ASSERT_EQ(::stat((out / "o.jpg").c_str(), &st), 0);
  // The file is created with 0666 before the umask, so its bits equal 0666 masked by the current
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~testing::Umask());

  // The input itself opens, so the failed write gives errorEpegEncode, not the open error.
  auto bad = Resize(src(), out / "missing/dir/o.jpg", 16, 16);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errorEpegEncode));
}

TEST_F(JpegScaleTest, Failures) {
  TempDir tmp;
  ASSERT_TRUE(Sh("convert -size 200x150 plasma:fractal -quality 90 " + (tmp / "noise.jpg")));
  ASSERT_TRUE(Sh("head -c 100 " + (tmp / "noise.jpg") + " > " + (tmp / "head.jpg")));  // inside the tables
  ASSERT_TRUE(Sh("head -c 3000 " + (tmp / "noise.jpg") + " > " + (tmp / "cut.jpg")));   // inside the scan
  ASSERT_TRUE(Sh(": > " + (tmp / "empty.jpg")));
  // Missing, PNG bytes, empty (fillInput raises JERR_INPUT_EMPTY before any byte) and cut inside
  // the tables: each fails in JpegDecoder::Open, so both calls give the open error.
  for (std::string p : {tmp / "missing.jpg", *dir_ / "png.jpg", tmp / "empty.jpg", tmp / "head.jpg"}) {
    auto r = Thumbnail(p, 120, 75, ScaleTypeFitMax);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), "Epeg could not open image " + p);
    auto r2 = Resize(p, "", 10, 10);
    ASSERT_FALSE(r2) << p;
    EXPECT_EQ(r2.error().text(), "Epeg could not open image " + p);
  }
  // Cut inside the scan data: libjpeg fills the rest; a picture comes back.
  auto cut = Thumbnail(tmp / "cut.jpg", 20, 75, ScaleTypeFitMax);
  // fillInput answers the early end with a warning and an inserted EOI, so the 200x150 source
  // still decodes to 20 wide.
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(ReadJpegInfo(*cut).width, 20);
}

TEST_F(JpegScaleTest, ExtremeShapes) {
  TempDir tmp;
  ASSERT_TRUE(MakeFlatJpeg(tmp / "wide.jpg", 65000, 10));
  ASSERT_TRUE(MakeFlatJpeg(tmp / "one.jpg", 1, 1));
  auto wide = Thumbnail(tmp / "wide.jpg", 120, 75, ScaleTypeFitMax);
  ASSERT_TRUE(wide) << wide.error().text();
  auto info = ReadJpegInfo(*wide);
  // The height 10*120/65000 = 0 is clamped to 1 by scaleEncode; ChooseDctScale picks M = 1, an
  // 8125x2 decode.
  EXPECT_EQ(info.width, 120);
  EXPECT_EQ(info.height, 1);
  auto one = Thumbnail(tmp / "one.jpg", 120, 75, ScaleTypeFitMax);
  ASSERT_TRUE(one);
  EXPECT_EQ(ReadJpegInfo(*one).width, 1);
}

}  // namespace
}  // namespace vok
