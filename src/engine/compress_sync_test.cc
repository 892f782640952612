// CompressSync against fake tools: its four results, paths relative to the working directory,
// and read-only directories (checked without root's right to ignore permissions).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "engine/errors.h"
#include "engine/fake_tools.h"
#include "engine/pipeline.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::MustRead;
using testing::MustWrite;
using testing::Names;
using testing::TempDir;
using testing::WorkingFakes;

CompressOptions Into(const std::string& dir, const std::string& format = "") {
  CompressOptions o;
  o.output_dir = dir;
  o.format = format;
  return o;
}

TEST(CompressSync, Results) {
  WorkingFakes fakes;
  TempDir dir, out;
  MustWrite(dir / "pic.bmp", "BM bitmap");
  // The quantiser's result is larger than its input: still a success with the result's size.
  fakes.bin.Add("pngquant-mod", "cp \"$1\" \"${2#--output=}\"; echo more >> \"${2#--output=}\"");
  MustWrite(dir / "pic.png", testing::kPng);

  CompressSyncResult r = CompressSync(fakes.engine(), dir / "pic.png", Into(out.path()));
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(r.format, "png");
  EXPECT_EQ(r.outputPath, out / "pic.png");
  EXPECT_EQ(r.size, static_cast<int64_t>(testing::kPng.size() + 5));
  EXPECT_EQ(r.size, *getFileSize(out / "pic.png"));
  EXPECT_EQ(MustRead(dir / "pic.png").size(), testing::kPng.size());

  // The options' format is not used: the file keeps its format.
  r = CompressSync(fakes.engine(), dir / "pic.png", Into(out.path(), "webp_lossy"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fakes.Runs("cwebp"), 0u);

  r = CompressSync(fakes.engine(), dir / "pic.bmp", {});
  EXPECT_TRUE(r.err && r.err->Is(errorFormatNotSupported));
  EXPECT_EQ(r.format, "bmp");
  EXPECT_EQ(r.outputPath, "");
  EXPECT_EQ(r.size, 0);

  r = CompressSync(fakes.engine(), dir / "none.jpg", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "open " + (dir / "none.jpg") + ": no such file or directory");
  EXPECT_EQ(r.format, "");

  fs::copy_file(fakes.jpeg_result, dir / "pic.jpg");
  r = CompressSync(fakes.engine(), dir / "pic.jpg", Into(dir / "missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text().rfind("open " + dir.path() + "/missing/", 0), 0u) << r.err->text();
  EXPECT_EQ(r.format, "jpg");
  EXPECT_EQ(r.outputPath, dir / "missing/pic.jpg");
  EXPECT_EQ(dir.List(), (Names{"pic.bmp", "pic.jpg", "pic.png"}));
  EXPECT_EQ(MustRead(dir / "pic.jpg"), MustRead(fakes.jpeg_result));
}

// Without an output directory the result is meant for the server's working directory; the
// tools run inside BinDir and must still see paths in the working directory.
TEST(CompressSync, RelativePathsResolveAgainstTheWorkingDirectory) {
  WorkingFakes fakes;
  TempDir dir, elsewhere;
  testing::MakeCameraJpeg(dir / "-photo.jpg", 24, 24);
  Names tools = testing::ListDir(fakes.bin.path());
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  CompressSyncResult r = CompressSync(fakes.engine(), "-photo.jpg", {});
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(r.outputPath, "-photo.jpg");
  std::string seen = fakes.bin.Calls("cjpeg-mod")[0].back();
  EXPECT_TRUE(std::regex_match(seen, std::regex(dir.path() + "/" + testing::kUUID + "\\.jpg"))) << seen;
  EXPECT_EQ(MustRead(dir / "-photo.jpg"), MustRead(fakes.jpeg_result));
  EXPECT_EQ(dir.List(), Names{"-photo.jpg"});
  EXPECT_EQ(testing::ListDir(fakes.bin.path()), tools);  // no stray file in the tool directory
}

// Runs `fn` in a child process that has no right to ignore file permissions (root drops to
// the user nobody); returns the text `fn` produced.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string s = fn();
    if (::write(p[1], s.data(), s.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

TEST(CompressSync, ReadOnlyDirectories) {
  WorkingFakes fakes;
  fakes.bin.ShareWithAnyUser();
  ::chmod(fakes.fixtures.path().c_str(), 0755);
  TempDir rw, ro;
  ::chmod(rw.path().c_str(), 0777);
  fs::copy_file(fakes.jpeg_result, rw / "photo.jpg");
  testing::MustSh("convert -size 8x8 xc:blue '" + (ro / "photo.jpg") + "'");
  ::chmod(ro.path().c_str(), 0555);
  ByteVec rw_before = MustRead(rw / "photo.jpg"), ro_before = MustRead(ro / "photo.jpg");

  std::string got = RunUnprivileged([&] {
    testing::LogMute mute;
    std::string s = CompressSync(fakes.engine(), ro / "photo.jpg", {}).err.value_or(Error::New("ok")).text();
    s += "\n";
    s += CompressSync(fakes.engine(), rw / "photo.jpg", Into(ro.path())).err.value_or(Error::New("ok")).text();
    return s;
  });
  // In place in a read-only directory: the input cannot take its temporary name.
  EXPECT_EQ(got.substr(0, got.find('\n')), "RENAME_FILENAME_FAILED");
  // Into a read-only directory: the result cannot be written there.
  EXPECT_EQ(got.substr(got.find('\n') + 1).rfind("open " + ro.path() + "/", 0), 0u) << got;
  EXPECT_NE(got.find("permission denied"), std::string::npos) << got;
  EXPECT_EQ(MustRead(rw / "photo.jpg"), rw_before);
  EXPECT_EQ(MustRead(ro / "photo.jpg"), ro_before);
  EXPECT_EQ(rw.List(), Names{"photo.jpg"});
  EXPECT_EQ(ro.List(), Names{"photo.jpg"});
}

}  // namespace
}  // namespace vok
