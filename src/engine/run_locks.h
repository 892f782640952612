// One run per file at a time: a compression or a restore holds the files it reads and writes
// (each known by its device and inode when it exists, and by its directory's device and inode
// with its name), and a second run that needs any of them waits until the first has let go. All
// of a run's files are taken at once, so two runs never wait on each other.
//
// One RunLocks per cache context (cache_context.h), shared by the queued compressions, the
// restores and CompressSync. Thread-safe: `mu_` guards the set of held keys; it is a leaf,
// taken after an image's lock, and no other lock is held while a run waits for its files.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace vok {

class RunLocks {
 public:
  RunLocks() = default;
  RunLocks(const RunLocks&) = delete;
  RunLocks& operator=(const RunLocks&) = delete;

 private:
  friend class FileRunLock;
  Mutex mu_;
  CondVar freed_;
  std::set<std::string> held_ GUARDED_BY(mu_);
};

// Holds the files of `paths` in `locks` for its lifetime (waiting while another run holds any).
class FileRunLock {
 public:
  FileRunLock(RunLocks& locks, const std::vector<std::string>& paths);
  ~FileRunLock();
  FileRunLock(const FileRunLock&) = delete;
  FileRunLock& operator=(const FileRunLock&) = delete;

 private:
  RunLocks& locks_;
  std::vector<std::string> keys_;
};

}  // namespace vok
