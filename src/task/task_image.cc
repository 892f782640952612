#include "task/task_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/journal.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/errors.h"
#include "engine/pipeline.h"
#include "engine/temp_names.h"
#include "format/decode.h"
#include "format/detect.h"
#include "thumb/thumbnail.h"

namespace vok {

Mutex thumbnailLock;

namespace {

std::atomic<uint64_t> idCounter{0};

bool sameDirectory(const std::string& a, const std::string& b) {
  if (cleanPath(a) == cleanPath(b)) return true;
  // The same directory under another spelling (a symbolic link, a bind mount) is still the
  // image's own directory: the result would replace the original, so it is an in-place run.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + path));
  return {};
}

}  // namespace

std::string cacheName(const std::string& path) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((path.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(path[k])); };
  for (; i + 3 <= path.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = path.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size) {
  return std::make_shared<TaskImage>(++idCounter, std::move(path), size);
}

Placement TaskImage::placementFor(std::shared_ptr<const CompressOptions> options) const {
  Placement p;
  if (!options) options = std::make_shared<const CompressOptions>();
  p.options = options;
  const std::string& dir = options->output_dir;
  p.replacing = dir.empty() || sameDirectory(dir, pathDir(Path));
  p.outputPath = dir.empty() ? Path : pathJoin(dir, pathBase(Path));
  if (options->format == "webp_lossy" || options->format == "webp_lossless") p.outputPath += ".webp";
  return p;
}

bool TaskImage::differentFormat(const Placement& p) const {
  return p.replacing && pathBase(p.outputPath) != pathBase(Path);
}

Placement TaskImage::current() const {
  if (IsCompressed.load()) {
    if (auto fixed = placement_.load()) return *fixed;
  }
  return placementFor(Option());
}

std::string TaskImage::OutputPath() const { return current().outputPath; }
bool TaskImage::isReplacing() const { return current().replacing; }
bool TaskImage::isReplacingWithDifferentFormat() const { return differentFormat(current()); }

std::string TaskImage::OriginalImagePath() const {
  if (!IsCompressed.load()) return Path;
  auto fixed = placement_.load();
  if (fixed && fixed->replacing) {
    std::string b = backupPath();
    if (!b.empty()) return b;
  }
  return Path;
}

std::string TaskImage::CompressedImagePath() const {
  if (!IsCompressed.load()) return "";
  auto fixed = placement_.load();
  return fixed ? fixed->outputPath : current().outputPath;
}

Status TaskImage::Compress() {
  MutexLock lock(mu_);
  if (IsCompressed.load()) return Fail(errorAlreadyCompressed);
  auto format = DetectFileFormat(Path);
  if (!format) return Fail(format.error());
  if (*format != "jpg" && *format != "png" && *format != "gif") return Fail(errorFormatNotSupported);

  // The options are read once: a request that queues this image again meanwhile changes
  // nothing about this run, and the placement stays in force until a restore.
  const Placement p = placementFor(Option());
  if (p.replacing) {
    if (auto r = backup(); !r) return r;
  }
  if (auto r = doCompress(*format, p.options->format, Path, p.outputPath, *p.options); !r) return r;

  std::optional<Error> err;
  if (auto size = getFileSize(p.outputPath); !size) {
    err = size.error();
  } else {
    CompressedSize.store(*size);
    if (*size >= OriginalSize) err = ErrorCompressLarger;
  }
  if (!err) {
    placement_.store(std::make_shared<const Placement>(p));
    IsCompressed.store(true);
    // The WebP result sits beside the original, which now lives on only as the backup.
    if (differentFormat(p)) (void)removeFile(Path);
    return {};
  }

  // Undo. In place: the original back over the result. A copy-back that fails leaves the
  // original only in the backup, so the image stays compressed with its backup recorded: a later
  // Compress cannot overwrite that backup, and Restore can still bring the original back.
  if (p.replacing) {
    if (auto r = unbackup(p); !r && !backupPath().empty()) {
      LogError("undo of %v failed, the original stays in %v: %v", Path, backupPath(), r.error());
      placement_.store(std::make_shared<const Placement>(p));
      IsCompressed.store(true);
    }
  }
  return Fail(*err);
}

Status TaskImage::Restore() {
  MutexLock lock(mu_);
  if (!IsCompressed.load()) return Fail(errorNotCompressed);
  auto fixed = placement_.load();
  const Placement p = fixed ? *fixed : placementFor(Option());
  if (p.replacing) {
    auto r = unbackup(p);
    if (!r && !backupPath().empty()) {
      // The copy back failed: the original is only in the backup, which stays recorded.
      LogError("restore of %v failed, the original stays in %v: %v", Path, backupPath(), r.error());
      return r;
    }
  } else {
    (void)removeFile(p.outputPath);
  }
  IsCompressed.store(false);
  CompressedSize.store(0);
  return {};
}

namespace {

// Renames `from` to `to` only when `to` does not exist yet.
bool renameNoReplace(const std::string& from, const std::string& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  return false;
}

// A backup file at `target` that this image did not make in this run is left from an earlier
// run of the process (backups outlive it, the registry does not). When its bytes differ from
// the file about to be backed up it may be the only copy of a true original (the file at `path`
// being an earlier result), so it is moved aside under a name of its own in the same folder
// instead of being overwritten: "<name>.earlier-<UTC time>[-N]", or "earlier-<UTC time>[-N]"
// where that name would be too long.
Status keepEarlierBackup(const std::string& path, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "stat " + target));
  }
  auto same = SameBytes(path, target);
  if (!same) return Fail(same.error());
  if (*same) return {};  // overwriting it with the same bytes loses nothing

  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string dir = DirOf(target);
  const std::string base = target.substr(dir.size() + (dir == "/" ? 0 : 1));
  for (const std::string& prefix : {base + ".", std::string()}) {
    for (int n = 0; n < 1000; ++n) {
      std::string aside = pathJoin(dir, prefix + "earlier-" + stamp +
                                            (n == 0 ? std::string() : "-" + std::to_string(n)));
      int err = 0;
      if (renameNoReplace(target, aside, err)) {
        (void)SyncDir(dir);
        LogInfo("kept an earlier backup of %v that differs from it as %v", path, aside);
        return {};
      }
      if (err == EEXIST) continue;
      if (err == ENAMETOOLONG) break;
      return Fail(Error::FromErrno(err, "rename " + target + " " + aside));
    }
  }
  return Fail(Error::FromErrno(EEXIST, "rename " + target));
}

}  // namespace

Status TaskImage::backup() {
  const std::string dir = pathJoin(CacheDir, "backup");
  if (auto r = MkdirAll(dir, 0777); !r) return r;
  const std::string target = pathJoin(dir, cacheName(Path));
  // A backup this image recorded (left by a failed attempt) holds the same original and is
  // simply overwritten; any other file of that name is kept.
  if (backupPath().empty()) {
    if (auto r = keepEarlierBackup(Path, target); !r) return r;
  }
  if (auto r = CopyFile(Path, target); !r) return r;
  storeText(backupPath_, target);
  return {};
}

Status TaskImage::unbackup(const Placement& p) {
  const std::string b = backupPath();
  if (b.empty()) return Fail(errorNoBackup);
  if (auto r = CopyFile(b, Path); !r) return r;
  Status removed = removeFile(b);
  storeText(backupPath_, "");
  if (differentFormat(p)) (void)removeFile(p.outputPath);
  return removed;
}

namespace {

// Thumbnail folders already cleared of scratch files by this process.
std::set<std::string> sweptThumbnailDirs GUARDED_BY(thumbnailLock);

// Deletes the scratch files (".<random>.part") that a process ended in the middle of writing a
// preview left in `dir`; once per folder and process, before this process writes its first.
void sweepThumbnailScratch(const std::string& dir) REQUIRES(thumbnailLock) {
  if (!sweptThumbnailDirs.insert(dir).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > 6 && name.front() == '.' && name.ends_with(".part")) {
      (void)::unlink(pathJoin(dir, std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

Result<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return FileIdentity::Of(st);
}

}  // namespace

bool TaskImage::thumbnailCurrent(const ThumbnailRecord& t) const {
  const std::string source = OriginalImagePath();
  if (source != t.sourcePath) return false;
  auto s = identityOf(source);
  if (!s || !(*s == t.source)) return false;
  auto f = identityOf(t.path);
  return f && *f == t.file;
}

Result<std::string> TaskImage::ThumbnailImagePath() {
  if (auto t = thumbnailRecord(); t && thumbnailCurrent(*t)) return t->path;
  MutexLock previews(thumbnailLock);
  MutexLock lock(mu_);
  // Another request may have made it while this one waited.
  if (auto t = thumbnailRecord(); t && thumbnailCurrent(*t)) return t->path;
  if (auto r = initThumbnailPath(); !r) return Fail(r.error());
  return thumbnailPath();
}

Status TaskImage::initThumbnailPath() {
  // The picture's identity is taken before it is read: should it change while the preview is
  // made, the record is already out of date and the next request makes the preview again.
  const std::string source = OriginalImagePath();
  auto sourceId = identityOf(source);
  if (!sourceId) return Fail(sourceId.error());
  auto img = MakeThumbnail(source);
  if (!img) return Fail(img.error());
  auto png = PNGImageToBytes(*img);
  if (!png) return Fail(png.error());
  const std::string dir = pathJoin(CacheDir, "thumbnail");
  if (auto r = MkdirAll(dir, 0777); !r) return r;
  sweepThumbnailScratch(dir);
  const std::string file = pathJoin(dir, cacheName(Path));
  // Written beside its place and renamed into it: the name never shows half a preview, and the
  // new file is another inode than the old one, so its entity tag differs.
  auto tmpName = RandomHex(16);
  if (!tmpName) return Fail(tmpName.error());
  const std::string tmp = pathJoin(dir, "." + *tmpName + ".part");
  if (auto r = WriteFile(tmp, *png); !r) {
    (void)::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmp + " " + file);
    (void)::unlink(tmp.c_str());
    return Fail(std::move(err));
  }
  auto fileId = identityOf(file);
  if (!fileId) return Fail(fileId.error());
  setThumbnailRecord(std::make_shared<const ThumbnailRecord>(ThumbnailRecord{file, *fileId, source, *sourceId}));
  return {};
}

void TaskImage::dropCacheFiles() {
  MutexLock lock(mu_);
  if (std::string b = backupPath(); !b.empty()) {
    (void)removeFile(b);
    storeText(backupPath_, "");
  }
  if (std::string t = thumbnailPath(); !t.empty()) {
    (void)removeFile(t);
    setThumbnailRecord(nullptr);
  }
}

}  // namespace vok
