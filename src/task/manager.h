// The registry of included images and the compression queue: ids, lookup by id and by path,
// inclusion by walking folders, removal and restore, the waiting queue, the dispatcher and the
// workers, and the three hooks through which workers report. One per process, made at start-up
// on the process's cache context.
//
// Locks, outer first (the order every caller keeps):
//   the context's thumbnail lock  before  mu_ (the registry's)  before  an image's lock  before
//   waitingQueue's lock.
// mu_ guards the maps and is held for the whole of Include (walk included), and for the lookups
// of Remove, Restore, GetImage and Compress; the restores and removals themselves run after it
// is released (look up under the lock, act outside it), so no request waits for another image's
// files. The dispatcher and the workers never take mu_; a worker takes an image's lock only to
// claim it and to publish its result, and calls the hooks with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/options.h"
#include "task/admission.h"
#include "task/cache_context.h"
#include "task/compress_job.h"
#include "task/image_queue.h"
#include "task/image_index.h"
#include "task/task_image.h"
#include "task/walk.h"

namespace vok {

// What workers report, from their own threads, up to N at once; each implementation must be
// thread-safe. For each image a worker takes: OnCompressStart, then exactly one of the others
// (an exception on the way included). OnCompressSuccess receives the result's size and score as
// the run measured them.
struct CompressHooks {
  std::function<void(const std::shared_ptr<TaskImage>&)> OnCompressStart;
  std::function<void(const std::shared_ptr<TaskImage>&, const CompressOutcome&)> OnCompressSuccess;
  std::function<void(const std::shared_ptr<TaskImage>&, const Error&)> OnCompressFailed;
};

// N: logical processors minus one, at least one; or the count in the environment variable
// vok_workers (tests and benchmarks: the admission exercised as if on a machine that large).
int ParallelSlots();

// What Restore and Remove did with one id of a request.
enum class IdOutcome { Restored, Removed, UnknownId, NotCompressed, Failed };
struct IdResult {
  uint64_t id = 0;
  IdOutcome outcome = IdOutcome::UnknownId;
  std::string error;  // Failed: why
};

// One registered image as a listing shows it: the state is read from the queue, the worker's
// phase, the compression in force and the last outcome, in that order of precedence.
enum class ImageState { Included, Queued, Compressing, Compressed, Failed };
struct ImageStatus {
  std::shared_ptr<TaskImage> image;
  ImageState state = ImageState::Included;
  std::string error;  // Failed: the text the FAILED event carried
  std::string compressedPath;  // Compressed: where the result is
  int64_t compressedSize = 0;  // Compressed
};

class taskManager {
 public:
  // `cache`: where backups, previews and the catalogue are (it outlives the manager); `slots`:
  // how many workers may run at once; `memoryBudget`: the bytes their estimated peaks may add up
  // to (admission.h). The hooks do nothing until SetHooks.
  taskManager(CacheContext& cache, int slots, int64_t memoryBudget = kUnlimitedBudget);
  // Stops the dispatcher and waits for running workers (tests; the process's Manager lives on).
  ~taskManager();
  taskManager(const taskManager&) = delete;
  taskManager& operator=(const taskManager&) = delete;

  // Installs the hooks (once, at start-up, before the first request).
  void SetHooks(CompressHooks hooks);

  // Walks `paths` and registers every image file found that is not registered yet, under any
  // spelling: a path of a file that a registered image already stands for (a hard link, a link
  // to it, its folder reached through a link or under another name) is not registered again,
  // and of several new paths of one file only the first in byte order is. The name of
  // each file found (registered or not) is sent on `progress` (when given), in walk order, a
  // batch of names at a time as the walk hands them over; the walk waits for the consumer.
  // Returns the new images in ascending byte order of their paths. Never fails: paths that
  // cannot be walked add nothing, and are listed in `unwalked` (when given) with the reason.
  std::vector<std::shared_ptr<TaskImage>> Include(Chan<std::vector<std::string>>* progress,
                                                  const std::vector<std::string>& paths,
                                                  std::vector<PathProblem>* unwalked = nullptr)
      EXCLUDES(mu_);
  std::shared_ptr<TaskImage> GetImage(uint64_t id) EXCLUDES(mu_);
  // Unregisters each image, ends its compression under way and deletes its backup and
  // thumbnail. One result per id, in the order given (an id given twice is unknown the second
  // time).
  std::vector<IdResult> Remove(const std::vector<uint64_t>& ids) EXCLUDES(mu_);
  // Takes each image out of the waiting queue, ends its compression under way and restores it.
  // One result per id, in the order given.
  std::vector<IdResult> Restore(const std::vector<uint64_t>& ids) EXCLUDES(mu_);
  // Every registered image in ascending id order, each with its state as it is now (an image
  // may move on while the listing is made; each one's fields are read once).
  std::vector<ImageStatus> List() EXCLUDES(mu_);
  // Stores `options` on each named image (every registered one, in ascending id order, when
  // `ids` is empty) and queues it. Returns at once.
  void Compress(const std::vector<uint64_t>& ids, std::shared_ptr<const CompressOptions> options)
      EXCLUDES(mu_);
  // A compression outside the queue (CompressSync) admitted as a queued one is: one of the
  // workers' slots and its estimated memory within the budget. Given back when destroyed.
  class SyncAdmission {
   public:
    SyncAdmission(taskManager* m, int64_t charge) : m_(m), charge_(charge) {}
    SyncAdmission(SyncAdmission&& o) noexcept : m_(std::exchange(o.m_, nullptr)), charge_(o.charge_) {}
    SyncAdmission& operator=(SyncAdmission&&) = delete;
    ~SyncAdmission();

   private:
    taskManager* m_;
    int64_t charge_;
  };
  // Waits for a slot and then for room for `estimate` bytes, behind the queue's runs that asked
  // first; nothing when `give_up` says so first (asked every 100 ms while waiting).
  std::optional<SyncAdmission> AdmitSync(int64_t estimate, const std::function<bool()>& give_up)
      EXCLUDES(slot_mu_);
  // Starts the dispatcher on its own thread.
  Status Start();
  // The dispatcher: waits for a free slot, pops the queue (every 100 ms while it is empty), waits
  // for the admission of the image's estimated memory (the popped head waits; nothing behind it
  // starts first), and starts a worker. Runs until the manager is destroyed.
  void ForeverDoCompress();

  size_t Count() EXCLUDES(mu_);
  CacheContext& cache() { return cache_; }
  ImageQueue waitingQueue;

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

 private:
  class Inclusion;  // one Include's registration (inclusion.cc)
  bool has(const std::string& path) REQUIRES(mu_);
  // Whether a registered image stands for the file with `keys`: an index hit counts only when
  // the image's path still names a file with one of these keys (an index entry may be old: the
  // file at the path replaced by a compression, or the folder gone).
  bool hasFile(const FileKeys& keys) REQUIRES(mu_);
  // The image of the catalogue entry whose result (or kept original) is the file at `path` with
  // `keys`, registered compressed; null when no entry matches the file as it is now.
  std::shared_ptr<TaskImage> reattach(CatalogueReader& cat, const std::string& path,
                                      const FileKeys& keys, const FileIdentity& seen) REQUIRES(mu_);
  void registerImage(std::shared_ptr<TaskImage> img, const FileKeys& keys) REQUIRES(mu_);
  // Makes room in the registry's indexes for `more` images beyond those registered.
  void growIndexes(size_t more) REQUIRES(mu_);
  void unregister(const std::shared_ptr<TaskImage>& img) REQUIRES(mu_);
  // The worker for one job; releases its slot on every way out.
  void doCompress(CompressJob job, int64_t charge);
  std::shared_ptr<const CompressHooks> hooks() const { return hooks_.load(); }
  void releaseSlot() EXCLUDES(slot_mu_);

  CacheContext& cache_;
  Mutex mu_;
  // The registry's references to its images, in ascending id order.
  IdIndex id2image GUARDED_BY(mu_);
  // Every image held by id2image, found by its Path (stored once, in the image).
  PathIndex path2image GUARDED_BY(mu_);
  // Every registered image under the tag of each key its file had at registration (walk.h: its
  // inode, its place); the image keeps the two tags (TaskImage::indexTags) to take its entries
  // out again. A hit is only a candidate: hasFile compares the file's keys.
  KeyIndex key2image GUARDED_BY(mu_);

  std::atomic<std::shared_ptr<const CompressHooks>> hooks_;

  // parallelChan: counting slots for the workers.
  const int slots_;
  Mutex slot_mu_;
  CondVar slot_cv_;
  int busy_ GUARDED_BY(slot_mu_) = 0;

  Admission admission_;

  std::atomic<bool> stopping_{false};
  std::thread dispatcher_;
};

}  // namespace vok
