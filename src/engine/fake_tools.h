// Test harness for the engine: temporary directories and a tool directory of small shell
// scripts that stand in for the encoders. Each fake records its argument vector before it runs
// its body, so tests compare command lines with the table of the wrappers. Installing a
// FakeToolDir points BinDir at it; the destructor restores BinDir and removes the directory.
#pragma once

#include <string>
#include <vector>

#include "base/file.h"

namespace vok::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::string& path);

class FakeToolDir {
 public:
  FakeToolDir();
  ~FakeToolDir();

  const std::string& path() const { return bin_.path(); }
  // Writes an executable /bin/sh script `name` whose body follows the argument recorder.
  // The body sees the arguments in "$@"; the last one is in $last.
  void Add(const std::string& name, const std::string& body, bool executable = true);
  // Lets any user run the fakes and record their calls (tests that drop root's rights); call
  // before the first run.
  void ShareWithAnyUser();
  // The argument vectors of every run of `name`, in order.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;

 private:
  TempDir bin_;
  TempDir log_;
  std::string saved_bin_dir_;
};

// Captures everything the logger and ConsoleWrite print, for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::string& text() const;
};
// Discards the logger's output for the life of the object (tests that log megabytes).
class LogMute {
 public:
  LogMute();
  ~LogMute();
};

// A JPEG of w x h pixels with EXIF IFD0 (Make "Cam", Model "X1"), an embedded EXIF thumbnail
// (IFD1) and an XMP packet (dc:title "hello"), made with convert and exiftool.
void MakeCameraJpeg(const std::string& path, int w, int h);

// A full set of fake encoders that each leave a small result of the right format where the
// real tool would (cjpeg-mod prints `jpeg_result`, an 8x8 JPEG made with convert).
struct WorkingFakes {
  TempDir fixtures;
  FakeToolDir bin;
  std::string jpeg_result = fixtures / "result.jpg";

  WorkingFakes();
  size_t Runs(const std::string& tool) const { return bin.Calls(tool).size(); }
};

// Runs a shell command line (fixtures: convert, exiftool); fails the test on a non-zero exit.
void Sh(const std::string& cmd);
// Standard output of a shell command line.
std::string ShOut(const std::string& cmd);
ByteVec MustRead(const std::string& path);
void MustWrite(const std::string& path, const std::string& data);

}  // namespace vok::testing
