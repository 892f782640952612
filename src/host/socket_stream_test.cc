// The stream side of a call: sends end at the call's end, and a reader that stops reading costs
// a sender at most the deadline.
#include "host/socket_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vok {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int fds[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::string Drain() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

TEST(SocketStream, ReaderThatStopsReadingCostsOneDeadline) {
  Pair p;
  SocketStream s(p.fds[0], WebMode::Binary, 300ms);
  const std::string big(64 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (s.SendMessage(big).has_value() && sent < 1000) ++sent;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sent, 1000);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(s.Done());
  // Gone for good: later sends fail at once.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.SendMessage("late").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(s.Finish("trailer"));
}

TEST(SocketStream, NothingIsWrittenAfterTheCallEnded) {
  Pair p;
  auto s = std::make_shared<SocketStream>(p.fds[0], WebMode::Binary);
  ASSERT_TRUE(s->SendMessage("one").has_value());
  ASSERT_TRUE(s->Finish("TRAILER"));
  const std::string wire = p.Drain();
  EXPECT_EQ(wire.substr(wire.size() - 5), "0\r\n\r\n");
  EXPECT_NE(wire.find("TRAILER"), std::string::npos);
  // A worker that kept the stream sends after the end: refused, no bytes on the socket.
  std::thread late([s] { EXPECT_FALSE(s->SendMessage("two").has_value()); });
  late.join();
  EXPECT_TRUE(s->Done());
  EXPECT_EQ(p.Drain(), "");
}

TEST(SocketStream, ConcurrentSendsAndFinishNeverInterleave) {
  Pair p;
  int big = 1 << 20;
  ::setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(p.fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto s = std::make_shared<SocketStream>(p.fds[0], WebMode::Binary);
  std::string wire;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      wire += p.Drain();
      std::this_thread::sleep_for(1ms);
    }
    wire += p.Drain();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([s] {
      for (int i = 0; i < 200; ++i) (void)s->SendMessage(std::string(100, 'm'));
    });
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(s->Finish("TRAILER"));
  for (auto& t : senders) t.join();
  stop = true;
  reader.join();
  // The trailer and the last chunk end the bytes: nothing came after them.
  ASSERT_GE(wire.size(), 5u);
  EXPECT_EQ(wire.substr(wire.size() - 5), "0\r\n\r\n");
  EXPECT_EQ(wire.find("TRAILER"), wire.rfind("TRAILER"));
  EXPECT_GT(wire.find("TRAILER"), wire.rfind(std::string(100, 'm')));
}

}  // namespace
}  // namespace vok
