#include "engine/fake_tools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/settings.h"

namespace vok::testing {

namespace fs = std::filesystem;

constexpr const char* kEndOfCall = "--end-of-call--";

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vok-engine-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
  path_ = fs::absolute(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made the directory read-only; give write access back first.
  for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
    if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const { return ListDir(path_); }

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

FakeToolDir::FakeToolDir() : saved_bin_dir_(BinDir) { BinDir = bin_.path(); }

FakeToolDir::~FakeToolDir() { BinDir = saved_bin_dir_; }

void FakeToolDir::Add(const std::string& name, const std::string& body, bool executable) {
  std::string script = "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '" +
                       std::string(kEndOfCall) + "'; } >> '" + (log_ / name) +
                       "'\nfor last in \"$@\"; do :; done\n" + body + "\n";
  std::string path = bin_ / name;
  MustWrite(path, script);
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

void FakeToolDir::ShareWithAnyUser() {
  ::chmod(bin_.path().c_str(), 0755);
  ::chmod(log_.path().c_str(), 0777);
}

std::vector<std::vector<std::string>> FakeToolDir::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  ByteVec raw;
  if (fs::exists(log_ / name)) raw = MustRead(log_ / name);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::vector<std::string> cur;
  for (std::string line; std::getline(in, line);) {
    if (line == kEndOfCall) {
      calls.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return calls;
}

namespace {
std::mutex g_capture_mu;
std::string g_captured;
void CaptureSink(std::string_view s) {
  std::lock_guard lock(g_capture_mu);
  g_captured.append(s);
}
void DropSink(std::string_view) {}
}  // namespace

LogCapture::LogCapture() {
  g_captured.clear();
  SetLogSink(CaptureSink);
}
LogCapture::~LogCapture() { SetLogSink(nullptr); }
const std::string& LogCapture::text() const { return g_captured; }

LogMute::LogMute() { SetLogSink(DropSink); }
LogMute::~LogMute() { SetLogSink(nullptr); }

void MakeCameraJpeg(const std::string& path, int w, int h) {
  std::string thumb = path + ".thumb.jpg";
  Sh("convert -seed 7 -size " + std::to_string(w) + "x" + std::to_string(h) +
     " plasma:fractal -quality 95 '" + path + "'");
  Sh("convert -size 16x12 xc:green '" + thumb + "'");
  Sh("exiftool -q -overwrite_original -Make=Cam -Model=X1 -XMP-dc:Title=hello "
     "'-ThumbnailImage<=" + thumb + "' '" + path + "'");
  std::filesystem::remove(thumb);
}

WorkingFakes::WorkingFakes() {
  Sh("convert -size 8x8 xc:red '" + jpeg_result + "'");
  bin.Add("cjpeg-mod", "cat '" + jpeg_result + "'");
  bin.Add("pngquant-mod", "cp \"$1\" \"${2#--output=}\"");
  bin.Add("advpng", "");
  bin.Add("advdef", "");
  bin.Add("gifsicle", "cp \"$last\" \"$4\"");
  const char* webp =
      "while [ \"$1\" != -o ]; do shift; done; printf 'RIFF\\0\\0\\0\\0WEBPVP8 ' > \"$2\"";
  bin.Add("cwebp", webp);
  bin.Add("gif2webp", webp);
}

void Sh(const std::string& cmd) {
  int rc = ::system(cmd.c_str());
  ASSERT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "command failed: " << cmd;
}

std::string ShOut(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

ByteVec MustRead(const std::string& path) {
  auto r = ReadFile(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : ByteVec{};
}

void MustWrite(const std::string& path, const std::string& data) {
  auto r = WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

}  // namespace vok::testing
