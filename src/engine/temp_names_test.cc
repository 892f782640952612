/*
 * Tests the temporary-name helpers, and the target-size request declared through engine/options.h.
 * The UUID tests check the version and variant bits and that the values are fresh. A table of
 * paths pins the Go-style Dir, Base and Ext results. tempNames is checked for where each name
 * lands, AbsolutePath for how it resolves names, and targetSizeRequest for its size, tolerance and
 * quality fields.
 */
#include "engine/temp_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "engine/options.h"

namespace vok {
namespace {

// Pins the 13th digit to '4' and the 17th to 8, 9, a or b, which are exactly the bits NewUUID
// forces.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(NewUUID, Version4CanonicalAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE(std::regex_match(*u, kUUID)) << *u;
    seen.insert(*u);
  }
  // Any repeated UUID among the 1000 draws would shrink the set below 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(PathHelpers, GoStyle) {
  struct Case {
    std::string path, dir, base, ext;
  } cases[] = {
      {"/p/photo.JPG", "/p", "photo.JPG", ".JPG"},
      {"/p/photo", "/p", "photo", ""},
      {"/p.d/photo", "/p.d", "photo", ""},
      {"/p/archive.tar.gz", "/p", "archive.tar.gz", ".gz"},
      {"photo.png", ".", "photo.png", ".png"},
      {"/photo.gif", "/", "photo.gif", ".gif"},
      {"/p//q/", "/p/q", "q", ""},
  };
  // Each row checks all three helpers on one path. The last row shows a doubled slash and a
  // trailing slash being ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(pathDir(c.path), c.dir) << c.path;
    EXPECT_EQ(pathBase(c.path), c.base) << c.path;
    EXPECT_EQ(pathExt(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(pathJoin("", "a.jpg"), "a.jpg");
  EXPECT_EQ(pathJoin("/out/", "a.jpg"), "/out/a.jpg");
  // Because pathJoin cleans its result, a leading "./" disappears, and a "." directory leaves the
  // name alone.
  EXPECT_EQ(pathJoin("./out", "a.jpg"), "out/a.jpg");
  EXPECT_EQ(pathJoin(".", "a.jpg"), "a.jpg");
}

TEST(TempNames, BesideInputAndOutput) {
  auto t = tempNames("/p/photo.JPG", "/out/photo.JPG");
  ASSERT_TRUE(t.has_value());
  // 36 UUID characters followed by the 4 characters of ".JPG".
  ASSERT_EQ(t->filename.size(), 36u + 4u);
  EXPECT_TRUE(std::regex_match(t->filename.substr(0, 36), kUUID));
  EXPECT_EQ(t->filename.substr(36), ".JPG");
  EXPECT_EQ(t->renamedInputPath, "/p/" + t->filename);
  EXPECT_EQ(t->renamedOutputPath, "/out/" + t->filename + ".out");
  // Same directory and no extension: the filename is the bare UUID, and the output differs only by
  // ".out".
  t = tempNames("/p/photo", "/p/photo");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->filename.size(), 36u);
  EXPECT_EQ(t->renamedOutputPath, "/p/" + t->filename + ".out");
}

TEST(AbsolutePath, ResolvesAgainstWorkingDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(*AbsolutePath("a.jpg"), cwd + "/a.jpg");
  // A leading '-' is kept and gets the directory prefix, so the result starts with '/'.
  EXPECT_EQ(*AbsolutePath("-a.jpg"), cwd + "/-a.jpg");
  EXPECT_EQ(*AbsolutePath("/x/a.jpg"), "/x/a.jpg");
  EXPECT_EQ(*AbsolutePath(""), "");
}

// The expected targets are 95% of the size, truncated: 123456 × 0.95 = 117283.2 gives 117283, 21
// gives 19, and 1 gives 0. Only "jpg" is expected to get qualities 67/20/100; png and gif get
// zeros.
TEST(TargetSizeRequest, NinetyFivePercentAndTolerance) {
  struct Case {
    uint64_t size;
    std::string format;
    int64_t target;
    int64_t init, min, max;
  } cases[] = {
      {100000, "jpg", 95000, 67, 20, 100},
      {21, "png", 19, 0, 0, 0},
      {1, "gif", 0, 0, 0, 0},
      {123456, "jpg", 117283, 67, 20, 100},
  };
  for (const auto& c : cases) {
    CompressOptions o;
    o.targetSize = c.size;
    o.targetWidth = 640;
    o.targetHeight = 480;
    TargetSizeRequest r = targetSizeRequest(o, c.format);
    EXPECT_EQ(r.targetFileSize, c.target);
    // Exact double comparison; 0.0526… is 0.05 / 0.95.
    EXPECT_EQ(r.tolerance, 0.052631578947368425);
    EXPECT_EQ(r.option.targetWidth, 640);
    EXPECT_EQ(r.option.targetHeight, 480);
    EXPECT_EQ(r.option.initQuality, c.init);
    EXPECT_EQ(r.option.minQuality, c.min);
    EXPECT_EQ(r.option.maxQuality, c.max);
  }
  CompressOptions o;
  o.targetSize = 100000;
  auto r = targetSizeRequest(o, "jpg");
  // 95000 × 0.0526… = 5000, which is 5% of the requested 100000.
  EXPECT_EQ(static_cast<int64_t>(static_cast<double>(r.targetFileSize) * r.tolerance), 5000);
}

}  // namespace
}  // namespace vok
