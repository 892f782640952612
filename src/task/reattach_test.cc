// The catalogue across restarts: a compression recorded by one registry is found again by the
// next (a new registry on a reopened catalogue, as after a restart), and the catalogue's own
// start-up repair of runs a crash cut short. Fake encoders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "engine/errors.h"
#include "engine/fake_tools.h"
#include "task/cache_name.h"
#include "task/kept_copies.h"
#include "task/manager.h"
#include "task/test_cache.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::MustRead;
using testing::MustWrite;
using testing::TempDir;

std::vector<std::shared_ptr<TaskImage>> IncludeAll(taskManager& m, std::vector<std::string> paths) {
  return m.Include(nullptr, paths);
}

class Restart : public ::testing::Test {
 protected:
  // A new process's catalogue: the file is opened again, its index read from disk.
  void Open() { cache_.Reopen(); }
  size_t Entries() { return cache_.catalogue().Under("").value().size(); }

  // A registry of its own includes `roots`, finds one image and compresses it in place, and is
  // gone again, as when the app is closed.
  void CompressTheOneImage(const std::vector<std::string>& roots) {
    taskManager m(*cache_, 1);
    auto added = IncludeAll(m, roots);
    ASSERT_EQ(added.size(), 1u);
    added[0]->SetOption(std::make_shared<CompressOptions>());
    ASSERT_TRUE(CompressImage(*cache_, added[0]).has_value());
  }

  testing::WorkingFakes fakes_;
  testing::TestCache cache_{fakes_.bin.settings()};
  TempDir dir_, out_;
};

TEST_F(Restart, ACompressedFileComesBackCompressedAndRestores) {
  struct Case {
    const char* name;
    std::string outputDir, format;
    std::string result;  // where the result lies, relative to dir_ or out_
  };
  const Case cases[] = {
      {"in place", "", "", "dir/a.jpg"},
      {"into a folder", out_.path(), "", "out/a.jpg"},
      {"WebP in place", "", "webp_lossy", "dir/a.jpg.webp"},
      // The image's own folder under another name is in place: one entry that the walk finds
      // again and that the catalogue calls compressed (as vok-originals reads it).
      {"in place through a link to its own folder", out_ / "self", "", "dir/a.jpg"},
  };
  fs::create_directory_symlink(dir_.path(), out_ / "self");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MakeCameraJpeg(dir_ / "a.jpg", 64, 48);
    const ByteVec original = MustRead(dir_ / "a.jpg");
    const std::string result =
        std::string(c.result).starts_with("dir/") ? dir_ / c.result.substr(4) : out_ / c.result.substr(4);
    int64_t size = 0;
    {
      taskManager first(*cache_, 1);
      auto added = IncludeAll(first, {dir_.path()});
      ASSERT_EQ(added.size(), 1u);
      auto opts = std::make_shared<CompressOptions>();
      opts->output_dir = c.outputDir;
      opts->format = c.format;
      added[0]->SetOption(opts);
      auto r = CompressImage(*cache_, added[0]);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      size = *r;
    }
    Open();
    {
      auto entries = cache_.catalogue().Under("").value();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(StateOf(entries[0]), EntryState::Compressed);
      EXPECT_FALSE(OriginalNameTaken(entries[0]));
    }
    taskManager second(*cache_, 1);
    auto again = IncludeAll(second, {dir_.path()});
    ASSERT_EQ(again.size(), 1u);
    auto img = again[0];
    EXPECT_EQ(img->Path, dir_ / "a.jpg");
    EXPECT_TRUE(img->IsCompressed.load());
    EXPECT_EQ(img->CompressedSize.load(), size);
    EXPECT_EQ(img->OriginalSize, static_cast<int64_t>(original.size()));
    EXPECT_EQ(MustRead(img->OriginalImagePath()), original);
    EXPECT_EQ(img->CompressedImagePath(), result);
    auto twice = CompressImage(*cache_, img);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().Is(errorAlreadyCompressed));
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_EQ(MustRead(dir_ / "a.jpg"), original);
    EXPECT_FALSE(fs::exists(result) && result != dir_ / "a.jpg");
    EXPECT_EQ(Entries(), 0u);
    EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
    fs::remove(dir_ / "a.jpg");
  }
}

TEST_F(Restart, AChangedFileIsANewImageAndTheOldBackupStaysListed) {
  testing::MakeCameraJpeg(dir_ / "a.jpg", 64, 48);
  const ByteVec first = MustRead(dir_ / "a.jpg");
  ASSERT_NO_FATAL_FAILURE(CompressTheOneImage({dir_.path()}));
  // Another program writes a new picture at the path while the app is closed.
  testing::MakeCameraJpeg(dir_ / "new.jpg", 80, 40);
  const ByteVec second = MustRead(dir_ / "new.jpg");
  fs::rename(dir_ / "new.jpg", dir_ / "a.jpg");
  Open();
  taskManager m(*cache_, 1);
  auto again = IncludeAll(m, {dir_.path()});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0]->IsCompressed.load());
  EXPECT_EQ(again[0]->OriginalSize, static_cast<int64_t>(second.size()));
  // Compressing the new picture keeps the earlier original under a name of its own.
  again[0]->SetOption(std::make_shared<CompressOptions>());
  ASSERT_TRUE(CompressImage(*cache_, again[0]).has_value());
  auto entries = cache_.catalogue().Under(dir_.path()).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].backup, entries[1].backup);
  EXPECT_EQ(MustRead(entries[0].backup), first);
  EXPECT_EQ(MustRead(entries[1].backup), second);
  EXPECT_EQ(StateOf(entries[0]), EntryState::Changed);
  EXPECT_EQ(StateOf(entries[1]), EntryState::Compressed);
}

TEST_F(Restart, AResultRewrittenInItsOwnInodeIsANewImage) {
  testing::MakeCameraJpeg(dir_ / "a.jpg", 64, 48);
  ASSERT_NO_FATAL_FAILURE(CompressTheOneImage({dir_.path()}));
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "a.jpg").c_str(), &before), 0);
  // An editor that saves over the file itself: the same inode, other bytes.
  MustWrite(dir_ / "a.jpg", "saved over by an editor");
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "a.jpg").c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino);
  Open();
  taskManager m(*cache_, 1);
  auto again = IncludeAll(m, {dir_.path()});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0]->IsCompressed.load());
  EXPECT_EQ(again[0]->OriginalSize, 23);
}

// A change of mode, or a rename and back, changes only the file's change time: the result is
// still the result, and comes back compressed and restorable.
TEST_F(Restart, AResultWhoseModeChangedComesBackCompressed) {
  testing::MakeCameraJpeg(dir_ / "a.jpg", 64, 48);
  const ByteVec original = MustRead(dir_ / "a.jpg");
  ASSERT_NO_FATAL_FAILURE(CompressTheOneImage({dir_.path()}));
  fs::permissions(dir_ / "a.jpg", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(dir_ / "a.jpg", dir_ / "b.jpg");
  fs::rename(dir_ / "b.jpg", dir_ / "a.jpg");
  Open();
  taskManager m(*cache_, 1);
  auto again = IncludeAll(m, {dir_.path()});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]->IsCompressed.load());
  EXPECT_EQ(again[0]->OriginalSize, static_cast<int64_t>(original.size()));
  ASSERT_TRUE(again[0]->Restore(*cache_).has_value());
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original);
}

// A result found again by its bytes: the entry follows the file to where it is now, as long as
// no file stands at its old name; a copy, or a file with other bytes, is a new image.
TEST_F(Restart, AMovedResultIsFoundByItsBytes) {
  // Copies `from` to a new file `to` with its modification time (what a move across file systems
  // does), then removes `from` unless `keep`.
  auto copyOver = [](const std::string& from, const std::string& to, bool keep) {
    fs::copy_file(from, to + ".part");
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (to + ".part").c_str(), times, 0), 0);
    fs::rename(to + ".part", to);
    if (!keep) fs::remove(from);
  };
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::string nowAt;  // relative to dir_
    bool followed;      // the image at `nowAt` comes back compressed
  };
  const Case cases[] = {
      {"renamed", [](const TempDir& d) { fs::rename(d / "s/a.jpg", d / "s/b.jpg"); }, "s/b.jpg", true},
      {"folder renamed", [](const TempDir& d) { fs::rename(d / "s", d / "t"); }, "t/a.jpg", true},
      {"moved as a copy", [&](const TempDir& d) { copyOver(d / "s/a.jpg", d / "c.jpg", false); },
       "c.jpg", true},
      // Another file with the same bytes at the same name: a drive back as another device.
      {"same name, another file",
       [&](const TempDir& d) { copyOver(d / "s/a.jpg", d / "s/a.jpg", true); }, "s/a.jpg", true},
      {"copied, the result still there",
       [&](const TempDir& d) { copyOver(d / "s/a.jpg", d / "c.jpg", true); }, "c.jpg", false},
      {"moved and edited, time kept",
       [&](const TempDir& d) {
         struct stat st {};
         ASSERT_EQ(::stat((d / "s/a.jpg").c_str(), &st), 0);
         ByteVec bytes = MustRead(d / "s/a.jpg");
         bytes[bytes.size() / 2] ^= 1;
         MustWrite(d / "s/a.jpg", std::string(bytes.begin(), bytes.end()));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (d / "s/a.jpg").c_str(), times, 0), 0);
         copyOver(d / "s/a.jpg", d / "c.jpg", false);
       },
       "c.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "s");
    testing::MakeCameraJpeg(dir / "s/a.jpg", 64, 48);
    const ByteVec original = MustRead(dir / "s/a.jpg");
    ASSERT_NO_FATAL_FAILURE(CompressTheOneImage({dir.path()}));
    c.change(dir);
    Open();
    taskManager second(*cache_, 1);
    auto again = IncludeAll(second, {dir.path()});
    std::shared_ptr<TaskImage> img;
    for (auto& i : again) {
      if (i->Path == dir / c.nowAt) img = i;
    }
    ASSERT_TRUE(img);
    EXPECT_EQ(img->IsCompressed.load(), c.followed);
    auto entries = cache_.catalogue().Under(dir.path()).value();
    ASSERT_EQ(entries.size(), 1u);
    if (!c.followed) {
      EXPECT_EQ(img->OriginalSize, static_cast<int64_t>(fs::file_size(dir / c.nowAt)));
      EXPECT_EQ(entries[0].path, dir / "s/a.jpg");
      cache_.catalogue().Remove(entries[0].id);
      continue;
    }
    // What vok-originals reads: the entry names the file where it is now, compressed.
    EXPECT_EQ(entries[0].path, dir / c.nowAt);
    EXPECT_EQ(StateOf(entries[0]), EntryState::Compressed);
    EXPECT_EQ(img->OriginalSize, static_cast<int64_t>(original.size()));
    ASSERT_TRUE(img->Restore(*cache_).has_value());
    EXPECT_EQ(MustRead(dir / c.nowAt), original);
    EXPECT_EQ(Entries(), 0u);
  }
}

// A catalogue that cannot be opened (here its header zeroed) is left as it is; the process runs
// without one and refuses whatever would need an entry, with nothing of the user's changed.
TEST(CatalogueUnavailable, NothingIsReplacedWithoutOne) {
  testing::WorkingFakes fakes;
  TempDir cache, dir, out;
  std::string damaged(8192, 'x');
  std::fill_n(damaged.begin(), 100, '\0');
  MustWrite(cache / "catalogue.db", damaged);
  auto opened = OpenCacheDir(cache.path(), fakes.bin.settings());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_FALSE(opened->catalogue->Available());
  EXPECT_NE(opened->catalogue->WhyUnavailable(), "");
  MustWrite(out / "taken.jpg", "a file of the user's");
  struct Case {
    const char* name;
    std::string file, outputDir, format;
    bool done;
  };
  const Case cases[] = {
      {"in place", "a.jpg", "", "", false},
      {"WebP in place", "b.jpg", "", "webp_lossy", false},
      {"into a folder, name taken", "taken.jpg", out.path(), "", false},
      {"into a folder, name free", "c.jpg", out.path(), "", true},
  };
  taskManager m(*opened->context, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MakeCameraJpeg(dir / c.file, 64, 48);
    const ByteVec original = MustRead(dir / c.file);
    auto added = IncludeAll(m, {dir / c.file});
    ASSERT_EQ(added.size(), 1u);
    auto opts = std::make_shared<CompressOptions>();
    opts->output_dir = c.outputDir;
    opts->format = c.format;
    added[0]->SetOption(opts);
    auto r = CompressImage(*opened->context, added[0]);
    EXPECT_EQ(r.has_value(), c.done);
    if (!c.done) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(errorCatalogueUnavailable)) << r.error().text();
    }
    EXPECT_EQ(MustRead(dir / c.file), original);
    EXPECT_FALSE(fs::exists(dir / (c.file + ".webp")));
  }
  const std::string users = "a file of the user's";
  EXPECT_EQ(MustRead(out / "taken.jpg"), ByteVec(users.begin(), users.end()));
  EXPECT_TRUE(fs::exists(out / "c.jpg"));
  EXPECT_EQ(testing::ListDir(cache / "backup"), testing::Names{});
  EXPECT_EQ(MustRead(cache / "catalogue.db"), ByteVec(damaged.begin(), damaged.end()));
}

// A crash after the backup was made and before its entry was written leaves a copy no entry
// lists: cleared at start-up where the original still holds the same bytes, kept otherwise.
TEST_F(Restart, BackupsNoEntryListsAreClearedOnlyWhenRedundant) {
  testing::MakeCameraJpeg(dir_ / "listed.jpg", 64, 48);
  ASSERT_NO_FATAL_FAILURE(CompressTheOneImage({dir_ / "listed.jpg"}));
  MustWrite(dir_ / "same.jpg", "the original");
  MustWrite(dir_ / "edited.jpg", "edited since");
  const std::string backup = cache_ / "backup";
  MustWrite(backup + "/" + cacheName(dir_ / "same.jpg"), "the original");
  MustWrite(backup + "/" + cacheName(dir_ / "edited.jpg"), "the original");
  MustWrite(backup + "/" + cacheName(dir_ / "gone.jpg"), "the original");
  MustWrite(backup + "/x.earlier-20261217T000000Z", "set aside");
  const auto before = testing::ListDir(backup);
  Open();
  EXPECT_EQ(ClearUnlistedBackups(*cache_), 1);
  auto after = testing::ListDir(backup);
  auto expected = before;
  std::erase(expected, cacheName(dir_ / "same.jpg"));
  EXPECT_EQ(after, expected);
  EXPECT_EQ(pathOfCacheName(cacheName(dir_ / "same.jpg")), dir_ / "same.jpg");
  EXPECT_EQ(pathOfCacheName("x.earlier-20261217T000000Z"), std::nullopt);
}

// A crash after a WebP made in place took its name and before the original's name went: the
// start-up repair finishes the run where that name still holds the original, so the image is
// compressed and its Restore brings back both the original and the WebP the user had before.
// Where the name holds other bytes, it is the user's new file and stays.
TEST_F(Restart, RepairFinishesAWebpInPlaceCutShort) {
  for (bool userWroteThere : {false, true}) {
    SCOPED_TRACE(userWroteThere ? "a new file at the original's name" : "the original still there");
    TempDir dir;
    const std::string path = dir / "a.jpg", webp = dir / "a.jpg.webp";
    const std::string backup = cache_ / "b-a", occupant = cache_ / "o-a";
    MustWrite(path, userWroteThere ? "the user's new file" : "the original");
    MustWrite(webp, "the result");
    MustWrite(backup, "the original");
    MustWrite(occupant, "the user's earlier webp");
    CatalogueEntry e;
    e.path = path;
    e.replacing = true;
    e.format = "webp_lossy";
    e.outputPath = e.resultFile = webp;
    struct stat st {};
    ASSERT_EQ(::stat(webp.c_str(), &st), 0);
    e.result = FileIdentity::Of(st);
    e.originalSize = 12;
    e.backup = backup;
    e.occupant = occupant;
    auto b = CheckFile(backup).value();
    auto o = CheckFile(occupant).value();
    e.backupCrc = b.crc;
    e.backupSize = b.size;
    e.occupantCrc = o.crc;
    e.occupantSize = o.size;
    const int64_t id = cache_.catalogue().Add(e).value();
    Open();
    EXPECT_EQ(cache_.catalogue().Repair(), 1);
    auto entry = cache_.catalogue().Get(id).value();
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->committed);
    if (userWroteThere) {
      const std::string users = "the user's new file";
      EXPECT_EQ(MustRead(path), ByteVec(users.begin(), users.end()));
      EXPECT_EQ(StateOf(*entry), EntryState::Changed);
      EXPECT_TRUE(fs::exists(backup) && fs::exists(occupant));
      cache_.catalogue().Remove(id);
      continue;
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(StateOf(*entry), EntryState::Compressed);
    taskManager m(*cache_, 1);
    auto again = IncludeAll(m, {dir.path()});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0]->IsCompressed.load());
    ASSERT_TRUE(again[0]->Restore(*cache_).has_value());
    const std::string original = "the original", earlier = "the user's earlier webp";
    EXPECT_EQ(MustRead(path), ByteVec(original.begin(), original.end()));
    EXPECT_EQ(MustRead(webp), ByteVec(earlier.begin(), earlier.end()));
    EXPECT_EQ(Entries(), 0u);
  }
}

// Entries written before a rename that a crash prevented, or after one it did not.
TEST_F(Restart, RepairSettlesWhatACrashCutShort) {
  MustWrite(dir_ / "done.jpg", "the result");
  MustWrite(dir_ / "undone.jpg", "the original");
  MustWrite(dir_ / "edited.jpg", "edited since");
  for (const char* b : {"done", "undone", "edited"}) MustWrite(cache_ / (std::string("b-") + b), "the original");
  auto entry = [&](const std::string& name, const std::string& resultIdentityOf) {
    CatalogueEntry e;
    e.path = dir_ / name;
    e.replacing = true;
    e.outputPath = e.resultFile = e.path;
    e.backup = cache_ / ("b-" + name.substr(0, name.size() - 4));
    struct stat st {};
    EXPECT_EQ(::stat(resultIdentityOf.c_str(), &st), 0);
    e.result = FileIdentity::Of(st);
    auto id = cache_.catalogue().Add(e);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  };
  // The rename happened: the result at the path is the one recorded.
  const int64_t done = entry("done.jpg", dir_ / "done.jpg");
  // It did not: the recorded result was a temporary name the journal removed.
  MustWrite(dir_ / "tmp", "a result that never took its name");
  const int64_t undone = entry("undone.jpg", dir_ / "tmp");
  const int64_t edited = entry("edited.jpg", dir_ / "tmp");
  fs::remove(dir_ / "tmp");
  Open();
  EXPECT_EQ(cache_.catalogue().FindByInode(0, 0).size(), 0u);
  EXPECT_EQ(cache_.catalogue().Repair(), 3);
  auto get = [&](int64_t id) { return cache_.catalogue().Get(id).value(); };
  ASSERT_TRUE(get(done).has_value());
  EXPECT_TRUE(get(done)->committed);
  EXPECT_EQ(StateOf(*get(done)), EntryState::Compressed);
  EXPECT_TRUE(fs::exists(cache_ / "b-done"));
  // The original is still at its path: its copy is not needed.
  EXPECT_FALSE(get(undone).has_value());
  EXPECT_FALSE(fs::exists(cache_ / "b-undone"));
  // The file changed since: nothing is deleted.
  ASSERT_TRUE(get(edited).has_value());
  EXPECT_TRUE(fs::exists(cache_ / "b-edited"));
  // Committed entries are found by the file the walk meets.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "done.jpg").c_str(), &st), 0);
  EXPECT_EQ(cache_.catalogue().FindByInode(st.st_dev, st.st_ino), std::vector<int64_t>{done});
}

}  // namespace
}  // namespace vok
