// One accepted connection: reads requests one after another and answers each, until the client
// closes, a request cannot be read, or a reply cannot be written. Every reply is written through
// a TimedWriter: a client that takes no byte of it for the door's reply deadline loses the
// connection (a WARN line names its address, never what it asked for).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "host/server.h"

namespace vok {

// The longest request head read, in bytes; a longer one is answered 431.
inline constexpr size_t kHeaderLimit = 64 * 1024;
// The most header fields a request head may have; one more is answered 431 before the parser
// has kept them (each kept field costs about 80 bytes of heap: 64 KiB of tiny fields, 1 MiB).
inline constexpr int kMaxHeaderFields = 100;

// Counts the lines of a request head as its bytes come, until the empty line that ends it.
class HeadLines {
 public:
  // False once the head has more fields than kMaxHeaderFields.
  bool Feed(const char* p, size_t n) {
    for (size_t i = 0; i < n && !ended_; ++i) {
      if (p[i] == '\n') {
        if (line_ == 0 && lines_ > 0) {
          ended_ = true;
        } else if (line_ > 0 || lines_ > 0) {  // blank lines before a request line do not count
          ++lines_;
        }
        line_ = 0;
      } else if (p[i] != '\r') {
        ++line_;
      }
    }
    return lines_ <= kMaxHeaderFields + 1;  // the request line and the fields
  }

 private:
  int lines_ = 0;
  size_t line_ = 0;  // bytes of the line under way, line ends aside
  bool ended_ = false;
};

// The context every socket of the server belongs to. It lives for the process.
boost::asio::io_context& IoContext();

// A whole plain-text refusal with "Connection: close", as bytes on the wire.
std::string RefusalBytes(int status, std::string_view text);

// Runs on the connection's own thread; leaves `gate` (which it entered as `id`) and then closes
// the socket when done. Tells the gate where it is (waiting for a head, reading one, serving).
// `first_bytes` is what the client sent before the connection got its thread (Lobby).
void ServeConnection(boost::asio::ip::tcp::socket sock, const FrontDoor& door,
                     ConnectionGate* gate, ConnectionGate::Id id, DoorLimits limits,
                     std::string first_bytes);

}  // namespace vok
