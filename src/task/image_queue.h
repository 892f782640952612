// The waiting queue of compression: first in, first out, each image at most once (by identity).
// Thread-safe: every operation holds the queue's lock for its whole run. The lock is innermost:
// nothing else is locked while it is held (the registry's lock may be held around a call).
//
// Every operation but IndexOf takes constant time (amortised), so queueing, restoring or
// listing a registry of 100,000 images costs no more than touching each once: the membership
// is a map from image to the number of its entry in the list, and a removal leaves the entry in
// the list, where Pop skips it (it no longer matches the map).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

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
  bool Contains(const TaskImage* img) EXCLUDES(mu_);
  // Position counted from 0, or -1 (a walk of the queue: tests).
  int64_t IndexOf(const TaskImage* img) EXCLUDES(mu_);
  size_t Length() EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<TaskImage> img;
    uint64_t seq;  // stale unless waiting_ maps the image to this number
  };
  bool live(const Entry& e) const REQUIRES(mu_);
  // Drops stale entries at the head, so the head (if any) is live.
  void trimHead() REQUIRES(mu_);

  Mutex mu_;
  std::deque<Entry> list_ GUARDED_BY(mu_);
  std::unordered_map<const TaskImage*, uint64_t> waiting_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
};

}  // namespace vok
