// The waiting queue of compression: first in, first out, each image at most once (by identity).
// Thread-safe: every operation holds the queue's lock for its whole run. The lock is innermost:
// nothing else is locked while it is held (the registry's lock may be held around a call).
#pragma once

#include <deque>
#include <memory>

#include "base/mutex.h"
#include "task/task_image.h"

namespace vok {

class ImageQueue {
 public:
  // Adds at the tail unless the image is waiting already (then nothing changes).
  void Append(std::shared_ptr<TaskImage> img) EXCLUDES(mu_);
  // The head, removed; null when the queue is empty.
  std::shared_ptr<TaskImage> Pop() EXCLUDES(mu_);
  // Removes the image if it is waiting, keeping the order of the others.
  void Remove(const TaskImage* img) EXCLUDES(mu_);
  // Position counted from 0, or -1.
  int64_t IndexOf(const TaskImage* img) EXCLUDES(mu_);
  size_t Length() EXCLUDES(mu_);

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

 private:
  int64_t indexOf(const TaskImage* img) REQUIRES(mu_);

  Mutex mu_;
  std::deque<std::shared_ptr<TaskImage>> list_ GUARDED_BY(mu_);
};

}  // namespace vok
