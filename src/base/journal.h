// The journal of temporary names: before an operation creates a temporary name beside a user's
// file or in the cache (an encoder's second name for its input and its output, the target-size
// side files, a copy on its way to its place), it records which names it may leave behind; the
// record goes when the names are gone. After a crash, the records left over say what to roll
// back, and start-up does it before anything is served (Recover).
//
// One record is one small file "<random>.entry" in the journal's directory, written under a
// temporary name, flushed and renamed into place before the operation goes on, so a record is
// either whole or absent. Its owner holds an exclusive flock on it while the operation runs, so
// a repair never takes a live operation's record (one process owns a cache directory, see
// ClaimCacheDir; the record locks hold also where that claim could not be made).
//
// Thread-safe: records are independent files; the journal's list of live names has its own
// leaf lock `liveMu_`, held only to read or change the list.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"

namespace vok {

// What one operation may leave behind: every name in `dir` that starts with `prefix` (a random
// name of the operation's own) belongs to it and is disposable after a crash. The user's files
// are never among them: an operation works on second names and copies, never on the originals'
// own names.
struct JournalEntry {
  struct Scratch {
    std::string dir;
    std::string prefix;
    // Written by Record: the folder's device number when the record was made (decimal), "-"
    // when the folder was not there then (nothing of the run can be in it), "" in a record
    // that does not say. Recovery cleans a folder only where it is the same file system.
    std::string dev;
  };
  std::vector<Scratch> scratch;
};

// A recorded entry; removes it when destroyed (or at Done). Move-only.
class Journal;
class JournalRecord {
 public:
  JournalRecord() = default;
  JournalRecord(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  JournalRecord(JournalRecord&& o) noexcept
      : path_(std::move(o.path_)),
        lock_(std::move(o.lock_)),
        journal_(std::exchange(o.journal_, nullptr)),
        live_(std::exchange(o.live_, 0)) {}
  JournalRecord& operator=(JournalRecord&& o) noexcept {
    if (this != &o) {
      Done();
      path_ = std::move(o.path_);
      lock_ = std::move(o.lock_);
      journal_ = std::exchange(o.journal_, nullptr);
      live_ = std::exchange(o.live_, 0);
    }
    return *this;
  }
  ~JournalRecord() { Done(); }

  // The operation's names are gone: the entry is removed.
  void Done();
  // The entry stays for the next start-up to repair (what a crash leaves; tests use it).
  void Keep();

 private:
  friend class Journal;
  std::string path_;
  UniqueFd lock_;
  Journal* journal_ = nullptr;  // whose live names `live_` registered
  uint64_t live_ = 0;           // this process's registration of the names (Journal::IsLive)
};

// The journal of one cache directory. One per process and cache directory, made at start-up
// and passed to whatever creates temporary names; it outlives every record it wrote.
class Journal {
 public:
  explicit Journal(std::string dir) : dir_(std::move(dir)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& dir() const { return dir_; }

  // Writes `e` durably (the directory is created when missing) and registers its names as live
  // in this process until the record is done. Fails when it cannot: the operation must then not
  // create its names.
  Result<JournalRecord> Record(const JournalEntry& e) EXCLUDES(liveMu_);

  // Whether `name` in the folder with device `dev` and inode `ino` is a temporary name of an
  // operation of this process that is under way: the folder walk of Include skips those, which
  // come and go while it reads (an encoder's second name of a photo looks like a photo).
  // Registration happens before a name is created and ends after it is removed, so a name that
  // is not live when this answers is either no temporary name or already gone.
  bool IsLive(dev_t dev, ino_t ino, std::string_view name) const EXCLUDES(liveMu_);

  // Rolls back every entry that no live process holds: the names it lists are removed, one INFO
  // line per name. An entry with a folder that cannot be cleaned now stays for the next start,
  // with a WARN line: a folder that was there when the record was made but is not now, or is
  // on another file system now (a drive that is not mounted), a folder without access, or a
  // name that cannot be removed. A folder that was not there when the record was made and is
  // still not there holds nothing of the run. Returns the number of entries handled.
  int Recover() const;

 private:
  friend class JournalRecord;
  Result<JournalRecord> write(const JournalEntry& e) const;
  // The reserve: a file of kReserveBytes beside the journal's folder, removed to make room for a
  // record on a full disk and made again after a record that fit, where 16 times its size is
  // free.
  static constexpr off_t kReserveBytes = 64 * 1024;
  std::string reservePath() const;
  void makeReserve() const;
  bool releaseReserve() const;  // whether there was one to remove
  uint64_t registerLive(const JournalEntry& e) EXCLUDES(liveMu_);
  void unregisterLive(uint64_t id) EXCLUDES(liveMu_);

  // One live registration: a folder's identity and a name prefix.
  struct LiveScratch {
    uint64_t id;
    dev_t dev;
    ino_t ino;
    std::string prefix;
  };
  std::string dir_;
  mutable Mutex liveMu_;
  std::vector<LiveScratch> live_ GUARDED_BY(liveMu_);
  uint64_t liveNext_ GUARDED_BY(liveMu_) = 0;
  // Entries in live_; read without the lock so a walk with nothing under way takes none.
  std::atomic<size_t> liveCount_{0};
  // Whether the reserve is known to be in place (a hint: the file is what counts).
  mutable std::atomic<bool> reserveHeld_{false};
};

// Makes this process the one owner of the cache directory `dir` (created when missing; "" is
// the working directory): an exclusive flock on the directory itself, taken without waiting
// and held for as long as the returned descriptor is open, which the caller keeps for the life
// of the process. The kernel drops it at once when the process ends, by a kill too, and child
// processes do not inherit it. No file is written for it. Two processes on one cache directory
// would overwrite and restore each other's backups. Fails with errorCacheDirInUse when another
// process holds it, or with the system's error.
Result<UniqueFd> ClaimCacheDir(const std::string& dir);

// "in use by another process": ClaimCacheDir found the cache directory taken.
extern const Error errorCacheDirInUse;

// A random name of `n` lower-case hexadecimal digits; fails when the system has no randomness.
Result<std::string> RandomHex(size_t n);

}  // namespace vok
