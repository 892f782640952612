// Undoing a compression (Restore) and dropping an image's cache files (Remove).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/file.h"
#include "catalogue/catalogue.h"
#include "base/log.h"
#include "engine/errors.h"
#include "engine/run_locks.h"
#include "task/kept_copies.h"
#include "task/task_image.h"

namespace vok {

Status TaskImage::Restore(CacheContext& cache) {
  MutexLock lock(mu_);
  // A compression under way is ended first; one that already replaced the file has finished and
  // is restored below like any other.
  endRun();
  auto s = compressed_.Get();
  if (!IsCompressed.load() || !s) return Fail(errorNotCompressed);
  const Placement& p = s->placement;
  FileRunLock run(cache.runLocks(), {Path, p.outputPath});
  if (auto r = checkBeforeRestore(*s); !r) {
    // Nothing was touched; the copies stay the only way back, also if the image is removed.
    LogWarn("%v", r.error());
    restoreFailed_.store(true);
    return r;
  }
  CompressedState left = *s;
  if (p.replacing) {
    auto r = unbackup(cache, left);
    if (!r) {
      // The copy back failed: the original is only in the backup, which stays recorded.
      LogError("restore of %v failed, the original stays in %v: %v", Path, left.backup, r.error());
      restoreFailed_.store(true);
      return r;
    }
  }
  std::string occupantLeft;  // put back at the output name: deleted once the entry is gone
  if (p.ownName()) {
    if (auto r = undoOutput(cache, left, occupantLeft); !r) {
      LogError("restore of %v failed, the file that stood at %v stays in %v: %v", Path,
               p.outputPath, left.occupant, r.error());
      // What is restored so far stays restored (in place, the original is back: its copy goes
      // once the entry no longer lists it); the rest stays recorded.
      if (p.replacing && !left.backup.empty()) {
        if (left.catalogueId == 0 || cache.catalogue().SetCopies(left.catalogueId, "", left.occupant)) {
          (void)RemoveFile(left.backup);
          left.backup.clear();
        }
      }
      compressed_.Set(std::make_shared<const CompressedState>(left));
      restoreFailed_.store(true);
      return r;
    }
  }
  IsCompressed.store(false);
  CompressedSize.store(0);
  restoreFailed_.store(false);
  compressed_.Set(nullptr);
  // The copies go only once the catalogue no longer lists them: a catalogue that cannot be
  // written keeps its entry, and the entry keeps its copies (a stale entry that names copies
  // that are gone would be worse than one more copy in the cache).
  bool unlisted = true;
  if (left.catalogueId != 0) {
    if (auto r = cache.catalogue().Remove(left.catalogueId); !r) {
      unlisted = false;
      LogError("the original of %v is back, but the catalogue cannot drop its entry, so its "
               "copies stay in the cache: %v",
               Path, r.error());
    }
  }
  if (unlisted) {
    if (!left.backup.empty()) (void)RemoveFile(left.backup);
    if (!occupantLeft.empty()) (void)RemoveFile(occupantLeft);
  }
  return {};
}

namespace {

// "13 bytes, CRC-32 0a1b2c3d"
std::string sums(int64_t size, uint32_t crc) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld bytes, CRC-32 %08x", static_cast<long long>(size), crc);
  return buf;
}

// The copy at `copy` holds what was recorded of it.
Status checkCopy(const std::string& copy, int64_t size, uint32_t crc, const char* what) {
  auto c = CheckFile(copy);
  if (!c) {
    return Fail(Error::New(std::string("restore refused: ") + what + " " + copy +
                           " cannot be read (" + c.error().text() + "); nothing was changed"));
  }
  if (size >= 0 && (c->size != size || c->crc != crc)) {
    return Fail(Error::New(std::string("restore refused: ") + what + " " + copy +
                           " is damaged (" + sums(c->size, c->crc) + "; recorded: " +
                           sums(size, crc) + "); nothing was changed"));
  }
  return {};
}

// The folder that a Restore writes into is there, and on the drive the result was written to
// (`dev`, 0 when not known): an unplugged drive's empty mount point, or a folder renamed, is
// never written into or made again.
Status checkFolder(const std::string& dir, uint64_t dev) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error::New("restore refused: the folder " + dir +
                           " is gone (is the drive mounted?); nothing was changed"));
  }
  if (dev != 0 && static_cast<uint64_t>(st.st_dev) != dev) {
    return Fail(Error::New("restore refused: the folder " + dir +
                           " is not on the drive it was on when compressed (is the drive "
                           "mounted?); nothing was changed"));
  }
  return {};
}

// Where a Restore writes the original: into the file that received the result (a linked
// image's target, so the link stays); a WebP run took the original's name away, which comes
// back as it was named.
std::string restoreTarget(const std::string& path, const Placement& p) {
  return p.ownName() || p.resultFile.empty() ? path : p.resultFile;
}

// Whether the file `st` is still the result a compression left (`result`, known when its inode
// is not 0): the same file with the same size and modification time. A rename or a change of
// mode changes neither; an edit changes both or one.
bool stillResult(const struct stat& st, const FileIdentity& result) {
  if (result.ino == 0) return true;
  const FileIdentity now = FileIdentity::Of(st);
  return now.dev == result.dev && now.ino == result.ino && now.size == result.size &&
         now.mtimeNs == result.mtimeNs;
}

}  // namespace

Status TaskImage::checkBeforeRestore(const CompressedState& s) {
  const Placement& p = s.placement;
  if (p.replacing) {
    if (s.backup.empty()) return Fail(errorNoBackup);
    const std::string to = restoreTarget(Path, p);
    if (auto r = checkFolder(DirOf(to), p.resultDev); !r) return r;
    if (auto r = checkCopy(s.backup, s.backupSize, s.backupCrc, "the kept original"); !r) return r;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      // WebP in place took the original's name away: a file there now is someone's new file.
      // Otherwise the name holds the result, unless it was edited or replaced since.
      if (p.ownName() || !stillResult(st, s.result)) {
        return Fail(Error::New("restore refused: " + to +
                               " was changed since it was compressed (the original is kept at " +
                               s.backup + "); nothing was changed"));
      }
    }
  }
  if (p.ownName() && !s.occupant.empty()) {
    if (auto r = checkFolder(DirOf(p.outputPath), p.resultDev); !r) return r;
    if (auto r = checkCopy(s.occupant, s.occupantSize, s.occupantCrc, "the kept copy of the replaced file"); !r) {
      return r;
    }
  }
  return {};
}

Status TaskImage::unbackup(CacheContext& cache, const CompressedState& s) {
  const Placement& p = s.placement;
  const std::string& b = s.backup;
  if (b.empty()) return Fail(errorNoBackup);
  const std::string to = restoreTarget(Path, p);
  bool linked = false;
  if (!p.linkText.empty() && ::symlink(p.linkText.c_str(), Path.c_str()) == 0) {
    // The link again, if the file it leads to still holds the original; else the original.
    auto same = SameBytes(Path, b);
    linked = same && *same;
    if (!linked) ::unlink(Path.c_str());
  }
  if (!linked) return CopyFile(cache.journal(), b, to, /*makeFolder=*/false);
  return {};
}

Status TaskImage::undoOutput(CacheContext& cache, const CompressedState& s,
                             std::string& occupantLeft) {
  const Placement& p = s.placement;
  struct stat st {};
  const bool present = ::lstat(p.outputPath.c_str(), &st) == 0;
  // Still the result this image wrote, unchanged: an edit of it since is the user's file now.
  const bool ours = present && p.resultIno != 0 && st.st_dev == p.resultDev &&
                    st.st_ino == p.resultIno && stillResult(st, s.result);
  if (s.occupant.empty()) {
    if (ours) (void)RemoveFile(p.outputPath);
    return {};
  }
  if (ours || !present) {
    if (auto r = CopyFile(cache.journal(), s.occupant, p.outputPath, /*makeFolder=*/false); !r) {
      return r;
    }
    occupantLeft = s.occupant;
  } else {
    // Someone else's file holds the name by now: it is not replaced, and the one this image
    // replaced is kept in the cache.
    auto aside = MoveAside(s.occupant);
    if (!aside) return Fail(aside.error());
    LogInfo("%v no longer holds the result of %v: the file it replaced is kept as %v",
            p.outputPath, Path, *aside);
  }
  return {};
}

void TaskImage::dropCacheFiles(CacheContext& cache) {
  MutexLock lock(mu_);
  removed_ = true;
  // A compression under way is ended; one that finished leaves its result where it is.
  endRun();
  std::string keptBackup, keptOccupant;  // copies kept aside, which the catalogue goes on listing
  auto s = compressed_.Get();
  if (s && !s->backup.empty()) {
    if (restoreFailed_.load()) {
      // A restore could not copy it back: it is the only copy of the original.
      if (auto aside = MoveAside(s->backup)) {
        LogInfo("kept the backup of %v, the only copy of its original, as %v", Path, *aside);
        keptBackup = *aside;
      } else {
        LogError("cannot keep the backup of %v aside, it stays as %v: %v", Path, s->backup,
                 aside.error());
        keptBackup = s->backup;
      }
    } else {
      (void)RemoveFile(s->backup);
    }
  }
  if (s && !s->occupant.empty()) {
    // The only copy of the file the result replaced at the output name.
    if (auto aside = MoveAside(s->occupant)) {
      LogInfo("kept the backup of the file that the result of %v replaced as %v", Path, *aside);
      keptOccupant = *aside;
    } else {
      LogError("cannot keep the backup of the file that the result of %v replaced aside, it "
               "stays as %v: %v",
               Path, s->occupant, aside.error());
      keptOccupant = s->occupant;
    }
  }
  if (s && s->catalogueId != 0) {
    Catalogue& cat = cache.catalogue();
    auto r = keptBackup.empty() && keptOccupant.empty()
                 ? cat.Remove(s->catalogueId)
                 : cat.SetCopies(s->catalogueId, keptBackup, keptOccupant);
    if (!r) LogWarn("%v", r.error());
  }
  if (s) {
    auto left = std::make_shared<CompressedState>(*s);
    left->backup.clear();
    left->occupant.clear();
    left->catalogueId = 0;
    compressed_.Set(std::move(left));
  }
  if (std::string t = thumbnailPath(); !t.empty()) {
    (void)RemoveFile(t);
    thumbnail_.Set(nullptr);
  }
}

}  // namespace vok
