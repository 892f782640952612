// Generic support for the unit tests of every module: a temporary directory, directory
// listings, capture of what the logger prints, and a shell runner for the fixture tools
// (ImageMagick, exiftool, cjpeg). Module-specific fixtures build on these.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vok::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction,
// even when a test took away its write permission. A directory that cannot be made is a test
// failure.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The absolute path of the directory.
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// Names of the entries of a directory, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

// Captures everything the logger and ConsoleWrite print while it lives (one at a time; safe
// when other threads log meanwhile).
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Discards everything the logger prints while it lives (tests that log megabytes).
class LogMute {
 public:
  LogMute();
  ~LogMute();
  LogMute(const LogMute&) = delete;
  LogMute& operator=(const LogMute&) = delete;
};

// Quotes one word for /bin/sh.
std::string Quote(const std::string& s);

// Runs `cmd` with /bin/sh (in directory `dir` when it is not empty) and returns its standard
// output as it is. A command that cannot be started or does not exit with status 0 is an error
// naming the command and its status, so a missing tool fails the test loudly.
Result<std::string> Sh(const std::string& cmd, const std::string& dir = "");

// Sh(cmd) for fixture makers and independent readers whose failure fails the test: a failure
// is recorded as a non-fatal test failure with the error. Returns the standard output without
// its trailing line ends; empty on failure.
std::string MustSh(const std::string& cmd);

}  // namespace vok::testing
