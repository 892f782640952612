#include "host/peer_queue.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vok {
namespace {

// A loopback connection whose client reads nothing: the kernel tells what it holds unread, and
// that the count falls to 0 once the client reads.
TEST(PeerQueue, CountsWhatTheClientHasNotRead) {
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &al);
  ::listen(lst, 1);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int server = ::accept(lst, nullptr, nullptr);
  ASSERT_GE(server, 0);

  auto unread = PeerUnreadBytes(server);
  ASSERT_TRUE(unread.has_value()) << "socket diagnostics not available";
  EXPECT_EQ(*unread, 0u);
  ASSERT_EQ(::send(server, "0123456789abcdefghij", 20, 0), 20);
  for (int i = 0; i < 100 && PeerUnreadBytes(server).value_or(0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(PeerUnreadBytes(server), 20u);
  char buf[32];
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), 20);
  EXPECT_EQ(PeerUnreadBytes(server), 0u);
  ::close(client);
  ::close(server);
  ::close(lst);
}

}  // namespace
}  // namespace vok
