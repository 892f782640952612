// The client side of bench/include_rpc_bench.sh.
//   include_rpc_client tree ROOT FILES
//     makes FILES empty image files under ROOT: 100 folders of 10 sub-folders, camera-roll
//     names, .JPG and .png (the shape of include_bench's tree).
//   include_rpc_client catalogue ROOT CACHE_DIR
//     fills the backup catalogue of CACHE_DIR with one entry per file under ROOT, each the file
//     as it is now (a result made in place), so that the server re-attaches every file.
//   include_rpc_client call PORT ROOT FILES
//     one binary gRPC-web Include of ROOT against the server on 127.0.0.1:PORT: the request
//     written, the whole reply read (chunked HTTP/1.1), every message frame decoded, the trailer's
//     grpc-status checked. Prints the seconds from the first byte written to the last message
//     decoded; fails (status 1) unless the call ends with status 0 and its final message lists
//     FILES new images.
//   include_rpc_client list PORT FILES
//     one binary gRPC-web ListImages call, read and decoded the same way. Prints the seconds and
//     the number of messages; fails unless the call ends with status 0, every message says
//     FILES in all, the last one is done, and FILES images came in ascending id order.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue_fill.h"
#include "rpc.pb.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int MakeTree(const std::string& root, int files) {
  namespace fs = std::filesystem;
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/day" + std::to_string(i % 100) + "/part" + std::to_string(i / 100 % 10);
    if (i < 1000) fs::create_directories(dir);
    std::string p = dir + "/IMG_" + std::to_string(100000 + i) + (i % 3 ? ".JPG" : ".png");
    FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr) {
      std::perror(p.c_str());
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}

std::string Frame(const std::string& message) {
  std::string f(5, '\0');
  const auto n = static_cast<uint32_t>(message.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f + message;
}

// One reply as it came: its message frames and its grpc-status.
struct Reply {
  std::vector<std::string> messages;
  std::string status;
  size_t bytes = 0;
  double seconds = 0;
};

// Calls `method` with the request `message` on 127.0.0.1:`port` and reads the whole reply
// (chunked HTTP/1.1) into its message frames; the seconds run from the first byte written to
// the last byte read.
bool RoundTrip(int port, const std::string& method, const std::string& message, Reply& out) {
  const std::string body = Frame(message);
  const std::string head =
      "POST /Service/" + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  net::io_context io;
  tcp::socket sock(io);
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) {
    std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    return false;
  }
  sock.set_option(tcp::no_delay(true));

  const auto t0 = Clock::now();
  net::write(sock, net::buffer(head + body), ec);
  if (ec) {
    std::fprintf(stderr, "write: %s\n", ec.message().c_str());
    return false;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(sock, buf, parser, ec);
  if (ec) {
    std::fprintf(stderr, "read: %s\n", ec.message().c_str());
    return false;
  }
  const auto& res = parser.get();
  const std::string& b = res.body();
  out.status = res.count("grpc-status") ? std::string(res["grpc-status"]) : "";
  out.bytes = b.size();
  for (size_t pos = 0; pos + 5 <= b.size();) {
    const auto flags = static_cast<uint8_t>(b[pos]);
    const size_t len = (size_t{static_cast<uint8_t>(b[pos + 1])} << 24) |
                       (size_t{static_cast<uint8_t>(b[pos + 2])} << 16) |
                       (size_t{static_cast<uint8_t>(b[pos + 3])} << 8) | static_cast<uint8_t>(b[pos + 4]);
    if (pos + 5 + len > b.size()) {
      std::fprintf(stderr, "a frame runs past the body\n");
      return false;
    }
    std::string_view payload(b.data() + pos + 5, len);
    if (flags & 0x80) {
      const std::string_view key = "grpc-status:";
      if (auto at = payload.find(key); at != std::string_view::npos) {
        auto v = payload.substr(at + key.size());
        v = v.substr(0, v.find("\r\n"));
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        out.status = std::string(v);
      }
    } else {
      out.messages.emplace_back(payload);
    }
    pos += 5 + len;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return true;
}

int Call(int port, const std::string& root, int files) {
  IncludeRequest req;
  req.add_paths(root);
  Reply r;
  if (!RoundTrip(port, "Include", req.SerializeAsString(), r)) return 1;
  IncludeProgressResponse last;
  for (const auto& m : r.messages) {
    if (!last.ParseFromString(m)) {
      std::fprintf(stderr, "a message does not decode\n");
      return 1;
    }
  }
  if (r.status != "0" || !last.done() || last.images_size() != files ||
      last.included() != static_cast<uint64_t>(files)) {
    std::fprintf(stderr, "Include: status '%s', done %d, %d images, included %llu; expected %d\n",
                 r.status.c_str(), last.done(), last.images_size(),
                 static_cast<unsigned long long>(last.included()), files);
    return 1;
  }
  std::printf("%.6f %zu %zu\n", r.seconds, r.messages.size(), r.bytes);
  return 0;
}

int List(int port, int files) {
  Reply r;
  if (!RoundTrip(port, "ListImages", ListImagesRequest().SerializeAsString(), r)) return 1;
  ListImagesResponse batch;
  uint64_t images = 0, lastId = 0;
  bool done = false, ordered = true, totals = true;
  for (const auto& m : r.messages) {
    if (!batch.ParseFromString(m)) {
      std::fprintf(stderr, "a message does not decode\n");
      return 1;
    }
    for (const auto& img : batch.images()) {
      ordered = ordered && img.id() > lastId;
      lastId = img.id();
    }
    images += static_cast<uint64_t>(batch.images_size());
    totals = totals && batch.total() == static_cast<uint64_t>(files);
    done = batch.done();
  }
  if (r.status != "0" || !done || !ordered || !totals || images != static_cast<uint64_t>(files)) {
    std::fprintf(stderr, "ListImages: status '%s', done %d, ordered %d, totals %d, %llu images; expected %d\n",
                 r.status.c_str(), done, ordered, totals, static_cast<unsigned long long>(images), files);
    return 1;
  }
  std::printf("%.6f %zu %zu\n", r.seconds, r.messages.size(), r.bytes);
  return 0;
}

int FillCatalogue(const std::string& root, const std::string& cacheDir) {
  auto n = vok::bench::FillCatalogue(root, cacheDir);
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().text().c_str());
    return 1;
  }
  std::printf("%zu catalogue entries\n", *n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tree" && argc == 4) return MakeTree(argv[2], std::atoi(argv[3]));
  if (mode == "catalogue" && argc == 4) return FillCatalogue(argv[2], argv[3]);
  if (mode == "call" && argc == 5) return Call(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  if (mode == "list" && argc == 4) return List(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: include_rpc_client tree ROOT FILES\n"
               "       include_rpc_client catalogue ROOT CACHE_DIR\n"
               "       include_rpc_client call PORT ROOT FILES\n"
               "       include_rpc_client list PORT FILES\n");
  return 2;
}
