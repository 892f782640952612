#include "task/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "catalogue/catalogue.h"
#include "engine/errors.h"
#include "engine/memory_cost.h"
#include "engine/pipeline.h"
#include "engine/temp_names.h"
#include "task/walk.h"

namespace vok {

int ParallelSlots() {
  if (const char* env = std::getenv("vok_workers"); env != nullptr && env[0] != '\0') {
    if (int n = std::atoi(env); n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return std::max(1, static_cast<int>(static_cast<double>(n) - 1));
}

taskManager::taskManager(CacheContext& cache, int slots, int64_t memoryBudget)
    : cache_(cache), slots_(std::max(1, slots)), admission_(memoryBudget) {
  hooks_.store(std::make_shared<const CompressHooks>());
}

taskManager::~taskManager() {
  stopping_.store(true);
  if (dispatcher_.joinable()) dispatcher_.join();
  // Workers are detached; wait until every slot is free again.
  MutexLock lock(slot_mu_);
  while (busy_ > 0) slot_cv_.Wait(slot_mu_);
}

void taskManager::SetHooks(CompressHooks hooks) {
  hooks_.store(std::make_shared<const CompressHooks>(std::move(hooks)));
}

size_t taskManager::Count() {
  MutexLock lock(mu_);
  return id2image.size();
}

bool taskManager::has(const std::string& path) { return path2image.Find(path) != nullptr; }

namespace {

// The two index tags of a file: of a hash of its inode and of one of its place, told apart so
// that an inode and a place rarely share a tag (a shared one costs only a comparison).
std::array<uint32_t, 2> IndexTags(const FileKeys& keys) {
  return {KeyTag(FileInodeHash{}(keys.inode)) & ~1u, KeyTag(FilePlaceHash{}(keys.place)) | 1u};
}

}  // namespace

bool taskManager::hasFile(const FileKeys& keys) {
  auto same = [&](TaskImage* img) {
    auto now = IdentifyImageFile(img->Path);
    return now && (now->inode == keys.inode || now->place == keys.place);
  };
  for (uint32_t t : IndexTags(keys)) {
    if (key2image.Find(t, same) != nullptr) return true;
  }
  return false;
}

void taskManager::registerImage(std::shared_ptr<TaskImage> img, const FileKeys& keys) {
  if (!path2image.Insert(img.get())) return;
  const auto t = IndexTags(keys);
  for (size_t i = 0; i < t.size(); ++i) {
    img->indexTags[i] = t[i];
    key2image.Insert(t[i], img.get());
  }
  id2image.Insert(std::move(img));
}

void taskManager::unregister(const std::shared_ptr<TaskImage>& img) {
  if (path2image.Find(img->Path) != img.get()) return;
  path2image.Erase(img.get());
  for (uint32_t tag : img->indexTags) key2image.Erase(tag, img.get());
  waitingQueue.Remove(img.get());
  id2image.Erase(img->ID);  // last: it may hold the only reference but the caller's
}

void taskManager::growIndexes(size_t more) {
  const size_t need = id2image.size() + more;
  // A batch larger than what is registered is made room for at once; smaller ones let the
  // indexes grow by half as they would by themselves. Nothing is reserved beyond what is needed:
  // slots made ahead stay empty for good once the tree is in.
  if (more > id2image.size()) {
    id2image.Reserve(need);
    path2image.Reserve(need);
  }
  key2image.Reserve(2 * need);
}

std::shared_ptr<TaskImage> taskManager::reattach(CatalogueReader& cat, const std::string& path,
                                                 const FileKeys& keys, const FileIdentity& seen) {
  for (int64_t id : cat.catalogue().FindByInode(keys.inode.dev, keys.inode.ino)) {
    const CatalogueEntry* e = cat.Get(id);
    if (e == nullptr) continue;
    if (auto img = TaskImage::Reattach(*e, path, false, &seen)) return img;
  }
  if (seen.ino == 0) return nullptr;
  // A result with the size and modification time of this file, found by its bytes: moved or
  // renamed (with its folder), or back on a drive that now has another device number. Only such
  // files are read.
  const std::vector<int64_t> candidates = cat.catalogue().FindByContent(seen.size, seen.mtimeNs);
  if (candidates.empty()) return nullptr;
  // The file itself, not a link to it: the entry names the file that took the result.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::optional<Result<FileCheck>> check;  // read once, for the first candidate that needs it
  for (int64_t id : candidates) {
    const CatalogueEntry* e = cat.Get(id);
    if (e == nullptr || e->resultCrc < 0) continue;
    const std::string was = e->resultFile;
    const uint32_t crc = static_cast<uint32_t>(e->resultCrc);
    // Moved: only while no file stands at its old name (else this one is a copy, and the entry
    // stays with the file it names).
    if (was != path && (::lstat(was.c_str(), &st) == 0 || errno != ENOENT)) continue;
    if (!check) check = CheckFile(path);
    if (!*check || (*check)->size != seen.size || (*check)->crc != crc) continue;
    auto moved = cat.catalogue().Follow(id, path, seen);
    if (!moved) {
      LogWarn("%v", moved.error());
      continue;
    }
    cat.Forget(id);
    if (!*moved) continue;
    LogInfo("catalogue: %v is the compressed file that was at %v; its original is kept", path, was);
    if (auto img = TaskImage::Reattach(**moved, path, false, &seen)) return img;
  }
  return nullptr;
}

std::shared_ptr<TaskImage> taskManager::GetImage(uint64_t id) {
  MutexLock lock(mu_);
  const auto* img = id2image.Find(id);
  return img ? *img : nullptr;
}

std::vector<IdResult> taskManager::Remove(const std::vector<uint64_t>& ids) {
  std::vector<IdResult> results(ids.size());
  std::vector<std::shared_ptr<TaskImage>> removed;
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      results[i].id = ids[i];
      const auto* found = id2image.Find(ids[i]);
      if (found == nullptr) continue;
      std::shared_ptr<TaskImage> img = *found;
      unregister(img);
      results[i].outcome = IdOutcome::Removed;
      removed.push_back(std::move(img));
    }
  }
  // Outside the registry's lock: ending a compression under way and deleting files never holds
  // up a request for another image.
  for (auto& img : removed) img->dropCacheFiles(cache_);
  return results;
}

std::vector<IdResult> taskManager::Restore(const std::vector<uint64_t>& ids) {
  std::vector<IdResult> results(ids.size());
  std::vector<std::pair<size_t, std::shared_ptr<TaskImage>>> chosen;
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      results[i].id = ids[i];
      const auto* img = id2image.Find(ids[i]);
      if (img == nullptr) continue;
      // Out of the queue first, so the dispatcher cannot compress it again right after.
      waitingQueue.Remove(img->get());
      chosen.emplace_back(i, *img);
    }
  }
  for (auto& [i, img] : chosen) {
    auto r = img->Restore(cache_);
    if (r) {
      results[i].outcome = IdOutcome::Restored;
    } else if (r.error().Is(errorNotCompressed)) {
      results[i].outcome = IdOutcome::NotCompressed;
    } else {
      results[i].outcome = IdOutcome::Failed;
      results[i].error = r.error().text();
    }
  }
  return results;
}

std::vector<ImageStatus> taskManager::List() {
  std::vector<ImageStatus> out;
  {
    MutexLock lock(mu_);
    out.reserve(id2image.size());
    id2image.ForEach([&](const std::shared_ptr<TaskImage>& img) {
      ImageStatus s;
      s.image = img;
      out.push_back(std::move(s));
    });
  }
  for (auto& s : out) {
    TaskImage& img = *s.image;
    const TaskImage::Phase phase = img.RunPhase.load();
    if (phase == TaskImage::Phase::Running) {
      s.state = ImageState::Compressing;
    } else if (phase == TaskImage::Phase::Taken || waitingQueue.Contains(&img)) {
      s.state = ImageState::Queued;
    } else if (img.IsCompressed.load()) {
      s.state = ImageState::Compressed;
      s.compressedPath = img.CompressedImagePath();
      s.compressedSize = img.CompressedSize.load();
    } else if (std::string e = img.LastError(); !e.empty()) {
      s.state = ImageState::Failed;
      s.error = std::move(e);
    }
  }
  return out;
}

void taskManager::Compress(const std::vector<uint64_t>& ids,
                           std::shared_ptr<const CompressOptions> options) {
  MutexLock lock(mu_);
  auto queue = [&](const std::shared_ptr<TaskImage>& img) {
    img->SetOption(options);
    waitingQueue.Append(img);
  };
  if (!ids.empty()) {
    for (uint64_t id : ids) {
      if (const auto* img = id2image.Find(id)) queue(*img);
    }
    return;
  }
  // Every registered image, oldest first: the order Include gave them ids and a listing shows.
  id2image.ForEach(queue);
}

Status taskManager::Start() {
  try {
    dispatcher_ = std::thread([this] { ForeverDoCompress(); });
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("cannot start the dispatcher: ") + e.what()));
  }
  return {};
}

void taskManager::releaseSlot() {
  MutexLock lock(slot_mu_);
  --busy_;
  slot_cv_.NotifyAll();
}

void taskManager::ForeverDoCompress() {
  while (!stopping_.load()) {
    // A free slot first, then the image: an image leaves the queue only when a worker takes it
    // at once, so a Restore or Remove that takes it out of the queue meanwhile is final.
    {
      MutexLock lock(slot_mu_);
      while (busy_ >= slots_) slot_cv_.Wait(slot_mu_);
      ++busy_;
    }
    std::shared_ptr<TaskImage> img = waitingQueue.Pop();
    if (!img) {
      releaseSlot();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The job is fixed here: a request that queues the image again meanwhile changes nothing
    // about this run.
    img->RunPhase.store(TaskImage::Phase::Taken);
    CompressJob job = CompressJob::Take(img);
    const int64_t charge = admission_.Acquire(EstimateCompressMemoryOf(img->Path, *job.options));
    try {
      std::thread([this, job = std::move(job), charge]() mutable {
        doCompress(std::move(job), charge);
      }).detach();
    } catch (const std::exception& e) {
      // No thread for this image: report it failed rather than lose it silently.
      LogError("[task] cannot start a worker for %v: %v", img->Path, e.what());
      auto h = hooks();
      if (h->OnCompressStart) h->OnCompressStart(img);
      const Error err = Error::New(std::string("cannot start a worker: ") + e.what());
      img->NoteOutcome(&err);
      img->RunPhase.store(TaskImage::Phase::Idle);
      if (h->OnCompressFailed) h->OnCompressFailed(img, err);
      admission_.Release(charge);
      releaseSlot();
    }
  }
}

namespace {

// A run's end: Idle, unless the dispatcher has taken the image again meanwhile (queued again
// while this run went on), which its own run will move on from.
void endPhase(TaskImage& img) {
  auto running = TaskImage::Phase::Running;
  img.RunPhase.compare_exchange_strong(running, TaskImage::Phase::Idle);
}

}  // namespace

void taskManager::doCompress(CompressJob job, int64_t charge) {
  // The server's own work for a run (copies, checks, catalogue records) goes at the encoders'
  // priority, behind the requests of the UI.
  LowerThreadPriority();
  const std::shared_ptr<TaskImage> img = job.image;
  struct SlotGuard {
    taskManager* m;
    int64_t charge;
    ~SlotGuard() {
      m->admission_.Release(charge);
      m->releaseSlot();
    }
  } guard{this, charge};
  auto h = hooks();
  // Exactly one outcome after START, whatever happens on the way.
  bool started = false, reported = false;
  // A listing that runs after an outcome is sent shows that outcome.
  auto fail = [&](const Error& e) {
    reported = true;
    img->NoteOutcome(&e);
    endPhase(*img);
    if (h->OnCompressFailed) h->OnCompressFailed(img, e);
  };
  try {
    LogInfo("[task] compress ... %v", img->Path);
    started = true;
    img->RunPhase.store(TaskImage::Phase::Running);
    if (h->OnCompressStart) h->OnCompressStart(img);
    // The size comes from the run itself: a Restore that takes the image right after must not
    // change what this run reports.
    auto r = RunCompressJob(cache_, job, std::make_shared<RunControl>());
    if (!r) {
      LogInfo("[task] compress !!! %v %v", img->Path, r.error());
      fail(r.error());
      return;
    }
    LogInfo("[task] compress >>> %v %v", img->Path, r->size);
    reported = true;
    img->NoteOutcome(nullptr);
    endPhase(*img);
    if (h->OnCompressSuccess) h->OnCompressSuccess(img, *r);
  } catch (const std::exception& e) {
    LogError("[task] compress of %v ended by an exception: %v", img->Path, e.what());
    if (reported) return;
    try {
      if (!started) {
        img->RunPhase.store(TaskImage::Phase::Running);
        if (h->OnCompressStart) h->OnCompressStart(img);
      }
      fail(Error::New(std::string("compression ended by an exception: ") + e.what()));
    } catch (const std::exception& again) {
      LogError("[task] the outcome of %v could not be sent: %v", img->Path, again.what());
    }
  }
}

}  // namespace vok
