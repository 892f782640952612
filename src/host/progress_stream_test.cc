// The CompressProgress subscriber slot against a client that stops reading: the workers send
// their events on the subscriber's stream, and a socket the client no longer empties must cost
// them at most the stream's send deadline, once. The socket is filled to the brim on purpose
// before any event, so the first event's send finds no room at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/settings.h"
#include "engine/fake_tools.h"
#include "task/test_cache.h"
#include "host/socket_stream.h"
#include "rpc/service.h"
#include "task/manager.h"

namespace vok {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A stream that tells when its handler opened it (the slot is taken by then).
class WatchedStream : public SocketStream {
 public:
  using SocketStream::SocketStream;
  Status Open() override {
    opened.store(true);
    return SocketStream::Open();
  }
  std::atomic<bool> opened{false};
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(CompressProgress, SubscriberThatStopsReadingDoesNotHoldUpTheWorkers) {
  testing::WorkingFakes fakes;
  TempDir dir;
  testing::TestCache cache(fakes.bin.settings());

  constexpr int kImages = 6;
  std::vector<uint64_t> ids;
  {
    taskManager m(*cache, 2);
    QuonRPC rpc(m);
    rpc.InstallHooks();
    ASSERT_TRUE(m.Start().has_value());
    for (int i = 0; i < kImages; ++i) testing::MakeCameraJpeg(dir / ("s" + std::to_string(i) + ".jpg"), 32, 24);
    Chan<std::vector<std::string>> names;
    std::thread consumer([&] {
      while (names.Recv()) {
      }
    });
    for (const auto& img : m.Include(&names, {dir.path()})) ids.push_back(img->ID);
    names.Close();
    consumer.join();
    ASSERT_EQ(ids.size(), static_cast<size_t>(kImages));

    // The client's socket: small buffers, filled until the kernel takes no more.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string fill(1024, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = ::send(fds[0], fill.data(), fill.size(), MSG_DONTWAIT)) > 0;) filled += n;
    ASSERT_GT(filled, 0u);
    ASSERT_LT(::send(fds[0], "x", 1, MSG_DONTWAIT), 0) << "the socket still takes bytes";

    // The subscriber's call, holding the slot until its client counts as gone.
    auto sink = std::make_shared<WatchedStream>(fds[0], WebMode::Binary, 300ms);
    std::atomic<bool> call_ended{false};
    std::thread call([&] {
      ServerStream<CompressProgressResponse> stream(sink);
      (void)rpc.CompressProgress(EmptyRequest{}, stream);
      call_ended.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return sink->opened.load(); }, 10s));
    EXPECT_FALSE(sink->Done());  // subscribed, not yet given up on

    m.Compress(ids, std::make_shared<const CompressOptions>());
    // Every image is compressed although no event can be delivered: the first send gave up at
    // its deadline, later ones at once. A send without a deadline would hold a worker (and the
    // slot's lock, and with it every other worker) for as long as the client stays.
    const bool all = WaitUntil([&] {
      for (uint64_t id : ids) {
        auto img = m.GetImage(id);
        if (!img || !img->IsCompressed.load()) return false;
      }
      return true;
    }, 20s);
    EXPECT_TRUE(all) << "the workers are held up by a subscriber that does not read";
    EXPECT_TRUE(sink->Done());  // the send on the full socket timed out: the client counts as gone
    // The call notices and gives the slot up.
    EXPECT_TRUE(WaitUntil([&] { return call_ended.load(); }, 10s));
    if (!call_ended.load()) ::shutdown(fds[1], SHUT_RDWR);  // frees the call so the test can end
    call.join();
    EXPECT_TRUE(sink->Finish("end") == false);  // nothing more reaches a socket given up on
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A newer subscriber takes the slot over; the older call ends with a status that says so (not
// left open with nothing more to come), and the newer one stays subscribed.
TEST(CompressProgress, ADisplacedSubscriberIsToldSo) {
  testing::WorkingFakes fakes;
  testing::TestCache cache(fakes.bin.settings());
  taskManager m(*cache, 1);
  QuonRPC rpc(m);
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  auto first = std::make_shared<WatchedStream>(a[0], WebMode::Binary);
  auto second = std::make_shared<WatchedStream>(b[0], WebMode::Binary);
  std::atomic<bool> first_ended{false};
  Status first_status;
  std::thread one([&] {
    ServerStream<CompressProgressResponse> stream(first);
    first_status = rpc.CompressProgress(EmptyRequest{}, stream);
    first_ended.store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return first->opened.load(); }, 10s));
  std::thread two([&] {
    ServerStream<CompressProgressResponse> stream(second);
    (void)rpc.CompressProgress(EmptyRequest{}, stream);
  });
  ASSERT_TRUE(WaitUntil([&] { return second->opened.load(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return first_ended.load(); }, 5s));
  if (!first_ended.load()) ::shutdown(a[1], SHUT_RDWR);
  one.join();
  ASSERT_FALSE(first_status.has_value());
  EXPECT_TRUE(first_status.error().Is(errProgressDisplaced));
  EXPECT_EQ(first_status.error().status_code(), 10);
  {
    MutexLock lock(rpc.slot_mu_);
    EXPECT_EQ(rpc.streamCompressProgressResponse, second);
  }
  ::shutdown(b[1], SHUT_RDWR);
  two.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace vok
