/*
 * Builds the temporary names of a run from a fresh random UUID, and provides lexical path helpers
 * that work on '/'-separated strings without touching the file system. tempNames takes the input's
 * extension with pathExt, then places the UUID-based name in the input's and the output's
 * directories with pathDir and pathJoin, both of which normalise through cleanPath. Only NewUUID
 * (the kernel's randomness) and AbsolutePath (the working directory) can fail.
 */
#include "engine/temp_names.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace vok {

Result<std::string> NewUUID() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop continues
  // until all 16 bytes are filled and retries on EINTR.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low nibble and forces the high one to 4, e.g. 0xd7 becomes 0x47, so the 13th hex
  // digit is always '4'.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Top two bits become 10, e.g. 0xff becomes 0xbf, so the 17th hex digit is one of 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx (RFC 4122)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits plus 4 dashes
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

Result<std::string> AbsolutePath(const std::string& path) {
  // An empty path stays empty rather than turning into the working directory.
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Error::New("getwd: " + ec.message()));
  // The join is not cleaned: a working directory of /tmp and "./a.jpg" give "/tmp/./a.jpg".
  return (cwd / path).string();
}

std::string cleanPath(const std::string& p) {
  // lexically_normal drops "." and ".." and doubled slashes but can leave a trailing slash
  // ("/out/" stays "/out/"), which the loop below removes; the size > 1 guard keeps the root "/".
  std::string c = std::filesystem::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c.empty() ? "." : c;
}

std::string pathBase(const std::string& path) {
  if (path.empty()) return ".";
  // end never drops below 1, so a path made only of slashes keeps its first one and yields "/".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string p = path.substr(0, end);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string pathDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept before cleaning so that "/photo.gif" gives "/" rather than an empty string;
  // "/p//q/" gives "/p/q".
  return cleanPath(path.substr(0, slash + 1));
}

std::string pathExt(const std::string& path) {
  // The backward scan stops at the first '/', so a dot in a directory name ("/p.d/photo") gives
  // "", and only the last dot counts ("archive.tar.gz" gives ".gz").
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return "";
}

std::string pathJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return cleanPath(dir + "/" + name);
}

Result<TempNames> tempNames(const std::string& input_path, const std::string& output_path) {
  auto uuid = NewUUID();
  if (!uuid) return Fail(uuid.error());
  TempNames t;
  t.uuid = *uuid;
  t.filename = *uuid + pathExt(input_path);
  t.renamedInputPath = pathJoin(pathDir(input_path), t.filename);
  // ".out" is added after the join, so the output name differs from the renamed input even when
  // both share one directory.
  t.renamedOutputPath = pathJoin(pathDir(output_path), t.filename) + ".out";
  return t;
}

}  // namespace vok
