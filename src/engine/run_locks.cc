/*
 * Keeps runs that share a file from overlapping: a FileRunLock turns its paths into keys, waits
 * under the shared mutex until none of them is held, inserts them all at once, and on destruction
 * removes them and wakes every waiter.
 */
#include "engine/run_locks.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "engine/temp_names.h"

namespace vok {
namespace {

std::string idKey(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The keys of one path: its file's identity when it exists, and its name in its directory.
void addKeys(const std::string& path, std::vector<std::string>& keys) {
  auto abs = AbsolutePath(path);
  const std::string p = abs ? cleanPath(*abs) : cleanPath(path);
  struct stat st {};
  // The directory key lets an output that does not exist yet still collide with another run
  // writing that name; a directory that cannot be stat'ed falls back to the cleaned path.
  if (::stat(p.c_str(), &st) == 0) keys.push_back("f" + idKey(st));
  struct stat dir {};
  if (::stat(pathDir(p).c_str(), &dir) == 0) {
    keys.push_back("n" + idKey(dir) + "/" + pathBase(p));
  } else {
    keys.push_back("p" + p);
  }
}

}  // namespace

FileRunLock::FileRunLock(RunLocks& locks, const std::vector<std::string>& paths) : locks_(locks) {
  for (const auto& p : paths) {
    if (!p.empty()) addKeys(p, keys_);
  }
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  MutexLock lock(locks_.mu_);
  for (;;) {
    bool busy = false;
    for (const auto& k : keys_) busy = busy || locks_.held_.contains(k);
    if (!busy) break;
    locks_.freed_.Wait(locks_.mu_);
  }
  locks_.held_.insert(keys_.begin(), keys_.end());
}

FileRunLock::~FileRunLock() {
  MutexLock lock(locks_.mu_);
  for (const auto& k : keys_) locks_.held_.erase(k);
  locks_.freed_.NotifyAll();
}

}  // namespace vok
