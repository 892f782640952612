#include "task/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/journal.h"
#include "base/log.h"
#include "base/mutex.h"
#include "engine/temp_names.h"

namespace vok {
namespace {

// Names of the entries of the directory open as `dirFd`, sorted by bytes; false when it cannot be
// read. `dirFd` stays open; `buf` is the walk's buffer for the raw entries, reused from folder
// to folder (large, so a folder of thousands of files takes a few calls).
bool readDirNames(int dirFd, std::vector<std::string>& names, std::vector<char>& buf) {
  names.clear();
  if (::lseek(dirFd, 0, SEEK_SET) < 0) return false;
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return true;
}

// What examining one entry gave: its metadata, or the errno of the failed fstatat (0: none).
struct Examined {
  struct stat st;
  int err;
};

void examine(int dirFd, const std::string* names, size_t count, Examined* out) {
  for (size_t i = 0; i < count; ++i) {
    out[i].err = ::fstatat(dirFd, names[i].c_str(), &out[i].st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
}

// A second thread that examines part of a folder's entries while the walk examines the rest:
// the calls cost the kernel's time, not ours, and two of them run at once where `find` runs
// one. One job at a time; the walk waits for it before it uses the results, so the two threads
// never touch the same element.
class StatHelper {
 public:
  StatHelper() = default;
  StatHelper(const StatHelper&) = delete;
  StatHelper& operator=(const StatHelper&) = delete;
  ~StatHelper() {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(mu_);
      stop_ = true;
      cv_.NotifyAll();
    }
    thread_.join();
  }

  // Starts examining `count` names of the folder `dirFd` into `out`; false when no thread can
  // be had (the caller examines them itself). `names`, `out` and `dirFd` stay valid until Wait.
  bool Post(int dirFd, const std::string* names, size_t count, Examined* out) {
    if (!thread_.joinable()) {
      if (failed_) return false;
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        failed_ = true;
        return false;
      }
    }
    MutexLock lock(mu_);
    job_ = {dirFd, names, count, out};
    pending_ = true;
    cv_.NotifyAll();
    return true;
  }

  // Returns once the posted job is done.
  void Wait() {
    MutexLock lock(mu_);
    while (pending_) cv_.Wait(mu_);
  }

 private:
  struct Job {
    int dirFd = -1;
    const std::string* names = nullptr;
    size_t count = 0;
    Examined* out = nullptr;
  };

  void run() {
    for (;;) {
      Job j;
      {
        MutexLock lock(mu_);
        while (!pending_ && !stop_) cv_.Wait(mu_);
        if (stop_) return;
        j = job_;
      }
      examine(j.dirFd, j.names, j.count, j.out);  // no lock held while the kernel works
      MutexLock lock(mu_);
      pending_ = false;
      cv_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_;
  Job job_ GUARDED_BY(mu_);
  bool pending_ GUARDED_BY(mu_) = false;  // a job is posted and not done yet
  bool stop_ GUARDED_BY(mu_) = false;
  bool failed_ = false;  // the walk's thread only
  std::thread thread_;
};

// Entries examined at once (split between the walk and its helper): few enough that the batch
// age is still checked every fraction of a millisecond, enough that the hand-over is cheap
// beside the calls. A smaller run is examined by the walk alone.
constexpr size_t kExamineAhead = 256;
constexpr size_t kExamineSplitMin = 16;

// Collects found files and hands them over in batches.
class Batcher {
 public:
  explicit Batcher(Chan<FoundBatch>& out) : out_(out) {}
  // False once the receiver has closed the channel.
  bool Add(PathFileInfo info) {
    if (batch_.empty()) {
      started_ = std::chrono::steady_clock::now();
      batch_.reserve(kWalkBatchFiles);
    }
    batch_.push_back(std::move(info));
    if (batch_.size() >= kWalkBatchFiles) return Flush();
    return Tick();
  }
  // Hands the batch over once it is old enough; called at every entry, so a few images among
  // many other files still reach the receiver while the walk goes on.
  bool Tick() {
    if (batch_.empty() || std::chrono::steady_clock::now() - started_ < kWalkBatchAge) return true;
    return Flush();
  }
  bool Flush() {
    if (batch_.empty()) return true;
    FoundBatch b;
    b.swap(batch_);
    return out_.Send(std::move(b));
  }

 private:
  Chan<FoundBatch>& out_;
  FoundBatch batch_;
  std::chrono::steady_clock::time_point started_;
};

bool isGone(int err) { return err == ENOENT || err == ENOTDIR; }

void fill(PathFileInfo& info, const struct stat& st) {
  info.Size = st.st_size;
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim.tv_sec;
  info.Identity = FileIdentity::Of(st);
}

// The keys of the file `st` at `real`, a path whose last name is no link: its inode, and its
// folder's inode with its name. Only a regular file has keys (`shown` names it in the error).
Status regularFileKeys(const std::string& shown, const std::string& real, const struct stat& st,
                       FileKeys& keys) {
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + shown + ": not a regular file"));
  struct stat dst {};
  const std::string dir = DirOf(real);
  if (::stat(dir.c_str(), &dst) != 0) return Fail(Error::FromErrno(errno, "stat " + dir));
  keys.inode = {st.st_dev, st.st_ino};
  keys.place = {dst.st_dev, dst.st_ino, pathBase(real)};
  return {};
}

// The file a link at `path` names, when it is a regular file: its metadata in `st`, its keys in
// `keys`. Nothing is opened.
Status followLink(const std::string& path, struct stat& st, FileKeys& keys) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::FromErrno(errno, "realpath " + path));
  const std::string target(real);
  ::free(real);
  // The resolved path has no link left in it: its folder and name are the file's place.
  if (::lstat(target.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + target));
  return regularFileKeys(path, target, st, keys);
}

struct Walk {
  Batcher& out;
  const bool helped;  // runs are split with `helper`
  const Journal* journal;  // whose live temporary names are skipped; may be null
  // The folders being walked, root first: a folder met again below itself (a bind mount of an
  // ancestor) is not entered, or the walk would never end.
  std::vector<FileInode> ancestors{};
  std::vector<char> direntBuf = std::vector<char>(256 * 1024);
  StatHelper helper{};
  // Why the walk of the current root stopped early, when it was no closed receiver: the path
  // that could not be read and the error.
  std::string stoppedAt{};
  int stopErr = 0;

  bool stop(const std::string& path, int err) {
    stoppedAt = path;
    stopErr = err;
    return false;
  }

  // Visits the file `name` in the folder `dir` (already examined as `st`, without following a
  // link), `path` being its whole path (taken). Hands it over when it is an image file.
  bool file(std::string&& path, const std::string& name, const FileInode& dir,
            const struct stat& st) {
    if (!hasImageExtension(name)) return true;
    PathFileInfo info;
    if (S_ISREG(st.st_mode)) {
      fill(info, st);
      info.Keys = {{st.st_dev, st.st_ino}, {dir.dev, dir.ino, name}};
    } else if (S_ISLNK(st.st_mode)) {
      // A link is an image only when it names a regular file; the image is that file.
      struct stat target {};
      if (!followLink(path, target, info.Keys)) return true;
      fill(info, target);
    } else {
      return true;  // a FIFO, a socket or a device: never an image, never opened
    }
    info.Path = std::move(path);
    info.Name = name;
    return out.Add(std::move(info));
  }

  // Examines the names from `from` on (a run of up to kExamineAhead, split with the helper when
  // it is long enough) into `ex`; returns the end of the run.
  size_t examineRun(int dirFd, const std::vector<std::string>& names, size_t from,
                    std::vector<Examined>& ex) {
    const size_t count = std::min(kExamineAhead, names.size() - from);
    const size_t mine = count / 2;
    if (helped && count >= kExamineSplitMin &&
        helper.Post(dirFd, names.data() + from + mine, count - mine, ex.data() + from + mine)) {
      examine(dirFd, names.data() + from, mine, ex.data() + from);
      helper.Wait();
    } else {
      examine(dirFd, names.data() + from, count, ex.data() + from);
    }
    return from + count;
  }

  // Visits the folder open as `fd` at `path` (examined as `st`); false ends the walk of this
  // root.
  bool folder(const std::string& path, UniqueFd fd, const struct stat& st) {
    const FileInode self{st.st_dev, st.st_ino};
    for (const auto& a : ancestors) {
      if (a == self) return true;
    }
    std::vector<std::string> names;
    if (!readDirNames(fd.get(), names, direntBuf)) return stop(path, errno);
    ancestors.push_back(self);
    // Joining a cleaned directory with a plain name needs no second cleaning.
    std::string prefix = cleanPath(path);
    if (prefix != "/") prefix += '/';
    // The entries are examined a run ahead of their visit (two threads share a run); with the
    // test hook installed, each just after the hook, as it is visited.
    std::vector<Examined> ex(names.size());
    size_t examined = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (!out.Tick()) return false;
      // An operation's temporary names (an encoder's second name of a photo, its side files)
      // come and go while the walk reads: never images of their own.
      if (journal != nullptr && journal->IsLive(st.st_dev, st.st_ino, name)) continue;
      std::string child;
      child.reserve(prefix.size() + name.size());
      child.append(prefix).append(name);
      if (auto hook = walkBeforeExamine.load()) {
        hook(child);
        examine(fd.get(), &name, 1, &ex[i]);
        examined = std::max(examined, i + 1);
      } else if (i >= examined) {
        examined = examineRun(fd.get(), names, i, ex);
      }
      const struct stat& cst = ex[i].st;
      if (ex[i].err != 0) {
        // Gone since the folder was read (a run finishing here, the user deleting it): skipped.
        if (isGone(ex[i].err)) {
          LogDebug("walk: %v is gone, skipped", child);
          continue;
        }
        return stop(child, ex[i].err);
      }
      if (S_ISDIR(cst.st_mode)) {
        UniqueFd sub(::openat(fd.get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!sub.valid()) {
          // Gone, or replaced by something that is no folder, since it was examined.
          if (isGone(errno) || errno == ELOOP) {
            LogDebug("walk: %v is gone, skipped", child);
            continue;
          }
          return stop(child, errno);
        }
        struct stat sst {};
        if (::fstat(sub.get(), &sst) != 0) return stop(child, errno);
        if (!folder(child, std::move(sub), sst)) return false;
        continue;
      }
      if (!file(std::move(child), name, self, cst)) return false;
    }
    ancestors.pop_back();
    return true;
  }

  // Walks one root, kept exactly as it was passed in. Returns why it added nothing or stopped
  // early, or "" when it was walked whole (or the receiver closed).
  std::string root(const std::string& path) {
    auto errnoText = [](int err) { return Error::FromErrno(err, "").text(); };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errnoText(errno);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid()) return errnoText(errno);
      struct stat fst {};
      if (::fstat(fd.get(), &fst) != 0) return errnoText(errno);
      ancestors.clear();
      stopErr = 0;
      if (folder(path, std::move(fd), fst) || stopErr == 0) return "";
      if (stoppedAt == path) return errnoText(stopErr);
      return "walked in part: " + stoppedAt + ": " + errnoText(stopErr);
    }
    // A file given by its own path; a root that is a link to a folder is this link: not
    // entered, and no image either.
    struct stat target {};
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      return "a link to a folder: links are not followed";
    }
    if (!hasImageExtension(pathBase(path))) return "not a JPEG, PNG or GIF file (by its name)";
    if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 &&
                                  S_ISREG(target.st_mode))) {
      return "not a regular file";
    }
    struct stat dst {};
    const std::string dir = DirOf(path);
    if (::stat(dir.c_str(), &dst) != 0) return errnoText(errno);
    (void)file(std::string(path), pathBase(path), {dst.st_dev, dst.st_ino}, st);
    return "";
  }
};

}  // namespace

bool hasImageExtension(const std::string& path) {
  // The extension: from the last dot of the last element on.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const std::string_view ext = std::string_view(path).substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return false;
  char low[4];
  for (size_t i = 0; i < ext.size(); ++i) {
    low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  }
  const std::string_view e(low, ext.size());
  return e == "png" || e == "jpg" || e == "jpeg" || e == "gif";
}

std::atomic<void (*)(const std::string& path)> walkBeforeExamine{nullptr};
std::atomic<bool> walkAlwaysHelped{false};

size_t FileInodeHash::operator()(const FileInode& k) const {
  // Files made one after another have neighbouring inode numbers: kept as neighbours, they fill
  // neighbouring buckets, and registering a tree touches memory in order.
  return static_cast<size_t>(static_cast<uint64_t>(k.ino) +
                             static_cast<uint64_t>(k.dev) * 0x9e3779b97f4a7c15ULL);
}

size_t FilePlaceHash::operator()(const FilePlace& k) const {
  return FileInodeHash()({k.dev, k.ino}) ^ std::hash<std::string>()(k.name);
}

Result<FileKeys> IdentifyImageFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  FileKeys keys;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (auto r = followLink(path, target, keys); !r) return Fail(r.error());
    return keys;
  }
  if (auto r = regularFileKeys(path, path, st, keys); !r) return Fail(r.error());
  return keys;
}

void GrepImagesChan(Chan<FoundBatch>& out, const std::vector<std::string>& paths,
                    const Journal* journal, std::vector<PathProblem>* unwalked) {
  Batcher batcher(out);
  Walk walk{batcher, walkAlwaysHelped.load() || std::thread::hardware_concurrency() >= 3,
            journal};
  for (const auto& root : paths) {
    std::string why = walk.root(root);
    if (!why.empty() && unwalked != nullptr) unwalked->push_back({root, std::move(why)});
  }
  batcher.Flush();
}

}  // namespace vok
