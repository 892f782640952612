#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vok {
namespace {

TEST(Chan, SendWaitsForTheReceiverAndKeepsOrder) {
  Chan<int> ch;
  std::atomic<int> sent{0};
  std::atomic<bool> sending{false};
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      sending = true;
      ASSERT_TRUE(ch.Send(i));
      sent = i;
    }
    ch.Close();
  });
  // Only once the producer is inside its first Send does "not returned yet" say anything.
  while (!sending.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 0);  // nothing taken yet: the first Send has not returned
  std::vector<int> got;
  while (auto v = ch.Recv()) got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sent.load(), 3);
}

TEST(Chan, CloseWakesSendersAndReceivers) {
  Chan<std::string> ch;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { failed += ch.Send("x") ? 0 : 1; });
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), "x"); });
  receiver.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 2);  // one was taken, the other two were waiting
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send("late"));
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> ch;
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(ch.Send(1));
    });
  std::thread closer([&] {
    for (auto& t : ts) t.join();
    ch.Close();
  });
  int sum = 0;
  while (auto v = ch.Recv()) sum += *v;
  closer.join();
  EXPECT_EQ(sum, 2000);
}

}  // namespace
}  // namespace vok
