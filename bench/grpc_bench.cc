// Unary gRPC-web round trips against the real front door, in process, over loopback keep-alive
// connections: p50/p99 latency on one connection, then calls per second over several.
//
//   grpc_bench [calls=20000] [connections=4] [seconds=3] >/dev/null
//
// VOK_BENCH_PORT: time a running server on that port instead (its own log stays its own), and
// VOK_BENCH_GET=<path>: time plain GETs of that path (status 200) instead of the unary call;
// VOK_BENCH_ID=<id>: the Restore names that id.
//
// The server's log goes through the real sink to standard output, as in the product (Restore
// logs a line per call, under the sink's lock): send it to /dev/null or a file. The figures go to
// standard error. A call counts only when it ends with gRPC status 0; gRPC-web errors come with
// HTTP 200 too.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "bench_cache.h"
#include "base/log.h"
#include "host/grpc_web.h"
#include "host/server.h"
#include "rpc/service.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A Restore call with an empty id list: the cheapest unary call of the service.
std::string RequestBytes() {
  if (const char* get = std::getenv("VOK_BENCH_GET"); get != nullptr && get[0] != '\0') {
    return std::string("GET ") + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  IdsRequest req;
  if (const char* id = std::getenv("VOK_BENCH_ID"); id != nullptr && id[0] != '\0') {
    req.add_ids(std::strtoull(id, nullptr, 10));
  }
  std::string body = vok::EncodeMessageFrame(req.SerializeAsString(), vok::WebMode::Binary);
  return "POST /Service/Restore HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Conn {
  net::io_context io;
  tcp::socket sock{io};
  beast::flat_buffer buf;
  explicit Conn(int port) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    sock.set_option(tcp::no_delay(true));
  }
  bool Call(const std::string& req) {
    beast::error_code ec;
    net::write(sock, net::buffer(req), ec);
    if (ec) return false;
    http::response<http::string_body> res;
    http::read(sock, buf, res, ec);
    if (!ec && std::getenv("VOK_BENCH_GET") != nullptr) return res.result_int() == 200;
    return !ec && res.result_int() == 200 && GrpcStatus(res) == "0";
  }

  // The call's gRPC status: a trailers-only reply has it as a header, any other in the trailer
  // frame (flag 0x80) at the end of the body. Empty when there is none.
  static std::string GrpcStatus(const http::response<http::string_body>& res) {
    if (auto h = res.find("grpc-status"); h != res.end()) return std::string(h->value());
    const std::string& b = res.body();
    for (size_t pos = 0; pos + 5 <= b.size();) {
      const auto flags = static_cast<uint8_t>(b[pos]);
      const size_t len = (static_cast<uint8_t>(b[pos + 1]) << 24) | (static_cast<uint8_t>(b[pos + 2]) << 16) |
                         (static_cast<uint8_t>(b[pos + 3]) << 8) | static_cast<uint8_t>(b[pos + 4]);
      if (pos + 5 + len > b.size()) return "";
      if (flags & 0x80) {
        std::string_view t(b.data() + pos + 5, len);
        const std::string_view key = "grpc-status:";
        auto at = t.find(key);
        if (at == std::string_view::npos) return "";
        auto v = t.substr(at + key.size());
        v = v.substr(0, v.find("\r\n"));
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos += 5 + len;
    }
    return "";
  }
};

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  int conns = argc > 2 ? std::atoi(argv[2]) : 4;
  double seconds = argc > 3 ? std::atof(argv[3]) : 3;

  int port = 0;
  if (const char* p = std::getenv("VOK_BENCH_PORT"); p != nullptr && p[0] != '\0') {
    port = std::atoi(p);
  } else {
    const std::string cacheDir =
        (std::filesystem::temp_directory_path() / ("vok-grpc-bench-" + std::to_string(getpid()))).string();
    static vok::bench::BenchCache cache(cacheDir, "");
    static vok::taskManager manager(*cache, 1);
    static vok::QuonRPC rpc(manager);
    static vok::FrontDoor door{vok::ServiceOf(rpc), vok::Router(false, manager)};
    auto listener = vok::Listener::Listen("127.0.0.1:0");
    if (!listener) {
      std::fprintf(stderr, "listen: %s\n", listener.error().text().c_str());
      return 1;
    }
    port = listener->port();
    std::thread([l = *listener]() mutable { l.Serve(door); }).detach();
  }
  const std::string req = RequestBytes();

  // Latency on one keep-alive connection.
  Conn c(port);
  for (int i = 0; i < 1000; ++i) c.Call(req);  // warm-up
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    if (!c.Call(req)) {
      std::fprintf(stderr, "call failed (no reply, or a gRPC status other than 0)\n");
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::fprintf(stderr, "unary round trip, 1 connection, %d calls: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              calls, us[us.size() / 2], us[us.size() * 99 / 100], us.back());

  // Throughput over several connections.
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      Conn k(port);
      while (!stop.load(std::memory_order_relaxed))
        (k.Call(req) ? done : failed).fetch_add(1, std::memory_order_relaxed);
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(stderr, "unary calls per second with status 0, %d connections: %.0f (%ld calls failed)\n",
               conns, done.load() / el, failed.load());
  return failed.load() == 0 ? 0 : 1;
}
