/*
 * Tests the command end to end and the decoding it relies on. A table of argument lists is run
 * through RunScoreCommand to check the exit status, the exact standard output and a required piece
 * of standard error. The other tests cover WebP stills, animations and truncated files through
 * DecodeForScore, and a CMYK JPEG through ScoreFiles. Fixtures come from the testdata directory or
 * are made in a TempDir with shell tools run by MustSh, which the tests need on the path.
 */
#include "score/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_support.h"
#include "score/score_files.h"
#include "score/webp_decode.h"

namespace vok::score {
namespace {

using testing::MustSh;
using testing::TempDir;

const std::string kData = VOK_SCORE_TESTDATA;

struct CommandRun {
  int status;
  std::string out, err;
};

// Both streams are captured in memory so each case can check them separately.
CommandRun RunWith(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = RunScoreCommand(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(ScoreCommand, ExitStatusAndOutput) {
  TempDir d;
  // Five bytes of text: a file that opens but that no decoder accepts.
  WriteFile(d / "notes.txt", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));
  // Pictures of 7x7 decode but fall under the 8x8 minimum, so only the scoring step fails.
  MustSh("cd " + d.path() + " && convert -size 7x7 xc:red tiny.png && convert -size 7x7 xc:blue tiny2.png");
  const std::string photo = kData + "/photo.png";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;      // exact standard output
    std::string err_has;  // text standard error must contain ("" for none expected)
  } cases[] = {
      {{photo, photo}, 0, "100.000\n", ""},
      {{photo, kData + "/photo-q90.jpg"}, 0, "88.745\n", ""},
      {{"--help"}, 0, ScoreUsage(), ""},
      {{}, 2, "", "usage: vok-score ORIGINAL DISTORTED"},
      {{photo}, 2, "", "usage: vok-score ORIGINAL DISTORTED"},
      {{photo, photo, photo}, 2, "", "usage: vok-score ORIGINAL DISTORTED"},
      {{d / "missing.png", photo}, 2, "", "vok-score: " + d / "missing.png" + ": open "},
      {{photo, d / "notes.txt"}, 2, "", d / "notes.txt" + ": not a JPEG, PNG, GIF or WebP picture"},
      {{photo, kData + "/edges.png"}, 2, "", "the pictures differ in size (80x60 and 96x40)"},
      {{d / "tiny.png", d / "tiny2.png"}, 2, "", "smaller than 8x8"},
  };
  for (const auto& c : cases) {
    const CommandRun r = RunWith(c.args);
    // A label for failure messages: the last argument, or "(none)" for an empty list.
    const std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << ": " << r.err;
    }
  }
}

TEST(ScoreFiles, ReadsWebPAndRefusesWhatLibwebpCannotGiveAsOnePicture) {
  TempDir d;
  // Makes a two-frame animated WebP and a WebP cut after its first 100 bytes.
  MustSh("cd " + d.path() + " && convert -size 16x16 xc:red -size 16x16 xc:blue -loop 0 anim.gif"
         " && gif2webp -quiet anim.gif -o anim.webp && head -c 100 " + kData +
         "/photo-q50.webp > cut.webp");
  auto still = DecodeForScore(kData + "/alpha-q70.webp");
  ASSERT_TRUE(still) << still.error().text();
  EXPECT_EQ(still->channels, 4);
  EXPECT_EQ(still->width, 64);
  auto anim = DecodeForScore(d / "anim.webp");
  ASSERT_FALSE(anim);
  EXPECT_TRUE(anim.error().Is(ErrWebPAnimated)) << anim.error().text();
  auto cut = DecodeForScore(d / "cut.webp");
  ASSERT_FALSE(cut);
  // rfind at position 0 is a prefix test: the error text must begin with "webp: ".
  EXPECT_EQ(cut.error().text().rfind("webp: ", 0), 0u) << cut.error().text();
}

TEST(ScoreFiles, CmykJpegIsScoredAsRgb) {
  // ImageMagick converts to CMYK without a profile, as our decoder converts back: the score
  // stays close to that of the same quality in RGB.
  TempDir d;
  MustSh("cd " + d.path() + " && convert " + kData + "/photo.png -quality 95 rgb.jpg"
         " && convert " + kData + "/photo.png -colorspace CMYK -quality 95 cmyk.jpg"
         " && identify -format %[colorspace] cmyk.jpg | grep -q CMYK");
  auto rgb = ScoreFiles(kData + "/photo.png", d / "rgb.jpg");
  auto cmyk = ScoreFiles(kData + "/photo.png", d / "cmyk.jpg");
  // Prints the error of whichever result failed.
  ASSERT_TRUE(rgb && cmyk) << (rgb ? cmyk.error().text() : rgb.error().text());
  EXPECT_GT(*cmyk, 70.0);
  EXPECT_NEAR(*cmyk, *rgb, 10.0);
}

}  // namespace
}  // namespace vok::score
