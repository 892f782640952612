// Helpers for the thumbnail tests: a temporary directory, shell commands for making fixtures
// with ImageMagick, libjpeg-turbo's cjpeg and exiftool, and an independent JPEG header reader.
#pragma once

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/file.h"

namespace vok::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vok_thumb_XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `cmd` through /bin/sh; true on exit status 0.
inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Standard output of `cmd`, trailing line ends removed.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A flat colour JPEG of any size, cheaply: a PPM stream piped into cjpeg. `rgb` like "\\200".
inline bool MakeFlatJpeg(const std::string& path, int w, int h, const std::string& grey = "\\200") {
  return Sh("{ printf 'P6\\n" + std::to_string(w) + " " + std::to_string(h) + "\\n255\\n'; head -c " +
            std::to_string(int64_t{3} * w * h) + " /dev/zero | tr '\\0' '" + grey + "'; } | cjpeg -quality 50 > " +
            path);
}

struct JpegInfo {
  bool ok = false;
  int width = 0, height = 0;
  int subsamp = -1;
};

// Header of JPEG bytes read by TurboJPEG, independently of the code under test.
inline JpegInfo ReadJpegInfo(std::span<const uint8_t> jpeg) {
  JpegInfo info;
  tjhandle h = tjInitDecompress();
  int cs = 0;
  info.ok = tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &info.width,
                                &info.height, &info.subsamp, &cs) == 0;
  tjDestroy(h);
  return info;
}

// Pixels of JPEG bytes as RGB, decoded by TurboJPEG; empty on failure.
inline ByteVec DecodeJpegRgb(std::span<const uint8_t> jpeg, int* w, int* h) {
  JpegInfo info = ReadJpegInfo(jpeg);
  if (!info.ok) return {};
  ByteVec pix(static_cast<size_t>(info.width) * info.height * 3);
  tjhandle t = tjInitDecompress();
  int rc = tjDecompress2(t, jpeg.data(), static_cast<unsigned long>(jpeg.size()), pix.data(), info.width, 0,
                         info.height, TJPF_RGB, 0);
  tjDestroy(t);
  if (rc != 0) return {};
  *w = info.width;
  *h = info.height;
  return pix;
}

inline mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace vok::testing
