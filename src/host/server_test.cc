// The listener and connections driven over real loopback sockets.
#include "host/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "host/grpc_web.h"

namespace vok {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct TestService {
  std::atomic<int> gone_seen{0};
  std::promise<std::chrono::steady_clock::time_point> gone_at;
  std::atomic<bool> gone_once{false};
};

// "Wait": waits until the client leaves. "Count": sends the request bytes back five times.
FrontDoor MakeDoor(TestService& ts) {
  FrontDoor door;
  door.service.name = "Service";
  MethodDesc wait;
  wait.name = "Wait";
  wait.server_streaming = true;
  wait.stream = [&ts](std::string_view, const std::shared_ptr<StreamSink>& sink) -> Status {
    StreamSink& s = *sink;
    while (!s.WaitFor(1s)) {
    }
    if (!ts.gone_once.exchange(true)) ts.gone_at.set_value(std::chrono::steady_clock::now());
    ts.gone_seen++;
    EXPECT_FALSE(s.SendMessage("late").has_value());
    return {};
  };
  MethodDesc count;
  count.name = "Count";
  count.server_streaming = true;
  count.stream = [](std::string_view req, const std::shared_ptr<StreamSink>& sink) -> Status {
    StreamSink& s = *sink;
    for (int i = 0; i < 5; ++i) {
      if (!s.SendMessage(std::string(req))) break;
      std::this_thread::sleep_for(20ms);
    }
    return Fail(Error::New("done with ü"));
  };
  MethodDesc echo;
  echo.name = "Echo";
  echo.unary = [](std::string_view req, CallContext&) -> Result<std::string> {
    return std::string(req);
  };
  // "Hold": like "Wait", for the stream cap alone.
  MethodDesc hold;
  hold.name = "Hold";
  hold.server_streaming = true;
  hold.subscription = true;
  hold.stream = [](std::string, const std::shared_ptr<StreamSink>& sink) -> Status {
    // Its headers go out at once, as a real stream's do once it is set up.
    if (auto st = sink->Open(); !st) return st;
    while (!sink->WaitFor(100ms)) {
    }
    return {};
  };
  // "Tick": 20 bytes every 100 ms until the client goes (or counts as gone).
  MethodDesc tick;
  tick.name = "Tick";
  tick.subscription = true;
  tick.server_streaming = true;
  tick.stream = [](std::string, const std::shared_ptr<StreamSink>& sink) -> Status {
    while (!sink->WaitFor(100ms)) {
      if (!sink->SendMessage(std::string(20, 't'))) break;
    }
    return {};
  };
  door.service.methods = {wait, count, echo, hold, tick};
  return door;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ts_ = new TestService;
    door_ = new FrontDoor(MakeDoor(*ts_));
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().text();
    port_ = l->port();
    // Room for ManyStreamsAtOnce; the cap itself is tested on the listener of LimitsTest.
    DoorLimits limits;
    limits.streams_per_method = 64;
    std::thread([l = *l, limits]() mutable { l.Serve(*door_, limits); }).detach();
  }

  tcp::socket Connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    return s;
  }

  static std::string GrpcRequest(const std::string& method, const std::string& body,
                                 const std::string& host = "127.0.0.1") {
    return "POST /Service/" + method + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/grpc-web+proto\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static beast::http::response<beast::http::string_body> Read(tcp::socket& s,
                                                              beast::flat_buffer& buf) {
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec;
    beast::http::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }

  net::io_context io_;
  static inline TestService* ts_;
  static inline FrontDoor* door_;
  static inline int port_;
};

std::string Frame(std::string_view msg) { return EncodeMessageFrame(msg, WebMode::Binary); }

TEST_F(ServerTest, UnaryCallsShareAKeepAliveConnection) {
  auto s = Connect();
  beast::flat_buffer buf;
  for (std::string msg : {"one", "two"}) {
    net::write(s, net::buffer(GrpcRequest("Echo", Frame(msg))));
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), Frame(msg) + EncodeTrailerFrame(0, "", WebMode::Binary));
    EXPECT_EQ(res[beast::http::field::access_control_allow_origin], "*");
  }
}

TEST_F(ServerTest, ErrorsEndOneCallNotTheConnection) {
  auto s = Connect();
  beast::flat_buffer buf;
  struct Case {
    std::string method, body;
    int code;
  } cases[] = {
      {"Nope", Frame("x"), kUnimplemented},
      {"Echo", Frame("hello").substr(0, 6), kInternal},  // length prefix past the body
      {"Echo", "", kInternal},                           // no message at all
      {"Echo", std::string(5, '\x7f'), kResourceExhausted},
  };
  for (const auto& c : cases) {
    net::write(s, net::buffer(GrpcRequest(c.method, c.body)));
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("grpc-status: " + std::to_string(c.code) + "\r\n"), std::string::npos)
        << c.method << ": " << res.body();
  }
}

TEST_F(ServerTest, BodiesAboveTheLimitsAreRefusedUnread) {
  struct Case {
    std::string head;
    unsigned status;
    std::string in_body;
  } cases[] = {
      {"POST /Service/Echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/grpc-web\r\n"
       "Content-Length: 900000000\r\n\r\n",
       200, "grpc-status: 8\r\n"},
      {"POST /info HTTP/1.1\r\nHost: localhost\r\nContent-Length: 900000000\r\n\r\n", 413, ""},
  };
  for (const auto& c : cases) {
    auto s = Connect();
    beast::flat_buffer buf;
    net::write(s, net::buffer(c.head));
    auto res = Read(s, buf);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_NE(res.body().find(c.in_body), std::string::npos) << res.body();
    EXPECT_FALSE(res.keep_alive());
  }
  // A large body under the limit is read whole: one message of 2 MB.
  auto s = Connect();
  beast::flat_buffer buf;
  const std::string big(2000000, 'x');
  net::write(s, net::buffer(GrpcRequest("Echo", Frame(big))));
  EXPECT_EQ(Read(s, buf).body(), Frame(big) + EncodeTrailerFrame(0, "", WebMode::Binary));
}

TEST_F(ServerTest, ForeignHostIsRefused) {
  auto s = Connect();
  beast::flat_buffer buf;
  net::write(s, net::buffer(GrpcRequest("Echo", Frame("x"), "attacker.example:80")));
  EXPECT_EQ(Read(s, buf).result_int(), 403u);
  for (const char* ok : {"localhost:8080", "127.0.0.1", "[::1]:9", "LOCALHOST"}) EXPECT_TRUE(HostAllowed(ok)) << ok;
  for (const char* bad : {"", "evil.com", "127.0.0.1.evil.com", "localhost:80x", "[::2]:1", "[::1"})
    EXPECT_FALSE(HostAllowed(bad)) << bad;
}

TEST_F(ServerTest, StreamNoticesClientGoneWhileWaiting) {
  auto fut = ts_->gone_at.get_future();
  {
    auto s = Connect();
    net::write(s, net::buffer(GrpcRequest("Wait", Frame(""))));
    std::this_thread::sleep_for(300ms);
    s.close();
  }
  auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_LT(fut.get() - closed, 1500ms);
}

TEST_F(ServerTest, ManyStreamsAtOnce) {
  constexpr int kStreams = 64;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([this, i, &ok] {
      net::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
      std::string msg = "m" + std::to_string(i);
      net::write(s, net::buffer(GrpcRequest("Count", Frame(msg))));
      beast::flat_buffer buf;
      auto res = Read(s, buf);
      std::string want;
      for (int k = 0; k < 5; ++k) want += Frame(msg);
      want += EncodeTrailerFrame(kUnknown, "done with ü", WebMode::Binary);
      if (res.body() == want && res.chunked()) ok++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kStreams);
}

TEST_F(ServerTest, VanishedClientsDoNotBlockOthers) {
  // An unterminated chunked body and a half-sent header, both abandoned.
  auto a = Connect();
  net::write(a, net::buffer(std::string("POST /Service/Echo HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Type: application/grpc-web\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n5\r\nab")));
  auto b = Connect();
  net::write(b, net::buffer(std::string("GET /info HTTP/1.1\r\nHo")));
  auto c = Connect();
  beast::flat_buffer buf;
  net::write(c, net::buffer(GrpcRequest("Echo", Frame("still here"))));
  EXPECT_NE(Read(c, buf).body().find("still here"), std::string::npos);
  a.close();
  b.close();
}

// Reads whatever comes until the server closes (or `limit` passes).
std::string ReadToClose(tcp::socket& s, std::chrono::milliseconds limit = 5s) {
  std::string got;
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  for (ssize_t n; (n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

// What arrives on `s` within `limit` in all (a stream that keeps sending never ends the read).
std::string ReadFor(tcp::socket& s, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// `n` tiny header fields ("a:b").
std::string Fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "a:b\r\n";
  return out;
}

// A head of as many fields as allowed (Host, Connection and 98 more) is served.
TEST_F(ServerTest, AHeadOfAHundredFieldsIsServed) {
  auto s = Connect();
  net::write(s, net::buffer("GET /info HTTP/1.1\r\nHost: localhost\r\n" + Fields(98) +
                            "Connection: close\r\n\r\n"));
  std::string got = ReadToClose(s);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 404 ") << got;  // this door's router has no routes
}

TEST_F(ServerTest, MalformedRequestsGetAReplyAndTheConnectionCloses) {
  struct Case {
    std::string name, bytes;
    std::string status_line;
  } cases[] = {
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"head over 64 KiB",
       "GET /info HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"101 header fields", "GET /info HTTP/1.1\r\nHost: localhost\r\n" + Fields(100) + "\r\n",
       "HTTP/1.1 431 "},
      {"12,800 tiny fields", "GET /info HTTP/1.1\r\n" + Fields(12800) + "\r\n", "HTTP/1.1 431 "},
      {"length and chunked",
       "POST /Service/Echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/grpc-web\r\n"
       "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two hosts, the first allowed",
       "GET /info HTTP/1.1\r\nHost: localhost\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 400 "},
      {"two hosts, the second allowed",
       "GET /info HTTP/1.1\r\nHost: attacker.example\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    auto s = Connect();
    net::write(s, net::buffer(c.bytes));
    std::string got = ReadToClose(s);
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(ServerTest, LengthIsCheckedBeforeContinueAndTheBodyDrained) {
  // Refused: no "100 Continue" before the refusal.
  {
    auto s = Connect();
    net::write(s, net::buffer(std::string("POST /info HTTP/1.1\r\nHost: localhost\r\n"
                                          "Expect: 100-continue\r\nContent-Length: 900000000\r\n\r\n")));
    std::string got = ReadToClose(s);
    EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 413 ") << got;
  }
  // A client that writes half a megabyte of its body before it reads sees the reply, not a reset.
  for (std::string type : {"text/plain", "application/grpc-web"}) {
    auto s = Connect();
    net::write(s, net::buffer("POST /Service/Echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: " +
                              type + "\r\nContent-Length: 900000000\r\n\r\n"));
    net::write(s, net::buffer(std::string(512 * 1024, 'x')));
    std::string got = ReadToClose(s);
    EXPECT_EQ(got.substr(0, 13), type == "text/plain" ? "HTTP/1.1 413 " : "HTTP/1.1 200 ")
        << type << ": " << got.substr(0, 200);
    if (type != "text/plain") {
      EXPECT_NE(got.find("grpc-status: 8\r\n"), std::string::npos);
    }
  }
  // Accepted: "100 Continue" first, then the reply once the body is in.
  {
    auto s = Connect();
    std::string body = Frame("go on");
    net::write(s, net::buffer("POST /Service/Echo HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Type: application/grpc-web\r\nExpect: 100-continue\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::string first(25, '\0');
    net::read(s, net::buffer(first));
    EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
    net::write(s, net::buffer(body));
    beast::flat_buffer buf;
    EXPECT_EQ(Read(s, buf).body(), body + EncodeTrailerFrame(0, "", WebMode::Binary));
  }
}

TEST_F(ServerTest, StreamToHttp10IsNotChunked) {
  auto s = Connect();
  std::string req = GrpcRequest("Count", Frame("old"));
  req.replace(req.find("HTTP/1.1"), 8, "HTTP/1.0");
  net::write(s, net::buffer(req));
  std::string got = ReadToClose(s);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  std::string head = got.substr(0, end + 2);
  EXPECT_EQ(head.substr(0, 13), "HTTP/1.0 200 ") << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  std::string want;
  for (int k = 0; k < 5; ++k) want += Frame("old");
  want += EncodeTrailerFrame(kUnknown, "done with ü", WebMode::Binary);
  EXPECT_EQ(got.substr(end + 4), want);
}

TEST_F(ServerTest, HalfCloseAfterTheRequestStillGetsEveryMessageAndTheTrailer) {
  auto s = Connect();
  net::write(s, net::buffer(GrpcRequest("Count", Frame("hc"))));
  s.shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer buf;
  auto res = Read(s, buf);
  std::string want;
  for (int k = 0; k < 5; ++k) want += Frame("hc");
  want += EncodeTrailerFrame(kUnknown, "done with ü", WebMode::Binary);
  EXPECT_EQ(res.body(), want);
}

// A listener of its own with a small cap and short deadlines.
class LimitsTest : public ServerTest {
 protected:
  static constexpr int kCap = 8;
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().text();
    limited_port_ = l->port();
    DoorLimits limits;
    limits.max_connections = kCap;
    limits.head_deadline = 3s;
    limits.busy_head_deadline = 200ms;
    limits.reply_stall_deadline = 500ms;
    limits.body_deadline = 2s;
    limits.streams_per_method = 2;
    limits.unread_stream_deadline = 1500ms;
    std::thread([l = *l, limits]() mutable { l.Serve(*door_, limits); }).detach();
  }
  tcp::socket ConnectLimited() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                            static_cast<unsigned short>(limited_port_)));
    return s;
  }
  static inline int limited_port_;
};

TEST_F(LimitsTest, HalfSentHeadTimesOutWith408) {
  auto s = ConnectLimited();
  auto start = std::chrono::steady_clock::now();
  net::write(s, net::buffer(std::string("GET /info HTTP/1.1\r\nHo")));
  std::string got = ReadToClose(s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 408 ") << got;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 8s);
}

TEST_F(LimitsTest, GoodClientIsServedWhileABadOneHoldsMoreThanTheCap) {
  std::vector<tcp::socket> bad;
  for (int i = 0; i < 3 * kCap; ++i) {
    bad.push_back(ConnectLimited());  // the kernel's backlog takes those over the cap
    net::write(bad.back(), net::buffer(std::string("GET /info HTTP/1.1\r\nHost: local")));
  }
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto good = ConnectLimited();
  net::write(good, net::buffer(std::string("GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  beast::flat_buffer buf;
  auto res = Read(good, buf);
  EXPECT_EQ(res.result_int(), 404u);  // this door's router has no routes
  EXPECT_EQ(res.body(), "404 page not found");
  // Three rounds of the busy deadline, not three of the plain one (9 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(LimitsTest, RepliesNobodyReadsDoNotUseUpTheCap) {
  // As many clients as the cap ask for a reply far larger than the socket buffers and never read
  // it. Each connection's thread must come free after the deadline of no progress.
  const std::string request = GrpcRequest("Echo", Frame(std::string(7 << 20, 'r')));
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < kCap; ++i) {
    stalled.push_back(ConnectLimited());
    net::write(stalled.back(), net::buffer(request));
  }
  auto start = std::chrono::steady_clock::now();
  auto good = ConnectLimited();
  net::write(good, net::buffer(std::string("GET /info HTTP/1.1\r\nHost: localhost\r\n"
                                           "Connection: close\r\n\r\n")));
  std::string got = ReadToClose(good, 8s);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 404 ") << got.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  // The stalled ones were cut off part-way.
  for (auto& s : stalled) {
    std::string part = ReadToClose(s, 3s);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), request.size());
  }
}

// A body that trickles in, a byte every 500 ms (well within the read deadline), loses its slot
// at the body deadline with 408.
TEST_F(LimitsTest, TrickledBodyEndsAtTheBodyDeadline) {
  auto s = ConnectLimited();
  auto start = std::chrono::steady_clock::now();
  net::write(s, net::buffer(std::string("POST /Service/Echo HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Type: application/grpc-web\r\n"
                                        "Content-Length: 100\r\n\r\n")));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      beast::error_code ec;
      net::write(s, net::buffer("\0", 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(500ms);
    }
  });
  std::string got = ReadToClose(s, 10s);
  stop = true;
  trickle.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 408 ") << got;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 8s);
}

// Two open streams of one method are the cap: the third is refused with status 8 and a text
// that names the method; once one ends, a new one is taken again.
TEST_F(LimitsTest, StreamsOfOneMethodAreCapped) {
  auto open = [&](tcp::socket& s) {
    net::write(s, net::buffer(GrpcRequest("Hold", Frame("h"))));
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> p;
    beast::error_code ec;
    beast::http::read_header(s, buf, p, ec);
    EXPECT_FALSE(ec) << ec.message();
    // A refusal is a whole reply with a Content-Length; a stream is chunked.
    return p.chunked();
  };
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectLimited());
    EXPECT_TRUE(open(held.back())) << i;
  }
  auto extra = ConnectLimited();
  // The refusal is a whole reply on a connection that stays open: all of it comes within the
  // read's time limit (a stream taken beyond the cap would show its headers and no status).
  net::write(extra, net::buffer(GrpcRequest("Hold", Frame("h"))));
  std::string got = ReadToClose(extra, 2s);
  EXPECT_NE(got.find("grpc-status: 8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("too many open Hold streams (at most 2 at once)"), std::string::npos) << got;
  // Another method is not affected by this one's cap.
  net::write(extra, net::buffer(GrpcRequest("Echo", Frame("e"))));
  got = ReadToClose(extra, 2s);
  EXPECT_NE(got.find(Frame("e") + EncodeTrailerFrame(0, "", WebMode::Binary)), std::string::npos)
      << got;
  held.front().close();
  bool again = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !again && std::chrono::steady_clock::now() < end;) {
    auto s = ConnectLimited();
    again = open(s);
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again);
}

// A listener whose lobby (connections without a thread, waiting for their first head) holds 4.
class LobbyTest : public ServerTest {
 protected:
  static constexpr int kLobby = 4;
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().text();
    port_ = l->port();
    DoorLimits limits;
    limits.lobby_connections = kLobby;
    limits.head_deadline = 3s;
    std::thread([l = *l, limits]() mutable { l.Serve(*door_, limits); }).detach();
  }
  tcp::socket ConnectLobby() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    return s;
  }
  // Still open and silent: nothing to read and no end.
  static bool Open(tcp::socket& s) {
    char c;
    return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  static inline int port_;
};

// With the lobby full, a new client takes the place of the head that has trickled longest (408);
// silent clients and later heads stay.
TEST_F(LobbyTest, AFullLobbyShedsTheOldestHeadForANewClient) {
  std::vector<tcp::socket> silent, heads;
  for (int i = 0; i < 2; ++i) silent.push_back(ConnectLobby());
  for (int i = 0; i < 2; ++i) {
    heads.push_back(ConnectLobby());
    net::write(heads.back(), net::buffer(std::string("GET /info HTTP/1.1\r\nHo")));
    std::this_thread::sleep_for(20ms);  // the first is the oldest
  }
  std::this_thread::sleep_for(ConnectionGate::kShedGrace + 50ms);
  auto start = std::chrono::steady_clock::now();
  auto good = ConnectLobby();
  net::write(good, net::buffer(std::string("GET /info HTTP/1.1\r\nHost: localhost\r\n"
                                           "Connection: close\r\n\r\n")));
  std::string got = ReadToClose(good, 2500ms);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 404 ") << got;  // this door's router has no routes
  // Well before the head deadline (3 s): room was made, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  got = ReadToClose(heads[0], 500ms);
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 408 ") << got;
  EXPECT_TRUE(Open(heads[1]));
  for (auto& s : silent) EXPECT_TRUE(Open(s));
}

// A stream whose client never reads what it is sent (20 bytes at a time: the kernel's buffers
// would hold days of it) ends once its bytes have stayed unread for the deadline, and its place
// is free for another; a client that reads keeps its stream.
TEST_F(LimitsTest, StreamsNobodyReadsEndAndFreeTheirPlace) {
  auto open = [&](tcp::socket& s) { net::write(s, net::buffer(GrpcRequest("Tick", Frame("t")))); };
  auto reader = ConnectLimited();
  open(reader);
  std::atomic<bool> stop{false};
  std::atomic<size_t> got{0};
  std::thread read([&] {
    char buf[4096];
    while (!stop) {
      beast::error_code ec;
      size_t n = reader.read_some(net::buffer(buf), ec);
      if (ec) return;
      got += n;
    }
  });
  auto idle = ConnectLimited();
  open(idle);
  std::this_thread::sleep_for(300ms);
  // Both places are held: a third stream is refused at once.
  {
    auto third = ConnectLimited();
    open(third);
    EXPECT_NE(ReadToClose(third, 1s).find("grpc-status: 8\r\n"), std::string::npos);
  }
  // The idle client's stream ends after its deadline (1.5 s): a new stream gets its place.
  bool taken = false;
  for (auto end = std::chrono::steady_clock::now() + 8s;
       !taken && std::chrono::steady_clock::now() < end;) {
    auto s = ConnectLimited();
    open(s);
    std::string head = ReadFor(s, 700ms);
    taken = head.find("200 OK") != std::string::npos && head.find("grpc-status") == std::string::npos;
  }
  EXPECT_TRUE(taken) << "the place of a stream nobody reads was never freed";
  // The reader is still served.
  const size_t before = got.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(got.load(), before);
  stop = true;
  reader.shutdown(tcp::socket::shutdown_both);
  read.join();
}

// Past the cap, clients trickling heads do not keep a new client out: the oldest trickler makes
// room at once. An idle keep-alive client is not shed while trickling heads exist.
TEST_F(LimitsTest, AtTheCapTricklersGiveWayAndAnIdleClientStays) {
  const std::string info = "GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto keep = ConnectLimited();
  beast::flat_buffer keep_buf;
  net::write(keep, net::buffer(info));
  EXPECT_EQ(Read(keep, keep_buf).result_int(), 404u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 2 * kCap; ++i) {
    tricklers.emplace_back([&] {
      while (!stop) {
        tcp::socket s(io_);
        beast::error_code ec;
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(limited_port_)), ec);
        const std::string head = "GET /info HTTP/1.1\r\nHo";
        for (size_t k = 0; k < head.size() && !stop && !ec; ++k) {
          net::write(s, net::buffer(head.data() + k, 1), ec);
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto good = ConnectLimited();
    net::write(good, net::buffer(info));
    beast::flat_buffer buf;
    EXPECT_EQ(Read(good, buf).result_int(), 404u);
    // Not the rounds of a deadline: room is made as the client comes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << round;
  }
  // The idle client kept its connection (its head deadline is 3 s).
  beast::error_code ec;
  net::write(keep, net::buffer(info), ec);
  EXPECT_FALSE(ec);
  beast::http::response<beast::http::string_body> res;
  beast::http::read(keep, keep_buf, res, ec);
  EXPECT_FALSE(ec) << "the idle keep-alive client was shed: " << ec.message();
  stop = true;
  for (auto& t : tricklers) t.join();
}

TEST(Listen, Failures) {
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  std::string addr = "127.0.0.1:" + std::to_string(first->port());
  auto second = Listener::Listen(addr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "listen tcp " + addr + ": bind: address already in use");
  for (const char* bad : {"127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1:x"}) {
    auto r = Listener::Listen(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), std::string("listen tcp: address ") + bad + ": invalid port");
  }
}

}  // namespace
}  // namespace vok
