// The stream side of a call: sends end at the call's end, and a reader that stops reading costs
// a sender at most the deadline. Plain replies (a unary answer, a file) written through
// TimedWriter: a reader that stops reading frees the writing thread after the deadline of no
// progress, a reader that is slow but keeps reading gets every byte.
#include "host/socket_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "rpc/static_file.h"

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

namespace http = boost::beast::http;

// A reply of `size` bytes as the connection would write it: a string body, or a file served by
// the image route (streamed from disk in blocks).
struct Reply {
  const char* name;
  bool file;
};
constexpr Reply kReplies[] = {{"string body", false}, {"file body", true}};

class ReplyFixture {
 public:
  explicit ReplyFixture(size_t size) : bytes_(size, '\0') {
    for (size_t i = 0; i < size; ++i) bytes_[i] = static_cast<char>('a' + (i * 7919) % 26);
    path_ = std::filesystem::temp_directory_path() /
            ("vok-timed-writer-" + std::to_string(::getpid()) + ".png");
    std::ofstream(path_, std::ios::binary).write(bytes_.data(), std::streamsize(bytes_.size()));
    req_.method(http::verb::get);
    req_.target("/image/1/original");
    req_.version(11);
  }
  ~ReplyFixture() { std::filesystem::remove(path_); }
  const std::string& bytes() const { return bytes_; }

  // Writes the reply through `out` to its end or its first failure.
  boost::system::error_code Write(TimedWriter& out, bool file) {
    boost::system::error_code ec;
    if (file) {
      HttpContext c(req_);
      ServeFile(c, path_.string());
      boost::beast::write(out, std::move(*c.response), ec);
    } else {
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = bytes_;
      res.prepare_payload();
      http::write(out, res, ec);
    }
    return ec;
  }

 private:
  std::string bytes_;
  std::filesystem::path path_;
  HttpRequest req_;
};

TEST(TimedWriter, ReaderThatNeverReadsFreesTheThreadAfterTheDeadline) {
  for (const Reply& r : kReplies) {
    SCOPED_TRACE(r.name);
    Pair p;
    ReplyFixture f(4 << 20);
    TimedWriter out(p.fds[0], 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return f.Write(out, r.file); });
    // The writing thread comes back on its own; the test would hang here without the deadline.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(done.get(), boost::asio::error::timed_out);
    EXPECT_TRUE(out.stalled());
    EXPECT_GT(out.written(), 0u);
    EXPECT_LT(out.written(), f.bytes().size());
    EXPECT_GE(took, 250ms);
    // Once stalled, nothing more is tried on the connection.
    boost::system::error_code ec;
    EXPECT_EQ(out.write_some(boost::asio::buffer(std::string_view("x")), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::timed_out);
  }
}

TEST(TimedWriter, SlowReaderThatKeepsReadingGetsTheWholeReply) {
  for (const Reply& r : kReplies) {
    SCOPED_TRACE(r.name);
    Pair p;
    // 256 KiB taken at most 8 KiB every 25 ms: a second or more in all, far beyond the 300 ms
    // deadline, yet never 300 ms without progress.
    ReplyFixture f(256 << 10);
    TimedWriter out(p.fds[0], 300ms);
    auto done = std::async(std::launch::async, [&] {
      auto ec = f.Write(out, r.file);
      ::shutdown(p.fds[0], SHUT_WR);
      return ec;
    });
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(p.fds[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_FALSE(done.get());
    EXPECT_FALSE(out.stalled());
    ASSERT_GE(got.size(), f.bytes().size());
    EXPECT_EQ(got.substr(got.size() - f.bytes().size()), f.bytes());
    EXPECT_GT(std::chrono::steady_clock::now() - start, 600ms);
  }
}

}  // namespace
}  // namespace vok
