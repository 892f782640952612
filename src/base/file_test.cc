#include "base/file.h"
#include "base/journal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/test_support.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The copies of these tests record their temporary names in a journal of their own.
TempDir journalDir;
Journal journal(journalDir / "journal");

std::string Read(const std::string& p) {
  auto b = ReadFile(p);
  return b ? std::string(b->begin(), b->end()) : "<" + b.error().text() + ">";
}
void Write(const std::string& p, const std::string& s) {
  ASSERT_TRUE(WriteFile(p, {reinterpret_cast<const uint8_t*>(s.data()), s.size()}).has_value());
}

TEST(DirOf, Cases) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"/a/b.png", "/a"}, {"/b.png", "/"}, {"b.png", "."}, {"a/b/", "a"},
               {"/a//b", "/a"},    {"", "."},       {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.in), c.want) << c.in;
}

// Opening for reading never waits: a FIFO (which would wait for a writer for ever), a link to
// one, a device or a folder is refused before a byte is read, by every reader built on OpenRead.
TEST(OpenRead, OnlyRegularFilesAndLinksToThem) {
  TempDir dir;
  Write(dir / "photo.jpg", "bytes");
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "fifo.jpg").c_str(), (dir / "to-fifo.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "to-device.jpg").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "photo.jpg").c_str(), (dir / "to-photo.jpg").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder.jpg").c_str(), 0755), 0);
  for (const char* name : {"fifo.jpg", "to-fifo.jpg", "to-device.jpg", "folder.jpg"}) {
    const std::string p = dir / name;
    auto fd = OpenRead(p);
    ASSERT_FALSE(fd.has_value()) << name;
    EXPECT_EQ(fd.error().text(), "open " + p + ": not a regular file");
    EXPECT_FALSE(ReadFile(p).has_value()) << name;
    EXPECT_FALSE(CopyFile(journal, p, dir / "copy").has_value()) << name;
    EXPECT_FALSE(SameBytes(p, dir / "photo.jpg").has_value()) << name;
  }
  EXPECT_EQ(Read(dir / "to-photo.jpg"), "bytes");
  // A reader gets a descriptor that reads normally (no EAGAIN left from opening without waiting).
  auto fd = OpenRead(dir / "photo.jpg");
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(CopyFile, MakesTheDirectoryAndKeepsTheSourceMode) {
  TempDir dir;
  Write(dir / "src.jpg", "original bytes");
  ::chmod((dir / "src.jpg").c_str(), 0600);
  ASSERT_TRUE(CopyFile(journal, dir / "src.jpg", dir / "a/b/dst").has_value());
  EXPECT_EQ(Read(dir / "a/b/dst"), "original bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // never 0777: a restored photo is not executable
  // The copy takes the source's mode whatever it is, not the mode its temporary file is made
  // with (0600) nor one from the umask; 0600 alone cannot tell the two apart.
  for (unsigned mode : {0644u, 0640u, 0444u, 0755u, 0600u, 0604u}) {
    const std::string src = dir / ("mode-src-" + std::to_string(mode));
    const std::string dst = dir / ("mode-dst-" + std::to_string(mode));
    Write(src, "photo");
    ASSERT_EQ(::chmod(src.c_str(), mode), 0);
    ASSERT_TRUE(CopyFile(journal, src, dst).has_value()) << std::oct << mode;
    struct stat ms {};
    ASSERT_EQ(::stat(dst.c_str(), &ms), 0);
    EXPECT_EQ(ms.st_mode & 07777, mode) << "source mode " << std::oct << mode;
    ::unlink(src.c_str());
    ::unlink(dst.c_str());
  }
  // Over an existing, longer file: replaced whole, no temporary file left.
  Write(dir / "long", std::string(1000, 'x'));
  ASSERT_TRUE(CopyFile(journal, dir / "src.jpg", dir / "long").has_value());
  EXPECT_EQ(Read(dir / "long"), "original bytes");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "long", "src.jpg"}));
}

TEST(CopyFile, FailureLeavesTheDestinationAsItWas) {
  TempDir dir;
  Write(dir / "dst", "keep me");
  // Missing source.
  auto r = CopyFile(journal, dir / "missing", dir / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(Read(dir / "dst"), "keep me");
  // A source that is no regular file is refused before anything is written.
  fs::create_directory(dir / "srcdir");
  r = CopyFile(journal, dir / "srcdir", dir / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + (dir / "srcdir") + ": not a regular file");
  EXPECT_EQ(Read(dir / "dst"), "keep me");
  // A source that fails while being read (a regular file of /proc whose first byte is at an
  // address no process maps).
  r = CopyFile(journal, "/proc/self/mem", dir / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read /proc/self/mem: input/output error");
  EXPECT_EQ(Read(dir / "dst"), "keep me");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"dst", "srcdir"}));
  // A destination directory that cannot be made: a file is in the way.
  r = CopyFile(journal, dir / "dst", dir / "dst/sub/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mkdir " + (dir / "dst") + ": not a directory");
}

TEST(CopyFile, FailedWriteLeavesNoPartialFile) {
  // A write that fails half-way (as on a full disk): a child process copies under a file size
  // limit, so writes past 4 KiB fail with EFBIG.
  TempDir dir;
  Write(dir / "dst", "keep me");
  Write(dir / "big", std::string(64 * 1024, 'b'));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto r = CopyFile(journal, dir / "big", dir / "dst");
    ::_exit(r.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not fail";
  EXPECT_EQ(Read(dir / "dst"), "keep me");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"big", "dst"}));
}

TEST(MkdirAll, ExistingAndNested) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir / "x/y/z").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  EXPECT_TRUE(MkdirAll(dir / "x/y").has_value());
  EXPECT_TRUE(MkdirAll(dir / "x/y/z/").has_value());
}

}  // namespace
}  // namespace vok
