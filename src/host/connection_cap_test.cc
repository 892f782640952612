// The cap on live connections: a third of the descriptor limit (a connection that serves a file
// holds two descriptors, and the process needs some of its own), never below 16 nor above 512.
#include <gtest/gtest.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace vok
