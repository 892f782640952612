/*
 * Builds the fake tool directory for engine tests. Each fake is a /bin/sh script that first
 * appends its arguments, one per line, and then a separator line to a log file named after the
 * tool. After that it runs its body. Calls reads that log back and splits it at the separator into
 * one argument vector per run. The constructor opens a ToolRunScope on settings that point at the
 * bin directory, so changing those settings means rebuilding the scope.
 */
#include "engine/fake_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>


namespace vok::testing {

namespace fs = std::filesystem;

// Written after the arguments of each run; Calls ends one argument vector at every line equal to
// it.
constexpr const char* kEndOfCall = "--end-of-call--";

FakeToolDir::FakeToolDir()
    : settings_{bin_.path()},
      journal_(cache_ / "journal"),
      scope_(std::make_unique<ToolRunScope>(settings_, kDefaultToolInputBytes)) {}

// The scope is closed before the settings it was built from and the temporary directories are
// destroyed.
FakeToolDir::~FakeToolDir() { scope_.reset(); }

void FakeToolDir::SetTimeout(ToolTimeoutRule rule) {
  // The old scope is closed before settings_ changes, and a new one is opened with the changed
  // copy, so later runs on this thread get the new rule.
  scope_.reset();
  settings_.timeout = rule;
  scope_ = std::make_unique<ToolRunScope>(settings_, kDefaultToolInputBytes);
}

void FakeToolDir::Add(const std::string& name, const std::string& body, bool executable) {
  // The log is appended to, so successive runs accumulate; the empty loop leaves $last holding the
  // final argument, or unset with no arguments.
  std::string script = "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '" +
                       std::string(kEndOfCall) + "'; } >> '" + (log_ / name) +
                       "'\nfor last in \"$@\"; do :; done\n" + body + "\n";
  std::string path = bin_ / name;
  MustWrite(path, script);
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Log and cache directories are world-writable so a fake run as another user can append its log
// and the engine's journal can be written.
void FakeToolDir::ShareWithAnyUser() {
  ::chmod(bin_.path().c_str(), 0755);
  ::chmod(log_.path().c_str(), 0777);
  ::chmod(cache_.path().c_str(), 0777);  // the journal of engine()
}

std::vector<std::vector<std::string>> FakeToolDir::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  ByteVec raw;
  // A tool that never ran has no log and gives an empty list.
  if (fs::exists(log_ / name)) raw = MustRead(log_ / name);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::vector<std::string> cur;
  for (std::string line; std::getline(in, line);) {
    // Lines after the last separator, from a run that did not finish recording, are not returned.
    if (line == kEndOfCall) {
      calls.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return calls;
}

void MakeCameraJpeg(const std::string& path, int w, int h) {
  std::string thumb = path + ".thumb.jpg";
  // The fixed seed keeps the plasma pixels the same on every call.
  MustSh("convert -seed 7 -size " + std::to_string(w) + "x" + std::to_string(h) +
         " plasma:fractal -quality 95 '" + path + "'");
  MustSh("convert -size 16x12 xc:green '" + thumb + "'");
  MustSh("exiftool -q -overwrite_original -Make=Cam -Model=X1 -XMP-dc:Title=hello "
         "'-ThumbnailImage<=" + thumb + "' '" + path + "'");
  std::filesystem::remove(thumb);
}

WorkingFakes::WorkingFakes() {
  MustSh("convert -size 8x8 xc:red '" + jpeg_result + "'");
  bin.Add("cjpeg-mod", "cat '" + jpeg_result + "'");
  // pngquant may quantise a file onto itself (the search recompresses its own attempts).
  bin.Add("pngquant-mod", "[ \"$1\" = \"${2#--output=}\" ] || cp \"$1\" \"${2#--output=}\"");
  bin.Add("advpng", "");
  bin.Add("advdef", "");
  // Copies its last argument to its fourth.
  bin.Add("gifsicle", "cp \"$last\" \"$4\"");
  // Skips arguments up to -o, then writes a minimal RIFF/WEBP header to the path that follows it.
  const char* webp =
      "while [ \"$1\" != -o ]; do shift; done; printf 'RIFF\\0\\0\\0\\0WEBPVP8 ' > \"$2\"";
  bin.Add("cwebp", webp);
  bin.Add("gif2webp", webp);
}

ByteVec MustRead(const std::string& path) {
  auto r = ReadFile(path);
  // EXPECT rather than ASSERT: the test goes on and gets an empty vector.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : ByteVec{};
}

void MustWrite(const std::string& path, const std::string& data) {
  auto r = WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

}  // namespace vok::testing
