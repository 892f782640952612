// Which file a path names and the state of its content, as far as stat tells it: device and
// inode say which file, size and the modification and change times (nanoseconds) say whether
// its content may have changed. The change time cannot be set by a program, so a rewrite that
// puts the old modification time back still shows.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vok {

struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  bool operator==(const FileIdentity&) const = default;

  static FileIdentity Of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
};

}  // namespace vok
