// The pipeline with the real encoders of the tool directory (VOK_TEST_BINDIR). These tests
// fail, never skip, when the tools are missing: CI always has them. Results are checked with
// independent readers (ImageMagick for decoding, exiftool for metadata).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/settings.h"
#include "engine/fake_tools.h"
#include "base/journal.h"
#include "engine/pipeline.h"
#include "engine/tools.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::MustSh;
using testing::TempDir;

const std::regex kUUIDName(".*" + testing::kUUID + ".*");

class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VOK_TEST_BINDIR");
    ASSERT_TRUE(dir && *dir) << "VOK_TEST_BINDIR is not set: the real encoders are required";
    for (const char* tool :
         {"cjpeg-mod", "pngquant-mod", "advpng", "advdef", "gifsicle", "cwebp", "gif2webp"}) {
      ASSERT_EQ(::access((std::string(dir) + "/" + tool).c_str(), X_OK), 0)
          << "missing encoder " << dir << "/" << tool << " (run scripts/setup)";
    }
    settings_.binDir = dir;
    scope_ = std::make_unique<ToolRunScope>(settings_, kDefaultToolInputBytes);
  }
  void TearDown() override { scope_.reset(); }
  EngineContext engine() { return {journal_, settings_, locks_}; }

  // The fixtures, made once for the suite.
  static void SetUpTestSuite() {
    src_ = new TempDir;
    testing::MakeCameraJpeg(*src_ / "photo.jpg", 400, 300);
    MustSh("convert -seed 3 -size 240x180 plasma:fractal -depth 8 '" + (*src_ / "art.png") + "'");
    MustSh("convert rose: -resize 200% '" + (*src_ / "rose.gif") + "'");
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }

  // Copies a fixture into `dir` and returns its path there.
  std::string Place(const std::string& name, const TempDir& dir) {
    fs::copy_file(*src_ / name, dir / name);
    return dir / name;
  }
  int64_t SourceSize(const std::string& name) { return *getFileSize(*src_ / name); }

  static TempDir* src_;
  TempDir cache_;
  Journal journal_{cache_ / "journal"};
  RunLocks locks_;
  ToolSettings settings_;
  std::unique_ptr<ToolRunScope> scope_;
};

TempDir* RealTools::src_ = nullptr;

// The ImageMagick format name of a file that decodes completely without a warning; otherwise
// the reader's complaint.
std::string Decodes(const std::string& path) {
  return MustSh("convert -regard-warnings '" + path + "' -format '%m' info: 2>&1 || true");
}

void ExpectNoTemporaryFiles(const TempDir& dir) {
  for (const auto& name : dir.List()) EXPECT_FALSE(std::regex_match(name, kUUIDName)) << name;
}

void ExpectJpegMetadataCleaned(const std::string& path) {
  std::string tags = MustSh("exiftool -a -G1 -s '" + path + "'");
  EXPECT_NE(tags.find("[IFD0]"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Make"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("[XMP"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("[IFD1]"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("ThumbnailImage"), std::string::npos) << tags;
}

TEST_F(RealTools, CompressSyncInPlaceAndIntoADirectory) {
  struct Case {
    const char* name;
    const char* magick;
  } cases[] = {{"photo.jpg", "JPEG"}, {"art.png", "PNG"}, {"rose.gif", "GIF"}};
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool in_place : {true, false}) {
      TempDir dir, out;
      std::string in = Place(c.name, dir);
      CompressOptions options;
      options.output_dir = in_place ? dir.path() : out.path();
      CompressSyncResult r = CompressSync(engine(), in, options);
      ASSERT_TRUE(r.ok()) << r.err->text();
      EXPECT_EQ(r.outputPath, (in_place ? dir : out) / c.name);
      EXPECT_EQ(r.size, *getFileSize(r.outputPath));
      EXPECT_LT(r.size, SourceSize(c.name));
      EXPECT_EQ(Decodes(r.outputPath), c.magick);
      if (std::string(c.magick) == "JPEG") {
        ExpectJpegMetadataCleaned(r.outputPath);
      }
      if (!in_place) {
        EXPECT_EQ(*getFileSize(in), SourceSize(c.name));  // input untouched
      }
      EXPECT_EQ(dir.List(), std::vector<std::string>{c.name});
      ExpectNoTemporaryFiles(out);
    }
  }
}

TEST_F(RealTools, WebpConversion) {
  struct Case {
    const char* name;
    const char* format;
    const char* target;
  } cases[] = {
      {"photo.jpg", "jpg", "webp_lossy"},
      {"art.png", "png", "webp_lossy"},
      {"art.png", "png", "webp_lossless"},
      {"rose.gif", "gif", "webp_lossless"},
      {"rose.gif", "gif", "webp_lossy"},
  };
  testing::LogMute mute;  // cwebp reports its sizes on standard error ("bytes" is tolerated)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.target);
    TempDir dir, out;
    std::string in = Place(c.name, dir);
    std::string result = out / (std::string(c.name) + ".webp");
    Status st = doCompress(engine(), c.format, c.target, in, result, {});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(Decodes(result), "WEBP");
    EXPECT_LT(*getFileSize(result), SourceSize(c.name));
    EXPECT_EQ(*getFileSize(in), SourceSize(c.name));
    ExpectNoTemporaryFiles(dir);
    ExpectNoTemporaryFiles(out);
  }
}

// A wide-gamut profile (icc-profiles-free): its primaries differ enough from sRGB that a picture
// shown without it changes colour visibly.
constexpr const char* kWideGamutProfile = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
constexpr const char* kSRGBProfile = "/usr/share/color/icc/sRGB.icc";

// ImageMagick operations that render a picture for the screen: its own profile converts it to
// sRGB (a picture without one counts as sRGB already).
const std::string kManaged = std::string("-profile ") + kSRGBProfile;

// PSNR in dB between two pictures after each went through its convert operations.
double PSNR(const std::string& a, const std::string& aOps, const std::string& b,
            const std::string& bOps, TempDir& dir) {
  std::string ra = dir / "a.ppm", rb = dir / "b.ppm";
  MustSh("convert '" + a + "' " + aOps + " -alpha off '" + ra + "'");
  MustSh("convert '" + b + "' " + bOps + " -alpha off '" + rb + "'");
  std::string out = MustSh("compare -metric PSNR '" + ra + "' '" + rb + "' null: 2>&1 || true");
  return std::stod(out);
}

std::string Exif(const std::string& path, const std::string& tag) {
  return MustSh("exiftool -s3 -" + tag + " '" + path + "'");
}

// A PNG tagged with a wide-gamut profile and an EXIF orientation: the quantised result carries
// the same chunks, so a colour-managed viewer shows it within the quantisation error of the
// original, and turned the same way.
TEST_F(RealTools, TaggedPngKeepsItsColours) {
  TempDir dir, work;
  std::string in = dir / "tagged.png";
  MustSh(std::string("convert -seed 5 -size 240x180 plasma:fractal -depth 8 -profile ") +
         kWideGamutProfile + " '" + in + "'");
  MustSh("exiftool -q -q -m -overwrite_original -Orientation#=6 '" + in + "'");
  std::string original = work / "original.png";
  fs::copy_file(in, original);
  testing::LogMute mute;
  CompressOptions in_place;
  in_place.output_dir = dir.path();
  CompressSyncResult r = CompressSync(engine(), in, in_place);
  ASSERT_TRUE(r.ok()) << r.err->text();
  ASSERT_LT(r.size, *getFileSize(original));  // quantised, not the copy of exit status 99
  EXPECT_EQ(Exif(in, "ProfileDescription"), "Compatible with Adobe RGB (1998)");
  EXPECT_EQ(Exif(in, "Orientation"), "Rotate 90 CW");
  // What the quantisation alone costs on the screen: the result's samples shown through the
  // original's profile. The result as it is must show the same.
  const std::string assigned = std::string("+profile '*' -profile ") + kWideGamutProfile + " " + kManaged;
  const double quantisation = PSNR(original, kManaged, in, assigned, work);
  const double managed = PSNR(original, kManaged, in, kManaged, work);
  EXPECT_NEAR(managed, quantisation, 0.05);
  EXPECT_GT(quantisation, 25);
  // The fault this guards against: the same samples shown without their profile.
  const double untagged = PSNR(original, kManaged, in, "+profile '*' " + kManaged, work);
  EXPECT_LT(untagged, managed - 3) << "untagged " << untagged << " dB, tagged " << managed << " dB";
}

// cwebp keeps the EXIF orientation and the ICC profile of a JPEG or PNG.
TEST_F(RealTools, WebpKeepsOrientationAndProfile) {
  TempDir dir;
  std::string jpg = dir / "turned.jpg", png = dir / "tagged.png";
  MustSh("convert -seed 5 -size 120x80 plasma:fractal -quality 90 '" + jpg + "'");
  MustSh(std::string("exiftool -q -overwrite_original -Orientation#=6 '-ICC_Profile<=") +
         kWideGamutProfile + "' '" + jpg + "'");
  MustSh(std::string("convert -seed 5 -size 120x80 plasma:fractal -profile ") + kWideGamutProfile +
         " '" + png + "'");
  struct Case {
    std::string in;
    const char* format;
    const char* target;
    const char* orientation;  // expected, or nullptr when the source has none
  } cases[] = {
      {jpg, "jpg", "webp_lossy", "Rotate 90 CW"},
      {jpg, "jpg", "webp_lossless", "Rotate 90 CW"},
      {png, "png", "webp_lossy", nullptr},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + c.target);
    std::string out = dir / "result.webp";
    fs::remove(out);
    Status st = doCompress(engine(), c.format, c.target, c.in, out, {});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(Exif(out, "ProfileDescription"), "Compatible with Adobe RGB (1998)");
    if (c.orientation) {
      EXPECT_EQ(Exif(out, "Orientation"), c.orientation);
    }
  }
}

// A tool that is present but fails on its input: the real encoder's own error, and the
// user's file byte for byte as it was.
TEST_F(RealTools, EncoderRejectsItsInput) {
  TempDir dir;
  std::string in = dir / "fake.jpg";
  testing::MustWrite(in, std::string("\xFF\xD8\xFF\xE0 not really a jpeg"));
  ByteVec before = testing::MustRead(in);
  testing::LogMute mute;
  CompressOptions in_place;
  in_place.output_dir = dir.path();
  CompressSyncResult r = CompressSync(engine(), in, in_place);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err->text().find("exit status"), std::string::npos) << r.err->text();
  EXPECT_EQ(r.format, "jpg");
  EXPECT_EQ(testing::MustRead(in), before);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"fake.jpg"});
}

}  // namespace
}  // namespace vok
