/*
 * Tests thumbnails end to end on fixture files built once per suite. The fixtures come from cjpeg,
 * ImageMagick and exiftool, plus hand-written PNG, JPEG, GIF and EXIF bytes. The tests check
 * output sizes, refusals by the pixel and embedded-thumbnail limits, logged output, the box fit,
 * ResizePNG's sizes and file mode, and the peak memory used by hostile inputs. Log output is
 * routed into a string for each test, so a test can assert what was printed or that nothing was.
 */
#include "thumb/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "base/log.h"
#include "hostile_files.h"
#include "thumb/test_util.h"

namespace vok {
namespace {

using testing::Sh;
using testing::TempDir;

// Collects everything the log sink receives; it is cleared in SetUp and by tests that loop.
std::string g_console;
void captureConsole(std::string_view text) { g_console.append(text); }

void pngChunk(ByteVec& out, const char* type, const ByteVec& data) {
  // A PNG chunk is the big-endian length of the data alone, then type and data, then the CRC-32 of
  // type plus data.
  const uint32_t n = static_cast<uint32_t>(data.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  ByteVec body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  uint32_t crc = static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// A grey PNG: with rows, a whole picture; without, only the signature and IHDR (enough for the
// header check, at no cost for any size).
ByteVec greyPng(uint32_t w, uint32_t h, bool rows) {
  ByteVec out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // IHDR holds width and height big-endian, bit depth 8, colour type 0 (grey) and no interlace.
  pngChunk(out, "IHDR", {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24),
                         uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 8, 0, 0, 0, 0});
  if (!rows) return out;
  // Each row is one filter byte followed by w samples of 0x80, and the zlib stream goes into a
  // single IDAT chunk.
  ByteVec raw(static_cast<size_t>(w + 1) * h, 0x80);
  for (uint32_t y = 0; y < h; y++) raw[static_cast<size_t>(y) * (w + 1)] = 0;  // filter: none
  uLongf n = ::compressBound(static_cast<uLong>(raw.size()));
  ByteVec z(n);
  ::compress(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(n);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", {});
  return out;
}

// SOI and a baseline frame header: enough for the header check.
ByteVec jpegHeaderOnly(uint16_t w, uint16_t h) {
  // SOI, then a baseline SOF0 segment of length 17 with 8-bit precision, height before width, and
  // three components.
  return {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 3,
          1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
}

class ThumbnailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is held in a static, so the fixtures are built once and shared by all tests of
    // the suite.
    dir_ = new TempDir();
    TempDir& d = *dir_;
    ASSERT_TRUE(testing::MakeFlatJpeg(d / "4000x3000.jpg", 4000, 3000));
    ASSERT_TRUE(testing::MakeFlatJpeg(d / "3000x4000.jpg", 3000, 4000));
    // 5120 x 5120 is 26,214,400 pixels, exactly the limit, so it must still produce a preview;
    // grey keeps the file cheap.
    ASSERT_TRUE(testing::MakeFlatJpeg(d / "5120x5120.jpg", 5120, 5120, true));
    ASSERT_TRUE(testing::MakeFlatJpeg(d / "65000x10.jpg", 65000, 10));
    ASSERT_TRUE(testing::MakeFlatJpeg(d / "1x1.jpg", 1, 1));
    // Copies the 4000 x 3000 JPEG and embeds a 160 x 120 gradient as its EXIF thumbnail.
    ASSERT_TRUE(Sh("cp " + (d / "4000x3000.jpg") + " " + (d / "embedded.jpg") +
                   " && convert -size 160x120 gradient:red-blue " + (d / "t.jpg") +
                   " && exiftool -q -overwrite_original '-ThumbnailImage<=" + (d / "t.jpg") + "' " + (d / "embedded.jpg")));
    ASSERT_TRUE(Sh("convert -size 400x300 plasma:fractal " + (d / "400x300.jpg")));
    ASSERT_TRUE(Sh("cd " + d.path() + " && convert -size 100x50 xc:red 100x50.png && convert -size 400x300 "
                   "gradient:white-black 400x300.png && convert -size 1000x10 xc:blue 1000x10.png && convert -size 1x1 xc:red 1x1.png && convert -size 400x300 "
                   "xc:green png:png-named.jpg && convert -size 200x100 xc:red xc:blue -loop 0 anim.gif && convert "
                   "-size 8x8 xc:red bmp.bmp && convert -size 200x200 plasma:fractal -strip noise.png"));
    // Header and first bytes of the image data intact, the rest of the data garbage.
    ASSERT_TRUE(Sh("cd " + d.path() + " && cp noise.png broken.png && printf '\\377%.0s' $(seq 200) | dd of=broken.png "
                   "bs=1 seek=300 conv=notrunc status=none"));
    ASSERT_TRUE(WriteFile(d / "65000x10.png", greyPng(65000, 10, true)));
    // These header-only files announce 30,000,000 pixels and are refused before any decode is
    // attempted.
    ASSERT_TRUE(WriteFile(d / "6000x5000.png", greyPng(6000, 5000, false)));
    ASSERT_TRUE(WriteFile(d / "6000x5000.jpg", jpegHeaderOnly(6000, 5000)));
    // One column over 5120 x 5120 crosses the limit by 5,120 pixels.
    ASSERT_TRUE(WriteFile(d / "5121x5120.jpg", jpegHeaderOnly(5121, 5120)));
    // GIF header and logical screen, then the trailer: no frame at all.
    ASSERT_TRUE(WriteFile(d / "noframes.gif", ByteVec{'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0, 0x3B}));
    // EXIF thumbnail tags pointing past the end of the EXIF data.
    auto jpeg = ReadFile(d / "400x300.jpg");
    ASSERT_TRUE(jpeg);
    testing::ExifLayout bad;
    // 60000 lies far past the end of the EXIF payload, so the thumbnail tags are unusable.
    bad.offset = 60000;
    ASSERT_TRUE(WriteFile(d / "badtags.jpg", testing::InsertApp1(*jpeg, testing::MakeExifPayload(bad))));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    g_console.clear();
    // Every test captures log output, and TearDown clears the sink again.
    SetLogSink(captureConsole);
  }
  void TearDown() override { SetLogSink(nullptr); }
  static std::string path(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};
TempDir* ThumbnailTest::dir_ = nullptr;

TEST_F(ThumbnailTest, PicturesOfTheRightSize) {
  struct Case {
    const char* file;
    int w, h;
  } cases[] = {
      {"4000x3000.jpg", 120, 90},  // scaler
      {"3000x4000.jpg", 90, 120},
      {"embedded.jpg", 160, 120},  // EXIF thumbnail at its own size
      {"badtags.jpg", 120, 90},    // unusable EXIF thumbnail: scaler, no failure
      {"5120x5120.jpg", 120, 120},
      {"65000x10.jpg", 120, 1},
      {"1x1.jpg", 1, 1},
      {"100x50.png", 100, 50},     // kept
      {"400x300.png", 120, 90},
      {"1000x10.png", 120, 1},
      {"65000x10.png", 120, 1},
      {"1x1.png", 1, 1},
      {"png-named.jpg", 120, 90},  // PNG bytes under a .jpg name
      {"anim.gif", 120, 60},       // first frame
  };
  for (const Case& c : cases) {
    // Each case must succeed with the listed size: JPEGs from the scaler or their EXIF thumbnail,
    // the rest fitted into the 120 box or kept when already inside it.
    auto img = MakeThumbnail(path(c.file));
    ASSERT_TRUE(img) << c.file << ": " << img.error().text();
    EXPECT_EQ(img->width, c.w) << c.file;
    EXPECT_EQ(img->height, c.h) << c.file;
  }
  auto bad = ThumbnailByExif(path("badtags.jpg"));
  ASSERT_FALSE(bad);
  // Called directly, the EXIF route reports the bad tags that MakeThumbnail hid by falling back.
  EXPECT_EQ(bad.error().text(), "exif: thumbnail outside the EXIF data");

  auto gif = MakeThumbnail(path("anim.gif"));
  ASSERT_TRUE(gif);
  // This is the centre of the 120 x 60 thumbnail; red means the first of the two frames was used.
  const uint8_t* mid = gif->row(30) + 60 * gif->channels;
  EXPECT_GT(mid[0], 200);  // the red first frame, not the blue second
  EXPECT_LT(mid[2], 50);
  // Neither the EXIF fallback nor the resize route prints anything on success.
  EXPECT_EQ(g_console, "");
}

TEST_F(ThumbnailTest, Refusals) {
  // All three are header-only files above the pixel limit, refused with ErrNoThumbnail before
  // decoding.
  for (const char* f : {"6000x5000.png", "6000x5000.jpg", "5121x5120.jpg"}) {
    auto img = MakeThumbnail(path(f));
    ASSERT_FALSE(img) << f;
    EXPECT_TRUE(img.error().Is(ErrNoThumbnail)) << f << ": " << img.error().text();
    EXPECT_EQ(img.error().text(), "image should not produce thumbnail");
  }
  auto bmp = MakeThumbnail(path("bmp.bmp"));
  ASSERT_FALSE(bmp);
  EXPECT_TRUE(bmp.error().Is(errorUnknownFormat));
  EXPECT_FALSE(MakeThumbnail(path("missing.png")));
  // Refusals print nothing.
  EXPECT_EQ(g_console, "");
}

TEST_F(ThumbnailTest, BrokenDataPrintsDecodeFailed) {
  for (const char* f : {"broken.png", "noframes.gif"}) {
    g_console.clear();
    auto img = MakeThumbnail(path(f));
    ASSERT_FALSE(img) << f;
    // Both files pass the header check, so the failure comes from the decode step and prints
    // exactly one line.
    EXPECT_EQ(g_console, "decode failed\n") << f;
  }
}

TEST_F(ThumbnailTest, TruncatedJpegGivesPictureOrError) {
  TempDir tmp;
  // Truncation may yield an error or a picture; only a produced picture is checked, and it must be
  // 120 wide.
  for (int cut : {2, 200, 1000, 3000}) {
    std::string p = tmp / ("cut" + std::to_string(cut) + ".jpg");
    ASSERT_TRUE(Sh("head -c " + std::to_string(cut) + " " + path("400x300.jpg") + " > " + p));
    auto img = MakeThumbnail(p);
    if (img) {
      EXPECT_EQ(img->width, 120) << cut;
    }
  }
}

TEST_F(ThumbnailTest, FitIntoTheBox) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{120, 120, 120, 120}, {121, 10, 120, 9},  {1000, 10, 120, 1}, {10, 1000, 1, 120},
               {400, 300, 120, 90},  {300, 400, 90, 120}, {130, 500, 31, 120}, {65000, 10, 120, 1}};
  for (const Case& c : cases) {
    // Width is fitted first with truncation: 121 x 10 gives 10*120/121 = 9, and 1000 x 10 gives
    // the floor of 1.
    EXPECT_EQ(fitThumbnailBox(c.w, c.h, 120), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

TEST_F(ThumbnailTest, ResizePNG) {
  TempDir out;
  // An empty output path returns the picture and writes nothing into the directory.
  auto mem = ResizePNG(path("400x300.png"), "", 200, 100);
  ASSERT_TRUE(mem);
  EXPECT_EQ(std::make_pair(mem->width, mem->height), std::make_pair(200, 100));
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));

  struct Case {
    int w, h, ew, eh;
  } cases[] = {{200, 100, 200, 100}, {0, 150, 200, 150}, {200, 0, 200, 150}, {0, 0, 400, 300}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    // Zero sides follow the 4:3 source: 0 x 150 gives 200 x 150, and both zero keep 400 x 300.
    auto img = ResizePNG(path("400x300.png"), out / "o.png", c.w, c.h);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(std::make_pair(img->width, img->height), std::make_pair(c.ew, c.eh));
    // ImageMagick's identify reads the written file independently of the decoder under test.
    EXPECT_EQ(testing::MustSh("identify -format %wx%h " + (out / "o.png")),
              std::to_string(c.ew) + "x" + std::to_string(c.eh));
  }
  struct stat st {};
  ASSERT_EQ(::stat((out / "o.png").c_str(), &st), 0);
  // The written file gets mode 0666 reduced by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~testing::Umask());

  EXPECT_FALSE(ResizePNG(path("missing.png"), out / "m.png", 10, 10));
  // A missing directory makes the write fail, and that error is returned in place of the picture.
  EXPECT_FALSE(ResizePNG(path("400x300.png"), out / "no/dir/o.png", 10, 10));
}

// An embedded EXIF thumbnail is used only up to 1024 pixels a side: a larger one (here 2048 x
// 2048 with 900 scans in a 100 x 100 file) is refused from its header and the scaler makes the
// preview; the hostile inputs of the other routes end with an error, none decodes at length.
TEST_F(ThumbnailTest, HostileFilesAreDecidedByTheirBounds) {
  const ByteVec small = hostile::PlainJpeg(100, 100);
  ASSERT_TRUE(WriteFile(path("big-thumb.jpg"),
                        hostile::WithExifThumbnail(small, hostile::FlatProgressiveJpeg(2048, 2048, true, 900))));
  ASSERT_TRUE(WriteFile(path("1024-thumb.jpg"),
                        hostile::WithExifThumbnail(small, hostile::FlatProgressiveJpeg(1024, 768, true, 3))));
  auto big = ThumbnailByExif(path("big-thumb.jpg"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "exif: embedded thumbnail too large");
  struct Case {
    const char* name;
    ByteVec bytes;  // empty: written above
    int w, h;       // 0: an error
  } cases[] = {
      {"big-thumb.jpg", {}, 100, 100},
      {"1024-thumb.jpg", {}, 1024, 768},
      {"scans.jpg", hostile::FlatProgressiveJpeg(4096, 4096, true, 2082), 0, 0},
      {"frames.gif", hostile::ManyFrameGif(1000, 1000, 10000), 120, 120},
      {"ztxt.png", hostile::WithZtxt(hostile::BlackPng(64, 48), 64 << 20), 64, 48},
  };
  for (const auto& c : cases) {
    if (!c.bytes.empty()) ASSERT_TRUE(WriteFile(path(c.name), c.bytes));
    // big-thumb falls back to the scaler and gets the 100 x 100 outer picture, while 1024 x 768
    // sits at the side limit and is kept.
    auto img = MakeThumbnail(path(c.name));
    if (c.w == 0) {
      EXPECT_FALSE(img) << c.name;
      continue;
    }
    ASSERT_TRUE(img) << c.name << ": " << img.error().text();
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // The bound is 512 MiB for the whole process so far, covering every case above.
  EXPECT_LT(ru.ru_maxrss, 512 * 1024) << "peak resident set in KiB";
}

}  // namespace
}  // namespace vok
