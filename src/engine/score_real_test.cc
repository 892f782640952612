// The score of results, the floor and the target score, with the real encoders of the tool
// directory (VOK_TEST_BINDIR; the tests fail when they are missing). Every score claimed is
// checked again by scoring the file as written (score::ScoreFiles), independently of the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/journal.h"
#include "engine/errors.h"
#include "engine/fake_tools.h"
#include "engine/pipeline.h"
#include "engine/score_search.h"
#include "engine/tools.h"
#include "score/score_files.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::MustSh;
using testing::TempDir;

class ScoreReal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VOK_TEST_BINDIR");
    ASSERT_TRUE(dir && *dir) << "VOK_TEST_BINDIR is not set: the real encoders are required";
    settings_.binDir = dir;
    scope_ = std::make_unique<ToolRunScope>(settings_, kDefaultToolInputBytes);
  }
  void TearDown() override { scope_.reset(); }
  EngineContext engine() { return {journal_, settings_, locks_}; }

  static void SetUpTestSuite() {
    src_ = new TempDir;
    const std::string d = src_->path() + "/";
    MustSh("cd '" + d + "' && convert -seed 5 -size 320x240 plasma:fractal -resize 640x480! "
           "-quality 95 photo.jpg"
           " && convert -seed 7 -size 400x250 plasma:fractal -resize '1600x1000!' -quality 92 "
           "big.jpg"
           " && convert -seed 3 -size 240x180 plasma:fractal -depth 8 art.png"
           " && convert -size 4x4 xc:red tiny.png"
           " && convert -delay 10 rose: \\( rose: -negate \\) -resize 200% anim.gif"
           " && convert photo.jpg -colorspace CMYK -quality 95 cmyk.jpg"
           " && convert art.png -depth 16 PNG48:deep.png");
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }
  std::string Place(const std::string& name, const TempDir& dir) {
    fs::copy_file(*src_ / name, dir / name);
    return dir / name;
  }
  static std::string Bytes(const std::string& path) {
    auto b = ReadFile(path);
    return b ? std::string(b->begin(), b->end()) : "";
  }

  static TempDir* src_;
  TempDir cache_;
  Journal journal_{cache_ / "journal"};
  RunLocks locks_;
  ToolSettings settings_;
  std::unique_ptr<ToolRunScope> scope_;
};

TempDir* ScoreReal::src_ = nullptr;

// The default compression of every kind of input carries a score, the one the file as written
// has; pictures under 8x8 have none and are compressed all the same.
TEST_F(ScoreReal, EveryResultCarriesItsScore) {
  struct Case {
    const char* name;
    bool scored;
    bool firstFrame;
  } cases[] = {
      {"photo.jpg", true, false}, {"art.png", true, false},  {"anim.gif", true, true},
      {"cmyk.jpg", true, false},  {"deep.png", true, false}, {"tiny.png", false, false},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, out;
    std::string in = Place(c.name, dir);
    CompressSyncResult r = CompressSync(engine(), in, {.output_dir = out.path()});
    ASSERT_TRUE(r.ok()) << r.err->text();
    EXPECT_EQ(r.score.value.has_value(), c.scored);
    EXPECT_EQ(r.score.firstFrame, c.firstFrame);
    EXPECT_FALSE(r.score.resized);
    if (!c.scored) continue;
    EXPECT_GT(*r.score.value, 20);
    EXPECT_LT(*r.score.value, 100);
    auto again = score::ScoreFiles(in, r.outputPath);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_NEAR(*r.score.value, *again, 1e-9);
  }
}

// A resized result (a target size with dimensions) is scored against the original scaled the
// same way, and says so.
TEST_F(ScoreReal, ResizedResultIsScoredAgainstTheScaledOriginal) {
  testing::LogMute mute;
  TempDir dir, out;
  std::string in = Place("photo.jpg", dir);
  CompressOptions o{.output_dir = out.path(), .targetSize = 200000, .targetWidth = 320,
                    .targetHeight = 240};
  CompressSyncResult r = CompressSync(engine(), in, o);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_TRUE(r.score.resized);
  ASSERT_TRUE(r.score.value.has_value());
  EXPECT_GT(*r.score.value, 50);
}

// Under the floor the result is not kept: the original stays byte for byte (in place, no
// backup is needed) and the code carries the score.
TEST_F(ScoreReal, FloorUndoesAResultBelowIt) {
  struct Case {
    const char* name;
    double floor;
    const char* error;  // nullptr: kept
  } cases[] = {
      {"photo.jpg", 99.5, "QUALITY_BELOW_FLOOR,"},
      {"photo.jpg", 10, nullptr},
      {"tiny.png", 50, "SCORE_UNAVAILABLE"},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " floor " + std::to_string(c.floor));
    TempDir dir;
    std::string in = Place(c.name, dir);
    const std::string before = Bytes(in);
    CompressSyncResult r = CompressSync(engine(), in, {.output_dir = dir.path(), .scoreFloor = c.floor});
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.err->text();
      EXPECT_GE(*r.score.value, c.floor);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->text().starts_with(c.error)) << r.err->text();
    EXPECT_EQ(Bytes(in), before);
    EXPECT_EQ(dir.List(), std::vector<std::string>{c.name});
    if (std::string(c.error).ends_with(",")) {
      const double reported = std::stod(r.err->text().substr(std::string(c.error).size()));
      EXPECT_LT(reported, c.floor);
      EXPECT_GT(reported, 20);
    }
  }
}

// Score options outside 0..100 are refused before anything runs.
TEST_F(ScoreReal, ScoreOptionsOutOfRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double target, floor;
    bool ok;
  } cases[] = {{0, 0, true},    {100, 0, true},  {0, 100, true},  {55.5, 40, true},
               {-1, 0, false},  {100.5, 0, false}, {nan, 0, false}, {0, -0.1, false},
               {0, 101, false}, {0, nan, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.target) + " " + std::to_string(c.floor));
    CompressOptions o{.targetScore = c.target, .scoreFloor = c.floor};
    EXPECT_EQ(CheckScoreOptions(o).has_value(), c.ok);
    if (c.ok) continue;
    TempDir dir;
    std::string in = Place("art.png", dir);
    o.output_dir = dir.path();
    CompressSyncResult r = CompressSync(engine(), in, o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->Is(errorScoreOutOfRange)) << r.err->text();
    EXPECT_EQ(Bytes(in), Bytes(*src_ / "art.png"));
  }
}

// The search never writes a result below the target, and a lower target never gives a larger
// file; the large picture goes through the proxy of tiles.
TEST_F(ScoreReal, TargetScoreIsMetBySmallestSearchedResult) {
  struct Case {
    const char* name;
    double target;
    bool proxy;
  } cases[] = {
      {"photo.jpg", 85, false}, {"photo.jpg", 60, false}, {"big.jpg", 75, true},
      {"art.png", 85, false},   {"art.png", 60, false},
  };
  testing::LogMute mute;
  std::map<std::string, int64_t> previous;  // name -> size at the higher target
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " target " + std::to_string(c.target));
    TempDir dir, out;
    std::string in = Place(c.name, dir);
    CompressSyncResult r = CompressSync(engine(), in, {.output_dir = out.path(), .targetScore = c.target});
    ASSERT_TRUE(r.ok()) << r.err->text();
    ASSERT_TRUE(r.score.value.has_value());
    EXPECT_GE(*r.score.value, c.target);
    auto again = score::ScoreFiles(in, r.outputPath);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_GE(*again, c.target);
    if (previous.count(c.name)) EXPECT_LE(r.size, previous[c.name]);
    previous[c.name] = r.size;

    ScoreSearchStats stats;
    TempDir out2;
    auto direct = CompressTargetScore(c.name == std::string("art.png") ? "png" : "jpg",
                                      TargetFormat::Same, in, out2 / "r", c.target, &stats);
    ASSERT_TRUE(direct.has_value()) << direct.error().text();
    EXPECT_EQ(stats.proxy, c.proxy);
    EXPECT_GE(stats.fullEncodes, 1);
    EXPECT_EQ(out2.List(), std::vector<std::string>{"r"});  // no side file left
  }
}

// Lossy WebP is searched by cwebp's quality.
TEST_F(ScoreReal, TargetScoreForLossyWebp) {
  testing::LogMute mute;
  TempDir dir, out;
  std::string in = Place("photo.jpg", dir);
  auto r = Encode(engine(), "jpg", TargetFormat::WebpLossy, in, out / "photo.jpg.webp",
                  {.targetScore = 80});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->searchScore() && r->searchScore()->value);
  EXPECT_GE(*r->searchScore()->value, 80);
  auto again = score::ScoreFiles(in, r->tempPath());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_GE(*again, 80);
}

// A target no quality reaches leaves nothing behind; a PNG reaches any target losslessly.
TEST_F(ScoreReal, UnreachableTarget) {
  testing::LogMute mute;
  TempDir dir, out;
  std::string in = Place("photo.jpg", dir);
  CompressSyncResult r = CompressSync(engine(), in, {.output_dir = out.path(), .targetScore = 99.9});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->text().starts_with("TARGET_SCORE_NOT_REACHED,")) << r.err->text();
  EXPECT_TRUE(out.List().empty());

  std::string png = Place("art.png", dir);
  CompressSyncResult p = CompressSync(engine(), png, {.output_dir = out.path(), .targetScore = 100});
  ASSERT_TRUE(p.ok()) << p.err->text();
  EXPECT_EQ(*p.score.value, 100);
}

// A tool that returns a picture of other dimensions, with no resize asked: with a floor or a
// target score, a clear error and the original untouched; without them, the result as before,
// with no score.
TEST(ScoreFakes, ResultOfOtherDimensions) {
  testing::WorkingFakes fakes;  // cjpeg-mod prints an 8x8 JPEG
  testing::LogMute mute;
  for (double floor : {0.0, 10.0}) {
    SCOPED_TRACE(floor);
    TempDir dir;
    const std::string in = dir / "photo.jpg";
    MustSh("convert -size 64x48 gradient:red-blue '" + in + "'");
    auto before = ReadFile(in);
    CompressSyncResult r = CompressSync(fakes.engine(), in, {.output_dir = dir.path(), .scoreFloor = floor});
    EXPECT_EQ(dir.List(), std::vector<std::string>{"photo.jpg"});
    if (floor == 0) {
      ASSERT_TRUE(r.ok()) << r.err->text();
      EXPECT_FALSE(r.score.value.has_value());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->Is(errorResultDimensionsChanged)) << r.err->text();
    EXPECT_EQ(*ReadFile(in), *before);
  }
}

}  // namespace
}  // namespace vok
