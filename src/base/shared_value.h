// A value that readers copy without the owner's lock and writers replace as a whole: an
// immutable `T` behind a shared pointer, under a leaf lock that is held only to copy or swap the
// pointer (no other lock, no I/O under it). A plain pointer under a lock rather than
// std::atomic<std::shared_ptr>: the latter's load in libstdc++ 12 gives no ordering against a
// later store, which ThreadSanitizer reports.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace vok {

// The leaf lock of the value at `where`: one of a fixed set shared by all values, so a value costs
// its pointer alone (one exists per registered image, 100,000 of them at a time). Held only to
// copy or swap a pointer, so sharing costs next to nothing.
SmallMutex& SharedValueLock(const void* where);

template <class T>
class SharedValue {
 public:
  // The value as it stands; null until one is set.
  std::shared_ptr<const T> Get() const {
    MutexLock lock(SharedValueLock(this));
    return value_;
  }
  void Set(std::shared_ptr<const T> v) {
    {
      MutexLock lock(SharedValueLock(this));
      value_.swap(v);
    }
    // The old value is freed here, after the lock is released.
  }

 private:
  std::shared_ptr<const T> value_;  // guarded by SharedValueLock(this)
};

}  // namespace vok
