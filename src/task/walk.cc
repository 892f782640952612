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

#include "base/file.h"
#include "base/journal.h"
#include "base/log.h"
#include "engine/temp_names.h"

namespace vok {
namespace {

// Names of the entries of the directory open as `dirFd`, sorted by bytes; false when it cannot be
// read. `dirFd` stays open.
bool readDirNames(int dirFd, std::vector<std::string>& names) {
  int fd = ::dup(dirFd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  ::rewinddir(d);
  names.clear();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return ok;
}

// Collects found files and hands them over in batches.
class Batcher {
 public:
  explicit Batcher(Chan<FoundBatch>& out) : out_(out) {}
  // False once the receiver has closed the channel.
  bool Add(PathFileInfo info) {
    if (batch_.empty()) started_ = std::chrono::steady_clock::now();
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
  // The folders being walked, root first: a folder met again below itself (a bind mount of an
  // ancestor) is not entered, or the walk would never end.
  std::vector<FileInode> ancestors;

  // Visits the file at `path` named `name` in the folder `dir` (already examined as `st`,
  // without following a link). Hands it over when it is an image file.
  bool file(const std::string& path, const std::string& name, const FileInode& dir,
            const struct stat& st) {
    if (!hasImageExtension(path)) return true;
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
    info.Path = path;
    info.Name = pathBase(path);
    return out.Add(std::move(info));
  }

  // Visits the folder open as `fd` at `path` (examined as `st`); false ends the walk of this
  // root.
  bool folder(const std::string& path, UniqueFd fd, const struct stat& st) {
    const FileInode self{st.st_dev, st.st_ino};
    for (const auto& a : ancestors) {
      if (a == self) return true;
    }
    std::vector<std::string> names;
    if (!readDirNames(fd.get(), names)) return false;
    ancestors.push_back(self);
    // Joining a cleaned directory with a plain name needs no second cleaning.
    std::string prefix = cleanPath(path);
    if (prefix != "/") prefix += '/';
    for (const auto& name : names) {
      if (!out.Tick()) return false;
      // An operation's temporary names (an encoder's second name of a photo, its side files)
      // come and go while the walk reads: never images of their own.
      if (IsLiveScratchName(st.st_dev, st.st_ino, name)) continue;
      std::string child = prefix + name;
      if (auto hook = walkBeforeExamine.load()) hook(child);
      struct stat cst {};
      if (::fstatat(fd.get(), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the folder was read (a run finishing here, the user deleting it): skipped.
        if (isGone(errno)) {
          LogDebug("walk: %v is gone, skipped", child);
          continue;
        }
        return false;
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
          return false;
        }
        struct stat sst {};
        if (::fstat(sub.get(), &sst) != 0) return false;
        if (!folder(child, std::move(sub), sst)) return false;
        continue;
      }
      if (!file(child, name, self, cst)) return false;
    }
    ancestors.pop_back();
    return true;
  }

  // Walks one root, kept exactly as it was passed in.
  void root(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid()) return;
      struct stat fst {};
      if (::fstat(fd.get(), &fst) != 0) return;
      ancestors.clear();
      (void)folder(path, std::move(fd), fst);
      return;
    }
    // A file given by its own path; a root that is a link to a folder is this link: not
    // entered, and no image either.
    struct stat dst {};
    const std::string dir = DirOf(path);
    if (::stat(dir.c_str(), &dst) != 0) return;
    (void)file(path, pathBase(path), {dst.st_dev, dst.st_ino}, st);
  }
};

}  // namespace

bool hasImageExtension(const std::string& path) {
  std::string ext = pathExt(path);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

std::atomic<void (*)(const std::string& path)> walkBeforeExamine{nullptr};

size_t FileInodeHash::operator()(const FileInode& k) const {
  return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^
                               static_cast<uint64_t>(k.dev));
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

void GrepImagesChan(Chan<FoundBatch>& out, const std::vector<std::string>& paths) {
  Batcher batcher(out);
  Walk walk{batcher, {}};
  for (const auto& root : paths) walk.root(root);
  batcher.Flush();
}

}  // namespace vok
