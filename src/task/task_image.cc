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
    if (auto fixed = fixedPlacement()) return *fixed;
  }
  return placementFor(Option());
}

std::string TaskImage::OutputPath() const { return current().outputPath; }
bool TaskImage::isReplacing() const { return current().replacing; }
bool TaskImage::isReplacingWithDifferentFormat() const { return differentFormat(current()); }

std::string TaskImage::OriginalImagePath() const {
  if (!IsCompressed.load()) return Path;
  auto fixed = fixedPlacement();
  if (fixed && fixed->replacing) {
    std::string b = backupPath();
    if (!b.empty()) return b;
  }
  return Path;
}

std::string TaskImage::CompressedImagePath() const {
  if (!IsCompressed.load()) return "";
  auto fixed = fixedPlacement();
  return fixed ? fixed->outputPath : current().outputPath;
}

Result<int64_t> TaskImage::Compress() {
  MutexLock lock(mu_);
  if (IsCompressed.load()) return Fail(errorAlreadyCompressed);
  // The options are read once: a request that queues this image again meanwhile changes
  // nothing about this run, and the placement stays in force until a restore.
  Placement p = placementFor(Option());
  FileRunLock run({Path, p.outputPath});
  auto format = DetectFileFormat(Path);
  if (!format) return Fail(format.error());
  if (*format != "jpg" && *format != "png" && *format != "gif") return Fail(errorFormatNotSupported);
  // The result must be smaller than the file it would replace, as that file is now.
  auto originalSize = FileSize(Path);
  if (!originalSize) return Fail(originalSize.error());

  if (p.replacing) {
    if (auto r = backup(); !r) return Fail(r.error());
  }
  // A result with a name of its own (another folder, the WebP name) may find a file there.
  const bool ownName = !p.replacing || differentFormat(p);
  std::string occupant;
  int64_t size = 0;
  std::string resultFile;
  Commit commit;
  commit.sizeLimit = *originalSize;
  commit.resultSize = &size;
  commit.resultFile = &resultFile;
  if (differentFormat(p)) {
    char text[4096];
    ssize_t n = ::readlink(Path.c_str(), text, sizeof text);
    if (n > 0 && static_cast<size_t>(n) < sizeof text) p.linkText.assign(text, static_cast<size_t>(n));
  }
  commit.beforeReplace = [&](const std::string& result, const std::string& replaced) -> Status {
    if (ownName) {
      auto b = backupOccupant(p.outputPath);
      if (!b) return Fail(b.error());
      occupant = *b;
    }
    // The record of what is about to be replaced is on disk before anything is. (The hook runs
    // inside doCompress, under this image's lock.)
    mu_.AssertHeld();
    return recordRun(p, result, replaced, occupant, *originalSize);
  };
  // In place the result goes to the image's own name (the very file, whatever spelling the
  // output folder had), so a linked image keeps its link.
  const std::string writeTo = ownName ? p.outputPath : Path;
  if (auto r = doCompress(*format, p.options->format, Path, writeTo, *p.options, commit); !r) {
    // Nothing was replaced: `Path` and the output name hold what they held, so the copies
    // made for this run are not needed.
    if (r.error().Is(ErrorCompressLarger)) CompressedSize.store(size);
    if (int64_t id = catalogueId_.exchange(0); id != 0) {
      if (auto c = ActiveCatalogue(); c != nullptr) {
        if (auto d = c->Remove(id); !d) LogWarn("%v", d.error());
      }
    }
    if (!occupant.empty()) (void)removeFile(occupant);
    if (p.replacing) {
      if (std::string b = backupPath(); !b.empty()) (void)removeFile(b);
      storeText(backupPath_, "");
    }
    return Fail(r.error());
  }

  p.resultFile = resultFile;
  struct stat st {};
  if (::stat(resultFile.c_str(), &st) == 0) {
    p.resultDev = st.st_dev;
    p.resultIno = st.st_ino;
  }
  storeText(occupantPath_, occupant);
  CompressedSize.store(size);
  setFixedPlacement(std::make_shared<const Placement>(p));
  IsCompressed.store(true);
  restoreFailed_.store(false);
  // The WebP result sits beside the original, which now lives on only as the backup.
  if (differentFormat(p)) (void)removeFile(Path);
  // The result has its name: the entry is committed with the identities the files have now.
  if (int64_t id = catalogueId_.load(); id != 0) {
    if (auto c = ActiveCatalogue(); c != nullptr) {
      FileIdentity result = FileIdentity::Of(st), original;
      struct stat o {};
      if (!p.replacing && ::stat(Path.c_str(), &o) == 0) original = FileIdentity::Of(o);
      // Left uncommitted, the entry is settled by the next start-up.
      if (auto r = c->Commit(id, result, original); !r) LogWarn("%v", r.error());
    }
  }
  return size;
}

Status TaskImage::recordRun(const Placement& p, const std::string& result,
                            const std::string& replaced, const std::string& occupant,
                            int64_t originalSize) {
  Catalogue* cat = ActiveCatalogue();
  if (cat == nullptr) return {};
  CatalogueEntry e;
  e.path = Path;
  e.replacing = p.replacing;
  e.format = p.options->format;
  e.outputDir = p.options->output_dir;
  e.outputPath = p.outputPath;
  e.resultFile = replaced;
  e.linkText = p.linkText;
  struct stat st {};
  if (::stat(result.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + result));
  e.result = FileIdentity::Of(st);
  if (::stat(Path.c_str(), &st) == 0) e.original = FileIdentity::Of(st);
  e.originalSize = originalSize;
  e.backup = p.replacing ? backupPath() : std::string();
  e.occupant = occupant;
  // What verifying a copy later compares it with.
  auto check = [](const std::string& copy, uint32_t& crc, int64_t& size) -> Status {
    if (copy.empty()) return {};
    auto c = CheckFile(copy);
    if (!c) return Fail(c.error());
    crc = c->crc;
    size = c->size;
    return {};
  };
  if (auto r = check(e.backup, e.backupCrc, e.backupSize); !r) return r;
  if (auto r = check(e.occupant, e.occupantCrc, e.occupantSize); !r) return r;
  auto id = cat->Add(e);
  if (!id) return Fail(id.error());
  catalogueId_.store(*id);
  return {};
}

std::shared_ptr<TaskImage> TaskImage::Reattach(const CatalogueEntry& e, std::string path,
                                               bool allowGone, const FileIdentity* seen) {
  EntryState state;
  if (seen != nullptr && seen->ino != 0 && e.committed && e.replacing && !e.ownName() &&
      path == e.resultFile) {
    state = *seen == e.result ? EntryState::Compressed : EntryState::Changed;
  } else {
    state = StateOf(e);
  }
  if (state != EntryState::Compressed && !(allowGone && state == EntryState::Gone)) return nullptr;
  auto img = NewTaskImage(std::move(path), e.originalSize);
  auto options = std::make_shared<CompressOptions>();
  options->format = e.format;
  options->output_dir = e.outputDir;
  Placement p;
  p.options = options;
  p.replacing = e.replacing;
  p.outputPath = e.outputPath;
  p.resultFile = e.resultFile;
  p.linkText = e.linkText;
  p.resultDev = static_cast<dev_t>(e.result.dev);
  p.resultIno = static_cast<ino_t>(e.result.ino);
  MutexLock lock(img->mu_);
  storeText(img->backupPath_, e.backup);
  storeText(img->occupantPath_, e.occupant);
  img->catalogueId_.store(e.id);
  img->CompressedSize.store(e.result.size);
  img->setFixedPlacement(std::make_shared<const Placement>(std::move(p)));
  img->IsCompressed.store(true);
  return img;
}

Status TaskImage::Restore() {
  MutexLock lock(mu_);
  if (!IsCompressed.load()) return Fail(errorNotCompressed);
  auto fixed = fixedPlacement();
  const Placement p = fixed ? *fixed : placementFor(Option());
  FileRunLock run({Path, p.outputPath});
  if (p.replacing) {
    auto r = unbackup(p);
    if (!r && !backupPath().empty()) {
      // The copy back failed: the original is only in the backup, which stays recorded.
      LogError("restore of %v failed, the original stays in %v: %v", Path, backupPath(), r.error());
      restoreFailed_.store(true);
      return r;
    }
  }
  if (!p.replacing || differentFormat(p)) {
    if (auto r = undoOutput(p); !r) {
      LogError("restore of %v failed, the file that stood at %v stays in %v: %v", Path,
               p.outputPath, occupantPath(), r.error());
      restoreFailed_.store(true);
      return r;
    }
  }
  IsCompressed.store(false);
  CompressedSize.store(0);
  restoreFailed_.store(false);
  if (int64_t id = catalogueId_.exchange(0); id != 0) {
    if (auto c = ActiveCatalogue(); c != nullptr) {
      // The original is back; an entry left behind names copies that are gone, which the
      // catalogue's own listing shows as such.
      if (auto r = c->Remove(id); !r) LogWarn("%v", r.error());
    }
  }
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
// Moves the file at `target` to a free name of its own in its folder and returns that name.
Result<std::string> moveAside(const std::string& target) {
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
        return aside;
      }
      if (err == EEXIST) continue;
      if (err == ENAMETOOLONG) break;
      return Fail(Error::FromErrno(err, "rename " + target + " " + aside));
    }
  }
  return Fail(Error::FromErrno(EEXIST, "rename " + target));
}

Status keepEarlierBackup(const std::string& path, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "stat " + target));
  }
  Catalogue* cat = ActiveCatalogue();
  bool catalogued = false;
  if (cat != nullptr) {
    auto held = cat->Holds(target);
    if (!held) return Fail(held.error());
    catalogued = *held;
  }
  if (!catalogued) {
    auto same = SameBytes(path, target);
    if (!same) return Fail(same.error());
    if (*same) return {};  // overwriting it with the same bytes loses nothing
  }
  // A copy that the catalogue lists belongs to an earlier compression: it keeps it, under
  // another name.
  auto aside = moveAside(target);
  if (!aside) return Fail(aside.error());
  if (catalogued) {
    if (auto r = cat->Renamed(target, *aside); !r) return Fail(r.error());
  }
  LogInfo("kept an earlier backup of %v that differs from it as %v", path, *aside);
  return {};
}

}  // namespace

Result<std::string> TaskImage::backupOccupant(const std::string& outputPath) const {
  struct stat st {};
  if (::lstat(outputPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::FromErrno(errno, "stat " + outputPath));
  }
  // Only a file can be replaced by the result's name; anything else makes the rename fail.
  if (S_ISDIR(st.st_mode)) return std::string();
  const std::string dir = pathJoin(CacheDir, "backup/occupied");
  if (auto r = MkdirAll(dir, 0777); !r) return Fail(r.error());
  const std::string target = pathJoin(dir, cacheName(Path));
  if (auto r = keepEarlierBackup(outputPath, target); !r) return Fail(r.error());
  if (auto r = CopyFile(outputPath, target); !r) return Fail(r.error());
  LogInfo("%v holds a file this image did not write: backed up as %v", outputPath, target);
  return target;
}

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
  // Into the file that received the result (a linked image's target, so the link stays); the
  // WebP run took the original's name away, which comes back as it was named.
  const std::string to = differentFormat(p) || p.resultFile.empty() ? Path : p.resultFile;
  bool linked = false;
  if (!p.linkText.empty() && ::symlink(p.linkText.c_str(), Path.c_str()) == 0) {
    // The link again, if the file it leads to still holds the original; else the original.
    auto same = SameBytes(Path, b);
    linked = same && *same;
    if (!linked) ::unlink(Path.c_str());
  }
  if (!linked) {
    if (auto r = CopyFile(b, to); !r) return r;
  }
  Status removed = removeFile(b);
  storeText(backupPath_, "");
  return removed;
}

Status TaskImage::undoOutput(const Placement& p) {
  struct stat st {};
  const bool present = ::lstat(p.outputPath.c_str(), &st) == 0;
  const bool ours = present && p.resultIno != 0 && st.st_dev == p.resultDev && st.st_ino == p.resultIno;
  const std::string occupant = occupantPath();
  if (occupant.empty()) {
    if (ours) (void)removeFile(p.outputPath);
    return {};
  }
  if (ours || !present) {
    if (auto r = CopyFile(occupant, p.outputPath); !r) return r;
    (void)removeFile(occupant);
  } else {
    // Someone else's file holds the name by now: it is not replaced, and the one this image
    // replaced is kept in the cache.
    auto aside = moveAside(occupant);
    if (!aside) return Fail(aside.error());
    LogInfo("%v no longer holds the result of %v: the file it replaced is kept as %v",
            p.outputPath, Path, *aside);
  }
  storeText(occupantPath_, "");
  return {};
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

void TaskImage::settleEntry(const std::string& backup, const std::string& occupant) {
  const int64_t id = catalogueId_.exchange(0);
  Catalogue* cat = ActiveCatalogue();
  if (id == 0 || cat == nullptr) return;
  auto r = backup.empty() && occupant.empty() ? cat->Remove(id) : cat->SetCopies(id, backup, occupant);
  if (!r) LogWarn("%v", r.error());
}

void TaskImage::dropCacheFiles() {
  MutexLock lock(mu_);
  std::string keptBackup, keptOccupant;  // copies kept aside, which the catalogue goes on listing
  if (std::string b = backupPath(); !b.empty()) {
    if (restoreFailed_.load()) {
      // A restore could not copy it back: it is the only copy of the original.
      if (auto aside = moveAside(b)) {
        LogInfo("kept the backup of %v, the only copy of its original, as %v", Path, *aside);
        keptBackup = *aside;
      } else {
        LogError("cannot keep the backup of %v aside, it stays as %v: %v", Path, b, aside.error());
        keptBackup = b;
      }
    } else {
      (void)removeFile(b);
    }
    storeText(backupPath_, "");
  }
  if (std::string o = occupantPath(); !o.empty()) {
    // The only copy of the file the result replaced at the output name.
    if (auto aside = moveAside(o)) {
      LogInfo("kept the backup of the file that the result of %v replaced as %v", Path, *aside);
      keptOccupant = *aside;
    } else {
      LogError("cannot keep the backup of the file that the result of %v replaced aside, it stays as %v: %v",
               Path, o, aside.error());
      keptOccupant = o;
    }
    storeText(occupantPath_, "");
  }
  settleEntry(keptBackup, keptOccupant);
  if (std::string t = thumbnailPath(); !t.empty()) {
    (void)removeFile(t);
    setThumbnailRecord(nullptr);
  }
}

}  // namespace vok
