#include "task/admission.h"

#include <gtest/gtest.h>
#include <optional>
#include <algorithm>
#include <atomic>

#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace vok {
namespace {

// Fake runs with a declared cost: each asks for admission on its own thread and records when it
// got in; the test ends runs by releasing their charge.
class Runs {
 public:
  explicit Runs(Admission& a) : a_(a) {}
  ~Runs() {
    for (auto& t : threads_) t.join();
  }
  // Starts run `name` of `cost` and returns once it is admitted or waiting in line.
  void Start(char name, int64_t cost) {
    const int waitingBefore = a_.Waiting();
    const int runningBefore = a_.Running();
    threads_.emplace_back([this, name, cost] {
      int64_t charge = a_.Acquire(cost);
      std::lock_guard<std::mutex> lock(mu_);
      order_.push_back(name);
      charges_[name] = charge;
    });
    // Until the run is in line or running (the test thread alone ends runs).
    while (a_.Waiting() == waitingBefore && a_.Running() == runningBefore) std::this_thread::yield();
  }
  void End(char name) {
    int64_t charge;
    {
      std::lock_guard<std::mutex> lock(mu_);
      charge = charges_.at(name);
    }
    a_.Release(charge);
  }
  // Waits until `n` runs have been admitted.
  void WaitAdmitted(size_t n) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (order_.size() >= n) return;
      }
      std::this_thread::yield();
    }
  }
  std::string Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::string(order_.begin(), order_.end());
  }

 private:
  Admission& a_;
  std::mutex mu_;
  std::vector<char> order_;
  std::map<char, int64_t> charges_;
  std::vector<std::thread> threads_;
};

TEST(Admission, HeadOfTheLineWaitsAndIsNotOvertaken) {
  Admission a(100);
  Runs runs(a);
  runs.Start('A', 80);
  runs.WaitAdmitted(1);
  runs.Start('B', 90);  // 80 + 90 > 100: waits
  runs.Start('C', 20);  // would fit beside A (80 + 20), but B is ahead of it
  EXPECT_EQ(a.Waiting(), 2);
  EXPECT_EQ(a.Running(), 1);
  EXPECT_EQ(a.InUse(), 80);
  EXPECT_EQ(runs.Order(), "A");
  runs.End('A');
  runs.WaitAdmitted(2);  // B; C does not fit beside it (90 + 20)
  EXPECT_EQ(runs.Order(), "AB");
  EXPECT_EQ(a.Running(), 1);
  EXPECT_EQ(a.Waiting(), 1);
  runs.End('B');
  runs.WaitAdmitted(3);
  EXPECT_EQ(runs.Order(), "ABC");
  runs.End('C');
  EXPECT_EQ(a.InUse(), 0);
  EXPECT_EQ(a.Running(), 0);
}

// Two runs that fit together are admitted together once the one before them ends.
TEST(Admission, RunsThatFitTogetherStartTogether) {
  Admission a(100);
  Runs runs(a);
  runs.Start('A', 60);
  runs.WaitAdmitted(1);
  runs.Start('B', 50);
  runs.Start('C', 10);
  EXPECT_EQ(a.Waiting(), 2);
  runs.End('A');
  runs.WaitAdmitted(3);  // B and C (50 + 10); which thread records first is its own affair
  EXPECT_EQ(a.Running(), 2);
  EXPECT_EQ(a.InUse(), 60);
  EXPECT_EQ(a.Waiting(), 0);
  runs.End('B');
  runs.End('C');
  EXPECT_EQ(a.InUse(), 0);
}

TEST(Admission, RunOverTheBudgetRunsAlone) {
  Admission a(100);
  Runs runs(a);
  runs.Start('A', 30);
  runs.WaitAdmitted(1);
  runs.Start('X', 250);  // alone over the budget: waits for A to end
  runs.Start('B', 1);    // behind X
  EXPECT_EQ(runs.Order(), "A");
  EXPECT_EQ(a.Waiting(), 2);
  runs.End('A');
  runs.WaitAdmitted(2);
  EXPECT_EQ(runs.Order(), "AX");
  EXPECT_EQ(a.Running(), 1);  // nothing beside X
  EXPECT_EQ(a.Waiting(), 1);
  runs.End('X');
  runs.WaitAdmitted(3);
  EXPECT_EQ(runs.Order(), "AXB");
  runs.End('B');
}

// A caller that gives up while it waits (a CompressSync whose deadline passed) leaves no hole:
// whether it was at the head of the line or behind it, the runs after it are admitted.
TEST(Admission, ACallerThatGivesUpPassesItsTurnOn) {
  for (bool at_head : {true, false}) {
    SCOPED_TRACE(at_head ? "at the head" : "behind the head");
    Admission a(100);
    Runs runs(a);
    runs.Start('A', 80);
    runs.WaitAdmitted(1);
    if (!at_head) runs.Start('B', 90);  // waits for A, ahead of the one that gives up
    std::atomic<bool> give_up{false};
    std::optional<int64_t> got = 1;
    std::thread quitter([&] { got = a.AcquireUnless(50, [&] { return give_up.load(); }); });
    while (a.Waiting() < (at_head ? 1 : 2)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runs.Start('C', 10);  // behind the one that gives up
    give_up.store(true);
    quitter.join();
    EXPECT_FALSE(got.has_value());
    runs.End('A');
    runs.WaitAdmitted(at_head ? 2 : 3);
    std::string order = runs.Order();  // B and C fit together: which records first is theirs
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, at_head ? "AC" : "ABC");
    if (!at_head) runs.End('B');
    runs.End('C');
    EXPECT_EQ(a.InUse(), 0);
    EXPECT_EQ(a.Waiting(), 0);
  }
}

TEST(Admission, UnlimitedAdmitsEveryRun) {
  Admission a(kUnlimitedBudget);
  Runs runs(a);
  for (char c : std::string("ABCD")) runs.Start(c, int64_t{1} << 40);
  runs.WaitAdmitted(4);
  EXPECT_EQ(a.Running(), 4);
  for (char c : std::string("ABCD")) runs.End(c);
}

TEST(Admission, ProcessBudget) {
  const std::string meminfo =
      "MemTotal:       32000000 kB\nMemFree:  1000 kB\nMemAvailable:    8000000 kB\n";
  struct Case {
    const char* name;
    std::string meminfo;
    int64_t limit, usage;
    const char* env;
    int64_t want;
    std::string source;
  } cases[] = {
      {"half of MemAvailable", meminfo, -1, -1, nullptr, 4096000000, "MemAvailable"},
      {"cgroup room smaller", meminfo, 3000000000, 1000000000, nullptr, 1000000000, "cgroup"},
      {"cgroup room larger", meminfo, int64_t{1} << 40, 0, nullptr, 4096000000, "MemAvailable"},
      {"cgroup full", meminfo, 1000, 5000, nullptr, 1, "cgroup"},
      {"environment wins", meminfo, 1000, 0, "2000000000", 2000000000, "vok_memory_budget"},
      {"environment unlimited", meminfo, -1, -1, "0", kUnlimitedBudget, "vok_memory_budget"},
      {"environment not a number", meminfo, -1, -1, "2G", 4096000000, "MemAvailable"},
      {"no meminfo", "", -1, -1, nullptr, kUnlimitedBudget, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget b = ComputeMemoryBudget(c.meminfo, c.limit, c.usage, c.env);
    EXPECT_EQ(b.bytes, c.want);
    EXPECT_EQ(b.source, c.source);
  }
}

}  // namespace
}  // namespace vok
