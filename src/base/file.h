// Small RAII and whole-file helpers over POSIX calls. Errors read "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vok {

using ByteVec = std::vector<uint8_t>;

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a regular file for reading, following links. Never waits: a FIFO, a socket or a device
// (or a link to one) fails with "open <path>: not a regular file".
Result<UniqueFd> OpenRead(const std::string& path);
// Reads the whole file.
Result<ByteVec> ReadFile(const std::string& path);
// Creates or truncates `path` with permission bits 0666 (before the umask) and writes `data`.
Status WriteFile(const std::string& path, std::span<const uint8_t> data);
// Size in bytes as the file system reports it.
Result<int64_t> FileSize(const std::string& path);
// Reads exactly up to data.size() bytes at `offset`; returns the count read (short at end of file).
Result<size_t> PreadFull(int fd, std::span<uint8_t> data, int64_t offset);

// Creates `path` and any missing parents with `mode` (before the umask); an existing directory
// is success.
Status MkdirAll(const std::string& path, unsigned mode = 0777);

// The directory part of `path` ("." when it has none; "/" for a file in the root).
std::string DirOf(const std::string& path);

// Whether the files at `a` and `b` hold the same bytes (read in blocks, never whole).
Result<bool> SameBytes(const std::string& a, const std::string& b);

// Copies the file at `src` to `dst`, creating the destination's directory (0777) when it is
// missing and `makeFolder` is set (a copy into the user's folders passes false: a folder that
// is gone, an unplugged drive's mount point, is never made again). The bytes go to a temporary file in the destination's directory, which takes the
// source's permission bits (and its owner and group where the process may give them), is
// flushed to disk and then renamed over `dst`: a crash or a full disk never leaves a partial
// file at `dst`, which keeps its old content on any failure. The temporary name is recorded in
// `journal` before it exists.
class Journal;
Status CopyFile(Journal& journal, const std::string& src, const std::string& dst,
                bool makeFolder = true);

// Copies the file at `src` to `dst`, which must not exist yet and is created with permission
// bits 0600; on failure `dst` is removed. Not flushed: for working copies only.
Status CopyToNewFile(const std::string& src, const std::string& dst);

// Flushes a directory's entries (after a rename into it). Best effort: errors are returned for
// the caller to log or ignore.
Status SyncDir(const std::string& dir);

}  // namespace vok
