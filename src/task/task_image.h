// One included image: where its bytes are at every moment (its own path, the backup in the
// cache, the compressed result), where a result goes, and its preview. A compression is a job
// (compress_job.h) that runs on the image's files without holding the image's lock; Restore
// and Remove end a job under way and then undo or drop what a finished one left. Either `Path`
// holds the original, or the backup does and stays recorded.
//
// Nothing the user had is replaced unless it is backed up:
//   - in place, `Path` is copied to the backup before the encoder runs;
//   - a file at the output name (another folder, or the WebP name beside the original) that
//     this image did not write is copied to the occupant backup right before the result takes
//     its name (a Compress runs only on an image that is not compressed, so any file there is
//     the user's, or an earlier process's result, which is kept just the same);
//   - a result that is not smaller than the original never touches any of the user's names
//     (COMPRESS_LARGER): the file is the same inode with its owner, links and attributes.
// A linked image compressed in place: the result replaces the file the link leads to (the
// link stays a link), and Restore writes the original back into that same file's name.
//
// Locks, outer first: the cache context's thumbnail lock, the registry's lock (manager.h), then
// an image's own lock `mu_`, then the waiting queue's lock. `mu_` is held only for the moves
// between states (a job claimed, a result published, a restore, a removal) and the few file
// operations of a restore or removal of this image; never while an encoder runs, and never by
// a request for another image. A thread that needs a job to end copies its control under `mu_`
// and waits for it without any lock.
// Fields that the path operations, the image endpoint and the progress hooks read without the
// lock are whole values (atomics, or immutable shared values replaced as a whole), so a reader
// sees the state before or after a change, never a mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "base/shared_value.h"
#include "catalogue/catalogue.h"
#include "catalogue/placement.h"
#include "engine/exec.h"
#include "engine/options.h"
#include "task/cache_context.h"
#include "task/cache_name.h"

namespace vok {

// What a committed compression left, fixed until a restore: where the result went and where
// the copies of what it replaced are kept.
struct CompressedState {
  Placement placement;
  std::string backup;    // the original's copy (in place), "" once restored
  std::string occupant;  // the copy of the file that stood at the result's own name, or ""
  int64_t catalogueId = 0;
  // The result file as the run left it (all 0 when not known): a Restore replaces or deletes
  // the file at the result's name only while it is still this file with this content.
  FileIdentity result;
  // What each copy held when it was made, checked before the copy is used (size -1: unknown).
  int64_t backupSize = -1;
  uint32_t backupCrc = 0;
  int64_t occupantSize = -1;
  uint32_t occupantCrc = 0;
};

// A job under way on an image: how to stop it and how to wait for its end. Shared by the worker
// running it and whoever must wait for it (Restore, Remove).
class RunControl {
 public:
  CancelToken cancel;
  void Finish() EXCLUDES(mu_);
  void WaitEnd() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar ended_;
  bool done_ GUARDED_BY(mu_) = false;
};

class TaskImage {
 public:
  TaskImage(uint64_t id, std::string path, int64_t originalSize)
      : ID(id), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const uint64_t ID;
  const std::string Path;
  const int64_t OriginalSize;
  // Written under mu_, read anywhere.
  std::atomic<int64_t> CompressedSize{0};
  std::atomic<bool> IsCompressed{false};

  // The options of the request that last queued this image; null until then. Replaced as a
  // whole by the queue without the image's lock; never modified once stored. A job takes its
  // own copy when it is taken from the queue.
  std::shared_ptr<const CompressOptions> Option() const { return option_.Get(); }
  void SetOption(std::shared_ptr<const CompressOptions> o) { option_.Set(std::move(o)); }

  // Where the image is between the queue and a result, for listings: taken from the queue by
  // the dispatcher (waiting for its memory), Running from START to its outcome, else Idle.
  // Set by the dispatcher and the worker only.
  enum class Phase : uint8_t { Idle, Taken, Running };
  std::atomic<Phase> RunPhase{Phase::Idle};

  // The registry's index tags of the file at registration (manager.h); set by the registry
  // under its lock, before the image is shared.
  uint32_t indexTags[2] = {0, 0};
  // The outcome of the image's last compression, for listings: its failure's text, or nothing
  // after a success or a run that a Restore or Remove stopped. Set by the worker before it
  // reports the outcome.
  void NoteOutcome(const Error* failure) EXCLUDES(mu_);
  // The failure's text of the last compression; "" when it succeeded or none ran.
  std::string LastError() EXCLUDES(mu_);

  // Undoes a compression: the original back at `Path` (in place), the result deleted or the
  // file it replaced at the output name put back. A job under way on the image is ended first
  // (its encoder stopped, its copies dropped). Fails with "not compressed"; a failed copy-back
  // fails too and leaves the image compressed with its backups recorded.
  Status Restore(CacheContext& cache) EXCLUDES(mu_);
  // The preview file of the picture now at OriginalImagePath(). Made on first use, and made
  // again whenever that file is no longer the one the preview was made from (edited, replaced,
  // or the backup while compressed in place) or the preview file itself is gone or changed.
  // Made under the context's thumbnail lock, never waiting for a compression of the image.
  Result<std::string> ThumbnailImagePath(CacheContext& cache) EXCLUDES(mu_);
  // The image leaves the registry: a job under way is ended, and the backup and thumbnail files
  // are deleted. A backup that is the only copy of something the user had is kept aside
  // instead, with an INFO line: the original after a failed copy-back, and the file a result
  // replaced at its output name.
  void dropCacheFiles(CacheContext& cache) EXCLUDES(mu_);

  // An image whose file is, by the catalogue entry `e`, the result an earlier compression wrote
  // (or, when `allowGone`, one whose result's name holds nothing now): registered compressed
  // under `path`, with the entry's placement and copies, so Restore brings the original back.
  // Null when the files no longer agree with the entry. `seen`: the file at `path` as the caller
  // just stat'ed it (a folder walk), which spares a stat where it is the result's own file.
  static std::shared_ptr<TaskImage> Reattach(const CatalogueEntry& e, std::string path,
                                             bool allowGone = false,
                                             const FileIdentity* seen = nullptr);
  // The catalogue entry of the compression in force; 0 when there is none.
  int64_t catalogueId() const;
  // Before the kept copy of the original at `path` is served: it must hold what was recorded
  // when it was made (its size and CRC-32). A copy checked whole is not read again until its
  // file changes. Fails with errorBackupDamaged; any other path has nothing to check.
  Status CheckServedOriginal(const std::string& path);

  // Derived paths, never stored; no lock taken.
  std::string OutputPath() const;
  std::string OriginalImagePath() const;
  std::string CompressedImagePath() const;
  bool isReplacing() const;
  bool isReplacingWithDifferentFormat() const;

  std::string backupPath() const;
  // The copy of the file that stood at the output name before the result replaced it.
  std::string occupantPath() const;
  std::string thumbnailPath() const {
    auto t = thumbnail_.Get();
    return t ? t->path : std::string();
  }

  SmallMutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  friend class CompressJobRun;

  // The placement in force: the fixed one while compressed, else the one the options give.
  Placement current() const;

  // A job takes the image: waits while another job runs on it, fails with ALREADY_COMPRESSED
  // when it is compressed. `run` is the job's control, which Restore and Remove use.
  Status claim(std::shared_ptr<RunControl> run) EXCLUDES(mu_);
  // The job is done: its result in force (`state` non-null, with the result's size) or nothing
  // of it left. The job's control is released and its waiters woken.
  void release(const RunControl* run, std::shared_ptr<const CompressedState> state,
               int64_t size) EXCLUDES(mu_);
  // Ends the job under way, if any, and waits for its end; `mu_` is released while waiting.
  void endRun() REQUIRES(mu_);

  // Why a Restore must not touch the files, checked before it touches any: a folder that is
  // gone or now on another drive (an unplugged drive, a renamed folder), a copy that is damaged
  // or missing, a file at a name the Restore would write that is no longer what the compression
  // left there (the user's edit, a new file). Nothing is changed when it fails.
  Status checkBeforeRestore(const CompressedState& s) REQUIRES(mu_);
  // Copies the original back from the backup (the backup itself stays: it goes once the
  // catalogue no longer lists it).
  Status unbackup(CacheContext& cache, const CompressedState& s) REQUIRES(mu_);
  // The output name's part of Restore: the file the result replaced put back, or the result
  // deleted; never a file that is no longer this image's result.
  // `occupantLeft`: the copy put back at the output name, to delete once nothing lists it.
  Status undoOutput(CacheContext& cache, const CompressedState& s, std::string& occupantLeft)
      REQUIRES(mu_);

  // A preview file and what it was made from. Kept only in memory: a new process trusts no
  // preview an earlier one left and makes its own on first use.
  struct ThumbnailRecord {
    std::string path;        // the preview file
    FileIdentity file;       // that file as it was written
    std::string sourcePath;  // OriginalImagePath() when it was made
    FileIdentity source;     // that file, taken before it was read
  };
  // Whether `t` is still the preview of the picture at OriginalImagePath(): both files are
  // stat'ed and compared with the record. No lock needed.
  bool thumbnailCurrent(const ThumbnailRecord& t) const;
  Status initThumbnailPath(CacheContext& cache) REQUIRES(cache.thumbnailLock());

  // Small fields together: a registered image costs what its members take, 100,000 times over.
  SmallMutex mu_;
  // The image left the registry: no preview is recorded any more.
  bool removed_ GUARDED_BY(mu_) = false;
  // A Restore's copy-back failed: the backup is the only copy of the original.
  std::atomic<bool> restoreFailed_{false};  // written under mu_
  // The job under way on the image, null when none.
  std::shared_ptr<RunControl> run_ GUARDED_BY(mu_);
  // The last compression's failure; null after a success or when none ran.
  std::unique_ptr<const std::string> lastError_ GUARDED_BY(mu_);
  // Written under mu_ (null when not compressed), read anywhere.
  SharedValue<CompressedState> compressed_;
  // Written under the thumbnail lock and mu_, read anywhere.
  SharedValue<ThumbnailRecord> thumbnail_;
  // The options of the latest request that queued the image.
  SharedValue<CompressOptions> option_;
  // The backup's file as it was when CheckServedOriginal last read it whole and found it sound.
  SharedValue<FileIdentity> backupChecked_;
};

// A new image with the next id of this process (1, 2, 3, ...; never reused).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size);

}  // namespace vok
