// Test fixtures for the format library: a temporary directory, shell commands for the
// fixture tools (ImageMagick `convert`, `exiftool`), and ImageMagick as an independent
// decoder to check ours against.
#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"

namespace vok::fixtures {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures what the logger and the console lines print while it lives (one at a time).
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

// Runs `cmd` with /bin/sh in `dir` and returns its standard output. A command that cannot be
// started or exits non-zero is an error naming the command and its status, so a missing tool
// fails the test loudly.
Result<std::string> Sh(const std::string& dir, const std::string& cmd);

// Quotes one shell word.
std::string Quote(const std::string& s);

// The first frame of `path` as ImageMagick renders it on its page, as 8-bit RGBA.
Result<Image> MagickRGBA(const std::string& path);

// `img` expanded to 4 channels (grey to RGB, missing alpha opaque).
Image ToRGBA(const Image& img);

// Largest absolute difference between two images of the same size and channel count, or -1
// when the sizes or channel counts differ. Pixels transparent in both are equal.
int MaxDiff(const Image& a, const Image& b);

// Big-endian helpers for hand-built byte sequences.
void PutBE16(ByteVec& out, uint32_t v);
void PutBE32(ByteVec& out, uint32_t v);
// A PNG chunk with its CRC.
ByteVec PNGChunkBytes(const std::string& type, const ByteVec& data);

}  // namespace vok::fixtures
