#include "task/walk.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/journal.h"
#include "base/test_support.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<PathFileInfo> WalkInfo(const std::vector<std::string>& paths) {
  Chan<FoundBatch> ch;
  std::thread t([&] {
    GrepImagesChan(ch, paths);
    ch.Close();
  });
  std::vector<PathFileInfo> got;
  while (auto b = ch.Recv()) got.insert(got.end(), b->begin(), b->end());
  t.join();
  return got;
}

std::vector<std::string> Walk(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& f : WalkInfo(paths)) out.push_back(f.Path);
  return out;
}

void Touch(const std::string& p, const std::string& body = "x") {
  fs::create_directories(fs::path(p).parent_path());
  testing::MustSh("printf %s " + testing::Quote(body) + " > " + testing::Quote(p));
}

TEST(GrepImagesChan, DepthFirstInByteOrderWithImageExtensionsOnly) {
  TempDir d;
  for (const char* f : {"b.png", "a.jpg", "c/d.gif", "C.JPG", "e.Jpeg", "f.GIF", "g.webp", "h.bmp",
                        "i.tif", ".hidden.png", "noext", "c/zz/y.png", "c0.png"})
    Touch(d / f);
  std::string root = d.path();
  EXPECT_EQ(Walk({root}),
            (std::vector<std::string>{root + "/.hidden.png", root + "/C.JPG", root + "/a.jpg",
                                      root + "/b.png", root + "/c/d.gif", root + "/c/zz/y.png",
                                      root + "/c0.png", root + "/e.Jpeg", root + "/f.GIF"}));
  // Roots keep their spelling; a missing root adds nothing and the next is walked.
  EXPECT_EQ(Walk({root + "//c/", root + "/missing", root + "/b.png"}),
            (std::vector<std::string>{root + "/c/d.gif", root + "/c/zz/y.png", root + "/b.png"}));
}

// A compression under way in the folder: its temporary names (the encoder's second name of the
// photo, a side file) are not images to include; once the run is over nothing is skipped.
TEST(GrepImagesChan, SkipsTheTemporaryNamesOfARunUnderWay) {
  TempDir d;
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  for (const std::string& f : std::vector<std::string>{"a.jpg", uuid + ".jpg", uuid + ".jpgtry.jpg", "z.png"}) {
    Touch(d / f);
  }
  {
    auto run = JournalRecordActive({.scratch = {{d.path(), uuid}}});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(Walk({d.path()}), (std::vector<std::string>{d / "a.jpg", d / "z.png"}));
  }
  EXPECT_EQ(Walk({d.path()}).size(), 4u);
}

TEST(GrepImagesChan, SymbolicLinksAreNotFollowed) {
  TempDir d, elsewhere;
  Touch(elsewhere / "inside.png");
  fs::create_directory_symlink(elsewhere.path(), d / "dirlink");
  fs::create_symlink(elsewhere / "inside.png", d / "x.jpg");
  EXPECT_EQ(Walk({d / "dirlink"}), std::vector<std::string>{});
  auto found = WalkInfo({d.path()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, d / "x.jpg");
  EXPECT_EQ(found[0].Name, "x.jpg");
  EXPECT_EQ(found[0].Size, static_cast<int64_t>((elsewhere / "inside.png").size()));  // the link's own size
}

TEST(GrepImagesChan, UnreadableFolderEndsItsRootOnly) {
  // Root reads every folder: the walk runs as user nobody in a child process.
  TempDir d, other;
  for (const char* f : {"a.png", "b/x.png", "c.png"}) Touch(d / f);
  Touch(other / "o.png");
  fs::permissions(d.path(), fs::perms::all);
  fs::permissions(other.path(), fs::perms::all);
  fs::permissions(d / "b", fs::perms::none);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string out;
    for (const auto& p : Walk({d.path(), other.path()})) out += p + "\n";
    ::_exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::permissions(d / "b", fs::perms::all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // c.png comes after the unreadable b/ in name order: not found. The next root is walked.
  EXPECT_EQ(got, (d / "a.png") + "\n" + (other / "o.png") + "\n");
}

TEST(GrepImagesChan, LargeFoldersArriveInBoundedBatchesInWalkOrder) {
  TempDir d;
  for (int i = 0; i < 600; ++i) Touch(d / ("f" + std::to_string(1000 + i) + ".png"));
  Chan<FoundBatch> ch;
  std::thread t([&] {
    GrepImagesChan(ch, {d.path()});
    ch.Close();
  });
  std::vector<size_t> sizes;
  std::string last;
  while (auto b = ch.Recv()) {
    sizes.push_back(b->size());
    for (const auto& f : *b) {
      EXPECT_LT(last, f.Path);
      last = f.Path;
    }
  }
  t.join();
  size_t total = 0;
  for (size_t n : sizes) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, kWalkBatchFiles);
    total += n;
  }
  EXPECT_EQ(total, 600u);
  EXPECT_GE(sizes.size(), 3u);
}

}  // namespace
}  // namespace vok
