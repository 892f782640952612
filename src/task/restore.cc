// Undoing a compression (Restore) and dropping an image's cache files (Remove).
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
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
  CompressedState left = *s;
  if (p.replacing) {
    auto r = unbackup(cache, left);
    if (!r && !left.backup.empty()) {
      // The copy back failed: the original is only in the backup, which stays recorded.
      LogError("restore of %v failed, the original stays in %v: %v", Path, left.backup, r.error());
      restoreFailed_.store(true);
      return r;
    }
    left.backup.clear();
  }
  if (p.ownName()) {
    if (auto r = undoOutput(cache, left); !r) {
      LogError("restore of %v failed, the file that stood at %v stays in %v: %v", Path,
               p.outputPath, left.occupant, r.error());
      // What is restored so far stays restored; the rest stays recorded.
      compressed_.Set(std::make_shared<const CompressedState>(left));
      restoreFailed_.store(true);
      return r;
    }
  }
  IsCompressed.store(false);
  CompressedSize.store(0);
  restoreFailed_.store(false);
  compressed_.Set(nullptr);
  // The original is back; an entry left behind names copies that are gone, which the
  // catalogue's own listing shows as such.
  if (left.catalogueId != 0) {
    if (auto r = cache.catalogue().Remove(left.catalogueId); !r) LogWarn("%v", r.error());
  }
  return {};
}

Status TaskImage::unbackup(CacheContext& cache, const CompressedState& s) {
  const Placement& p = s.placement;
  const std::string& b = s.backup;
  if (b.empty()) return Fail(errorNoBackup);
  // Into the file that received the result (a linked image's target, so the link stays); the
  // WebP run took the original's name away, which comes back as it was named.
  const std::string to = p.ownName() || p.resultFile.empty() ? Path : p.resultFile;
  bool linked = false;
  if (!p.linkText.empty() && ::symlink(p.linkText.c_str(), Path.c_str()) == 0) {
    // The link again, if the file it leads to still holds the original; else the original.
    auto same = SameBytes(Path, b);
    linked = same && *same;
    if (!linked) ::unlink(Path.c_str());
  }
  if (!linked) {
    if (auto r = CopyFile(cache.journal(), b, to); !r) return r;
  }
  return RemoveFile(b);
}

Status TaskImage::undoOutput(CacheContext& cache, const CompressedState& s) {
  const Placement& p = s.placement;
  struct stat st {};
  const bool present = ::lstat(p.outputPath.c_str(), &st) == 0;
  const bool ours = present && p.resultIno != 0 && st.st_dev == p.resultDev && st.st_ino == p.resultIno;
  if (s.occupant.empty()) {
    if (ours) (void)RemoveFile(p.outputPath);
    return {};
  }
  if (ours || !present) {
    if (auto r = CopyFile(cache.journal(), s.occupant, p.outputPath); !r) return r;
    (void)RemoveFile(s.occupant);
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
