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

// Opens for reading (O_RDONLY | O_CLOEXEC).
Result<UniqueFd> OpenRead(const std::string& path);
// Reads the whole file.
Result<ByteVec> ReadFile(const std::string& path);
// Creates or truncates `path` with permission bits 0666 (before the umask) and writes `data`.
Status WriteFile(const std::string& path, std::span<const uint8_t> data);
// Size in bytes as the file system reports it.
Result<int64_t> FileSize(const std::string& path);
// Reads exactly up to data.size() bytes at `offset`; returns the count read (short at end of file).
Result<size_t> PreadFull(int fd, std::span<uint8_t> data, int64_t offset);

}  // namespace vok
