// The compression transaction and its reversal against fake encoders: every row checks where
// the original bytes are afterwards.
#include "task/task_image.h"
#include "task/test_cache.h"
#include "task/compress_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <atomic>
#include <regex>

#include "base/settings.h"
#include "engine/errors.h"
#include "engine/exec.h"
#include "engine/fake_tools.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::MustRead;
using testing::TempDir;
using testing::WorkingFakes;

TEST(CacheName, Examples) {
  EXPECT_EQ(cacheName("/a.png"), "L2EucG5n");
  EXPECT_EQ(cacheName("/tmp/x.jpg"), "L3RtcC94LmpwZw==");
  EXPECT_EQ(cacheName("/p/~a?.png"), "L3AvfmE_LnBuZw==");
  EXPECT_EQ(cacheName(""), "");
  // Back from a name: every padding length, and names that are not one of ours.
  for (std::string path : {"/a.png", "/tmp/x.jpg", "/p/~a?.png", "/tmp/xy.jpg", "/\xff\x01"}) {
    EXPECT_EQ(pathOfCacheName(cacheName(path)), path);
  }
  for (const char* name : {"", "abc", "L2EucG5n.earlier-20261217T000000Z", "L2E=cG5n", "L3RtcC94LmpwZw=A",
                           "L2Eu+G5n"}) {
    EXPECT_EQ(pathOfCacheName(name), std::nullopt) << name;
  }
}

std::string ReadText(const std::string& path) {
  ByteVec b = MustRead(path);
  return {b.begin(), b.end()};
}

CompressOptions Opt(std::string dir, std::string format = "") {
  CompressOptions o;
  o.output_dir = std::move(dir);
  o.format = std::move(format);
  return o;
}

class TaskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeCameraJpeg(dir_ / "a.jpg", 64, 48);
    original_ = MustRead(dir_ / "a.jpg");
  }

  std::shared_ptr<TaskImage> Image(const std::string& path, CompressOptions o = {}) {
    auto img = NewTaskImage(path, static_cast<int64_t>(fs::file_size(path)));
    img->SetOption(std::make_shared<const CompressOptions>(std::move(o)));
    return img;
  }
  std::string Backup(const std::string& path) { return cache_ / ("backup/" + cacheName(path)); }

  WorkingFakes fakes_;
  testing::TestCache cache_{fakes_.bin.settings()};
  TempDir dir_, out_;
  ByteVec original_;
};

TEST_F(TaskImageTest, PlacementsCompressAndRestore) {
  fs::create_directory_symlink(dir_.path(), out_ / "link");
  struct Case {
    const char* name;
    CompressOptions options;
    std::string output;    // where the result lands
    bool backup;           // in place: a backup holds the original
    bool pathExists;       // something (original or result) at Path while compressed
  } cases[] = {
      {"in place", {}, dir_ / "a.jpg", true, true},
      {"same dir, trailing slash", Opt(dir_.path() + "/"), dir_ / "a.jpg", true, true},
      // The image's own folder under another name: in place, and the result's name is the
      // image's own path (one file, one name), whatever spelling the folder was given.
      {"same dir through a link", Opt(out_ / "link"), dir_ / "a.jpg", true, true},
      {"other dir", Opt(out_ / "o"), out_ / "o/a.jpg", false, true},
      {"in place webp", Opt("", "webp_lossy"), dir_ / "a.jpg.webp", true, false},
      {"other dir webp", Opt(out_ / "w", "webp_lossless"), out_ / "w/a.jpg.webp", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.options.output_dir.empty() ? dir_.path() : c.options.output_dir);
    auto img = Image(dir_ / "a.jpg", c.options);
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    EXPECT_TRUE(img->IsCompressed);
    ASSERT_TRUE(fs::exists(c.output));
    EXPECT_EQ(img->CompressedSize.load(), static_cast<int64_t>(fs::file_size(c.output)));
    EXPECT_EQ(img->CompressedImagePath(), c.output);
    EXPECT_EQ(img->isReplacing(), c.backup);
    const std::string where = c.backup ? Backup(img->Path) : img->Path;
    EXPECT_EQ(img->OriginalImagePath(), where);
    EXPECT_EQ(MustRead(where), original_);
    EXPECT_EQ(fs::exists(img->Path), c.pathExists);
    // A second run touches nothing.
    auto again = CompressImage(*cache_, img);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(errorAlreadyCompressed));
    // A later request's options do not move the result or the original.
    img->SetOption(std::make_shared<const CompressOptions>(Opt("/elsewhere")));
    EXPECT_EQ(img->CompressedImagePath(), c.output);
    EXPECT_EQ(img->OriginalImagePath(), where);

    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_FALSE(img->IsCompressed);
    EXPECT_EQ(img->CompressedSize.load(), 0);
    EXPECT_EQ(MustRead(img->Path), original_);
    EXPECT_FALSE(fs::exists(Backup(img->Path)));
    EXPECT_TRUE(!fs::exists(c.output) || fs::equivalent(c.output, img->Path));
    EXPECT_EQ(img->OriginalImagePath(), img->Path);
    EXPECT_EQ(img->CompressedImagePath(), "");
    auto r = img->Restore(*cache_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errorNotCompressed));
    EXPECT_EQ(dir_.List(), (testing::Names{"a.jpg"}));
  }
}

// A result that is not smaller never touches the user's names: in place, into another folder
// whose name is taken, and with a hard link to the original, the file afterwards is the same
// inode with the same link count, owner and bytes, and no backup is left.
TEST_F(TaskImageTest, NotSmallerLeavesTheVeryFile) {
  // The fake quantiser copies its input: the result is exactly as large as the original.
  ASSERT_TRUE(testing::Sh("convert -size 20x20 xc:blue '" + dir_ / "b.png" + "'").has_value());
  ByteVec png = MustRead(dir_ / "b.png");
  fs::create_hard_link(dir_ / "b.png", out_ / "hard.png");
  ASSERT_EQ(::chown((dir_ / "b.png").c_str(), 1234, 4321), 0);
  fs::create_directories(out_ / "o");
  testing::MustWrite(out_ / "o/b.png", "someone else's picture");
  struct stat occupiedBefore {};
  ASSERT_EQ(::stat((out_ / "o/b.png").c_str(), &occupiedBefore), 0);
  for (const CompressOptions& o : {CompressOptions{}, Opt(out_ / "o")}) {
    SCOPED_TRACE(o.output_dir);
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "b.png").c_str(), &before), 0);
    auto img = Image(dir_ / "b.png", o);
    auto r = CompressImage(*cache_, img);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorCompressLarger));
    EXPECT_FALSE(img->IsCompressed);
    EXPECT_EQ(img->CompressedSize.load(), static_cast<int64_t>(png.size()));
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "b.png").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 4321u);
    EXPECT_EQ(MustRead(dir_ / "b.png"), png);
    EXPECT_EQ(img->backupPath(), "");
    EXPECT_EQ(img->occupantPath(), "");
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
    EXPECT_EQ(testing::ListDir(cache_ / "backup/occupied"), testing::Names{});
    // The occupied output name is not even backed up: it is never replaced.
    struct stat occupied {};
    ASSERT_EQ(::stat((out_ / "o/b.png").c_str(), &occupied), 0);
    EXPECT_EQ(occupied.st_ino, occupiedBefore.st_ino);
    EXPECT_EQ(ReadText(out_ / "o/b.png"), "someone else's picture");
    EXPECT_EQ(dir_.List(), (testing::Names{"a.jpg", "b.png"}));
  }
}

// A result takes the original's owner and group, and so does the original that Restore brings
// back from the backup (the tests run where chown is allowed).
TEST_F(TaskImageTest, OwnerAndGroupSurvive) {
  ASSERT_EQ(::chown((dir_ / "a.jpg").c_str(), 1234, 4321), 0);
  fs::create_directories(out_ / "o");
  for (const CompressOptions& o : {CompressOptions{}, Opt(out_ / "o")}) {
    auto img = Image(dir_ / "a.jpg", o);
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(img->CompressedImagePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << o.output_dir;
    EXPECT_EQ(st.st_gid, 4321u) << o.output_dir;
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    // The original brought back from the backup keeps them too.
    ASSERT_EQ(::stat((dir_ / "a.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << o.output_dir;
    EXPECT_EQ(st.st_gid, 4321u) << o.output_dir;
  }
}

// A file at the output name that this image did not write is backed up right before the
// result takes its name, and Restore puts it back; if the name no longer holds the result
// when Restore comes, the other file there stays and the backup is kept aside; Remove of a
// compressed image keeps the backup aside too (it is the only copy of that file).
TEST_F(TaskImageTest, OccupiedOutputName) {
  struct Case {
    const char* name;
    CompressOptions options;
    std::string output;
    const char* then;  // "restore", "replaced, then restore", "remove"
  } cases[] = {
      {"other dir, restore", Opt(out_ / "o"), out_ / "o/a.jpg", "restore"},
      {"webp beside, restore", Opt("", "webp_lossy"), dir_ / "a.jpg.webp", "restore"},
      {"other dir webp, restore", Opt(out_ / "w", "webp_lossless"), out_ / "w/a.jpg.webp", "restore"},
      {"other dir, replaced by the user", Opt(out_ / "o"), out_ / "o/a.jpg", "replaced, then restore"},
      {"other dir, remove", Opt(out_ / "o"), out_ / "o/a.jpg", "remove"},
  };
  const std::string occupied = cache_ / ("backup/occupied/" + cacheName(dir_ / "a.jpg"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(c.output).parent_path());
    testing::MustWrite(c.output, "the user's own file");
    auto img = Image(dir_ / "a.jpg", c.options);
    testing::ConsoleCapture log;
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    EXPECT_EQ(img->occupantPath(), occupied);
    EXPECT_EQ(ReadText(occupied), "the user's own file");
    EXPECT_NE(ReadText(c.output), "the user's own file");
    const std::string then = c.then;
    if (then == "remove") {
      img->dropCacheFiles(*cache_);
      auto kept = testing::ListDir(cache_ / "backup/occupied");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(ReadText(cache_ / ("backup/occupied/" + kept[0])), "the user's own file");
      EXPECT_NE(log.text().find("kept the backup of the file that the result of " + (dir_ / "a.jpg")),
                std::string::npos)
          << log.text();
      fs::remove(cache_ / ("backup/occupied/" + kept[0]));
      fs::remove(c.output);
      continue;
    }
    if (then == "replaced, then restore") {
      fs::remove(c.output);
      testing::MustWrite(c.output, "a newer file of the user");
    }
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
    EXPECT_EQ(img->occupantPath(), "");
    if (then == "restore") {
      EXPECT_EQ(ReadText(c.output), "the user's own file");
      EXPECT_EQ(testing::ListDir(cache_ / "backup/occupied"), testing::Names{});
    } else {
      EXPECT_EQ(ReadText(c.output), "a newer file of the user");
      auto kept = testing::ListDir(cache_ / "backup/occupied");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(ReadText(cache_ / ("backup/occupied/" + kept[0])), "the user's own file");
      EXPECT_NE(log.text().find("no longer holds the result of"), std::string::npos) << log.text();
      fs::remove(cache_ / ("backup/occupied/" + kept[0]));
    }
    fs::remove(c.output);
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{"occupied"});
  }
}

// A linked image compressed in place: the file the link leads to receives the result, the link
// stays a link, and Restore writes the original back into that file.
TEST_F(TaskImageTest, LinkedImageInPlace) {
  fs::create_directories(dir_ / "s");
  fs::create_symlink("../a.jpg", dir_ / "s/link.jpg");
  fs::create_directory_symlink(dir_ / "s", out_ / "same");
  for (const CompressOptions& o : {CompressOptions{}, Opt(out_ / "same")}) {
    SCOPED_TRACE(o.output_dir);
    auto img = Image(dir_ / "s/link.jpg", o);
    ASSERT_TRUE(img->isReplacing());
    auto r = CompressImage(*cache_, img);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(fs::is_symlink(dir_ / "s/link.jpg"));
    EXPECT_EQ(fs::read_symlink(dir_ / "s/link.jpg"), "../a.jpg");
    EXPECT_NE(MustRead(dir_ / "a.jpg"), original_);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir_ / "a.jpg")), *r);
    EXPECT_EQ(MustRead(img->OriginalImagePath()), original_);
    // Not "larger" on a second round: the link's own length is never the measure.
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_TRUE(fs::is_symlink(dir_ / "s/link.jpg"));
    EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
    EXPECT_EQ(testing::ListDir(dir_ / "s"), testing::Names{"link.jpg"});
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
  }

  // WebP in place: the link's name goes (its file is untouched) and Restore puts the link back.
  auto img = Image(dir_ / "s/link.jpg", Opt("", "webp_lossy"));
  ASSERT_TRUE(CompressImage(*cache_, img).has_value());
  EXPECT_EQ(testing::ListDir(dir_ / "s"), testing::Names{"link.jpg.webp"});
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
  ASSERT_TRUE(img->Restore(*cache_).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "s/link.jpg"));
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
  EXPECT_EQ(testing::ListDir(dir_ / "s"), testing::Names{"link.jpg"});
}

// A restore whose copy back fails leaves the image compressed with its backup recorded; a
// Remove then keeps that backup (the only copy of the original) aside with an INFO line.
TEST_F(TaskImageTest, FailedCopyBackKeepsTheBackupAndRemoveKeepsItAside) {
  auto img = Image(dir_ / "a.jpg");
  ASSERT_TRUE(CompressImage(*cache_, img).has_value());
  const std::string backup = Backup(dir_ / "a.jpg");
  ASSERT_EQ(img->backupPath(), backup);
  // The backup turns unreadable as a file (a directory in its place, the real one aside).
  fs::rename(backup, backup + ".real");
  fs::create_directory(backup);
  {
    testing::LogMute mute;
    EXPECT_FALSE(img->Restore(*cache_).has_value());
  }
  EXPECT_TRUE(img->IsCompressed);
  EXPECT_EQ(img->backupPath(), backup);
  EXPECT_TRUE(CompressImage(*cache_, img).error().Is(errorAlreadyCompressed));  // no second backup
  fs::remove(backup);
  fs::rename(backup + ".real", backup);
  testing::ConsoleCapture log;
  img->dropCacheFiles(*cache_);
  auto kept = testing::ListDir(cache_ / "backup");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(cacheName(dir_ / "a.jpg") + "\\.earlier-[0-9]{8}T[0-9]{6}Z")))
      << kept[0];
  EXPECT_EQ(MustRead(cache_ / ("backup/" + kept[0])), original_);
  EXPECT_NE(log.text().find("INFO"), std::string::npos);
  EXPECT_NE(log.text().find("kept the backup of " + (dir_ / "a.jpg") + ", the only copy of its original, as"),
            std::string::npos)
      << log.text();

  // After a restore that worked, Remove simply deletes (nothing is the only copy).
  fs::remove(cache_ / ("backup/" + kept[0]));
  testing::MustWrite(dir_ / "a.jpg", std::string(original_.begin(), original_.end()));
  img = Image(dir_ / "a.jpg");
  ASSERT_TRUE(CompressImage(*cache_, img).has_value());
  ASSERT_TRUE(img->Restore(*cache_).has_value());
  ASSERT_TRUE(CompressImage(*cache_, img).has_value());
  img->dropCacheFiles(*cache_);
  EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
}

// A Restore writes only where the files are as the compression left them; otherwise it is
// refused, says why, and changes nothing: the backup, the result (or what the user made of it)
// and the folders stay as they are, and a Restore once things are right again works.
TEST_F(TaskImageTest, RestoreRefusesWhenTheFilesAreNotAsLeft) {
  struct Case {
    const char* name;
    CompressOptions options;
    std::function<void(TaskImage&)> spoil, mend;
    const char* why;  // in the refusal's text
  } cases[] = {
      {"a byte of the backup flipped", {},
       [&](TaskImage& img) {
         ByteVec b = MustRead(img.backupPath());
         b[b.size() / 2] ^= 0x01;
         testing::MustWrite(img.backupPath(), std::string(b.begin(), b.end()));
       },
       [&](TaskImage& img) { testing::MustWrite(img.backupPath(), std::string(original_.begin(), original_.end())); },
       "is damaged"},
      {"the result edited since", {},
       [&](TaskImage& img) { testing::MustWrite(img.Path, "the user's own edit"); },
       nullptr, "was changed since it was compressed"},
      {"a new file at the name a WebP in place took away", Opt("", "webp_lossy"),
       [&](TaskImage& img) { testing::MustWrite(img.Path, "a new picture"); },
       [&](TaskImage& img) { fs::remove(img.Path); }, "was changed since it was compressed"},
      {"the folder renamed", {},
       [&](TaskImage&) { fs::rename(dir_.path(), dir_.path() + ".moved"); },
       [&](TaskImage&) { fs::rename(dir_.path() + ".moved", dir_.path()); }, "is gone (is the drive mounted?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MustWrite(dir_ / "a.jpg", std::string(original_.begin(), original_.end()));
    auto img = Image(dir_ / "a.jpg", c.options);
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    c.spoil(*img);
    const std::string at = c.options.format.empty() ? img->Path : img->CompressedImagePath();
    const bool there = fs::exists(dir_.path());
    const ByteVec before = there ? MustRead(at) : ByteVec{};
    const ByteVec backup = MustRead(img->backupPath());
    Status r;
    {
      testing::LogMute mute;
      r = img->Restore(*cache_);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("nothing was changed"), std::string::npos) << r.error().text();
    EXPECT_TRUE(img->IsCompressed);
    EXPECT_EQ(MustRead(img->backupPath()), backup);
    EXPECT_EQ(fs::exists(dir_.path()), there) << "a folder that is gone is never made again";
    if (there) EXPECT_EQ(MustRead(at), before);
    if (!c.mend) {
      img->dropCacheFiles(*cache_);  // the user's edit stays; the original is kept aside
      EXPECT_EQ(ReadText(img->Path), "the user's own edit");
      for (const auto& f : testing::ListDir(cache_ / "backup")) fs::remove(cache_ / ("backup/" + f));
      continue;
    }
    c.mend(*img);
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_EQ(MustRead(img->Path), original_);
    EXPECT_FALSE(fs::exists(img->backupPath().empty() ? Backup(img->Path) : img->backupPath()));
  }
}

// A change that leaves the content as it was (a mode, a rename and back) is no edit: the
// Restore goes ahead.
TEST_F(TaskImageTest, RestoreAfterAChangeOfModeOnly) {
  auto img = Image(dir_ / "a.jpg");
  ASSERT_TRUE(CompressImage(*cache_, img).has_value());
  fs::permissions(img->Path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::rename(img->Path, dir_ / "b.jpg");
  fs::rename(dir_ / "b.jpg", img->Path);
  ASSERT_TRUE(img->Restore(*cache_).has_value());
  EXPECT_EQ(MustRead(img->Path), original_);
}

TEST_F(TaskImageTest, FailuresBeforeAResultLeaveTheOriginal) {
  // Cache directory not writable (a file stands in its place): the backup fails first.
  testing::MustWrite(cache_ / "file", "x");
  auto img = Image(dir_ / "a.jpg");
  Result<int64_t> r;
  {
    CacheContext unwritable(cache_ / "file", cache_.journal(), cache_.catalogue(),
                            fakes_.bin.settings());
    r = CompressImage(unwritable, img);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mkdir " + (cache_ / "file") + ": not a directory");
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
  EXPECT_EQ(fakes_.Runs("cjpeg-mod"), 0u);

  // A path whose cache name is longer than a file name may be.
  std::string deep = dir_.path();
  while (deep.size() < 200) deep += "/directory-level";
  fs::create_directories(deep);
  fs::copy_file(dir_ / "a.jpg", deep + "/a.jpg");
  img = Image(deep + "/a.jpg");
  r = CompressImage(*cache_, img);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("file name too long"), std::string::npos) << r.error().text();
  EXPECT_EQ(MustRead(deep + "/a.jpg"), original_);

  // Deleted after inclusion; replaced by something that is no image.
  img = Image(dir_ / "a.jpg");
  fs::remove(dir_ / "a.jpg");
  r = CompressImage(*cache_, img);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + (dir_ / "a.jpg") + ": no such file or directory");
  testing::MustWrite(dir_ / "a.jpg", "not an image at all");
  r = CompressImage(*cache_, img);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errorFormatNotSupported));
  EXPECT_EQ(dir_.List(), (testing::Names{"a.jpg", "directory-level"}));
  EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
}

// Encoders that misbehave in every way we know of: each compression ends with the right error
// (or a success where nothing was lost), the original is where the image says it is, no
// temporary file remains, and the image is free for the next run at once.
TEST_F(TaskImageTest, FaultyEncoders) {
  using std::chrono::milliseconds;
  ToolSettings shortLimits = fakes_.bin.settings();
  shortLimits.timeout = {milliseconds(300), milliseconds(0)};
  CacheContext cache(cache_.path(), cache_.journal(), cache_.catalogue(), shortLimits);
  const std::string result = fakes_.jpeg_result;
  struct Case {
    const char* name;
    std::string body;  // the fake cjpeg-mod; its input is $last
    std::string want;  // the error text; "" for success
    const Error* want_fixed;
  } cases[] = {
      {"crash", "kill -SEGV $$", "signal: segmentation fault", nullptr},
      {"hang", "sleep 30", "timed out after 0.3 s", nullptr},
      {"hang with a background child", "sleep 30 & sleep 30", "timed out after 0.3 s", nullptr},
      {"background child left running", "sleep 30 & cat '" + result + "'", "", nullptr},
      {"garbage", "echo hello", "", &errorResultNotImage},
      {"nothing written", "true", "", nullptr},
      {"input deleted", "rm -f \"$last\"; cat '" + result + "'", "", nullptr},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? " in place" : " other dir"));
      fakes_.bin.Add("cjpeg-mod", c.body);
      fs::create_directories(out_ / "o");
      auto img = Image(dir_ / "a.jpg", in_place ? CompressOptions{} : Opt(out_ / "o"));
      auto r = CompressImage(cache, img);
      const bool want_ok = c.want.empty() && !c.want_fixed && std::string(c.name) != "nothing written";
      if (want_ok) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(MustRead(img->OriginalImagePath()), original_);
        EXPECT_EQ(MustRead(img->CompressedImagePath()), MustRead(result));
      } else {
        ASSERT_FALSE(r.has_value());
        if (!c.want.empty()) {
          EXPECT_EQ(r.error().text(), c.want);
        }
        if (c.want_fixed) {
          EXPECT_TRUE(r.error().Is(*c.want_fixed)) << r.error().text();
        }
        EXPECT_FALSE(img->IsCompressed);
        EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
        EXPECT_EQ(testing::ListDir(out_ / "o"), testing::Names{});
      }
      EXPECT_EQ(dir_.List(), testing::Names{"a.jpg"});
      // Free again: the next run with a working encoder compresses and restores.
      fakes_.bin.Add("cjpeg-mod", "cat '" + result + "'");
      if (!img->IsCompressed) {
        ASSERT_TRUE(CompressImage(cache, img).has_value());
      }
      ASSERT_TRUE(img->Restore(cache).has_value());
      EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
      EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
    }
  }
}

// Backups outlive the process, the registry does not: a backup file left by an earlier run that
// differs from the file now at the image's path may be the only copy of the true original, and
// is kept under a name of its own. One with the same bytes, or one this image made itself, is
// simply overwritten.
TEST_F(TaskImageTest, BackupOfAnEarlierRunIsKeptAside) {
  testing::MakeCameraJpeg(dir_ / "earlier.jpg", 80, 60);
  const ByteVec earlier = MustRead(dir_ / "earlier.jpg");
  fs::remove(dir_ / "earlier.jpg");
  const std::string backup = Backup(dir_ / "a.jpg");
  const std::string name = cacheName(dir_ / "a.jpg");
  fs::create_directories(cache_ / "backup");

  // Differing bytes: moved aside with an INFO line, the new backup holds the file at Path.
  testing::MustWrite(backup, std::string(earlier.begin(), earlier.end()));
  {
    testing::ConsoleCapture log;
    auto img = Image(dir_ / "a.jpg");
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    auto names = testing::ListDir(cache_ / "backup");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], name);
    EXPECT_TRUE(std::regex_match(names[1], std::regex(name + "\\.earlier-[0-9]{8}T[0-9]{6}Z")))
        << names[1];
    EXPECT_EQ(MustRead(cache_ / ("backup/" + names[1])), earlier);
    EXPECT_EQ(MustRead(backup), original_);
    EXPECT_NE(log.text().find("INFO"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("kept an earlier backup of " + (dir_ / "a.jpg") + " that differs from it as " +
                              (cache_ / ("backup/" + names[1]))),
              std::string::npos)
        << log.text();
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{names[1]});  // still kept
    fs::remove(cache_ / ("backup/" + names[1]));
  }

  // The same bytes: overwritten, nothing kept aside.
  fs::copy_file(dir_ / "a.jpg", backup);
  {
    testing::ConsoleCapture log;
    auto img = Image(dir_ / "a.jpg");
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{name});
    EXPECT_EQ(log.text().find("kept an earlier backup"), std::string::npos) << log.text();
    ASSERT_TRUE(img->Restore(*cache_).has_value());
  }

  // A failed attempt replaced nothing, so its backup goes with it: the next attempt finds no
  // file to keep aside.
  {
    fakes_.bin.Add("cjpeg-mod", "exit 1");
    auto img = Image(dir_ / "a.jpg");
    testing::LogMute mute;
    ASSERT_FALSE(CompressImage(*cache_, img).has_value());
    EXPECT_EQ(img->backupPath(), "");
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
    EXPECT_EQ(MustRead(dir_ / "a.jpg"), original_);
    fakes_.bin.Add("cjpeg-mod", "cat '" + fakes_.jpeg_result + "'");
    ASSERT_TRUE(CompressImage(*cache_, img).has_value());
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{name});
    EXPECT_EQ(MustRead(backup), original_);
  }
}

TEST_F(TaskImageTest, PermissionBitsSurviveTheRoundTrip) {
  fs::permissions(dir_ / "a.jpg", fs::perms::owner_read | fs::perms::owner_write);
  auto img = Image(dir_ / "a.jpg");
  ASSERT_TRUE(CompressImage(*cache_, img).has_value());
  EXPECT_EQ(fs::status(dir_ / "a.jpg").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(Backup(img->Path)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(img->Restore(*cache_).has_value());
  EXPECT_EQ(fs::status(dir_ / "a.jpg").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TaskImageTest, ThumbnailIsMadeOnceAndRetriedAfterAFailure) {
  testing::MustWrite(dir_ / "broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
  auto bad = Image(dir_ / "broken.png");
  EXPECT_FALSE(bad->ThumbnailImagePath(*cache_).has_value());
  EXPECT_EQ(bad->thumbnailPath(), "");
  fs::copy_file(dir_ / "a.jpg", dir_ / "broken.png", fs::copy_options::overwrite_existing);
  auto t = bad->ThumbnailImagePath(*cache_);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(*t, cache_ / ("thumbnail/" + cacheName(bad->Path)));
  ByteVec png = MustRead(*t);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  fs::remove(*t);
  EXPECT_EQ(*bad->ThumbnailImagePath(*cache_), *t);  // the same name, made again
  EXPECT_TRUE(fs::exists(*t));
}

FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileIdentity::Of(st);
}

// Width and height from a PNG's header.
std::pair<int, int> PngSize(const std::string& path) {
  ByteVec b = MustRead(path);
  if (b.size() < 24) return {0, 0};
  auto be = [&](size_t i) { return int(b[i]) << 24 | int(b[i + 1]) << 16 | int(b[i + 2]) << 8 | int(b[i + 3]); };
  return {be(16), be(20)};
}

// A preview belongs to the picture it was made from: it is kept while that file stays as it
// was, and made again (a new file, so a new entity tag) when the picture is rewritten in place,
// replaced by another file carrying the old dates, merely re-dated, or when the preview file
// itself is gone. Each picture has its own size, which the preview keeps (all fit the box).
TEST_F(TaskImageTest, ThumbnailFollowsItsPicture) {
  const std::string pic = dir_ / "p.png";
  const auto makePng = [](const std::string& path, int w, int h) {
    testing::MustSh("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:blue '" + path + "'");
  };
  makePng(pic, 64, 48);
  // A scratch file an earlier process left when it ended in the middle of writing a preview.
  fs::create_directories(cache_ / "thumbnail");
  testing::MustWrite(cache_ / "thumbnail/.0123456789abcdef.part", "half a preview");
  auto img = Image(pic);
  auto first = img->ThumbnailImagePath(*cache_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(PngSize(*first), std::make_pair(64, 48));
  FileIdentity prev = IdentityOf(*first);
  const std::string other = dir_ / "other.png";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::pair<int, int> size;  // of the preview afterwards
    bool remade = true;
  } cases[] = {
      {"asked again: kept", [] {}, {64, 48}, false},
      {"rewritten in place",
       [&] {
         const uint64_t ino = IdentityOf(pic).ino;
         makePng(other, 40, 30);
         ByteVec bytes = MustRead(other);
         std::ofstream(pic, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
         ASSERT_EQ(IdentityOf(pic).ino, ino);  // the same file, new content
       },
       {40, 30}},
      {"replaced, old dates put back",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(pic.c_str(), &st), 0);
         makePng(other, 30, 40);
         struct timespec ts[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), ts, 0), 0);
         fs::rename(other, pic);
       },
       {30, 40}},
      {"re-dated only",
       [&] {
         struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, pic.c_str(), ts, 0), 0);
       },
       {30, 40}},
      {"preview deleted", [&] { fs::remove(img->thumbnailPath()); }, {30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto t = img->ThumbnailImagePath(*cache_);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(*t, *first);  // one name per image
    EXPECT_EQ(PngSize(*t), c.size);
    const FileIdentity now = IdentityOf(*t);
    if (c.remade) {
      EXPECT_NE(now, prev);
    } else {
      EXPECT_EQ(now, prev);
    }
    prev = now;
  }
  // No scratch file is left beside the preview: neither the earlier process's nor this one's.
  EXPECT_EQ(testing::ListDir(cache_ / "thumbnail").size(), 1u);
}

// Requests for one preview from several threads while the picture keeps changing: every one
// gets a whole preview, and once the picture stays put the preview is of its last state.
TEST_F(TaskImageTest, ThumbnailRequestsRaceWithChangesOfThePicture) {
  const std::string pic = dir_ / "race.png";
  const std::string a = dir_ / "a.png", b = dir_ / "b.png";
  testing::MustSh("convert -size 20x10 xc:red '" + a + "' && convert -size 10x20 xc:blue '" + b + "'");
  fs::copy_file(a, pic);
  auto img = Image(pic);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto t = img->ThumbnailImagePath(*cache_);
        if (!t) {
          ++bad;
          continue;
        }
        const auto size = PngSize(*t);  // a whole file of one of the two pictures
        if (size != std::make_pair(20, 10) && size != std::make_pair(10, 20)) ++bad;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    const std::string& from = round % 2 ? a : b;
    fs::copy_file(from, dir_ / "next.png", fs::copy_options::overwrite_existing);
    fs::rename(dir_ / "next.png", pic);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = img->ThumbnailImagePath(*cache_);  // the last round copied a
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(PngSize(*last), std::make_pair(20, 10));
}

}  // namespace
}  // namespace vok
