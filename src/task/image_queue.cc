#include "task/image_queue.h"

namespace vok {

int64_t ImageQueue::indexOf(const TaskImage* img) {
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i].get() == img) return static_cast<int64_t>(i);
  return -1;
}

void ImageQueue::Append(std::shared_ptr<TaskImage> img) {
  MutexLock lock(mu_);
  if (indexOf(img.get()) < 0) list_.push_back(std::move(img));
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  MutexLock lock(mu_);
  if (list_.empty()) return nullptr;
  auto head = std::move(list_.front());
  list_.pop_front();
  return head;
}

void ImageQueue::Remove(const TaskImage* img) {
  MutexLock lock(mu_);
  if (int64_t i = indexOf(img); i >= 0) list_.erase(list_.begin() + i);
}

int64_t ImageQueue::IndexOf(const TaskImage* img) {
  MutexLock lock(mu_);
  return indexOf(img);
}

size_t ImageQueue::Length() {
  MutexLock lock(mu_);
  return list_.size();
}

}  // namespace vok
