// The cap on live connections: a third of the descriptor limit (a connection that serves a file
// holds two descriptors, and the process needs some of its own), never below 16 nor above 512.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "host/server.h"

namespace vok {
namespace {

TEST(DefaultConnectionCap, AThirdOfTheDescriptorLimitBetween16And512) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    int cap;
  } cases[] = {{64, 21}, {96, 32}, {256, 85}, {1024, 341}, {48, 16}, {20, 16}, {1536, 512}, {4096, 512}};
  int ran = 0;
  for (const auto& c : cases) {
    if (saved.rlim_max != RLIM_INFINITY && c.soft > saved.rlim_max) continue;  // cannot raise it here
    rlimit rl = saved;
    rl.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0) << c.soft;
    EXPECT_EQ(DefaultConnectionCap(), c.cap) << "descriptor limit " << c.soft;
    ++ran;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (ran < static_cast<int>(std::size(cases))) {
    GTEST_SKIP() << "only " << ran << " of " << std::size(cases)
                 << " limits could be set (hard limit " << saved.rlim_max << ")";
  }
}

// Whether the gate shut the socket for reading: a write from the other end then fails or is
// dropped; the gate's own word is checked beside it.
bool WasShed(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// At the cap the connection that has done least makes room: a head under way before an idle
// one, the longest first; one serving a request never.
TEST(ConnectionGate, AtTheCapTheOneThatDidLeastGoes) {
  enum What { kIdle, kHead, kServing };
  struct Case {
    const char* name;
    std::vector<What> live;  // entered in this order (the first is the oldest)
    int shed;                // index of the one shed; -1: none may be
  } cases[] = {
      {"oldest trickling head", {kIdle, kHead, kHead}, 1},
      {"a head before an older idle client", {kIdle, kServing, kHead}, 2},
      {"the longest idle", {kServing, kIdle, kIdle}, 1},
      {"all serving", {kServing, kServing, kServing}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionGate gate(static_cast<int>(c.live.size()));
    std::vector<std::array<int, 2>> pairs;
    std::vector<ConnectionGate::Id> ids;
    for (What w : c.live) {
      std::array<int, 2> p{};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
      pairs.push_back(p);
      ids.push_back(gate.Enter(p[0]));
      if (w == kHead) gate.HeadStarted(ids.back());
      if (w == kServing) gate.Serving(ids.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct times
    }
    // Past the grace in which a new connection or head is left alone.
    std::this_thread::sleep_for(ConnectionGate::kShedGrace + std::chrono::milliseconds(20));
    std::atomic<bool> entered{false};
    std::thread newcomer([&] {
      ConnectionGate::Id id = gate.Enter(-1);
      entered.store(true);
      gate.Leave(id);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < c.live.size(); ++i) {
      EXPECT_EQ(WasShed(pairs[i][0]), static_cast<int>(i) == c.shed) << i;
      EXPECT_EQ(gate.WasShed(ids[i]), static_cast<int>(i) == c.shed) << i;
    }
    EXPECT_FALSE(entered.load());  // the shed one still counts until it has left
    // The shed connection's thread leaves; with none shed, one that ends makes room.
    gate.Leave(ids[c.shed >= 0 ? c.shed : 0]);
    newcomer.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(gate.Shed(), c.shed >= 0 ? 1u : 0u);
    for (auto& p : pairs) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
}

TEST(RequestBudget, LargeBodiesShareTheBudgetSmallOnesTakeNothing) {
  RequestBudget budget(10 * kSmallRequestBody);
  auto a = budget.Take(6 * kSmallRequestBody);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.Take(5 * kSmallRequestBody));  // over the budget
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.Take(kSmallRequestBody));  // the UI's calls
  auto b = budget.Take(4 * kSmallRequestBody);
  EXPECT_TRUE(b);
  EXPECT_EQ(budget.InUse(), 10 * kSmallRequestBody);
  a = {};
  EXPECT_EQ(budget.InUse(), 4 * kSmallRequestBody);
  EXPECT_TRUE(budget.Take(6 * kSmallRequestBody));
}

}  // namespace
}  // namespace vok
