// A rendezvous channel: a queue of capacity 0. Send returns only once a receiver has taken the
// value (or the channel was closed), so a producer never runs ahead of its consumer. Close wakes
// everyone: pending and later Sends fail, Recv drains nothing more and reports the end.
// Thread-safe; any number of senders and receivers.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace vok {

template <class T>
class Chan {
 public:
  // Hands `v` to one receiver; false when the channel is (or gets) closed before it was taken.
  bool Send(T v) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (slot_ && !closed_) cv_.Wait(mu_);  // another sender's value is waiting
    if (closed_) return false;
    slot_.emplace(std::move(v));
    const uint64_t mine = ++offered_;
    cv_.NotifyAll();
    while (taken_ < mine && !closed_) cv_.Wait(mu_);
    return taken_ >= mine;
  }

  // The next value, or nothing once the channel is closed.
  std::optional<T> Recv() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!slot_ && !closed_) cv_.Wait(mu_);
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.NotifyAll();
    return v;
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);  // the value on offer, at most one
  uint64_t offered_ GUARDED_BY(mu_) = 0;   // values put on offer so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;     // values received so far
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vok
