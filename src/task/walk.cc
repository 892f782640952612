#include "task/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/file.h"
#include "base/journal.h"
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
    if (batch_.size() >= kWalkBatchFiles ||
        std::chrono::steady_clock::now() - started_ >= kWalkBatchAge) {
      return Flush();
    }
    return true;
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

// Visits `path` (already examined as `st`); false ends the walk of this root.
bool walk(const std::string& path, const struct stat& st, Batcher& out) {
  if (S_ISDIR(st.st_mode)) {
    // Entries are examined relative to the open folder: no walk of the whole path per entry.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return false;
    std::vector<std::string> names;
    if (!readDirNames(dir.get(), names)) return false;
    // Joining a cleaned directory with a plain name needs no second cleaning.
    std::string prefix = cleanPath(path);
    if (prefix != "/") prefix += '/';
    for (const auto& name : names) {
      // An operation's temporary names (an encoder's second name of a photo, its side files)
      // come and go while the walk reads: never images of their own.
      if (IsLiveScratchName(st.st_dev, st.st_ino, name)) continue;
      std::string child = prefix + name;
      struct stat cst {};
      if (::fstatat(dir.get(), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (!walk(child, cst, out)) return false;
    }
    return true;
  }
  if (!hasImageExtension(path)) return true;
  PathFileInfo info;
  info.Path = path;
  info.Name = pathBase(path);
  info.Size = st.st_size;
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim.tv_sec;
  return out.Add(std::move(info));
}

}  // namespace

bool hasImageExtension(const std::string& path) {
  std::string ext = pathExt(path);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

void GrepImagesChan(Chan<FoundBatch>& out, const std::vector<std::string>& paths) {
  Batcher batcher(out);
  for (const auto& root : paths) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) continue;
    // A root of a link to a directory is visited as the link itself: not entered.
    walk(root, st, batcher);
  }
  batcher.Flush();
}

}  // namespace vok
