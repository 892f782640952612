#include "task/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "engine/errors.h"
#include "engine/memory_cost.h"
#include "engine/pipeline.h"
#include "task/walk.h"

namespace vok {

taskManager* Manager = nullptr;

int ParallelSlots() {
  if (const char* env = std::getenv("vok_workers"); env != nullptr && env[0] != '\0') {
    if (int n = std::atoi(env); n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return std::max(1, static_cast<int>(static_cast<double>(n) - 1));
}

taskManager::taskManager(int slots, int64_t memoryBudget)
    : slots_(std::max(1, slots)), admission_(memoryBudget) {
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

bool taskManager::has(const std::string& path) { return path2image.contains(path); }

void taskManager::registerImage(std::shared_ptr<TaskImage> img) {
  if (has(img->Path)) return;
  path2image.emplace(std::string_view(img->Path), img.get());
  id2image.emplace(img->ID, std::move(img));
}

void taskManager::unregister(const std::shared_ptr<TaskImage>& img) {
  auto it = path2image.find(img->Path);
  if (it == path2image.end()) return;
  path2image.erase(it);
  waitingQueue.Remove(img.get());
  id2image.erase(img->ID);  // last: the key above viewed this image's path
}

std::vector<std::shared_ptr<TaskImage>> taskManager::Include(Chan<std::vector<std::string>>* progress,
                                                             const std::vector<std::string>& paths) {
  MutexLock lock(mu_);
  Chan<FoundBatch> found;
  std::thread walker([&] {
    GrepImagesChan(found, paths);
    found.Close();
  });
  // On every way out (an exception included) the walk is stopped and joined.
  struct Join {
    Chan<FoundBatch>& ch;
    std::thread& t;
    ~Join() {
      ch.Close();
      if (t.joinable()) t.join();
    }
  } join{found, walker};
  // Files not registered yet, in walk order.
  std::vector<std::pair<std::string, int64_t>> fresh;
  while (auto batch = found.Recv()) {
    if (progress) {
      std::vector<std::string> names;
      names.reserve(batch->size());
      for (const auto& f : *batch) names.push_back(f.Name);
      progress->Send(std::move(names));
    }
    for (auto& f : *batch) {
      if (has(f.Path)) continue;
      fresh.emplace_back(std::move(f.Path), f.Size);
    }
  }
  // Ascending byte order of paths; a path found twice is kept once, with its later metadata.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(fresh.rbegin(), fresh.rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  fresh.erase(fresh.begin(), last.base());
  std::vector<std::shared_ptr<TaskImage>> added;
  added.reserve(fresh.size());
  for (auto& [path, size] : fresh) {
    auto img = NewTaskImage(path, size);
    added.push_back(img);
    registerImage(std::move(img));
  }
  return added;
}

std::shared_ptr<TaskImage> taskManager::GetImage(uint64_t id) {
  MutexLock lock(mu_);
  auto it = id2image.find(id);
  return it == id2image.end() ? nullptr : it->second;
}

void taskManager::Remove(const std::vector<uint64_t>& ids) {
  MutexLock lock(mu_);
  for (uint64_t id : ids) {
    auto it = id2image.find(id);
    if (it == id2image.end()) continue;
    std::shared_ptr<TaskImage> img = it->second;
    unregister(img);
    // Waits for a running compression of this image; its result stays where it is.
    img->dropCacheFiles();
  }
}

void taskManager::Restore(const std::vector<uint64_t>& ids) {
  MutexLock lock(mu_);
  for (uint64_t id : ids) {
    auto it = id2image.find(id);
    if (it == id2image.end()) continue;
    std::shared_ptr<TaskImage> img = it->second;
    (void)img->Restore();
    waitingQueue.Remove(img.get());
  }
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
      if (auto it = id2image.find(id); it != id2image.end()) queue(it->second);
    }
    return;
  }
  for (auto& [id, img] : id2image) queue(img);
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
    std::shared_ptr<TaskImage> img = waitingQueue.Pop();
    if (!img) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      MutexLock lock(slot_mu_);
      while (busy_ >= slots_) slot_cv_.Wait(slot_mu_);
      ++busy_;
    }
    auto options = img->Option();
    const int64_t charge = admission_.Acquire(
        options ? EstimateCompressMemoryOf(img->Path, *options) : kRunOverheadBytes);
    try {
      std::thread([this, img, charge] { doCompress(img, charge); }).detach();
    } catch (const std::exception& e) {
      // No thread for this image: report it failed rather than lose it silently.
      LogError("[task] cannot start a worker for %v: %v", img->Path, e.what());
      auto h = hooks();
      if (h->OnCompressStart) h->OnCompressStart(img);
      if (h->OnCompressFailed) {
        h->OnCompressFailed(img, Error::New(std::string("cannot start a worker: ") + e.what()));
      }
      admission_.Release(charge);
      releaseSlot();
    }
  }
}

void taskManager::doCompress(std::shared_ptr<TaskImage> img, int64_t charge) {
  struct SlotGuard {
    taskManager* m;
    int64_t charge;
    ~SlotGuard() {
      m->admission_.Release(charge);
      m->releaseSlot();
    }
  } guard{this, charge};
  auto h = hooks();
  try {
    LogInfo("[task] compress ... %v", img->Path);
    if (h->OnCompressStart) h->OnCompressStart(img);
    if (auto r = img->Compress(); !r) {
      LogInfo("[task] compress !!! %v %v", img->Path, r.error());
      if (h->OnCompressFailed) h->OnCompressFailed(img, r.error());
      return;
    }
    auto size = getFileSize(img->CompressedImagePath());
    if (!size) {
      LogInfo("[task] compress !!!! %v %v", img->Path, size.error());
      if (h->OnCompressFailed) h->OnCompressFailed(img, ErrorCompressFileFailed);
      return;
    }
    LogInfo("[task] compress >>> %v %v", img->Path, *size);
    if (h->OnCompressSuccess) h->OnCompressSuccess(img);
  } catch (const std::exception& e) {
    LogError("[task] compress of %v ended by an exception: %v", img->Path, e.what());
  }
}

}  // namespace vok
