#include "host/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "host/grpc_dispatch.h"
#include "host/socket_stream.h"

namespace vok {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The most a connection buffers of what the client sent and no parser has taken yet: a head (up
// to kHeaderLimit), one chunk-size line with its extensions, or the trailer section of a chunked
// body. A chunk line or trailer section that does not fit ends the request (400 or 431, close).
constexpr size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;
// A body larger than this is not read for a request to the router: 413, and the connection
// closes. gRPC-web calls have limits of their own (grpc_dispatch.h).
constexpr uint64_t kMaxRouteBody = 1024 * 1024;
// After a refusal the rest of the request is read and dropped for at most this long, so that a
// client that writes its body before it reads sees the reply rather than a reset. The bound is
// time, not bytes: a client that keeps sending as fast as loopback carries (an endless chunk
// line, a large upload) passes any byte count in some tens of milliseconds, and a client whose
// write then fails may never read the reply already in its buffer (Node's sockets drop it).
// Nothing of it is kept.
constexpr std::chrono::milliseconds kDrainTime{1000};
// The drain ends sooner when the client has sent nothing for this long.
constexpr std::chrono::milliseconds kDrainQuiet{200};
// How often a waiting read looks again whether connections have become scarce.
constexpr std::chrono::milliseconds kPressureCheck{100};

// Reads the connection for Beast's parsers, with deadlines. While a head is awaited the deadline
// counts from Restart() (the head deadline, or the busy one while connections are scarce); while a
// body is read each read may wait at most the head deadline, and the whole body must arrive
// within the body deadline (the busy one while connections are scarce) from its start.
class TimedReader {
 public:
  TimedReader(int fd, ConnectionGate& gate, ConnectionGate::Id id, const DoorLimits& limits)
      : fd_(fd), gate_(gate), id_(id), limits_(limits) {}

  // A new head is awaited; `buffered` holds what already came of it (pipelined, or read before
  // the connection had its thread).
  void Restart(const beast::flat_buffer& buffered) {
    start_ = std::chrono::steady_clock::now();
    got_bytes_ = false;
    per_read_ = false;
    lines_ = HeadLines();
    too_many_fields_ = !lines_.Feed(static_cast<const char*>(buffered.data().data()), buffered.size());
    gate_.Waiting(id_);
  }
  // The head under way has more fields than kMaxHeaderFields.
  bool too_many_fields() const { return too_many_fields_; }
  // From now on each read has its own deadline, and the whole body one more (a body under way).
  void PerRead() {
    per_read_ = true;
    body_start_ = std::chrono::steady_clock::now();
  }
  bool got_bytes() const { return got_bytes_; }
  void PretendGotBytes() { gotBytes(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    net::mutable_buffer b = *net::buffer_sequence_begin(buffers);
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      if (too_many_fields_) {
        ec = http::error::header_limit;
        return 0;
      }
      ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        gotBytes();
        // A head is counted as it comes: the parser keeps every field it has read.
        if (!per_read_ && !lines_.Feed(static_cast<const char*>(b.data()), static_cast<size_t>(n))) {
          too_many_fields_ = true;
          ec = http::error::header_limit;
          return 0;
        }
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      auto now = std::chrono::steady_clock::now();
      // A head counts from the wait for the request, a body from its start; either gets the
      // short deadline while connections are scarce, so a client that trickles bytes gives way.
      const auto from = per_read_ ? body_start_ : start_;
      auto end = per_read_ ? std::min(began + limits_.head_deadline, from + limits_.body_deadline)
                           : from + limits_.head_deadline;
      // A connection that waits with nothing sent (an idle keep-alive client) keeps the plain
      // deadline: at the cap it is shed only when no head is under way (ConnectionGate).
      if ((got_bytes_ || per_read_) && gate_.Busy()) {
        end = std::min(end, from + limits_.busy_head_deadline);
      }
      if (now >= end) {
        ec = net::error::timed_out;
        return 0;
      }
      auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now),
                           kPressureCheck);
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait.count()) + 1);
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // The first bytes of a head: the gate now counts the head as under way.
  void gotBytes() {
    if (!got_bytes_ && !per_read_) gate_.HeadStarted(id_);
    got_bytes_ = true;
  }

  const int fd_;
  ConnectionGate& gate_;
  const ConnectionGate::Id id_;
  const DoorLimits& limits_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point body_start_ = start_;
  bool got_bytes_ = false;
  bool per_read_ = false;
  HeadLines lines_;
  bool too_many_fields_ = false;
};

// What the connection does after its last reply.
enum class After { kNext, kClose, kDrain };

// How reading a request body ended.
enum class BodyRead {
  kOk,
  kTooLarge,   // over the body limit of its kind of request
  kTimedOut,   // a read waited too long, or the whole body took longer than the body deadline
  kChunkLine,  // a chunk-size line (with its extensions) longer than the read buffer
  kTrailers,   // a trailer section longer than the read buffer
  kMalformed,  // broken chunked framing
  kFailed,     // the client left or the socket failed
};

// Which part of a chunked body filled the read buffer: a last chunk ("0", extensions, line end)
// followed by trailer fields, or a chunk-size line that never ends.
BodyRead OverflowKind(const beast::flat_buffer& buf) {
  std::string_view rest(static_cast<const char*>(buf.data().data()), buf.size());
  if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
  size_t digits = rest.find_first_not_of('0');
  bool last = digits > 0 && digits != std::string_view::npos &&
              (rest[digits] == ';' || rest[digits] == '\r' || rest[digits] == ' ' ||
               rest[digits] == '\t');
  return last && rest.find("\r\n") != std::string_view::npos ? BodyRead::kTrailers
                                                              : BodyRead::kChunkLine;
}

struct BodyResult {
  BodyRead kind;
  beast::error_code ec;
};

// Reads the body of `p` up to `limit` bytes. A declared length is checked before anything is
// read, and before a client that waits for "100 Continue" is told to go on (an HTTP/1.0 client
// is never sent a 1xx reply: it would not know one); chunked bodies are checked as they come.
BodyResult ReadBody(TimedWriter& out, TimedReader& in, beast::flat_buffer& buf,
                    http::request_parser<http::string_body>& p, uint64_t limit) {
  auto declared = p.content_length();
  if (declared && *declared > limit) return {BodyRead::kTooLarge, {}};
  beast::error_code ec;
  if (p.get().version() >= 11 && beast::iequals(p.get()[http::field::expect], "100-continue") &&
      !p.is_done()) {
    // The client waits for this before it sends a large body (curl does above 1 MiB).
    net::write(out, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (ec) return {BodyRead::kFailed, ec};
  }
  p.body_limit(limit);
  in.PerRead();
  http::read(in, buf, p, ec);
  if (!ec) return {BodyRead::kOk, {}};
  if (ec == http::error::body_limit) return {BodyRead::kTooLarge, ec};
  if (ec == http::error::buffer_overflow) return {OverflowKind(buf), ec};
  if (ec == net::error::timed_out) return {BodyRead::kTimedOut, ec};
  if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return {BodyRead::kMalformed, ec};
  }
  return {BodyRead::kFailed, ec};
}

// A reply to a request that cannot be served, after which the connection closes.
void WriteRefusal(TimedWriter& out, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(out, res, ec);
}

// Answers a body that could not be read whole (anything but kOk and kTooLarge); returns what the
// connection does next.
After RefuseBody(TimedWriter& out, const BodyResult& body) {
  switch (body.kind) {
    case BodyRead::kTimedOut:
      WriteRefusal(out, http::status::request_timeout, "408 request timeout");
      return After::kClose;
    case BodyRead::kChunkLine:
      WriteRefusal(out, http::status::bad_request, "400 bad request: chunk line too long");
      return After::kDrain;
    case BodyRead::kTrailers:
      WriteRefusal(out, http::status::request_header_fields_too_large,
                   "431 trailer section too large");
      return After::kDrain;
    case BodyRead::kMalformed:
      WriteRefusal(out, http::status::bad_request, "400 bad request: " + body.ec.message());
      return After::kDrain;
    default:
      return After::kClose;
  }
}

// What a request's body is charged against the budget: its declared length, or (chunked, or
// over the limit, which is refused unread) the limit of its kind. A request without a body
// costs nothing.
uint64_t BodyCharge(const http::request_parser<http::empty_body>& head, uint64_t limit) {
  if (auto declared = head.content_length()) return std::min(*declared, limit);
  return head.chunked() ? limit : 0;
}

// Serves one gRPC-web call: the body is read here, within the limit the call sets; the rest is
// the call's (grpc_dispatch.h). Returns what the connection does next.
After ServeGrpcWeb(TimedWriter& out, TimedReader& in, beast::flat_buffer& buf,
                   http::request_parser<http::empty_body>&& head, const FrontDoor& door,
                   const DoorLimits& limits) {
  const GrpcCall call = OpenGrpcCall(head.get(), door.service);
  auto next = [](bool more) { return more ? After::kNext : After::kClose; };
  // What the body may need is taken from the process's budget before a byte of it is read.
  RequestBudget::Held held = door.request_bytes->Take(BodyCharge(head, call.body_limit));
  if (!held) {
    WriteGrpcBudgetRefusal(out, call, door.request_bytes->budget());
    return After::kDrain;
  }

  std::string msg;
  {
    // The parser, the body and its frames live only in this block: a call keeps its request
    // message alone, and a stream hands even that to its handler, which keeps the decoded form.
    http::request_parser<http::string_body> p(std::move(head));
    BodyResult body = ReadBody(out, in, buf, p, call.body_limit);
    if (body.kind == BodyRead::kTooLarge) {
      WriteGrpcBodyTooLarge(out, call);
      return After::kDrain;
    }
    if (body.kind != BodyRead::kOk) return RefuseBody(out, body);
    auto message = DecodeGrpcRequest(call, std::move(p.get().body()));
    if (!message) return next(WriteGrpcError(out, call, message.error()));
    msg = std::move(*message);
  }
  // What a large head or chunk line made the read buffer grow to goes back as well.
  if (buf.size() == 0) buf.shrink_to_fit();
  // A stream keeps only its decoded request, which is not held against the budget for as long
  // as the stream lasts; a unary call holds its message until it has answered.
  if ((*call.method)->server_streaming) held = {};
  return next(RunGrpcCall(out, call, std::move(msg), door, limits));
}

// Serves one plain HTTP request through the router.
After ServeRoute(TimedWriter& out, TimedReader& in, beast::flat_buffer& buf,
                 http::request_parser<http::empty_body>&& head, const FrontDoor& door,
                 const std::string& client) {
  beast::error_code ec;
  RequestBudget::Held held = door.request_bytes->Take(BodyCharge(head, kMaxRouteBody));
  if (!held) {
    WriteRefusal(out, http::status::service_unavailable,
                 "503 server busy: request bodies in flight over the budget");
    return After::kDrain;
  }
  http::request_parser<http::string_body> p(std::move(head));
  BodyResult body = ReadBody(out, in, buf, p, kMaxRouteBody);
  if (body.kind == BodyRead::kTooLarge) {
    http::response<http::string_body> res{http::status::payload_too_large, p.get().version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "request body too large";
    res.keep_alive(false);
    res.prepare_payload();
    http::write(out, res, ec);
    return After::kDrain;
  }
  if (body.kind != BodyRead::kOk) return RefuseBody(out, body);
  HttpContext c(p.get());
  c.client = client;
  door.router.Serve(c);
  const bool keep_alive = c.response->keep_alive();
  beast::write(out, std::move(*c.response), ec);
  return !ec && keep_alive ? After::kNext : After::kClose;
}

After ServeRequests(tcp::socket& sock, const FrontDoor& door, ConnectionGate& gate,
                    ConnectionGate::Id id, const DoorLimits& limits, std::string& first_bytes);

// Shuts the sending side (the client sees the reply end) and reads what the client still sends,
// within bounds, so that closing does not reset the connection under an unread reply.
void Drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + kDrainTime;
  char scratch[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int wait = static_cast<int>(std::min(left, kDrainQuiet).count());
    int ready = ::poll(&p, 1, wait);
    if (ready == 0) break;  // quiet: the client sends no more
    if (ready < 0) continue;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
}

void Refuse(TimedWriter& out, const http::request_header<>& h, std::string_view host,
            const std::string& client) {
  http::response<http::string_body> res{http::status::forbidden, h.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "403 forbidden: host not allowed\n";
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(out, res, ec);
  std::string_view target = h.target();
  ConsoleWrite(RequestLogLine(403, 0, client, h.method_string(), target.substr(0, target.find('?')),
                              {"host not allowed: " + std::string(host)}) +
               "\n");
}

}  // namespace

std::string RefusalBytes(int status, std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

void ServeConnection(tcp::socket sock, const FrontDoor& door, ConnectionGate* gate,
                     ConnectionGate::Id id, DoorLimits limits, std::string first_bytes) {
  try {
    if (ServeRequests(sock, door, *gate, id, limits, first_bytes) == After::kDrain) {
      Drain(sock.native_handle());
    }
  } catch (const std::exception& e) {
    LogError("http: connection ended by an exception: %v", e.what());
  } catch (...) {
    LogError("http: connection ended by an unknown exception");
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  // Out of the gate before the descriptor is closed and its number can be reused.
  gate->Leave(id);
  sock.close(ec);
}

namespace {

// The verdict on a request's message framing: ok, or the status and text of the refusal.
struct Framing {
  http::status status = http::status::ok;
  std::string text;
};

// Transfer-Encoding as HTTP/1.1 frames a message: a request may carry it only as HTTP/1.1 (an
// HTTP/1.0 message with it has faulty framing), and its codings must end in "chunked", applied
// once; a body whose end cannot be known would be read as the next request. Codings other than
// "chunked" are not implemented. Content-Length together with it is refused as well.
Framing CheckFraming(const http::request_header<>& h) {
  if (h.count(http::field::transfer_encoding) == 0) return {};
  if (h.count(http::field::content_length) > 0) {
    return {http::status::bad_request,
            "400 bad request: Content-Length together with Transfer-Encoding"};
  }
  if (h.version() < 11) {
    return {http::status::bad_request, "400 bad request: Transfer-Encoding in an HTTP/1.0 request"};
  }
  std::vector<std::string> codings;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      std::string low(item);
      for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      codings.push_back(std::move(low));
    }
  }
  if (codings.empty() || codings.back() != "chunked") {
    return {http::status::bad_request, "400 bad request: Transfer-Encoding does not end in chunked"};
  }
  if (codings.size() > 1) {
    if (std::find(codings.begin(), codings.end() - 1, "chunked") != codings.end() - 1) {
      return {http::status::bad_request, "400 bad request: chunked applied more than once"};
    }
    return {http::status::not_implemented,
            "501 not implemented: transfer coding " + codings.front()};
  }
  return {};
}

struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};

// "http://host:port/path?query" as its authority and "/path?query"; nothing for any other form.
std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !beast::iequals(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  AbsoluteTarget t;
  t.authority = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (tail.empty() || tail.front() != '/') t.origin_form = "/";
  t.origin_form += tail;
  return t;
}

// Whether a head that Beast could not parse deserves a reply: the client sent something that is
// not HTTP, or too much of it. A client that left, or stayed silent, gets none.
bool Malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

After ServeRequests(tcp::socket& sock, const FrontDoor& door, ConnectionGate& gate,
                    ConnectionGate::Id id, const DoorLimits& limits, std::string& first_bytes) {
  beast::error_code ec;
  std::string client;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    client = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::flat_buffer buf(kReadBufferLimit);
  if (!first_bytes.empty()) {
    const size_t n = std::min(first_bytes.size(), kReadBufferLimit);
    buf.commit(net::buffer_copy(buf.prepare(n), net::buffer(first_bytes.data(), n)));
    std::string().swap(first_bytes);
  }
  TimedReader in(sock.native_handle(), gate, id, limits);
  TimedWriter out(sock.native_handle(), limits.reply_stall_deadline);
  // A reply the client stopped taking: no more requests on this connection.
  auto stalled = [&] {
    if (!out.stalled()) return false;
    LogWarn("http: client %v took no reply bytes for %v ms (%v bytes sent on the connection); "
            "connection closed",
            client, out.deadline().count(), out.written());
    return true;
  };
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    // The body limit depends on the kind of request; it is set once the header is known.
    head.body_limit(boost::none);
    in.Restart(buf);
    // Bytes of the next request may already be in the buffer (pipelining).
    if (buf.size() > 0) in.PretendGotBytes();
    // Too many fields in what is buffered: refused before the parser keeps any of them.
    if (!in.too_many_fields()) http::read_header(in, buf, head, ec);
    if (in.too_many_fields()) {
      WriteRefusal(out, http::status::request_header_fields_too_large,
                   "431 too many header fields (at most " + std::to_string(kMaxHeaderFields) + ")");
      return After::kDrain;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      WriteRefusal(out, http::status::request_header_fields_too_large,
                   "431 request header fields too large");
      return After::kDrain;
    }
    if (Malformed(ec)) {
      WriteRefusal(out, http::status::bad_request, "400 bad request: " + ec.message());
      return After::kDrain;
    }
    if ((ec == net::error::timed_out || gate.WasShed(id)) && in.got_bytes()) {
      // A slow client gets no more of the slot it held too long (or gave to a new connection).
      WriteRefusal(out, http::status::request_timeout, "408 request timeout");
      return After::kClose;
    }
    if (ec) return After::kClose;
    gate.Serving(id);  // a whole head: this connection is no longer one to shed
    auto& h = head.get();
    auto hosts = h.equal_range(http::field::host);
    const auto host_count = std::distance(hosts.first, hosts.second);
    if (host_count > 1) {
      WriteRefusal(out, http::status::bad_request, "400 bad request: more than one Host header");
      return After::kDrain;
    }
    if (host_count == 0) {
      WriteRefusal(out, http::status::bad_request, "400 bad request: missing Host header");
      return After::kDrain;
    }
    if (Framing f = CheckFraming(h); f.status != http::status::ok) {
      WriteRefusal(out, f.status, f.text);
      return After::kDrain;
    }
    // An absolute-form target names its own authority, which then stands for the Host header;
    // the request is served as if its target were the path alone.
    std::string authority(h[http::field::host]);
    if (auto abs = SplitAbsoluteTarget(h.target())) {
      authority = abs->authority;
      h.target(abs->origin_form);
    } else if (!h.target().empty() && h.target().front() != '/' && h.target() != "*" &&
               h.method() != http::verb::connect) {
      WriteRefusal(out, http::status::bad_request, "400 bad request: malformed target");
      return After::kDrain;
    }
    if (!HostAllowed(authority)) {
      Refuse(out, h, authority, client);
      return After::kDrain;
    }
    const After next = IsGrpcCall(h)
                     ? ServeGrpcWeb(out, in, buf, std::move(head), door, limits)
                     : ServeRoute(out, in, buf, std::move(head), door, client);
    if (stalled()) return After::kClose;
    if (next != After::kNext) return next;
  }
}

}  // namespace
}  // namespace vok
