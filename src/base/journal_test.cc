#include "base/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/test_support.h"

namespace vok {
namespace {

using testing::ConsoleCapture;
using testing::ListDir;
using testing::TempDir;
using Names = std::vector<std::string>;

std::string Read(const std::string& p) {
  auto b = ReadFile(p);
  return b ? std::string(b->begin(), b->end()) : "<" + b.error().text() + ">";
}
void Write(const std::string& p, const std::string& s) {
  ASSERT_TRUE(WriteFile(p, {reinterpret_cast<const uint8_t*>(s.data()), s.size()}).has_value());
}

constexpr const char* kUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A folder of the user's and a journal in a cache beside it, as a crash would leave them.
struct Crash {
  TempDir root;
  std::string photos = root / "photos";
  Journal journal{root / "cache/journal"};

  Crash() { ::mkdir(photos.c_str(), 0755); }

  // Records a run in the photos folder, as the encoder pipeline does, and leaves the record
  // behind the way a killed process does.
  void Leave() {
    auto r = journal.Record({.scratch = {{photos, kUuid}, {root / "out", kUuid}}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    r->Keep();
  }
};

TEST(Journal, RecordIsRemovedWhenDoneAndKeptOnRequest) {
  Crash c;
  {
    auto r = c.journal.Record({.scratch = {{c.photos, kUuid}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ListDir(c.journal.dir()).size(), 1u);
    // A live record is not another process's leftover: recovery leaves it and its names alone.
    Write(c.photos + "/" + kUuid + ".png.out", "in progress");
    EXPECT_EQ(c.journal.Recover(), 0);
    EXPECT_EQ(ListDir(c.photos).size(), 1u);
  }
  EXPECT_EQ(ListDir(c.journal.dir()), Names{});
  c.Leave();
  EXPECT_EQ(ListDir(c.journal.dir()).size(), 1u);
}

// Start-up after a crash: every name of the run goes (the encoder's second name for the user's
// file, its output, side files, a tool's own temporary file, in a folder that is gone too);
// the user's file and every other name stay.
TEST(Journal, RecoveryRemovesTheNamesOfARun) {
  Crash c;
  const std::string u = std::string(c.photos) + "/" + kUuid;
  Write(c.photos + "/a.png", "ORIGINAL");
  ASSERT_EQ(::link((c.photos + "/a.png").c_str(), (u + ".png").c_str()), 0);
  Write(u + ".png.out", "half");
  Write(u + ".pngtry.jpg", "side");
  Write(u + ".png.out.tmp1797452069", "tool");
  Write(c.photos + "/keep.png", "other");
  Write(c.photos + "/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f8.png", "another run's");
  c.Leave();

  ConsoleCapture log;
  EXPECT_EQ(c.journal.Recover(), 1);
  EXPECT_EQ(ListDir(c.photos),
            (Names{"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f8.png", "a.png", "keep.png"}));
  EXPECT_EQ(Read(c.photos + "/a.png"), "ORIGINAL");
  EXPECT_EQ(ListDir(c.journal.dir()), Names{});
  for (const char* gone : {".png", ".png.out", ".pngtry.jpg", ".png.out.tmp1797452069"}) {
    EXPECT_NE(log.text().find("journal: removed " + u + gone + "\n"), std::string::npos)
        << gone << "\n" << log.text();
  }
  // Recovery is done once: a second start finds nothing.
  EXPECT_EQ(c.journal.Recover(), 0);
}

// A folder of the record that was there when the run began but cannot be read now (a drive that
// is not mounted, a folder without access) may still hold the run's names: the record stays,
// with a WARN line, and the next start tries again. Once the folder is back, its names go and
// so does the record. (A folder that was not there when the run began holds nothing of it:
// RecoveryRemovesTheNamesOfARun.)
TEST(Journal, ARecordWhoseFolderCannotBeReadStaysForTheNextStart) {
  Crash c;
  const std::string u = std::string(c.photos) + "/" + kUuid;
  const std::string out = c.root / "out";
  ::mkdir(out.c_str(), 0755);
  Write(c.photos + "/a.png", "ORIGINAL");
  ASSERT_EQ(::link((c.photos + "/a.png").c_str(), (u + ".png").c_str()), 0);
  c.Leave();
  Write(out + "/" + kUuid + ".png.out", "half");
  Write(out + "/b.png", "the user's");
  // The drive goes away.
  ASSERT_EQ(::rename(out.c_str(), (c.root / "away").c_str()), 0);
  {
    ConsoleCapture log;
    EXPECT_EQ(c.journal.Recover(), 1);
    EXPECT_NE(log.text().find("stays for the next start: open " + out + ": no such file or directory"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("WARN"), std::string::npos) << log.text();
  }
  EXPECT_EQ(ListDir(c.journal.dir()).size(), 1u);
  EXPECT_EQ(ListDir(c.photos), Names{"a.png"});  // the readable folder was cleaned all the same
  // Another start without it: still kept.
  EXPECT_EQ(c.journal.Recover(), 1);
  EXPECT_EQ(ListDir(c.journal.dir()).size(), 1u);
  // The drive is back with the run's output on it.
  ASSERT_EQ(::rename((c.root / "away").c_str(), out.c_str()), 0);
  EXPECT_EQ(c.journal.Recover(), 1);
  EXPECT_EQ(ListDir(out), Names{"b.png"});
  EXPECT_EQ(ListDir(c.journal.dir()), Names{});
  EXPECT_EQ(c.journal.Recover(), 0);
}

// A record of the earlier format (no device numbers) is still read and rolled back.
TEST(Journal, ARecordWithoutDevicesIsStillRolledBack) {
  Crash c;
  ASSERT_TRUE(MkdirAll(c.journal.dir()).has_value());
  const std::string u = std::string(c.photos) + "/" + kUuid;
  Write(u + ".png.out", "half");
  std::string rec = "vok-journal 1\n";
  for (const std::string& f : {std::string("scratch"), std::string(c.photos), std::string(kUuid),
                               std::string("scratch"), c.root / "gone", std::string(kUuid)}) {
    rec += f;
    rec.push_back('\0');
  }
  Write(c.journal.dir() + "/0123456789abcdef.entry", rec);
  EXPECT_EQ(c.journal.Recover(), 1);
  EXPECT_EQ(ListDir(c.photos), Names{});
  EXPECT_EQ(ListDir(c.journal.dir()), Names{});
}

// One process per cache directory: a second claim fails with errorCacheDirInUse until the
// first owner is gone (its descriptor closed, as at a kill). Nothing is written for it.
TEST(Journal, OneOwnerPerCacheDirectory) {
  TempDir root;
  auto first = ClaimCacheDir(root / "cache");  // made when missing
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = ClaimCacheDir(root / "cache/");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(errorCacheDirInUse)) << second.error().text();
  EXPECT_EQ(second.error().text(), "in use by another process");
  EXPECT_TRUE(ClaimCacheDir(root / "other").has_value());
  EXPECT_EQ(ListDir(root / "cache"), Names{});
  first->reset();
  EXPECT_TRUE(ClaimCacheDir(root / "cache").has_value());
  // A cache directory that cannot be made is the system's error.
  Write(root / "file", "in the way");
  auto blocked = ClaimCacheDir(root / "file/cache");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().Is(errorCacheDirInUse));
}

TEST(Journal, RecordsThatAreNotWholeAreDropped) {
  Crash c;
  ASSERT_TRUE(MkdirAll(c.journal.dir()).has_value());
  Write(c.journal.dir() + "/0123456789abcdef.entry", "garbage");
  Write(c.journal.dir() + "/fedcba9876543210.new", "vok-journal 1\nscratch");
  Write(c.photos + "/" + kUuid + ".png.out", "untouched: no whole record names it");
  ConsoleCapture log;
  EXPECT_EQ(c.journal.Recover(), 1);
  EXPECT_EQ(ListDir(c.journal.dir()), Names{});
  EXPECT_EQ(ListDir(c.photos).size(), 1u);
  EXPECT_NE(log.text().find("is not a record"), std::string::npos) << log.text();
}

TEST(Journal, CopyFileRecordsItsTemporaryName) {
  TempDir root;
  Journal journal(root / "journal");
  Write(root / "src", "bytes");
  EXPECT_TRUE(CopyFile(journal, root / "src", root / "dst").has_value());
  EXPECT_EQ(Read(root / "dst"), "bytes");
  EXPECT_EQ(ListDir(journal.dir()), Names{});  // the record went with the name
  // The journal cannot be written: no copy is started.
  Write(root / "journal2", "a file where the directory should be");
  Journal broken(root / "journal2");
  auto r = CopyFile(broken, root / "src", root / "dst2");
  ASSERT_FALSE(r.has_value());
  // Beside the journal that worked, its reserve for a full disk.
  EXPECT_EQ(ListDir(root.path()), (Names{"dst", "journal", "journal.reserve", "journal2", "src"}));
}

}  // namespace
}  // namespace vok
