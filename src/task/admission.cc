/*
 * Admits runs in ticket order under a byte budget, and works out that budget from the environment,
 * /proc/meminfo and the memory cgroup. Each caller draws a ticket from nextTicket_ and waits on
 * cv_ until serving_ reaches it and its estimate fits beside inUse_. Admission advances serving_,
 * passes over the tickets of callers that gave up (abandoned_), and wakes all waiters so the next
 * ticket can check whether it fits too. Release subtracts the charge and wakes them again.
 * ProcessMemoryBudget collects the cgroup's limit and usage, the meminfo text and the environment
 * value, and ComputeMemoryBudget chooses among them.
 */
#include "task/admission.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vok {

// A negative budget is clamped to kUnlimitedBudget, so it also admits every run.
Admission::Admission(int64_t budget) : budget_(std::max<int64_t>(budget, kUnlimitedBudget)) {}

bool Admission::fits(int64_t estimate) const {
  // With nothing running, any estimate is admitted: with budget 100, estimate 250 and running_ 0,
  // the result is true, and that run then runs alone.
  if (budget_ == kUnlimitedBudget || running_ == 0) return true;
  return inUse_ + estimate <= budget_;
}

int64_t Admission::Acquire(int64_t estimate) {
  // A negative estimate counts as zero, so admitting a run never lowers inUse_.
  estimate = std::max<int64_t>(estimate, 0);
  MutexLock lock(mu_);
  const uint64_t ticket = nextTicket_++;
  while (ticket != serving_ || !fits(estimate)) cv_.Wait(mu_);
  ++serving_;
  // Once serving_ moves on, tickets given up just behind this one are passed, so the next live
  // caller becomes the head.
  skipAbandoned();
  inUse_ += estimate;
  ++running_;
  // The next ticket may fit beside this run.
  cv_.NotifyAll();
  return estimate;
}

void Admission::skipAbandoned() {
  // abandoned_ is ordered, so begin() is its smallest ticket, and the loop stops at the first live
  // one: serving_ 5 with {5,6,8} leaves serving_ 7 and {8}.
  while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
    abandoned_.erase(abandoned_.begin());
    ++serving_;
  }
}

std::optional<int64_t> Admission::AcquireUnless(int64_t estimate,
                                                const std::function<bool()>& give_up) {
  estimate = std::max<int64_t>(estimate, 0);
  MutexLock lock(mu_);
  const uint64_t ticket = nextTicket_++;
  while (ticket != serving_ || !fits(estimate)) {
    if (give_up()) {
      // A head that gives up passes its turn at once; a caller behind the head is recorded, so
      // skipAbandoned passes its ticket later.
      if (ticket == serving_) {
        ++serving_;
        skipAbandoned();
      } else {
        abandoned_.insert(ticket);
      }
      cv_.NotifyAll();
      return std::nullopt;
    }
    // The timed wait lets give_up be asked even when no notification comes.
    cv_.WaitFor(mu_, std::chrono::milliseconds(100));
  }
  ++serving_;
  skipAbandoned();
  inUse_ += estimate;
  ++running_;
  cv_.NotifyAll();
  return estimate;
}

void Admission::Release(int64_t charge) {
  MutexLock lock(mu_);
  inUse_ -= charge;
  --running_;
  cv_.NotifyAll();
}

int64_t Admission::InUse() {
  MutexLock lock(mu_);
  return inUse_;
}

int Admission::Running() {
  MutexLock lock(mu_);
  return running_;
}

int Admission::Waiting() {
  MutexLock lock(mu_);
  // Counts tickets not yet served, so an abandoned ticket behind the head stays in the count until
  // serving_ passes it.
  return static_cast<int>(nextTicket_ - serving_);
}

namespace {

// A field of /proc/meminfo in bytes ("MemAvailable:   23408708 kB"), or -1.
int64_t meminfoBytes(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and be followed by its colon, so "MemAvailable" never matches a
    // longer key.
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    int64_t kb = -1;
    // The value is in kB: 8000000 kB gives 8192000000 bytes.
    if (fields >> kb && kb >= 0) return kb * 1024;
    return -1;
  }
  return -1;
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A number from a cgroup file, or -1 ("max", absent, unreadable, or v1's "no limit" value).
int64_t cgroupNumber(const std::string& path) {
  std::string text = readSmallFile(path);
  // A leading non-digit rejects "max" and any empty or unreadable file.
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Values at or above 2^62 count as no limit, which also keeps the cast to int64_t in range.
  if (v >= (1ULL << 62)) return -1;
  return static_cast<int64_t>(v);
}

// The limit and usage of the process's memory cgroup (v2, else v1); -1 where none.
std::pair<int64_t, int64_t> cgroupMemory() {
  std::istringstream in(readSmallFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    // "0::/path" (v2) or "4:memory:/path" (v1).
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // An empty controllers field marks the v2 line; a "max" limit gives -1 there, and the loop
    // goes on to the next line.
    if (controllers.empty()) {
      std::string dir = "/sys/fs/cgroup" + path;
      int64_t limit = cgroupNumber(dir + "/memory.max");
      if (limit >= 0) return {limit, cgroupNumber(dir + "/memory.current")};
    } else if (controllers == "memory") {
      std::string dir = "/sys/fs/cgroup/memory" + path;
      int64_t limit = cgroupNumber(dir + "/memory.limit_in_bytes");
      if (limit >= 0) return {limit, cgroupNumber(dir + "/memory.usage_in_bytes")};
    }
  }
  return {-1, -1};
}

}  // namespace

MemoryBudget ComputeMemoryBudget(const std::string& meminfo, int64_t cgroupLimit,
                                 int64_t cgroupUsage, const char* env) {
  if (env != nullptr && env[0] != '\0') {
    char* end = nullptr;
    long long v = std::strtoll(env, &end, 10);
    // Only a whole, non-negative number counts: "2G" leaves end at 'G' and falls through, while
    // "0" gives kUnlimitedBudget.
    if (*end == '\0' && v >= 0) return {static_cast<int64_t>(v), "vok_memory_budget"};
  }
  int64_t available = meminfoBytes(meminfo, "MemAvailable");
  std::string source = "MemAvailable";
  if (cgroupLimit >= 0) {
    // A usage above the limit leaves no room: a limit of 1000 and a usage of 5000 give 0, and then
    // a budget of 1.
    int64_t left = std::max<int64_t>(cgroupLimit - std::max<int64_t>(cgroupUsage, 0), 0);
    // The cgroup's room wins when meminfo has no value or the room is smaller: 3e9 minus 1e9
    // leaves 2e9, which is below 8192000000, so the budget is 1e9.
    if (available < 0 || left < available) {
      available = left;
      source = "cgroup";
    }
  }
  if (available < 0) return {kUnlimitedBudget, "none"};
  // At least one byte: a zero would read as unlimited; every run then runs alone.
  return {std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(available) * kBudgetShare)),
          source};
}

MemoryBudget ProcessMemoryBudget() {
  // The cgroup, meminfo and the environment are read again on each call.
  auto [limit, usage] = cgroupMemory();
  return ComputeMemoryBudget(readSmallFile("/proc/meminfo"), limit, usage,
                             std::getenv("vok_memory_budget"));
}

}  // namespace vok
