// A value that readers copy without the owner's lock and writers replace as a whole: an
// immutable `T` behind a shared pointer, under a leaf lock of its own that is held only to copy
// or swap the pointer (no other lock, no I/O under it). A plain pointer under a lock rather than
// std::atomic<std::shared_ptr>: the latter's load in libstdc++ 12 gives no ordering against a
// later store, which ThreadSanitizer reports.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace vok {

template <class T>
class SharedValue {
 public:
  // The value as it stands; null until one is set.
  std::shared_ptr<const T> Get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<const T> v) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_.swap(v);  // the old value is freed after the lock is released
  }

 private:
  mutable SmallMutex mu_;  // a leaf lock; 4 bytes, as values exist one per registered image
  std::shared_ptr<const T> value_ GUARDED_BY(mu_);
};

}  // namespace vok
