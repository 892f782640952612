#include "originals/originals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/file.h"
#include "base/journal.h"
#include "base/test_support.h"
#include "task/cache_name.h"

namespace vok::originals {
namespace {

using vok::testing::TempDir;

TEST(OriginalsArgs, FormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;  // -1: parsed
    std::string cacheDir, name;
    std::vector<std::string> paths;
    bool all;
    std::string message;  // in stderr_text
  };
  const std::vector<Case> cases = {
      {{"list"}, -1, "", "list", {}, false, ""},
      {{"-cacheDir", "/c", "list"}, -1, "/c", "list", {}, false, ""},
      {{"-cacheDir=/c", "verify"}, -1, "/c", "verify", {}, false, ""},
      {{"--cacheDir", "/c", "restore", "a", "b"}, -1, "/c", "restore", {"a", "b"}, false, ""},
      {{"--cacheDir=", "restore", "--all"}, -1, "", "restore", {}, true, ""},
      {{"restore", "--", "-x"}, -1, "", "restore", {"-x"}, false, ""},
      {{"--", "list"}, -1, "", "list", {}, false, ""},
      {{"--help"}, 0, "", "", {}, false, ""},
      {{"-h", "list"}, 0, "", "", {}, false, ""},
      {{}, 2, "", "", {}, false, "no command given"},
      {{"-cacheDir"}, 2, "", "", {}, false, "flag needs an argument: -cacheDir"},
      {{"-port", "1", "list"}, 2, "", "", {}, false, "flag provided but not defined: -port"},
      {{"restore"}, 2, "", "", {}, false, "restore needs a path or --all"},
      {{"restore", "--all", "a"}, 2, "", "", {}, false, "not both"},
      {{"restore", "-f"}, 2, "", "", {}, false, "unknown option of restore: -f"},
      {{"list", "x"}, 2, "", "", {}, false, "list takes no arguments"},
      {{"erase"}, 2, "", "", {}, false, "unknown command: erase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ... " + c.args.back());
    auto r = ParseArgs(c.args);
    EXPECT_EQ(r.exit_code, c.exit);
    if (c.exit == -1) {
      EXPECT_EQ(r.cmd.cacheDir, c.cacheDir);
      EXPECT_EQ(r.cmd.name, c.name);
      EXPECT_EQ(r.cmd.paths, c.paths);
      EXPECT_EQ(r.cmd.all, c.all);
    } else if (c.exit == 0) {
      EXPECT_NE(r.stdout_text.find("Usage: vok-originals"), std::string::npos);
      EXPECT_EQ(r.stderr_text, "");
    } else {
      EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << r.stderr_text;
      EXPECT_NE(r.stderr_text.find("Usage: vok-originals"), std::string::npos);
    }
  }
}

TEST(OriginalsFormat, FieldsStayOneRecordAndTimesAreUtc) {
  EXPECT_EQ(Field("a\tb\nc\\d\re"), "a\\tb\\nc\\\\d\\re");
  EXPECT_EQ(Field("/plain/path.jpg"), "/plain/path.jpg");
  EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(IsoTime(1797482096), "2026-12-17T04:34:56Z");
}

// A cache directory with a catalogue of hand-made in-place entries: the picture at its path
// holds a "result", the backup holds the "original".
class OriginalsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = tmp / "cache";
    pics = tmp / "pics";
    ASSERT_TRUE(MkdirAll(cache + "/backup"));
    ASSERT_TRUE(MkdirAll(pics + "/sub"));
  }

  static void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  static std::string Read(const std::string& path) {
    auto b = ReadFile(path);
    return b ? std::string(b->begin(), b->end()) : "<missing>";
  }

  // A committed in-place entry for `path`, whose original `original` is kept in the backup.
  // With `resultPath`, the result has a name of its own (a WebP made in place) and the
  // original's name is gone.
  void AddInPlace(Catalogue& cat, const std::string& path, const std::string& original,
                  const std::string& result, std::string resultPath = "") {
    if (resultPath.empty()) resultPath = path;
    const std::string backup = cache + "/backup/" + std::to_string(++n);
    Write(backup, original);
    Write(resultPath, result);
    CatalogueEntry e;
    e.path = path;
    e.outputPath = e.resultFile = resultPath;
    e.replacing = true;
    if (resultPath != path) e.format = "webp_lossy";  // the name of its own of an in-place run
    struct stat st {};
    ASSERT_EQ(::stat(resultPath.c_str(), &st), 0);
    e.result = FileIdentity::Of(st);
    e.originalSize = static_cast<int64_t>(original.size());
    e.backup = backup;
    auto c = CheckFile(backup);
    ASSERT_TRUE(c);
    e.backupCrc = c->crc;
    e.backupSize = c->size;
    auto id = cat.Add(e);
    ASSERT_TRUE(id);
    ASSERT_TRUE(cat.Commit(*id, e.result, {}));
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-cacheDir", cache});
    auto parsed = ParseArgs(args);
    EXPECT_EQ(parsed.exit_code, -1) << parsed.stderr_text;
    std::ostringstream out, err;
    vok::testing::LogMute mute;
    int status = originals::Run(parsed.cmd, out, err);
    return {status, out.str(), err.str()};
  }

  TempDir tmp;
  std::string cache, pics;
  int n = 0;
};

TEST_F(OriginalsRun, RefusesAHeldCacheAndNeverMakesOne) {
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
  }
  for (const char* command : {"list", "verify", "restore"}) {
    SCOPED_TRACE(command);
    auto held = ClaimCacheDir(cache);
    ASSERT_TRUE(held);
    std::vector<std::string> args{command};
    if (std::string(command) == "restore") args.push_back("--all");
    auto r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vok-originals: cache directory " + cache +
                         " is in use by a running server; quit the app first\n");
    EXPECT_EQ(r.out, "");
  }
  // Released: it runs.
  EXPECT_EQ(Run({"list"}).status, 0);

  // A cache directory that is not there, and one without a catalogue: nothing is made.
  cache = tmp / "none";
  auto r = Run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vok-originals: no catalogue in " + cache + "\n");
  EXPECT_NE(::access(cache.c_str(), F_OK), 0);
  cache = tmp / "empty";
  ASSERT_TRUE(MkdirAll(cache));
  r = Run({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vok-originals: no catalogue in " + cache + "\n");
  EXPECT_EQ(vok::testing::ListDir(cache), std::vector<std::string>{});
}

// The copies are recorded relative to the cache directory: moved elsewhere (or reached under
// another name), it still finds every copy, and restores from it.
TEST_F(OriginalsRun, AMovedCacheDirectoryKeepsEveryCopy) {
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
    AddInPlace(**cat, pics + "/a.jpg", "original a", "ra");
    AddInPlace(**cat, pics + "/sub/b.jpg", "original b", "rb");
  }
  const std::string moved = tmp / "elsewhere";
  ASSERT_EQ(::rename(cache.c_str(), moved.c_str()), 0);
  cache = moved;
  auto r = Run({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("MISSING"), std::string::npos) << r.out;
  r = Run({"restore", "--all"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Read(pics + "/a.jpg"), "original a");
  EXPECT_EQ(Read(pics + "/sub/b.jpg"), "original b");
}

// A catalogue that cannot be read (its header zeroed) is left as it is; every command says so
// and lists the backups it finds by the path each was taken from.
TEST_F(OriginalsRun, ADamagedCatalogueIsKeptAndItsBackupsListed) {
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
  }
  std::string damaged(8192, 'x');
  std::fill_n(damaged.begin(), 100, '\0');
  Write(CatalogueFile(cache), damaged);
  Write(cache + "/backup/" + cacheName(pics + "/a.jpg"), "original a");
  Write(cache + "/backup/a.jpg.earlier-20261217T000000Z", "set aside");
  for (const char* command : {"list", "verify", "restore"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command};
    if (std::string(command) == "restore") args.push_back("--all");
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the catalogue is left as it is"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "original path\tkept at\tsize\n" + pics + "/a.jpg\t" + cache + "/backup/" +
                         cacheName(pics + "/a.jpg") + "\t10\n");
    EXPECT_EQ(Read(CatalogueFile(cache)), damaged);
  }
}

// A damaged copy is never written over the result, and a folder that is gone (a renamed one,
// an unplugged drive's) is never made again: both are refused, and everything stays.
TEST_F(OriginalsRun, RestoreRefusesADamagedCopyAndAFolderThatIsGone) {
  ASSERT_TRUE(MkdirAll(pics + "/x"));
  ASSERT_TRUE(MkdirAll(pics + "/y"));
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
    AddInPlace(**cat, pics + "/x/a.jpg", "original a", "ra");
    AddInPlace(**cat, pics + "/y/b.jpg", "original b", "rb");
  }
  Write(cache + "/backup/1", "originaL a");  // one byte flipped, same size
  ASSERT_EQ(::rename((pics + "/y").c_str(), (pics + "/y2").c_str()), 0);

  auto r = Run({"restore", pics + "/x/a.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("failed\t" + pics + "/x/a.jpg\trestore refused: the kept original " + cache +
                       "/backup/1 is damaged"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Read(pics + "/x/a.jpg"), "ra");
  EXPECT_EQ(Read(cache + "/backup/1"), "originaL a");

  r = Run({"restore", pics + "/y/b.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("restore refused: the folder " + pics + "/y is gone (is the drive mounted?)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(::access((pics + "/y").c_str(), F_OK), 0) << "the folder was made again";
  EXPECT_EQ(Read(cache + "/backup/2"), "original b");
  // Both entries stay, with their copies.
  EXPECT_NE(Run({"list"}).out.find("total\t20\t4\t-\t2 entries\t2 copies, 20 bytes"), std::string::npos);
}

TEST_F(OriginalsRun, VerifyNamesEveryBadCopy) {
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
    AddInPlace(**cat, pics + "/a.jpg", "original a", "ra");
    AddInPlace(**cat, pics + "/b.jpg", "original b", "rb");
    AddInPlace(**cat, pics + "/c.jpg", "original c", "rc");
  }
  auto r = Run({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "verified 3 copies of 3 entries: all whole\n");

  // One byte changed (same size), one copy gone.
  Write(cache + "/backup/1", "original A");
  ASSERT_EQ(::unlink((cache + "/backup/3").c_str()), 0);
  r = Run({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("DAMAGED\t" + cache + "/backup/1\tthe original of " + pics + "/a.jpg"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("MISSING\t" + cache + "/backup/3\tthe original of " + pics + "/c.jpg\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("/backup/2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verified 3 copies of 3 entries: 2 bad\n"), std::string::npos);
}

TEST_F(OriginalsRun, RestoresWhatIsStillTheResultAndKeepsTheRest) {
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
    AddInPlace(**cat, pics + "/a.jpg", "original a", "ra");
    AddInPlace(**cat, pics + "/sub/b.jpg", "original b", "rb");
    AddInPlace(**cat, pics + "/sub/c.jpg", "original c", "rc");
    AddInPlace(**cat, pics + "/d.jpg", "original d", "rd");
  }
  // The user edited c.jpg after its compression; d.jpg's result was deleted.
  Write(pics + "/sub/c.jpg", "edited c");
  ASSERT_EQ(::unlink((pics + "/d.jpg").c_str()), 0);

  auto list = Run({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(pics + "/sub/c.jpg\t10\t2\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\tchanged since\t" + cache + "/backup/3\t"), std::string::npos);
  EXPECT_NE(list.out.find("\tresult gone\t" + cache + "/backup/4\t"), std::string::npos);
  EXPECT_NE(list.out.find("total\t40\t8\t-\t4 entries\t4 copies, 40 bytes\t-\t-\n"),
            std::string::npos)
      << list.out;

  // A file.
  auto r = Run({"restore", pics + "/a.jpg"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Read(pics + "/a.jpg"), "original a");
  EXPECT_NE(r.out.find("restored\t" + pics + "/a.jpg\n"), std::string::npos);

  // A folder: b.jpg comes back, the edited c.jpg is left as it is with its copy named.
  r = Run({"restore", pics + "/sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Read(pics + "/sub/b.jpg"), "original b");
  EXPECT_EQ(Read(pics + "/sub/c.jpg"), "edited c");
  EXPECT_NE(r.out.find("not restored\t" + pics + "/sub/c.jpg\tchanged since"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the original is kept at " + cache + "/backup/3"), std::string::npos);
  EXPECT_EQ(Read(cache + "/backup/3"), "original c");

  // Everything: an entry whose result is gone is skipped and listed (its drive may be
  // unplugged, its folder renamed), c.jpg is still refused; nothing is written.
  r = Run({"restore", "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Read(pics + "/d.jpg"), "<missing>");
  EXPECT_NE(r.out.find("skipped\t" + pics + "/d.jpg\tthe result " + pics + "/d.jpg is gone"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("restored 0 of 2; 1 skipped (result gone); 1 not restored"), std::string::npos)
      << r.out;
  // By name, where its folder is, the original comes back.
  r = Run({"restore", pics + "/d.jpg"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read(pics + "/d.jpg"), "original d");
  list = Run({"list"});
  EXPECT_EQ(list.out.find("/a.jpg"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("total\t10\t2\t-\t1 entry\t1 copy, 10 bytes"), std::string::npos)
      << list.out;

  // A path without entries.
  r = Run({"restore", pics + "/a.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vok-originals: nothing in the catalogue at " + pics + "/a.jpg\n");
}

TEST_F(OriginalsRun, AResultWithANameOfItsOwn) {
  {
    auto cat = Catalogue::Open(CatalogueFile(cache));
    ASSERT_TRUE(cat);
    AddInPlace(**cat, pics + "/w.jpg", "original w", "rw", pics + "/w.jpg.webp");
    AddInPlace(**cat, pics + "/v.jpg", "original v", "rv", pics + "/v.jpg.webp");
  }
  // By the result's name: the original is back under its own, the result is gone.
  auto r = Run({"restore", pics + "/w.jpg.webp"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Read(pics + "/w.jpg"), "original w");
  EXPECT_NE(::access((pics + "/w.jpg.webp").c_str(), F_OK), 0);

  // The user put another v.jpg where the original was: it is not overwritten.
  Write(pics + "/v.jpg", "the user's new v");
  r = Run({"restore", pics + "/v.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Read(pics + "/v.jpg"), "the user's new v");
  EXPECT_EQ(Read(pics + "/v.jpg.webp"), "rv");
  EXPECT_NE(r.out.find("not restored\t" + pics + "/v.jpg\tchanged since: another file stands at " +
                       pics + "/v.jpg now"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Read(cache + "/backup/2"), "original v");
}

}  // namespace
}  // namespace vok::originals
