// Admission of compression runs by memory: a run starts only while the sum of the estimated
// peaks of the running ones, its own included, stays within a budget.
//
// A run whose estimate alone exceeds the budget runs alone: it waits until nothing else runs,
// and nothing else starts beside it. Runs are admitted in the order they ask: a later caller
// waits behind an earlier one even when it would fit (the queue's head is never overtaken).
//
// The budget of the process (ProcessMemoryBudget): kBudgetShare of the memory available at
// start-up, MemAvailable of /proc/meminfo, bounded by what the memory cgroup still allows
// (its limit minus its usage) where it sets one; or the byte count in the environment variable
// vok_memory_budget (0: unlimited), for tests and benchmarks.
//
// Thread-safe: mu_ guards every field; it is a leaf lock (nothing is taken while it is held).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/mutex.h"

namespace vok {

// Half of the memory available at start-up: the other half stays for the user's own programs,
// which keep growing while a long batch runs (a browser, the desktop, the app's own UI), and
// for the page cache that the encoders' reads and writes go through. The estimates are peaks
// that the runs rarely reach together, so half is not wasted in practice either.
inline constexpr double kBudgetShare = 0.5;
inline constexpr int64_t kUnlimitedBudget = 0;

class Admission {
 public:
  // `budget` in bytes; kUnlimitedBudget (or less) admits every run at once.
  explicit Admission(int64_t budget);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Waits until the run of `estimate` bytes may start, then counts it as running. Returns the
  // charge to hand back to Release when the run ends.
  int64_t Acquire(int64_t estimate) EXCLUDES(mu_);
  // The same, giving up when `give_up` says so (it is asked every 100 ms while the caller
  // waits): nothing then, and the caller's turn passes to the next.
  std::optional<int64_t> AcquireUnless(int64_t estimate, const std::function<bool()>& give_up)
      EXCLUDES(mu_);
  void Release(int64_t charge) EXCLUDES(mu_);

  int64_t Budget() const { return budget_; }
  // The sum of the running estimates and their number.
  int64_t InUse() EXCLUDES(mu_);
  int Running() EXCLUDES(mu_);
  // How many callers wait in Acquire.
  int Waiting() EXCLUDES(mu_);

 private:
  bool fits(int64_t estimate) const REQUIRES(mu_);
  // Moves serving_ past the tickets of callers that gave up.
  void skipAbandoned() REQUIRES(mu_);

  const int64_t budget_;
  Mutex mu_;
  CondVar cv_;
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;  // the ticket of the next caller
  uint64_t serving_ GUARDED_BY(mu_) = 0;     // the ticket whose turn it is
  int64_t inUse_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  std::set<uint64_t> abandoned_ GUARDED_BY(mu_);  // tickets whose callers gave up
};

// The memory the process's compression runs may use together (see above), read once.
struct MemoryBudget {
  int64_t bytes = kUnlimitedBudget;
  std::string source;  // for the settings line: "vok_memory_budget", "MemAvailable", "cgroup"
};
MemoryBudget ProcessMemoryBudget();

// The budget from a /proc/meminfo text, the cgroup's limit and usage (negative: none) and the
// environment's value (nullptr: unset). Separate from ProcessMemoryBudget for the tests.
MemoryBudget ComputeMemoryBudget(const std::string& meminfo, int64_t cgroupLimit,
                                 int64_t cgroupUsage, const char* env);

}  // namespace vok
