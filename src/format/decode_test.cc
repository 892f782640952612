/*
 * These tests run the decode API on real files made by ImageMagick, on hand-built headers and on
 * hostile inputs. DecodeVariety builds its pictures once per suite in a shared temporary
 * directory, and its tests compare our decode with ImageMagick's pixels, channel counts, headers
 * and colour models. The free tests check unknown formats, the pixel bound, forged chunk lengths,
 * header-only reading of cut or padded files, broken headers, PNG round trips and the JPEG walk
 * bounds. Peak memory is checked with getrusage after the largest inputs.
 */
#include "format/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/test_support.h"
#include "format/fixtures.h"
#include "format/jpeg_codec.h"
#include "hostile_files.h"

#include <sys/resource.h>

namespace vok {
namespace {

using testing::Sh;

// Each picture is made by ImageMagick and decoded both by us and by ImageMagick itself.
struct Variety {
  std::string file;
  // The text is pasted after "convert -size 64x48", so every picture in the table is 64x48.
  std::string make;  // convert arguments after the input file
  std::string format;
  // The channel count our decoder must give. A CMYK JPEG comes out as 3 (RGB), and a PNG or GIF
  // with transparency comes out as 4.
  int channels;
  int tolerance;  // JPEG decoders may round differently; lossless formats must match
};

// For example, offset.gif places a 20x10 frame at 5,7 on a 64x48 screen, yet it must decode to
// 64x48 with 4 channels.
const Variety kVariety[] = {
    {"baseline.jpg", "plasma:fractal -quality 90", "jpeg", 3, 3},
    {"progressive.jpg", "plasma:fractal -interlace Plane", "jpeg", 3, 3},
    {"grey.jpg", "plasma:fractal -colorspace Gray", "jpeg", 1, 3},
    {"cmyk.jpg", "plasma:fractal -colorspace CMYK", "jpeg", 3, 3},
    {"rgb16.png", "plasma:fractal PNG48:rgb16.png", "png", 3, 1},
    {"rgba16-adam7.png", "gradient:red-none -interlace PNG PNG64:rgba16-adam7.png", "png", 4, 1},
    {"palette.png", "plasma:fractal -colors 200 PNG8:palette.png", "png", 3, 0},
    {"palette-trns.png", "xc:none -fill red -draw 'circle 32,24 32,4' PNG8:palette-trns.png", "png", 4, 0},
    {"grey-alpha.png", "gradient:white-none -colorspace Gray -define png:color-type=4", "png", 2, 0},
    {"mono.png", "pattern:checkerboard -monochrome", "png", 1, 0},
    {"interlaced.gif", "plasma:fractal -interlace GIF", "gif", 3, 0},
    {"transparent.gif", "xc:none -fill red -draw 'circle 32,24 32,4'", "gif", 4, 0},
    {"animated.gif", "xc:red -size 64x48 xc:blue -delay 10", "gif", 3, 0},
    {"offset.gif", "xc:red -crop 20x10+0+0 -page 64x48+5+7", "gif", 4, 0},
};

class DecodeVariety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    for (const auto& v : kVariety) {
      // Arguments that name their own output (PNG8: and friends) end with it.
      bool named = v.make.ends_with(v.file);
      // The command runs inside the suite directory, so the relative output names land there.
      auto made = Sh("convert -size 64x48 " + v.make + (named ? "" : " " + v.file), dir_->path());
      ASSERT_TRUE(made) << made.error().text();
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  // This is created in SetUpTestSuite, shared by every DecodeVariety test and deleted in
  // TearDownTestSuite.
  static testing::TempDir* dir_;
};
testing::TempDir* DecodeVariety::dir_ = nullptr;

TEST_F(DecodeVariety, MatchesImageMagick) {
  for (const auto& v : kVariety) {
    SCOPED_TRACE(v.file);
    std::string path = *dir_ / v.file;
    auto img = openImage(path);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->channels, v.channels);
    // Rows are packed, so baseline.jpg must hold 64 * 48 * 3 = 9216 bytes.
    EXPECT_EQ(img->pix.size(), size_t(img->width) * img->height * img->channels);
    auto ref = fixtures::MagickRGBA(path);
    ASSERT_TRUE(ref) << ref.error().text();
    // A negative result is taken as differing sizes, which is why the failure message prints both
    // sizes.
    int diff = fixtures::MaxDiff(fixtures::ToRGBA(*img), *ref);
    EXPECT_GE(diff, 0) << "size " << img->width << "x" << img->height << " vs " << ref->width
                       << "x" << ref->height;
    EXPECT_LE(diff, v.tolerance);

    // The header-only path must agree with the full decode on decoder name and size.
    auto hdr = readDecodeConfig(path);
    ASSERT_TRUE(hdr) << hdr.error().text();
    EXPECT_EQ(hdr->format, v.format);
    EXPECT_EQ(hdr->config.width, img->width);
    EXPECT_EQ(hdr->config.height, img->height);
    auto dims = GetDimensions(path);
    ASSERT_TRUE(dims);
    EXPECT_EQ(*dims, std::make_pair(64, 48));
  }
}

// The model describes the source, not the decoded Image: rgb16.png reports "rgb48" even though it
// decodes to 8-bit RGB.
TEST_F(DecodeVariety, ColorModels) {
  struct Case {
    std::string file, model;
  } cases[] = {{"baseline.jpg", "ycbcr"},   {"grey.jpg", "gray"},       {"cmyk.jpg", "cmyk"},
               {"palette.png", "paletted"}, {"rgb16.png", "rgb48"},     {"grey-alpha.png", "graya"},
               {"mono.png", "gray"},        {"interlaced.gif", "paletted"}};
  for (const auto& c : cases) {
    auto hdr = readDecodeConfig(*dir_ / c.file);
    ASSERT_TRUE(hdr) << c.file;
    EXPECT_EQ(hdr->config.colorModel, c.model) << c.file;
  }
}

TEST(Decode, UnknownFormats) {
  testing::TempDir dir;
  // Each file here must be refused as an unknown format by both the decode path and the header
  // path. This includes the zero-byte file "empty".
  ASSERT_TRUE(Sh("convert -size 8x8 xc:red a.bmp && convert -size 8x8 xc:red a.webp "
                 "&& convert -size 8x8 xc:red a.tif && echo hello > a.txt && : > empty", dir.path()));
  for (const char* name : {"a.bmp", "a.webp", "a.tif", "a.txt", "empty"}) {
    std::string path = dir / name;
    auto img = openImage(path);
    ASSERT_FALSE(img) << name;
    EXPECT_TRUE(img.error().Is(errorUnknownFormat)) << name << ": " << img.error().text();
    auto hdr = readDecodeConfig(path);
    ASSERT_FALSE(hdr) << name;
    EXPECT_TRUE(hdr.error().Is(errorUnknownFormat)) << name;
    EXPECT_FALSE(GetDimensions(path)) << name;
  }
  auto missing = openImage(dir / "missing.png");
  ASSERT_FALSE(missing);
  // A missing file gives the open error text, not errorUnknownFormat.
  EXPECT_EQ(missing.error().text(), "open " + (dir / "missing.png") + ": no such file or directory");
  EXPECT_FALSE(readDecodeConfig(dir / "missing.png"));
}

// Replaces the 2 big-endian bytes at `at` with v.
void Patch16(ByteVec& b, size_t at, uint16_t v, bool little = false) {
  // With `little` set, the bytes are swapped: v = 60000 (0xEA60) gives b[at] = 0x60 and b[at+1] =
  // 0xEA, as GIF stores its sizes.
  b[at + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
  b[at + (little ? 0 : 1)] = static_cast<uint8_t>(v);
}

// Each header announces more than kMaxDecodePixels = 2^28 = 268,435,456 pixels: 60000 * 60000 is
// 3.6e9, and 65535 * 65535 is about 4.3e9.
TEST(Decode, RefusesPicturesOverThePixelBound) {
  testing::TempDir dir;
  ASSERT_TRUE(Sh("convert -size 8x8 xc:red small.jpg && convert -size 8x8 xc:red small.gif", dir.path()));
  ByteVec png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ByteVec ihdr;
  fixtures::PutBE32(ihdr, 60000);
  fixtures::PutBE32(ihdr, 60000);
  // These are bit depth 8, colour type 2 (RGB), and compression, filter and interlace all 0.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  for (const ByteVec& c : {fixtures::PNGChunkBytes("IHDR", ihdr), fixtures::PNGChunkBytes("IDAT", {0x78, 0x9C, 0x03, 0x00}),
                           fixtures::PNGChunkBytes("IEND", {})}) {
    png.insert(png.end(), c.begin(), c.end());
  }
  ByteVec jpg = *ReadFile(dir / "small.jpg");
  const uint8_t kSOF0[] = {0xFF, 0xC0};
  auto sof = std::search(jpg.begin(), jpg.end(), std::begin(kSOF0), std::end(kSOF0));
  ASSERT_NE(sof, jpg.end());
  // In SOF0, FF C0 is followed by a 2-byte length and a 1-byte precision, which puts the height at
  // +5 and the width at +7.
  Patch16(jpg, sof - jpg.begin() + 5, 60000);  // height
  Patch16(jpg, sof - jpg.begin() + 7, 60000);  // width
  ByteVec gif = *ReadFile(dir / "small.gif");
  ByteVec gifScreen = gif, gifFrame = gif;
  // The GIF logical screen width and height sit little-endian at offsets 6 and 8, right after
  // "GIF89a".
  Patch16(gifScreen, 6, 60000, true);
  Patch16(gifScreen, 8, 60000, true);
  auto desc = std::find(gifFrame.begin() + 13, gifFrame.end(), uint8_t{0x2C});  // image descriptor
  ASSERT_NE(desc, gifFrame.end());
  // The image descriptor is 0x2C followed by left and top, which puts the width at +5 and the
  // height at +7. The header still reports the 8x8 screen, which is why headerWidth is 8 while the
  // decode refuses the frame.
  Patch16(gifFrame, desc - gifFrame.begin() + 5, 65535, true);  // frame width
  Patch16(gifFrame, desc - gifFrame.begin() + 7, 65535, true);  // frame height on an 8x8 screen

  struct Case {
    const char* name;
    ByteVec bytes;
    int headerWidth;  // 0: the header is not checked
  } cases[] = {{"big.png", png, 60000}, {"big.jpg", jpg, 60000}, {"big.gif", gifScreen, 60000},
               {"bigframe.gif", gifFrame, 8}};
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    ASSERT_TRUE(WriteFile(path, c.bytes));
    auto img = openImage(path);
    ASSERT_FALSE(img) << c.name;
    EXPECT_TRUE(img.error().Is(errorImageTooLarge)) << c.name << ": " << img.error().text();
    auto hdr = readDecodeConfig(path);  // the header alone is fine to read
    ASSERT_TRUE(hdr) << c.name << ": " << hdr.error().text();
    EXPECT_EQ(hdr->config.width, c.headerWidth) << c.name;
  }
}

// A text chunk whose length field claims 1.7 GB in a file of a few dozen bytes: the decoders
// must fail on the missing data, not allocate (and clear) what the field claims.
TEST(Decode, HostileChunkLengthAllocatesNothing) {
  testing::TempDir dir;
  ByteVec png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ByteVec ihdr;
  fixtures::PutBE32(ihdr, 4);
  fixtures::PutBE32(ihdr, 4);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  ByteVec text = fixtures::PNGChunkBytes("tEXt", {'k', 0, 'v'});
  // This is a tEXt chunk whose length field claims 0x6A6A6A03 bytes, about 1.78e9.
  text[0] = 0x6A;  // length 0x6A6A6A03
  text[1] = 0x6A;
  text[2] = 0x6A;
  for (const ByteVec& c : {fixtures::PNGChunkBytes("IHDR", ihdr), text}) png.insert(png.end(), c.begin(), c.end());
  ASSERT_TRUE(WriteFile(dir / "hostile.png", png));
  EXPECT_FALSE(DecodeImageBytes(png).has_value());
  EXPECT_FALSE(openImage(dir / "hostile.png").has_value());
  // ru_maxrss is the process's peak so far, in KiB on Linux, so the 512 MiB bound also covers the
  // tests run before this one in the same binary.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  EXPECT_LT(ru.ru_maxrss, 512 * 1024) << "peak resident set in KiB";
}

TEST(Decode, HeaderOnlyReading) {
  testing::TempDir dir;
  ASSERT_TRUE(Sh("convert -size 300x200 plasma:fractal a.png && "
                 "convert -size 300x200 plasma:fractal -quality 95 a.jpg", dir.path()));
  // A PNG cut after its first kilobyte still has its header; decoding it fails.
  ByteVec png = *ReadFile(dir / "a.png");
  ASSERT_GT(png.size(), 2000u);
  // The IHDR ends at byte 33, so 1024 bytes keep the size but lose most of the picture data.
  png.resize(1024);
  // A JPEG with 120 KB of application segments ahead of its frame header.
  ByteVec jpg = *ReadFile(dir / "a.jpg");
  // An APP2 marker with length 0xFFFF is sized to 2 + 0xFFFF bytes, so the segment is exactly as
  // long as its field says. Two copies after SOI add 131,074 bytes, more than readDecodeConfig's
  // 64 KiB buffer, so the header walk has to read past the buffer.
  ByteVec app2 = {0xFF, 0xE2, 0xFF, 0xFF};
  app2.resize(2 + 0xFFFF, 'x');
  for (int i = 0; i < 2; ++i) jpg.insert(jpg.begin() + 2, app2.begin(), app2.end());
  // A PNG whose picture data is damaged (a flipped byte inside IDAT breaks its CRC).
  ByteVec bad = *ReadFile(dir / "a.png");
  const std::string_view kIDAT = "IDAT";
  auto idat = std::search(bad.begin(), bad.end(), kIDAT.begin(), kIDAT.end());
  ASSERT_NE(idat, bad.end());
  // This changes a byte 40 bytes past the chunk type, inside the IDAT data of this 300x200 file,
  // and leaves IHDR intact.
  idat[40] ^= 0xFF;

  struct Case {
    const char* name;
    ByteVec bytes;
    bool decodes;
  } cases[] = {{"cut.png", png, false}, {"bigapp.jpg", jpg, true}, {"damaged.png", bad, false}};
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    ASSERT_TRUE(WriteFile(path, c.bytes));
    auto hdr = readDecodeConfig(path);
    ASSERT_TRUE(hdr) << c.name << ": " << hdr.error().text();
    EXPECT_EQ(hdr->config.width, 300);
    EXPECT_EQ(hdr->config.height, 200);
    EXPECT_EQ(bool(openImage(path)), c.decodes) << c.name;
  }
}

TEST(Decode, BrokenHeaders) {
  // Each of these must fail on both the header path and the decode path.
  ByteVec cases[] = {
      {0xFF, 0xD8},                                      // SOI only
      {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02},              // scan before any frame header
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01},              // length below 2
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 0, 0, 0, 3},  // 0x0 frame
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0},     // signature only
      {'G', 'I', 'F', '8', '9', 'a', 1},                       // screen descriptor cut
      {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0x3B},  // 0x0 screen
  };
  for (const ByteVec& b : cases) {
    EXPECT_FALSE(DecodeConfigBytes(b)) << ::testing::PrintToString(b);
    EXPECT_FALSE(DecodeImageBytes(b)) << ::testing::PrintToString(b);
  }
}

TEST(PNGImageToBytes, RoundTrip) {
  // Channel counts 1 to 4 must come back byte-identical, since PNG is lossless. The pixel pattern
  // i * 7919 >> 3 truncated to a byte makes the samples vary.
  for (int channels = 1; channels <= 4; ++channels) {
    Image img;
    img.width = 37;
    img.height = 11;
    img.channels = channels;
    img.pix.resize(size_t(37) * 11 * channels);
    for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 7919 >> 3);
    auto png = PNGImageToBytes(img);
    ASSERT_TRUE(png) << png.error().text();
    std::string format;
    auto back = DecodeImageBytes(*png, &format);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(format, "png");
    EXPECT_EQ(back->channels, channels);
    EXPECT_EQ(back->width, 37);
    EXPECT_EQ(back->pix, img.pix);
  }
  Image bad;
  bad.width = 4;
  bad.height = 4;
  bad.channels = 3;
  // The image needs 4 * 4 * 3 = 48 bytes, and the encoder must refuse the short buffer instead of
  // reading past it. An empty Image must be refused too.
  bad.pix.resize(10);  // fewer bytes than the size says
  EXPECT_FALSE(PNGImageToBytes(bad));
  EXPECT_FALSE(PNGImageToBytes(Image{}));
}

TEST_F(DecodeVariety, DecodedPicturesSurvivePNG) {
  // Pictures that took a conversion to decode, namely CMYK, GIF transparency and 16-bit Adam7 PNG,
  // must survive a PNG re-encode byte for byte.
  for (const char* name : {"cmyk.jpg", "transparent.gif", "rgba16-adam7.png"}) {
    auto img = openImage(*dir_ / name);
    ASSERT_TRUE(img) << name;
    auto png = PNGImageToBytes(*img);
    ASSERT_TRUE(png) << name;
    auto back = DecodeImageBytes(*png);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->pix, img->pix) << name;
  }
}

// The crafted files that once cost tens of seconds or gigabytes: each now ends at its bound
// with its own error, and files just inside the bounds still decode.
TEST(Decode, HostileJpegsStopAtTheirBound) {
  const ByteVec photo = hostile::PlainJpeg(64, 48);
  // Builds n empty COM segments (FF FE 00 02: length 2, no payload) after SOI, followed by the
  // photo without its own SOI. With 5000 segments the count passes kMaxJpegSegments = 4096 before
  // the frame header, while 4000 plus the photo's own segments stays under it.
  auto withComments = [&](int n) {
    ByteVec b = {0xFF, 0xD8};
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0xFF, 0xFE, 0x00, 0x02});
    b.insert(b.end(), photo.begin() + 2, photo.end());
    return b;
  };
  // This inserts n FF fill bytes after SOI. 1 << 20 = 1,048,576 exceeds kMaxJpegGap = 65536, while
  // 60000 stays under it.
  auto withFill = [&](size_t n) {
    ByteVec b = {0xFF, 0xD8};
    b.resize(2 + n, 0xFF);
    b.insert(b.end(), photo.begin() + 2, photo.end());
    return b;
  };
  struct Case {
    const char* name;
    ByteVec bytes;
    std::optional<Error> header, decode;  // nullopt: succeeds
  } cases[] = {
      {"1 MB of fill bytes", withFill(1 << 20), errorJpegGap, errorJpegGap},
      {"fill bytes within the bound", withFill(60000), std::nullopt, std::nullopt},
      {"5000 empty COM segments", withComments(5000), errorJpegSegments, errorJpegSegments},
      {"4000 empty COM segments", withComments(4000), std::nullopt, std::nullopt},
      {"4096x4096 with 2082 scans", hostile::FlatProgressiveJpeg(4096, 4096, true, 2082),
       std::nullopt, errorJpegTooMuchWork},
      {"16384x16384 progressive", hostile::FlatProgressiveJpeg(16384, 16384, false, 694),
       std::nullopt, errorJpegTooMuchMemory},
      {"256x256 with 2082 scans", hostile::FlatProgressiveJpeg(256, 256, true, 2082),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hdr = DecodeConfigBytes(c.bytes);
    EXPECT_EQ(hdr.has_value(), !c.header) << (hdr ? "" : hdr.error().text());
    if (c.header && !hdr) {
      EXPECT_TRUE(hdr.error().Is(*c.header)) << hdr.error().text();
    }
    auto img = DecodeImageBytes(c.bytes);
    EXPECT_EQ(img.has_value(), !c.decode) << (img ? "" : img.error().text());
    if (c.decode && !img) {
      EXPECT_TRUE(img.error().Is(*c.decode)) << img.error().text();
    }
    // When both calls succeed, the decoded width must match the header's width.
    if (img && hdr) {
      EXPECT_EQ(img->width, hdr->config.width);
    }
  }
}

// GetDimensions reads the header only: a 16384 x 16384 PNG and a 10,000-frame GIF give their
// sizes without a decode (the picture would take 805 MB).
TEST(Decode, GetDimensionsReadsTheHeader) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "huge.png", hostile::BlackPng(16384, 16384)));
  ASSERT_TRUE(WriteFile(dir / "frames.gif", hostile::ManyFrameGif(1000, 700, 10000)));
  ASSERT_TRUE(WriteFile(dir / "scans.jpg", hostile::FlatProgressiveJpeg(16384, 8192, false, 694)));
  struct Case {
    const char* name;
    int w, h;
  } cases[] = {{"huge.png", 16384, 16384}, {"frames.gif", 1000, 700}, {"scans.jpg", 16384, 8192}};
  for (const auto& c : cases) {
    auto dims = GetDimensions(dir / c.name);
    ASSERT_TRUE(dims) << c.name << ": " << dims.error().text();
    EXPECT_EQ(*dims, std::make_pair(c.w, c.h)) << c.name;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  EXPECT_LT(ru.ru_maxrss, 512 * 1024) << "peak resident set in KiB";
}

}  // namespace
}  // namespace vok
