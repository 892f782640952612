#include "task/walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/journal.h"
#include "base/test_support.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<PathFileInfo> WalkInfo(const std::vector<std::string>& paths,
                                   const Journal* journal = nullptr,
                                   std::vector<PathProblem>* unwalked = nullptr) {
  Chan<FoundBatch> ch;
  std::thread t([&] {
    GrepImagesChan(ch, paths, journal, unwalked);
    ch.Close();
  });
  std::vector<PathFileInfo> got;
  while (auto b = ch.Recv()) got.insert(got.end(), b->begin(), b->end());
  t.join();
  return got;
}

std::vector<std::string> Walk(const std::vector<std::string>& paths,
                              const Journal* journal = nullptr) {
  std::vector<std::string> out;
  for (const auto& f : WalkInfo(paths, journal)) out.push_back(f.Path);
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
  TempDir cache;
  Journal journal(cache / "journal");
  {
    auto run = journal.Record({.scratch = {{d.path(), uuid}}});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(Walk({d.path()}, &journal), (std::vector<std::string>{d / "a.jpg", d / "z.png"}));
  }
  EXPECT_EQ(Walk({d.path()}).size(), 4u);
}

TEST(GrepImagesChan, SymbolicLinksAreNotFollowed) {
  TempDir d, elsewhere;
  Touch(elsewhere / "inside.png", "twelve bytes");
  fs::create_directory_symlink(elsewhere.path(), d / "dirlink");
  fs::create_symlink(elsewhere / "inside.png", d / "x.jpg");
  EXPECT_EQ(Walk({d / "dirlink"}), std::vector<std::string>{});
  auto found = WalkInfo({d.path()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, d / "x.jpg");
  EXPECT_EQ(found[0].Name, "x.jpg");
  // The image is the file the link names: its size, not the length of the link's own text.
  EXPECT_EQ(found[0].Size, 12);
  EXPECT_TRUE(S_ISREG(found[0].Mode));
}

// Only regular files and links to regular files are images. A FIFO named like a photo would
// hang whoever opens it; the walk never opens anything but folders, so none of these can stop
// it either.
TEST(GrepImagesChan, SpecialFilesAndLinksToThemAreSkipped) {
  TempDir d;
  Touch(d / "real.jpg", "photo");
  ASSERT_EQ(::mkfifo((d / "fifo.jpg").c_str(), 0644), 0);
  fs::create_symlink(d / "fifo.jpg", d / "to-fifo.jpg");
  fs::create_symlink("/dev/null", d / "to-device.png");
  fs::create_symlink(d / "nothing-there.jpg", d / "dangling.gif");
  fs::create_symlink(d / "to-real.jpg", d / "loop.jpg");  // a link to a link to the photo
  fs::create_symlink(d / "real.jpg", d / "to-real.jpg");
  fs::create_symlink(d / "self.jpg", d / "self.jpg");  // a link to itself
  // A socket named like an image.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = d / "sock.png";
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(Walk({d.path(), d / "fifo.jpg", d / "to-fifo.jpg"}),
            (std::vector<std::string>{d / "loop.jpg", d / "real.jpg", d / "to-real.jpg"}));
  ::close(sock);
}

// A name that goes between the folder read and its examination (a compression finishing in
// the folder, the user deleting a file) is skipped; the rest of the root is still walked.
TEST(GrepImagesChan, ANameThatVanishesIsSkippedNotTheEndOfItsRoot) {
  TempDir d;
  for (const char* f : {"a.jpg", "b.jpg", "c/d.png", "e.png", "f/g.gif", "h.png"}) Touch(d / f);
  static std::string gone1, gone2;
  gone1 = d / "b.jpg";
  gone2 = d / "f";
  walkBeforeExamine.store(+[](const std::string& path) {
    if (path == gone1 || path == gone2) fs::remove_all(path);
  });
  auto got = Walk({d.path()});
  walkBeforeExamine.store(nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{d / "a.jpg", d / "c/d.png", d / "e.png", d / "h.png"}));
}

// A folder that is its own descendant (a bind mount of an ancestor) is entered once.
TEST(GrepImagesChan, AFolderInsideItselfIsNotEnteredAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  TempDir d;
  Touch(d / "a.jpg");
  fs::create_directories(d / "sub/loop");
  if (!testing::Sh("mount --bind " + testing::Quote(d.path()) + " " + testing::Quote(d / "sub/loop"))) {
    GTEST_SKIP() << "no bind mounts here";
  }
  auto got = Walk({d.path()});
  (void)testing::Sh("umount " + testing::Quote(d / "sub/loop"));
  EXPECT_EQ(got, (std::vector<std::string>{d / "a.jpg"}));
}

// One photo among many other files reaches the receiver while the walk still reads the rest,
// not only at its end.
TEST(GrepImagesChan, AFewImagesAmongManyOtherFilesAreHandedOverWithoutWaitingForMore) {
  TempDir d;
  Touch(d / "a.jpg");
  for (int i = 0; i < 50; ++i) Touch(d / ("b" + std::to_string(100 + i) + ".txt"));
  static std::atomic<bool> received{false};
  static std::atomic<bool> seenInTime{false};
  static std::string slow, late;
  received = false;
  seenInTime = false;
  slow = d / "b100.txt";
  late = d / "b149.txt";
  walkBeforeExamine.store(+[](const std::string& path) {
    if (path == slow) std::this_thread::sleep_for(kWalkBatchAge * 2);
    if (path == late) {
      // The last entry: the photo must have been taken by now.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!received && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      seenInTime = received.load();
    }
  });
  Chan<FoundBatch> ch;
  std::thread t([&] {
    GrepImagesChan(ch, {d.path()});
    ch.Close();
  });
  std::vector<std::string> got;
  while (auto b = ch.Recv()) {
    for (const auto& f : *b) got.push_back(f.Path);
    received = true;
  }
  t.join();
  walkBeforeExamine.store(nullptr);
  EXPECT_EQ(got, std::vector<std::string>{d / "a.jpg"});
  EXPECT_TRUE(seenInTime) << "the photo was handed over only when the walk ended";
}

// The keys of one file agree under every spelling: a link in the middle of the path, a link to
// the file, a hard link (inode), the folder under another name (place).
TEST(IdentifyImageFile, OneFileUnderEverySpelling) {
  TempDir d;
  Touch(d / "data/Pictures/2023/y.jpg", "photo");
  fs::create_directory_symlink(d / "data/Pictures", d / "Pictures");
  fs::create_symlink("../data/Pictures/2023/y.jpg", d / "data/link.jpg");
  fs::create_hard_link(d / "data/Pictures/2023/y.jpg", d / "data/hard.jpg");
  auto base = IdentifyImageFile(d / "data/Pictures/2023/y.jpg");
  ASSERT_TRUE(base.has_value()) << base.error().text();
  for (const std::string& p : {d / "Pictures/2023/y.jpg", d / "data/link.jpg",
                               d / "Pictures/2023/../2023/y.jpg"}) {
    auto k = IdentifyImageFile(p);
    ASSERT_TRUE(k.has_value()) << p;
    EXPECT_EQ(k->inode, base->inode) << p;
    EXPECT_EQ(k->place, base->place) << p;
  }
  auto hard = IdentifyImageFile(d / "data/hard.jpg");
  ASSERT_TRUE(hard.has_value());
  EXPECT_EQ(hard->inode, base->inode);
  EXPECT_NE(hard->place, base->place);
  // The walk gives the same keys.
  auto found = WalkInfo({d / "Pictures/2023", d / "data/link.jpg"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Keys.place, base->place);
  EXPECT_EQ(found[1].Keys.inode, base->inode);
  // A file replaced under its name (a compression, an editor's save) keeps its place.
  Touch(d / "new.jpg", "other");
  fs::rename(d / "new.jpg", d / "data/Pictures/2023/y.jpg");
  auto after = IdentifyImageFile(d / "Pictures/2023/y.jpg");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->inode, base->inode);
  EXPECT_EQ(after->place, base->place);
  // Special files have no keys.
  ASSERT_EQ(::mkfifo((d / "f.jpg").c_str(), 0644), 0);
  EXPECT_FALSE(IdentifyImageFile(d / "f.jpg").has_value());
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
    std::vector<PathProblem> unwalked;
    for (const auto& f : WalkInfo({d.path(), other.path()}, nullptr, &unwalked)) {
      out += f.Path + "\n";
    }
    for (const auto& u : unwalked) out += "unwalked " + u.path + ": " + u.reason + "\n";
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
  // The root walked in part is named, with the folder that stopped it.
  EXPECT_EQ(got, (d / "a.png") + "\n" + (other / "o.png") + "\n" + "unwalked " + d.path() +
                     ": walked in part: " + (d / "b") + ": permission denied\n");
}

// Each path of a request that adds nothing is named with the reason; paths walked whole (or a
// folder with no images, which is no fault) are not.
TEST(GrepImagesChan, PathsThatCannotBeWalkedAreNamedWithTheReason) {
  TempDir d;
  Touch(d / "dir/a.jpg");
  fs::create_directories(d / "empty");
  Touch(d / "notes.txt");
  Touch(d / "photo.png");
  ASSERT_EQ(::mkfifo((d / "pipe.jpg").c_str(), 0644), 0);
  fs::create_symlink(d / "dir", d / "link-to-dir");
  fs::create_symlink(d / "photo.png", d / "link.png");
  struct Case {
    std::string path;
    std::string reason;  // "" when nothing is to be said
  } cases[] = {
      {d / "dir", ""},
      {d / "empty", ""},
      {d / "photo.png", ""},
      {d / "link.png", ""},
      {d / "gone", "no such file or directory"},
      {d / "gone/a.jpg", "no such file or directory"},
      {d / "notes.txt", "not a JPEG, PNG or GIF file (by its name)"},
      {d / "pipe.jpg", "not a regular file"},
      {d / "link-to-dir", "a link to a folder: links are not followed"},
  };
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& c : cases) {
    paths.push_back(c.path);
    if (!c.reason.empty()) want.emplace_back(c.path, c.reason);
  }
  std::vector<PathProblem> unwalked;
  auto found = WalkInfo(paths, nullptr, &unwalked);
  EXPECT_EQ(found.size(), 3u);  // dir/a.jpg, photo.png, link.png
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& u : unwalked) got.emplace_back(u.path, u.reason);
  EXPECT_EQ(got, want);
}

// A large folder arrives in bounded batches, in walk order, each file with its own size (the
// entries are examined ahead of their visit, by the walk alone or shared with a second thread).
TEST(GrepImagesChan, LargeFoldersArriveInBoundedBatchesInWalkOrder) {
  TempDir d;
  // f1000.png .. f1599.png, of 1 to 37 bytes by their number.
  auto sizeOf = [](int i) { return static_cast<int64_t>(i % 37 + 1); };
  for (int i = 0; i < 600; ++i) {
    std::ofstream(d / ("f" + std::to_string(1000 + i) + ".png")) << std::string(sizeOf(i), 'x');
  }
  for (bool helped : {false, true}) {
    walkAlwaysHelped.store(helped);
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
        EXPECT_EQ(f.Size, sizeOf(std::stoi(f.Name.substr(1, 4)) - 1000)) << f.Path;
      }
    }
    t.join();
    walkAlwaysHelped.store(false);
    size_t total = 0;
    for (size_t n : sizes) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, kWalkBatchFiles);
      total += n;
    }
    EXPECT_EQ(total, 600u) << "helped=" << helped;
    EXPECT_GE(sizes.size(), 3u) << "helped=" << helped;
  }
}

}  // namespace
}  // namespace vok
