/*
 * Holds one image's state across compression runs and restarts. claim, release and endRun let one
 * RunControl at a time own the image, and waiters drop the image's mutex while blocked in
 * RunControl::WaitEnd. A finished run publishes an immutable CompressedState snapshot that the
 * path accessors read without locking. Reattach builds that same snapshot from a catalogue entry,
 * so an image found again after a restart looks like one compressed in this process.
 */
#include "task/task_image.h"

#include <sys/stat.h>

#include "engine/errors.h"

namespace vok {
namespace {

// Pre-incremented, so the first id given is 1 and 0 is never an image's id.
std::atomic<uint64_t> idCounter{0};

}  // namespace

// Sets done_ under the lock and wakes every waiter; WaitEnd loops on done_, so a wakeup before
// Finish just waits again.
void RunControl::Finish() {
  MutexLock lock(mu_);
  done_ = true;
  ended_.NotifyAll();
}

void RunControl::WaitEnd() {
  MutexLock lock(mu_);
  while (!done_) ended_.Wait(mu_);
}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size) {
  return std::make_shared<TaskImage>(++idCounter, std::move(path), size);
}

void TaskImage::NoteOutcome(const Error* failure) {
  MutexLock lock(mu_);
  // A run that a Restore or Remove stopped left the image as it was: no failure to show.
  if (failure != nullptr && !failure->Is(errorCompressCancelled)) {
    lastError_ = std::make_unique<const std::string>(failure->text());
  } else {
    lastError_.reset();
  }
}

std::string TaskImage::LastError() {
  MutexLock lock(mu_);
  return lastError_ ? *lastError_ : std::string();
}

// Once compressed, the recorded placement wins over any option set later; before that, the plan
// comes from the current option or default CompressOptions.
Placement TaskImage::current() const {
  if (auto s = compressed_.Get()) return s->placement;
  auto o = Option();
  return Placement::Plan(Path, o ? *o : CompressOptions());
}

std::string TaskImage::OutputPath() const { return current().outputPath; }
bool TaskImage::isReplacing() const { return current().replacing; }
bool TaskImage::isReplacingWithDifferentFormat() const {
  Placement p = current();
  return p.replacing && p.ownName();
}

std::string TaskImage::backupPath() const {
  auto s = compressed_.Get();
  return s ? s->backup : std::string();
}

std::string TaskImage::occupantPath() const {
  auto s = compressed_.Get();
  return s ? s->occupant : std::string();
}

int64_t TaskImage::catalogueId() const {
  auto s = compressed_.Get();
  return s ? s->catalogueId : 0;
}

// Verifies only the recorded backup with a known size (backupSize >= 0). The CRC is read again
// only when the file's identity differs from the last one that passed, so repeated serving of an
// unchanged backup costs one stat.
Status TaskImage::CheckServedOriginal(const std::string& path) {
  auto s = compressed_.Get();
  if (!s || s->backup.empty() || path != s->backup || s->backupSize < 0) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // the file route answers for a missing file
  const FileIdentity now = FileIdentity::Of(st);
  if (auto seen = backupChecked_.Get(); seen && *seen == now) return {};
  auto c = CheckFile(path);
  if (!c) return Fail(c.error());
  if (c->size != s->backupSize || c->crc != s->backupCrc) return Fail(errorBackupDamaged);
  backupChecked_.Set(std::make_shared<const FileIdentity>(now));
  return {};
}

std::string TaskImage::OriginalImagePath() const {
  auto s = compressed_.Get();
  if (s && s->placement.replacing && !s->backup.empty()) return s->backup;
  return Path;
}

std::string TaskImage::CompressedImagePath() const {
  auto s = compressed_.Get();
  return s ? s->placement.outputPath : std::string();
}

// mu_ is released while waiting so the running job's release can lock it. The loop rechecks run_
// because another claimant may take it first, and compression is checked after waiting because the
// first job may have finished it.
Status TaskImage::claim(std::shared_ptr<RunControl> run) {
  MutexLock lock(mu_);
  // A second job for the image (queued twice by two requests) waits for the first.
  while (run_) {
    std::shared_ptr<RunControl> other = run_;
    mu_.Unlock();
    other->WaitEnd();
    mu_.Lock();
  }
  if (IsCompressed.load()) return Fail(errorAlreadyCompressed);
  if (run->cancel.Cancelled()) return Fail(errorCompressCancelled);
  run_ = std::move(run);
  return {};
}

void TaskImage::release(const RunControl* run, std::shared_ptr<const CompressedState> state,
                        int64_t size) {
  std::shared_ptr<RunControl> ended;
  {
    MutexLock lock(mu_);
    if (state) {
      CompressedSize.store(size);
      compressed_.Set(std::move(state));
      IsCompressed.store(true);
      restoreFailed_.store(false);
    } else if (size > 0) {
      CompressedSize.store(size);  // COMPRESS_LARGER: the size the run measured
    }
    // Only the run that owns the image clears run_. Finish runs after mu_ is unlocked, so woken
    // waiters can take mu_ at once.
    if (run_.get() == run) ended = std::move(run_);
  }
  if (ended) ended->Finish();
}

// Called with mu_ held, as Restore and dropCacheFiles do; each run is cancelled and awaited with
// mu_ dropped, then run_ is checked again.
void TaskImage::endRun() {
  while (run_) {
    std::shared_ptr<RunControl> run = run_;
    run->cancel.Cancel();
    mu_.Unlock();
    run->WaitEnd();
    mu_.Lock();
  }
}

std::shared_ptr<TaskImage> TaskImage::Reattach(const CatalogueEntry& e, std::string path,
                                               bool allowGone, const FileIdentity* seen) {
  EntryState state;
  // The walk's fresh stat is trusted only for a committed in-place, same-name result at its result
  // file; with the recorded ctime copied in, a chmod alone still compares equal.
  if (seen != nullptr && seen->ino != 0 && e.committed && e.replacing && !e.ownName() &&
      path == e.resultFile) {
    // As StateOf: the change time alone (a chmod, a rename and back) changes nothing.
    FileIdentity now = *seen;
    now.ctimeNs = e.result.ctimeNs;
    state = now == e.result ? EntryState::Compressed : EntryState::Changed;
  } else {
    state = StateOf(e);
  }
  // Returns nullptr for Changed, and for Gone unless allowGone.
  if (state != EntryState::Compressed && !(allowGone && state == EntryState::Gone)) return nullptr;
  auto img = NewTaskImage(std::move(path), e.originalSize);
  auto s = std::make_shared<CompressedState>();
  s->placement = e.placement();
  s->backup = e.backup;
  s->occupant = e.occupant;
  s->catalogueId = e.id;
  s->result = e.result;
  // Sizes and CRCs are copied only for copies that exist, leaving the state's defaults otherwise.
  if (!e.backup.empty()) {
    s->backupSize = e.backupSize;
    s->backupCrc = e.backupCrc;
  }
  if (!e.occupant.empty()) {
    s->occupantSize = e.occupantSize;
    s->occupantCrc = e.occupantCrc;
  }
  MutexLock lock(img->mu_);
  img->CompressedSize.store(e.result.size);
  img->compressed_.Set(std::move(s));
  img->IsCompressed.store(true);
  return img;
}

}  // namespace vok
