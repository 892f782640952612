// A mutex the thread-safety analysis understands, its scoped lock, and a condition variable
// that waits on it. Thin wrappers over the standard ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"

namespace vok {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // The lower-case pair lets std::condition_variable_any and std::scoped_lock use it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds it, where it cannot see so itself (a callback that
  // runs inside the locked scope); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// A mutex of 4 bytes (std::mutex takes 40) for objects that exist by the hundred thousand, such
// as a registered image and its shared values. Three states, as in Drepper's "Futexes Are
// Tricky" (mutex 3): 0 free, 1 held, 2 held with waiters; waiters sleep in the kernel (the
// atomic's wait, a futex on Linux), so a long hold costs no spinning. Not recursive.
class CAPABILITY("mutex") SmallMutex {
 public:
  void Lock() ACQUIRE() {
    uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = s_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      s_.wait(2, std::memory_order_relaxed);
      c = s_.exchange(2, std::memory_order_acquire);
    }
  }
  void Unlock() RELEASE() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::atomic<uint32_t> s_{0};
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu), unlock_(&UnlockOf<Mutex>) { mu.Lock(); }
  explicit MutexLock(SmallMutex& mu) ACQUIRE(mu) : mu_(&mu), unlock_(&UnlockOf<SmallMutex>) {
    mu.Lock();
  }
  ~MutexLock() RELEASE() { unlock_(mu_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  template <class M>
  static void UnlockOf(void* mu) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<M*>(mu)->Unlock();
  }
  void* mu_;
  void (*unlock_)(void*);
};

// Waits with the mutex held by the caller; the mutex is released while waiting and held again
// on return, as with std::condition_variable.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return cv_.wait_for(mu, d) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vok
