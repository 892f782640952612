// The single-file pipeline against fake tools: temporary names, the encoder table, and that
// the user's file survives every failing way out byte for byte with no temporary file left.
#include "engine/pipeline.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/journal.h"
#include "engine/errors.h"
#include "engine/exec.h"
#include "engine/fake_tools.h"
#include "engine/temp_names.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::MustRead;
using testing::MustWrite;
using testing::Names;
using testing::TempDir;
using testing::WorkingFakes;

const std::string kGif = "GIF89a gif body";

TEST(DoCompress, InPlaceThroughTemporaryNames) {
  WorkingFakes fakes;
  TempDir dir;
  testing::MakeCameraJpeg(dir / "photo.JPG", 32, 32);
  ConsoleCapture log;
  ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "photo.JPG", dir / "photo.JPG", {}).has_value());
  // The encoder read the input under a UUID name with the input's extension.
  std::string seen = fakes.bin.Calls("cjpeg-mod")[0].back();
  EXPECT_TRUE(std::regex_match(seen, std::regex(dir.path() + "/" + testing::kUUID + "\\.JPG"))) << seen;
  EXPECT_EQ(MustRead(dir / "photo.JPG"), MustRead(fakes.jpeg_result));
  EXPECT_EQ(dir.List(), Names{"photo.JPG"});
  EXPECT_NE(log.text().find("doCompress Option: output_dir:\"\" format:\"\" targetSize:0 "
                            "targetWidth:0 targetHeight:0"),
            std::string::npos)
      << log.text();

  // Without an extension, into another directory: <uuid> and <uuid>.out.
  TempDir out;
  MustWrite(dir / "picture", testing::kPng);
  ASSERT_TRUE(doCompress(fakes.engine(), "png", "", dir / "picture", out / "picture", {}).has_value());
  auto args = fakes.bin.Calls("pngquant-mod")[0];
  ASSERT_TRUE(std::regex_match(args[0], std::regex(dir.path() + "/" + testing::kUUID))) << args[0];
  EXPECT_EQ(args[1], "--output=" + out.path() + args[0].substr(dir.path().size()) + ".out");
  EXPECT_EQ(MustRead(out / "picture"), MustRead(dir / "picture"));
  EXPECT_EQ(dir.List(), (Names{"photo.JPG", "picture"}));
  EXPECT_EQ(out.List(), Names{"picture"});
}

TEST(DoCompress, ResultKeepsThePermissionBitsOfTheOriginal) {
  WorkingFakes fakes;
  TempDir dir, out;
  for (mode_t mode : {0600, 0640, 0664}) {
    SCOPED_TRACE(mode);
    testing::MakeCameraJpeg(dir / "private.jpg", 16, 16);
    fs::permissions(dir / "private.jpg", static_cast<fs::perms>(mode));
    ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "private.jpg", dir / "private.jpg", {}).has_value());
    ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "private.jpg", out / "private.jpg", {}).has_value());
    for (const std::string& p : {dir / "private.jpg", out / "private.jpg"}) {
      EXPECT_EQ(static_cast<mode_t>(fs::status(p).permissions()), mode) << p;
    }
  }
}

TEST(DoCompress, EncoderTable) {
  WorkingFakes fakes;
  // A real PNG: with a target size and dimensions the search decodes it.
  const std::string png = fakes.fixtures / "small.png";
  testing::MustSh("convert -size 8x8 xc:blue '" + png + "'");
  struct Case {
    std::string format, target;
    uint64_t size;
    const char* tool;         // the tool that must run, or null
    const Error* want_error;  // null: success
  } cases[] = {
      {"jpg", "", 0, "cjpeg-mod", nullptr},
      {"png", "", 0, "pngquant-mod", nullptr},
      {"gif", "", 0, "gifsicle", nullptr},
      {"jpg", "webp_lossy", 0, "cwebp", nullptr},
      {"png", "webp_lossless", 0, "cwebp", nullptr},
      {"gif", "webp_lossy", 0, "gif2webp", nullptr},
      {"jpg", "webp", 0, nullptr, &errorFormatNotSupported},
      {"bmp", "", 0, nullptr, &errorFormatNotSupported},
      {"", "", 0, nullptr, &errorFormatNotSupported},
      {"bmp", "", 100000, nullptr, &errorFormatNotSupported},
      {"jpg", "", 1, nullptr, &errorTargetSizeRequired},
      // A target size well above the normal result: no search, the result is kept.
      {"png", "", 100000, "pngquant-mod", nullptr},
      {"gif", "", 100000, "gifsicle", nullptr},
      // A target size with a WebP format converts.
      {"gif", "webp_lossy", 100000, "gif2webp", nullptr},
      {"jpg", "webp_lossless", 100000, "cwebp", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + "/" + c.target + "/" + std::to_string(c.size));
    TempDir dir, out;
    std::string in = dir / "image";
    if (c.format == "jpg") fs::copy_file(fakes.jpeg_result, in);
    if (c.format == "png") fs::copy_file(png, in);
    if (c.format == "gif" || c.format == "bmp" || c.format.empty()) MustWrite(in, kGif);
    ByteVec before = MustRead(in);
    size_t runs_before = c.tool ? fakes.Runs(c.tool) : 0;
    CompressOptions options;
    options.targetSize = c.size;
    options.targetWidth = 100;  // only a target-size search would use these
    options.targetHeight = 100;
    Status st = doCompress(fakes.engine(), c.format, c.target, in, out / "image", options);
    if (c.tool) {
      EXPECT_EQ(fakes.Runs(c.tool), runs_before + 1);
    }
    EXPECT_EQ(MustRead(in), before);
    EXPECT_EQ(dir.List(), Names{"image"});
    if (c.want_error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*c.want_error)) << st.error().text();
      EXPECT_EQ(out.List(), Names{});
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(out.List(), Names{"image"});
    }
  }
  EXPECT_EQ(fakes.Runs("cjpeg-mod") + fakes.Runs("pngquant-mod") + fakes.Runs("gifsicle") +
                fakes.Runs("cwebp") + fakes.Runs("gif2webp"),
            11u);
}

// A broken tool, or one that reports success without a usable result, never replaces the
// user's image, in place or in an output directory.
TEST(DoCompress, BadToolsLeaveTheInputAlone) {
  WorkingFakes fakes;
  TempDir work;
  testing::MakeCameraJpeg(work / "camera.jpg", 24, 24);
  struct Case {
    const char* name;
    std::string format, target, tool, body;
    bool executable;
    std::string want;  // the error text, or "" to only require a failure
    const Error* want_fixed;
  } cases[] = {
      {"missing tool", "jpg", "", "cjpeg-mod", "", true,
       "fork/exec " + fakes.bin.path() + "/cjpeg-mod: no such file or directory", nullptr},
      {"not executable", "jpg", "", "cjpeg-mod", "cat \"$last\"", false,
       "fork/exec " + fakes.bin.path() + "/cjpeg-mod: permission denied", nullptr},
      {"killed", "jpg", "", "cjpeg-mod", "kill -KILL $$", true, "signal: killed", nullptr},
      {"garbage instead of a JPEG", "jpg", "", "cjpeg-mod", "echo hello", true, "",
       &errorResultNotImage},
      {"no output at all", "jpg", "", "cjpeg-mod", "", true, "", nullptr},
      {"quantiser leaves nothing", "png", "", "pngquant-mod", "", true, "", &errorEmptyResult},
      {"empty GIF", "gif", "", "gifsicle", ": > \"$4\"", true, "", &errorEmptyResult},
      {"failure cleared as warning", "png", "webp_lossy", "cwebp",
       "echo 'Saving 0 bytes' >&2; exit 1", true, "", &errorEmptyResult},
      {"half a result", "gif", "", "gifsicle", "printf GIF > \"$4\"; exit 1", true,
       "exit status 1", nullptr},
  };
  testing::LogMute mute;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "missing tool") {
      fs::remove(fakes.bin.path() + "/" + c.tool);
    } else {
      fakes.bin.Add(c.tool, c.body, c.executable);
    }
    for (bool in_place : {true, false}) {
      TempDir dir, out;
      std::string in = dir / ("image." + c.format);
      if (c.format == "jpg") fs::copy_file(work / "camera.jpg", in);
      if (c.format == "png") MustWrite(in, testing::kPng);
      if (c.format == "gif") MustWrite(in, kGif);
      ByteVec before = MustRead(in);
      std::string target = in_place ? in : out / ("image." + c.format);
      Status st = doCompress(fakes.engine(), c.format, c.target, in, target, {});
      ASSERT_FALSE(st.has_value());
      if (!c.want.empty()) {
        EXPECT_EQ(st.error().text(), c.want);
      }
      if (c.want_fixed) {
        EXPECT_TRUE(st.error().Is(*c.want_fixed)) << st.error().text();
      }
      EXPECT_EQ(MustRead(in), before);
      EXPECT_EQ(dir.List(), Names{"image." + c.format});
      EXPECT_EQ(out.List(), Names{});
    }
  }
}

TEST(DoCompress, InputGoneBeforeRename) {
  WorkingFakes fakes;
  TempDir dir;
  ConsoleCapture log;
  Status st = doCompress(fakes.engine(), "jpg", "", dir / "gone.jpg", dir / "gone.jpg", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errorRenameFilename));
  EXPECT_NE(log.text().find("rename error link " + (dir / "gone.jpg") + " " + dir.path() + "/"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(fakes.Runs("cjpeg-mod"), 0u);
  EXPECT_EQ(dir.List(), Names{});
}

// The encoder reads the user's file through a second name: a hard link keeps the file at its own
// path for the whole run (a crash in the middle cannot leave it only under a random name); a
// file system without links gets a working copy, so the original is never the tool's to touch.
TEST(DoCompress, OriginalKeepsItsPathWhileTheEncoderRuns) {
  WorkingFakes fakes;
  const std::string seen = fakes.fixtures / "seen";
  // The fake records the folder and the input's link count, then prints its JPEG.
  fakes.bin.Add("cjpeg-mod", "ls \"$(dirname \"$last\")\" > '" + seen + "'; stat -c %h \"$last\" >> '" +
                                 seen + "'; cat '" + fakes.jpeg_result + "'");
  struct Case {
    bool links;
    std::string listing_re;  // what the folder held while the encoder ran
  } cases[] = {
      {true, testing::kUUID + "\\.jpg\nphoto\\.jpg\n2\n"},
      {false, testing::kUUID + "\\.jpg\nphoto\\.jpg\n1\n"},
  };
  struct LinksBack {
    ~LinksBack() { pipelineHardLinksDisabled = false; }
  } links_back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    pipelineHardLinksDisabled = !c.links;
    TempDir dir, out;
    testing::MakeCameraJpeg(dir / "photo.jpg", 16, 16);
    ByteVec before = MustRead(dir / "photo.jpg");
    for (bool in_place : {false, true}) {
      std::string target = in_place ? dir / "photo.jpg" : out / "photo.jpg";
      ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "photo.jpg", target, {}).has_value());
      ByteVec seen_bytes = MustRead(seen);
      std::string listing(seen_bytes.begin(), seen_bytes.end());
      EXPECT_TRUE(std::regex_match(listing, std::regex(c.listing_re))) << listing;
      EXPECT_EQ(MustRead(target), MustRead(fakes.jpeg_result));
      if (!in_place) {
        EXPECT_EQ(MustRead(dir / "photo.jpg"), before);
      }
      EXPECT_EQ(dir.List(), Names{"photo.jpg"});
    }
  }
}

// A tool that deletes its input removes only the second name or the working copy: the user's
// file stays, with or without hard links.
TEST(DoCompress, ToolThatDeletesItsInput) {
  struct LinksBack {
    ~LinksBack() { pipelineHardLinksDisabled = false; }
  } links_back;
  WorkingFakes fakes;
  // Writing into the input reaches the user's file through a hard link (one file, two names):
  // only the working copy protects against that, and no encoder does it.
  for (const char* act : {"rm -f \"$last\"", "echo garbage > \"$last\""}) {
    for (bool links : {true, false}) {
      if (links && act[0] == 'e') continue;
      SCOPED_TRACE(std::string(act) + (links ? " with links" : " without links"));
      pipelineHardLinksDisabled = !links;
      fakes.bin.Add("cjpeg-mod", std::string(act) + "; cat '" + fakes.jpeg_result + "'");
      TempDir dir, out;
      testing::MakeCameraJpeg(dir / "photo.jpg", 16, 16);
      ByteVec before = MustRead(dir / "photo.jpg");
      ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "photo.jpg", out / "photo.jpg", {}).has_value());
      EXPECT_EQ(MustRead(dir / "photo.jpg"), before);
      EXPECT_EQ(MustRead(out / "photo.jpg"), MustRead(fakes.jpeg_result));
      EXPECT_EQ(dir.List(), Names{"photo.jpg"});
    }
  }
}

// Every name of a run is in the journal while it exists: a run stopped dead (here the encoder
// takes a copy of the journal and the folders, as a crash would leave them) is rolled back by
// the next start, and a finished run leaves no record.
TEST(DoCompress, JournalCoversEveryNameOfARun) {
  WorkingFakes fakes;
  TempDir cache, dir, out, crash;
  Journal journal(cache / "journal");
  RunLocks locks;
  const EngineContext engine{journal, fakes.bin.settings(), locks};
  // The fake writes half its output and a temporary file of its own, the crash copy is taken,
  // and the fake cleans up after itself as a tool does.
  const std::string o = "'" + out.path() + "'/\"$(basename \"$last\").out";
  fakes.bin.Add("cjpeg-mod", "printf half > " + o + "\"; touch " + o + ".tmp123\"; cp -a '" +
                                 cache.path() + "/journal' '" + dir.path() + "' '" + out.path() +
                                 "' '" + crash.path() + "/'; rm " + o + ".tmp123\"; cat '" +
                                 fakes.jpeg_result + "'");
  testing::MakeCameraJpeg(dir / "photo.jpg", 16, 16);
  ByteVec before = MustRead(dir / "photo.jpg");
  ASSERT_TRUE(doCompress(engine, "jpg", "", dir / "photo.jpg", out / "photo.jpg", {}).has_value());
  EXPECT_EQ(testing::ListDir(journal.dir()), Names{});
  EXPECT_EQ(out.List(), Names{"photo.jpg"});

  // The crash copy: its record names the live folders, so put them back as they were then.
  const std::string dirName = pathBase(dir.path()), outName = pathBase(out.path());
  testing::MustSh("rm -rf '" + dir.path() + "' '" + out.path() + "' && mv '" + crash.path() +
                  "/" + dirName + "' '" + dir.path() + "' && mv '" + crash.path() + "/" +
                  outName + "' '" + out.path() + "'");
  EXPECT_EQ(dir.List().size(), 2u);  // the photo and its second name
  EXPECT_EQ(out.List().size(), 2u);  // the half output and the tool's file
  Journal crashed(crash / "journal");
  testing::LogMute mute;
  EXPECT_EQ(crashed.Recover(), 1);
  EXPECT_EQ(dir.List(), Names{"photo.jpg"});
  EXPECT_EQ(MustRead(dir / "photo.jpg"), before);
  EXPECT_EQ(out.List(), Names{});
}

// Parallel runs on files of one directory: every run has its own temporary names.
TEST(DoCompress, ParallelRunsInOneDirectory) {
  WorkingFakes fakes;
  TempDir dir;
  constexpr int kRuns = 8;
  for (int i = 0; i < kRuns; ++i) MustWrite(dir / ("p" + std::to_string(i) + ".png"), testing::kPng);
  std::vector<std::thread> threads;
  std::vector<int> ok(kRuns, 0);
  testing::LogMute mute;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      std::string p = dir / ("p" + std::to_string(i) + ".png");
      ok[i] = doCompress(fakes.engine(), "png", "", p, p, {}).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kRuns);
  EXPECT_EQ(dir.List().size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(fakes.Runs("pngquant-mod"), static_cast<size_t>(kRuns));
}

// Encode stops at a checked result under its temporary name: the user's file (and a file at
// the output name) is the same inode with its bytes until Place, the result's size is known
// before anything is replaced, and a dropped result leaves no temporary name.
TEST(Encode, ResultIsCheckedBeforeAnythingIsReplaced) {
  WorkingFakes fakes;
  TempDir dir, out;
  const int64_t resultSize = static_cast<int64_t>(fs::file_size(fakes.jpeg_result));
  struct Case {
    const char* name;
    bool inPlace;
    bool place;
  } cases[] = {
      {"in place, placed", true, true},
      {"in place, dropped", true, false},
      {"other dir, placed", false, true},
      {"other dir, dropped", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MakeCameraJpeg(dir / "photo.jpg", 32, 32);
    MustWrite(out / "photo.jpg", "occupied");
    const std::string target = c.inPlace ? dir / "photo.jpg" : out / "photo.jpg";
    const ByteVec before = MustRead(target);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    {
      auto r = Encode(fakes.engine(), "jpg", TargetFormat::Same, dir / "photo.jpg", target, {});
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->size(), resultSize);
      EXPECT_EQ(r->replaces(), target);
      EXPECT_EQ(MustRead(r->tempPath()), MustRead(fakes.jpeg_result));
      struct stat now {};
      ASSERT_EQ(::stat(target.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, st.st_ino);
      EXPECT_EQ(MustRead(target), before);  // not replaced yet
      if (c.place) ASSERT_TRUE(r->Place().has_value());
    }  // a result neither placed nor dropped goes with its object
    if (c.place) {
      EXPECT_EQ(MustRead(target), MustRead(fakes.jpeg_result));
    } else {
      EXPECT_EQ(MustRead(target), before);
    }
    EXPECT_EQ(dir.List(), Names{"photo.jpg"});
    EXPECT_EQ(out.List(), Names{"photo.jpg"});
    EXPECT_EQ(testing::ListDir(fakes.bin.engine().journal.dir()), Names{});
  }
}

// A cancelled run stops its tool at once and leaves nothing: the encoder is killed within the
// cancel slice, no temporary name remains, the input is as it was.
TEST(Encode, CancelledRunStopsItsTool) {
  WorkingFakes fakes;
  TempDir dir;
  fakes.bin.Add("cjpeg-mod", "sleep 30");
  testing::MakeCameraJpeg(dir / "photo.jpg", 16, 16);
  const ByteVec before = MustRead(dir / "photo.jpg");
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Encode(fakes.engine(), "jpg", TargetFormat::Same, dir / "photo.jpg", dir / "photo.jpg",
                  {}, &cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errorToolCancelled)) << r.error().text();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(MustRead(dir / "photo.jpg"), before);
  EXPECT_EQ(dir.List(), Names{"photo.jpg"});
  // Cancelled before it starts: no tool runs at all.
  const size_t runs = fakes.Runs("cjpeg-mod");
  r = Encode(fakes.engine(), "jpg", TargetFormat::Same, dir / "photo.jpg", dir / "photo.jpg", {},
             &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fakes.Runs("cjpeg-mod"), runs);
}

// In place on a symbolic link: the file the link leads to receives the result and the link
// stays a link. A link at another output name is a name like any other: replaced, while the
// file it led to stays as it was.
TEST(DoCompress, LinkedImageInPlaceKeepsItsLink) {
  WorkingFakes fakes;
  TempDir dir, out;
  testing::MakeCameraJpeg(dir / "real.jpg", 32, 32);
  const ByteVec original = MustRead(dir / "real.jpg");
  fs::create_directory(dir / "s");
  fs::create_symlink("../real.jpg", dir / "s/link.jpg");
  {
    auto r = Encode(fakes.engine(), "jpg", TargetFormat::Same, dir / "s/link.jpg",
                    dir / "s/link.jpg", {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->replaces(), dir / "real.jpg");
    ASSERT_TRUE(r->Place().has_value());
  }
  EXPECT_TRUE(fs::is_symlink(dir / "s/link.jpg"));
  EXPECT_EQ(MustRead(dir / "real.jpg"), MustRead(fakes.jpeg_result));
  EXPECT_EQ(testing::ListDir(dir / "s"), Names{"link.jpg"});
  EXPECT_EQ(dir.List(), (Names{"real.jpg", "s"}));

  MustWrite(dir / "real.jpg", std::string(original.begin(), original.end()));
  fs::create_symlink(dir / "real.jpg", out / "real.jpg");
  ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "real.jpg", out / "real.jpg", {}).has_value());
  EXPECT_FALSE(fs::is_symlink(out / "real.jpg"));
  EXPECT_EQ(MustRead(out / "real.jpg"), MustRead(fakes.jpeg_result));
  EXPECT_EQ(MustRead(dir / "real.jpg"), original);
}

// The result takes the owner and group of the original (the tests run where chown works).
TEST(DoCompress, ResultKeepsTheOwner) {
  WorkingFakes fakes;
  TempDir dir, out;
  testing::MakeCameraJpeg(dir / "photo.jpg", 16, 16);
  ASSERT_EQ(::chown((dir / "photo.jpg").c_str(), 1234, 4321), 0);
  for (const std::string& target : {out / "photo.jpg", dir / "photo.jpg"}) {
    ASSERT_TRUE(doCompress(fakes.engine(), "jpg", "", dir / "photo.jpg", target, {}).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << target;
    EXPECT_EQ(st.st_gid, 4321u) << target;
  }
}

// One run per file: a second hold on the same file (under another name: a hard link, a link
// to its folder) waits until the first lets go; holds on other files do not wait.
TEST(FileRunLock, OneRunPerFile) {
  TempDir dir;
  RunLocks locks;
  MustWrite(dir / "a.jpg", "a");
  MustWrite(dir / "b.jpg", "b");
  fs::create_hard_link(dir / "a.jpg", dir / "hard.jpg");
  fs::create_directory_symlink(dir.path(), dir / "again");
  for (const std::string& other : {dir / "a.jpg", dir / "hard.jpg", dir / "again/a.jpg"}) {
    SCOPED_TRACE(other);
    std::atomic<bool> second{false};
    std::thread t;
    {
      FileRunLock first(locks, {dir / "a.jpg", dir / "out.jpg"});
      { FileRunLock unrelated(locks, {dir / "b.jpg"}); }  // free: taken and let go at once
      t = std::thread([&] {
        FileRunLock l(locks, {dir / "b.jpg", other});
        second = true;
      });
      // Not a synchronisation: the second hold must not get through while the first is held.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(second.load());
    }
    t.join();
    EXPECT_TRUE(second.load());
  }
  // A name that does not exist yet is held by its name: two runs writing it wait for each other.
  std::atomic<bool> second{false};
  std::thread t;
  {
    FileRunLock first(locks, {dir / "new.jpg"});
    t = std::thread([&] {
      FileRunLock l(locks, {dir / "again/new.jpg"});
      second = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second.load());
  }
  t.join();
  EXPECT_TRUE(second.load());
}

// A target size beyond any file (near 2^64) is refused before any tool runs, and its
// request has a defined value (95 % of a size above 2^63 has no signed 64-bit value).
TEST(DoCompress, TargetSizeBeyondAnyFile) {
  WorkingFakes fakes;
  TempDir dir;
  testing::MakeCameraJpeg(dir / "photo.jpg", 16, 16);
  const ByteVec before = MustRead(dir / "photo.jpg");
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 1, (uint64_t{1} << 63), kMaxTargetSize + 1}) {
    SCOPED_TRACE(size);
    CompressOptions o;
    o.targetSize = size;
    Status r = doCompress(fakes.engine(), "jpg", "", dir / "photo.jpg", dir / "photo.jpg", o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errorTargetSizeTooLarge)) << r.error().text();
    EXPECT_EQ(MustRead(dir / "photo.jpg"), before);
    EXPECT_EQ(dir.List(), Names{"photo.jpg"});
    EXPECT_GT(targetSizeRequest(o, "jpg").targetFileSize, 0);
  }
  EXPECT_EQ(fakes.Runs("cjpeg-mod"), 0u);
}

}  // namespace
}  // namespace vok
