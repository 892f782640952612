#include "base/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"

namespace vok {
namespace {

constexpr std::string_view kHeader = "vok-journal 1\n";
constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kNewSuffix = ".new";

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

void putField(std::string& out, std::string_view f) {
  out.append(f);
  out.push_back('\0');
}

// The device of the folder `dir` now, as JournalEntry::Scratch::dev spells it.
std::string deviceOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "-";
  return std::to_string(static_cast<uint64_t>(st.st_dev));
}

std::string encode(const JournalEntry& e) {
  std::string out(kHeader);
  for (const auto& s : e.scratch) {
    putField(out, "scratch");
    putField(out, s.dir);
    putField(out, s.prefix);
    putField(out, "dev");
    putField(out, deviceOf(s.dir));
  }
  return out;
}

// Reads fields back; false when the bytes are not an entry of this format.
bool decode(std::string_view in, JournalEntry& e) {
  if (!in.starts_with(kHeader)) return false;
  in.remove_prefix(kHeader.size());
  std::vector<std::string> fields;
  while (!in.empty()) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) return false;
    fields.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  for (size_t i = 0; i < fields.size();) {
    if (fields[i] == "scratch" && i + 3 <= fields.size()) {
      e.scratch.push_back({fields[i + 1], fields[i + 2], ""});
      i += 3;
    } else if (fields[i] == "dev" && i + 2 <= fields.size() && !e.scratch.empty()) {
      e.scratch.back().dev = fields[i + 1];
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens an existing record and takes its lock without waiting; an invalid descriptor when the
// record is gone or a live process holds it.
UniqueFd lockRecord(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

// Removes every file of `s.dir` whose name starts with `s.prefix`. Fails when the folder cannot
// be read (not there: an unmounted drive; no access) or a name in it cannot be removed: the
// names may still be there, and the record must stay for a later start.
Status removeScratch(const JournalEntry::Scratch& s) {
  // A prefix is a random name of the operation: never empty, never a path.
  if (s.prefix.size() < 8 || s.prefix.find('/') != std::string::npos) return {};
  DIR* d = ::opendir(s.dir.c_str());
  if (d == nullptr) {
    const int err = errno;
    // Not there now and not there when the run began (or a record that does not say): none
    // of the run's names can be in it.
    if ((err == ENOENT || err == ENOTDIR) && (s.dev == "-" || s.dev.empty())) return {};
    return Fail(Error::FromErrno(err, "open " + s.dir));
  }
  if (!s.dev.empty() && s.dev != "-") {
    struct stat st {};
    if (::fstat(::dirfd(d), &st) != 0 ||
        std::to_string(static_cast<uint64_t>(st.st_dev)) != s.dev) {
      ::closedir(d);
      // The run's folder is on a drive that is not mounted now: this is the folder under it.
      return Fail(Error::New("open " + s.dir + ": another file system than when the run began"));
    }
  }
  bool removed = false;
  Status st;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (!name.starts_with(s.prefix)) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) != 0) {
      if (errno != ENOENT) {
        Error e = Error::FromErrno(errno, "remove " + s.dir + "/" + ent->d_name);
        LogError("journal: %v", e);
        if (st) st = Fail(std::move(e));
      }
      continue;
    }
    removed = true;
    LogInfo("journal: removed %v/%v", s.dir, name);
  }
  ::closedir(d);
  if (removed) (void)SyncDir(s.dir);
  return st;
}

}  // namespace

void JournalRecord::Done() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  lock_.reset();
  if (journal_ != nullptr) journal_->unregisterLive(std::exchange(live_, 0));
}

void JournalRecord::Keep() {
  path_.clear();
  lock_.reset();
  if (journal_ != nullptr) journal_->unregisterLive(std::exchange(live_, 0));
}

uint64_t Journal::registerLive(const JournalEntry& e) {
  std::vector<LiveScratch> add;
  for (const auto& s : e.scratch) {
    struct stat st {};
    if (::stat(s.dir.c_str(), &st) == 0) add.push_back({0, st.st_dev, st.st_ino, s.prefix});
  }
  MutexLock lock(liveMu_);
  const uint64_t id = ++liveNext_;
  for (auto& a : add) {
    a.id = id;
    live_.push_back(std::move(a));
  }
  liveCount_.store(live_.size());
  return id;
}

void Journal::unregisterLive(uint64_t id) {
  if (id == 0) return;
  MutexLock lock(liveMu_);
  std::erase_if(live_, [id](const LiveScratch& l) { return l.id == id; });
  liveCount_.store(live_.size());
}

bool Journal::IsLive(dev_t dev, ino_t ino, std::string_view name) const {
  if (liveCount_.load() == 0) return false;
  MutexLock lock(liveMu_);
  for (const auto& l : live_) {
    if (l.dev == dev && l.ino == ino && name.starts_with(l.prefix)) return true;
  }
  return false;
}

Result<JournalRecord> Journal::Record(const JournalEntry& e) {
  // The names are live (the folder walk skips them) before they can exist, and until the
  // record is done.
  const uint64_t live = registerLive(e);
  auto r = write(e);
  // A full disk: the reserve makes room for this record (a Restore must not fail for want of a
  // few hundred bytes in the cache), and is made again once there is room.
  if (!r && releaseReserve()) {
    LogWarn("journal: %v; its reserve %v is used", r.error(), reservePath());
    r = write(e);
  }
  if (!r) {
    unregisterLive(live);
    return r;
  }
  if (!reserveHeld_.load(std::memory_order_relaxed)) makeReserve();
  r->journal_ = this;
  r->live_ = live;
  return r;
}

// Beside the journal's folder, which holds nothing but records.
std::string Journal::reservePath() const { return dir_ + ".reserve"; }

void Journal::makeReserve() const {
  const std::string path = reservePath();
  // Only with room to spare: the reserve never takes the last free space of a disk.
  struct statvfs fs {};
  if (::statvfs(DirOf(path).c_str(), &fs) != 0 ||
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < 16 * static_cast<uint64_t>(kReserveBytes)) {
    return;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) reserveHeld_.store(true, std::memory_order_relaxed);
    return;
  }
  if (::posix_fallocate(fd.get(), 0, kReserveBytes) != 0 || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return;
  }
  reserveHeld_.store(true, std::memory_order_relaxed);
}

bool Journal::releaseReserve() const {
  if (::unlink(reservePath().c_str()) != 0) return false;
  reserveHeld_.store(false, std::memory_order_relaxed);
  return true;
}

Result<JournalRecord> Journal::write(const JournalEntry& e) const {
  if (auto r = MkdirAll(dir_, 0700); !r) return Fail(r.error());
  const std::string data = encode(e);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto name = RandomHex(16);
    if (!name) return Fail(name.error());
    const std::string base = dir_ + "/" + *name;
    const std::string fresh = base + std::string(kNewSuffix);
    const std::string path = base + std::string(kEntrySuffix);
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return Fail(Error::FromErrno(errno, "open " + fresh));
    }
    auto fail = [&](Error err) -> Result<JournalRecord> {
      ::unlink(fresh.c_str());
      return Fail(std::move(err));
    };
    if (::flock(fd.get(), LOCK_EX) != 0) return fail(Error::FromErrno(errno, "lock " + fresh));
    if (auto w = writeAll(fd.get(), data, fresh); !w) return fail(w.error());
    if (::fsync(fd.get()) != 0) return fail(Error::FromErrno(errno, "sync " + fresh));
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
      return fail(Error::FromErrno(errno, "rename " + fresh + " " + path));
    }
    if (auto s = SyncDir(dir_); !s) {
      ::unlink(path.c_str());
      return Fail(s.error());
    }
    return JournalRecord(path, std::move(fd));
  }
  return Fail(Error::FromErrno(EEXIST, "open " + dir_));
}

int Journal::Recover() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) LogError("journal: %v", Error::FromErrno(errno, "open " + dir_));
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (endsWith(name, kEntrySuffix) || endsWith(name, kNewSuffix)) names.emplace_back(name);
  }
  ::closedir(d);

  int handled = 0;
  for (const std::string& name : names) {
    const std::string path = dir_ + "/" + name;
    UniqueFd fd = lockRecord(path);
    if (!fd.valid()) continue;  // gone, or a live process's
    // A record still under its first name was never acted upon: its names were not created.
    if (endsWith(name, kNewSuffix)) {
      ::unlink(path.c_str());
      continue;
    }
    ++handled;
    auto bytes = ReadFile(path);
    JournalEntry e;
    if (!bytes || !decode(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                           bytes->size()),
                          e)) {
      LogWarn("journal: %v is not a record; removed", path);
      ::unlink(path.c_str());
      continue;
    }
    // Every folder is tried; the record goes only when all of them are clean.
    std::optional<Error> left;
    for (const auto& s : e.scratch) {
      if (auto r = removeScratch(s); !r && !left) left = r.error();
    }
    if (left) {
      LogWarn("journal: %v stays for the next start: %v", path, *left);
      continue;
    }
    ::unlink(path.c_str());
  }
  (void)SyncDir(dir_);
  return handled;
}

const Error errorCacheDirInUse = Error::Fixed("in use by another process");

Result<UniqueFd> ClaimCacheDir(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  if (auto r = MkdirAll(path, 0777); !r) return Fail(r.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(errorCacheDirInUse);
    return Fail(Error::FromErrno(errno, "lock " + path));
  }
  return fd;
}

Result<std::string> RandomHex(size_t n) {
  std::vector<uint8_t> raw((n + 1) / 2);
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t r = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = raw[i / 2];
    out.push_back(kDigits[(i % 2 == 0 ? b >> 4 : b) & 0xf]);
  }
  return out;
}

}  // namespace vok
