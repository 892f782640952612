// Durability of the files this process puts in place: a copy (backups, restores) and a journal
// record are flushed to disk under their temporary name before the rename that makes them
// visible, and the directory is flushed after it. The test binary is linked with
// --wrap=fsync,--wrap=rename, so every call of the code under test passes through a recorder
// that names the file each fsync was made on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/journal.h"
#include "base/test_support.h"

extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char* from, const char* to);

namespace {
std::mutex calls_mu;
std::vector<std::string> calls;  // "fsync <path>", "rename <from> <to>"

std::string PathOf(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}
}  // namespace

extern "C" int __wrap_fsync(int fd) {
  {
    std::lock_guard<std::mutex> l(calls_mu);
    calls.push_back("fsync " + PathOf(fd));
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  {
    std::lock_guard<std::mutex> l(calls_mu);
    calls.push_back(std::string("rename ") + from + " " + to);
  }
  return __real_rename(from, to);
}

namespace vok {
namespace {

using testing::TempDir;

std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> l(calls_mu);
  return std::exchange(calls, {});
}

// Where `want` is in `got`, or -1.
int IndexOf(const std::vector<std::string>& got, const std::string& want) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] == want) return static_cast<int>(i);
  return -1;
}

// The rename that put `to` in place: its source, and its index in `got`.
std::pair<std::string, int> RenameTo(const std::vector<std::string>& got, const std::string& to) {
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string suffix = " " + to;
    if (got[i].rfind("rename ", 0) == 0 && got[i].size() > suffix.size() &&
        got[i].compare(got[i].size() - suffix.size(), suffix.size(), suffix) == 0) {
      return {got[i].substr(7, got[i].size() - 7 - suffix.size()), static_cast<int>(i)};
    }
  }
  return {"", -1};
}

void ExpectFlushedThenRenamed(const std::vector<std::string>& got, const std::string& placed,
                              const std::string& dir) {
  auto [from, at] = RenameTo(got, placed);
  ASSERT_GE(at, 0) << "no rename to " << placed << " in " << ::testing::PrintToString(got);
  const int flushed = IndexOf(got, "fsync " + from);
  EXPECT_GE(flushed, 0) << from << " was not flushed: " << ::testing::PrintToString(got);
  EXPECT_LT(flushed, at) << "flushed after the rename: " << ::testing::PrintToString(got);
  bool dir_after = false;
  for (size_t i = static_cast<size_t>(at) + 1; i < got.size(); ++i) dir_after |= got[i] == "fsync " + dir;
  EXPECT_TRUE(dir_after) << dir << " not flushed after the rename: " << ::testing::PrintToString(got);
}

TEST(Durability, CopyIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
  TempDir tmp;
  // Paths as /proc names the descriptors: without symbolic links.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const std::string src = dir + "/src.jpg";
  const std::string text = "original bytes";
  ASSERT_TRUE(WriteFile(src, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}).has_value());
  Journal journal(dir + "/journal");
  TakeCalls();
  ASSERT_TRUE(CopyFile(journal, src, dir + "/backup/dst.jpg").has_value());
  ExpectFlushedThenRenamed(TakeCalls(), dir + "/backup/dst.jpg", dir + "/backup");
}

TEST(Durability, JournalRecordIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
  TempDir tmp;
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  Journal j(dir + "/journal");
  TakeCalls();
  auto rec = j.Record({.scratch = {{dir, ".vok-test-"}}});
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  const auto got = TakeCalls();
  std::string placed;
  for (const auto& c : got)
    if (c.rfind("rename ", 0) == 0) placed = c.substr(c.rfind(' ') + 1);
  ASSERT_FALSE(placed.empty()) << ::testing::PrintToString(got);
  ExpectFlushedThenRenamed(got, placed, dir + "/journal");
}

}  // namespace
}  // namespace vok
