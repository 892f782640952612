#include "task/image_queue.h"

namespace vok {

bool ImageQueue::live(const Entry& e) const {
  auto it = waiting_.find(e.img.get());
  return it != waiting_.end() && it->second == e.seq;
}

void ImageQueue::trimHead() {
  while (!list_.empty() && !live(list_.front())) list_.pop_front();
}

void ImageQueue::Append(std::shared_ptr<TaskImage> img) {
  MutexLock lock(mu_);
  const uint64_t seq = nextSeq_++;
  if (!waiting_.emplace(img.get(), seq).second) return;
  list_.push_back({std::move(img), seq});
  // Stale entries pile up only while images are removed and queued again without a Pop; past
  // twice the live count the list is compacted, so it stays linear in what waits.
  if (list_.size() > 2 * waiting_.size() + 64) {
    std::deque<Entry> kept;
    for (auto& e : list_) {
      if (live(e)) kept.push_back(std::move(e));
    }
    list_.swap(kept);
  }
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  MutexLock lock(mu_);
  trimHead();
  if (list_.empty()) return nullptr;
  auto head = std::move(list_.front().img);
  list_.pop_front();
  waiting_.erase(head.get());
  return head;
}

void ImageQueue::Remove(const TaskImage* img) {
  MutexLock lock(mu_);
  if (waiting_.erase(img) > 0) trimHead();
}

bool ImageQueue::Contains(const TaskImage* img) {
  MutexLock lock(mu_);
  return waiting_.contains(img);
}

int64_t ImageQueue::IndexOf(const TaskImage* img) {
  MutexLock lock(mu_);
  int64_t i = 0;
  for (const auto& e : list_) {
    if (!live(e)) continue;
    if (e.img.get() == img) return i;
    ++i;
  }
  return -1;
}

size_t ImageQueue::Length() {
  MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace vok
