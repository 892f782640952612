#include "host/connection.h"

#include <algorithm>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/strfmt.h"
#include "host/grpc_web.h"
#include "host/socket_stream.h"

namespace vok {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr uint32_t kHeaderLimit = 64 * 1024;
// A request body larger than this is not read: the call fails at once and the connection closes.
// Room for one 4 MiB message in text mode plus framing.
constexpr uint64_t kMaxGrpcBody = 8 * 1024 * 1024;
constexpr uint64_t kMaxRouteBody = 1024 * 1024;

// Sets the gRPC-web response headers; `framing` is content-length or chunked, set by the caller
// before, so that the exposed list names every header of the response.
void SetGrpcHeaders(http::response_header<>& h, WebMode mode) {
  h.set(http::field::content_type, ResponseContentType(mode));
  h.insert(http::field::access_control_allow_origin, "*");
  h.insert(http::field::access_control_allow_headers, "*");
  h.set(http::field::vary, "Origin");
  std::vector<std::string_view> seen;
  std::string names;
  for (const auto& f : h) {
    if (std::find(seen.begin(), seen.end(), f.name_string()) != seen.end()) continue;
    seen.push_back(f.name_string());
    if (!names.empty()) names += ", ";
    names += f.name_string();
  }
  h.set(http::field::access_control_expose_headers, names);
}

// Writes a whole unary gRPC-web response: optional message frame, then the trailer frame.
bool WriteUnary(tcp::socket& sock, unsigned version, bool keep_alive, WebMode mode,
                const std::string* message, int code, std::string_view status_msg) {
  http::response<http::string_body> res{http::status::ok, version};
  if (message) res.body() = EncodeMessageFrame(*message, mode);
  res.body() += EncodeTrailerFrame(code, status_msg, mode);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  SetGrpcHeaders(res.base(), mode);
  beast::error_code ec;
  http::write(sock, res, ec);
  return !ec && keep_alive;
}

enum class BodyRead { kOk, kTooLarge, kFailed };

// Reads the body of `p` up to `limit` bytes. A declared length is checked before anything is
// read; chunked bodies are checked as they come.
BodyRead ReadBody(tcp::socket& sock, beast::flat_buffer& buf,
                  http::request_parser<http::string_body>& p, uint64_t limit) {
  auto declared = p.content_length();
  if (declared && *declared > limit) return BodyRead::kTooLarge;
  p.body_limit(limit);
  beast::error_code ec;
  http::read(sock, buf, p, ec);
  if (ec == http::error::body_limit) return BodyRead::kTooLarge;
  return ec ? BodyRead::kFailed : BodyRead::kOk;
}

int CodeOf(const Error& e) { return e.status_code() ? e.status_code() : kUnknown; }

// Runs a handler; an exception that escapes it (a library that throws, a thread that cannot be
// started, memory exhausted) ends this call with INTERNAL and an ERROR line, never the process.
template <class F>
auto Guarded(const std::string& method, F&& run) -> decltype(run()) {
  const char* what = "unknown exception";
  std::string text;
  try {
    return run();
  } catch (const std::exception& e) {
    text = e.what();
    what = text.c_str();
  } catch (...) {
  }
  LogError("grpc: %v failed with an exception: %v", method, what);
  return Fail(Error::Status(kInternal, Sprintf("grpc: internal error: %v", what)));
}

// Finds the method for "/Service/Method", or the UNIMPLEMENTED error the client gets.
Result<const MethodDesc*> Lookup(const ServiceDesc& svc, std::string_view path) {
  size_t slash = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
  if (path.empty() || path[0] != '/' || slash == std::string_view::npos) {
    return Fail(Error::Status(kUnimplemented, Sprintf("malformed method name: \"%v\"", path)));
  }
  std::string_view service = path.substr(1, slash - 1);
  std::string_view method = path.substr(slash + 1);
  if (service != svc.name) {
    return Fail(Error::Status(kUnimplemented, Sprintf("unknown service %v", service)));
  }
  const MethodDesc* m = svc.Find(method);
  if (!m) {
    return Fail(Error::Status(kUnimplemented,
                              Sprintf("unknown method %v for service %v", method, service)));
  }
  return m;
}

// Serves one gRPC-web call; returns whether the connection can carry another request.
bool ServeGrpcWeb(tcp::socket& sock, beast::flat_buffer& buf,
                  http::request_parser<http::empty_body>&& head, const FrontDoor& door) {
  http::request_parser<http::string_body> p(std::move(head));
  const WebMode mode = GrpcWebModeOf(p.get()[http::field::content_type]);
  const unsigned version = p.get().version();
  BodyRead body = ReadBody(sock, buf, p, kMaxGrpcBody);
  if (body == BodyRead::kTooLarge) {
    WriteUnary(sock, version, false, mode, nullptr, kResourceExhausted,
               Sprintf("grpc: received message larger than max (request body over %v bytes)",
                       kMaxGrpcBody));
    return false;
  }
  if (body == BodyRead::kFailed) return false;
  const auto& req = p.get();
  const bool keep_alive = req.keep_alive();
  std::string_view target = req.target();
  auto method = Lookup(door.service, target.substr(0, target.find('?')));
  if (!method) return WriteUnary(sock, version, keep_alive, mode, nullptr, CodeOf(method.error()),
                                 method.error().text());
  auto frames = DecodeRequestBody(req.body(), mode);
  if (frames && frames->empty()) {
    frames = Fail(Error::Status(kInternal, "grpc: request message missing"));
  }
  if (!frames) return WriteUnary(sock, version, keep_alive, mode, nullptr, CodeOf(frames.error()),
                                 frames.error().text());
  const std::string& msg = frames->front();
  const std::string& name = (*method)->name;
  auto stream = std::make_shared<SocketStream>(sock.native_handle(), mode);

  if (!(*method)->server_streaming) {
    auto reply = Guarded(name, [&] { return (*method)->unary(msg, *stream); });
    if (!reply) return WriteUnary(sock, version, keep_alive, mode, nullptr, CodeOf(reply.error()),
                                  reply.error().text());
    return WriteUnary(sock, version, keep_alive, mode, &*reply, kOK, "");
  }

  // Server stream: headers now, then one chunk per message, then the trailer.
  http::response<http::empty_body> res{http::status::ok, version};
  res.keep_alive(keep_alive);
  res.chunked(true);
  SetGrpcHeaders(res.base(), mode);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  http::write_header(sock, sr, ec);
  if (ec) return false;
  Status st = Guarded(name, [&] { return (*method)->stream(msg, stream); });
  int code = st ? kOK : CodeOf(st.error());
  std::string text = st ? "" : st.error().text();
  // Ends the call for everyone who still holds the stream, then writes the trailer.
  if (!stream->Finish(EncodeTrailerFrame(code, text, mode))) return false;
  return keep_alive;
}

// Serves one plain HTTP request through the router.
bool ServeRoute(tcp::socket& sock, beast::flat_buffer& buf,
                http::request_parser<http::empty_body>&& head, const FrontDoor& door,
                const std::string& client) {
  http::request_parser<http::string_body> p(std::move(head));
  beast::error_code ec;
  BodyRead body = ReadBody(sock, buf, p, kMaxRouteBody);
  if (body == BodyRead::kTooLarge) {
    http::response<http::string_body> res{http::status::payload_too_large, p.get().version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "request body too large";
    res.keep_alive(false);
    res.prepare_payload();
    http::write(sock, res, ec);
    return false;
  }
  if (body == BodyRead::kFailed) return false;
  HttpContext c(p.get());
  c.client = client;
  door.router.Serve(c);
  const bool keep_alive = c.response->keep_alive();
  beast::write(sock, std::move(*c.response), ec);
  return !ec && keep_alive;
}

void ServeRequests(tcp::socket& sock, const FrontDoor& door);

void Refuse(tcp::socket& sock, const http::request_header<>& h, const std::string& client) {
  http::response<http::string_body> res{http::status::forbidden, h.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "403 forbidden: host not allowed\n";
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock, res, ec);
  std::string_view target = h.target();
  ConsoleWrite(RequestLogLine(403, 0, client, h.method_string(), target.substr(0, target.find('?')),
                              {"host not allowed: " + std::string(h[http::field::host])}) +
               "\n");
}

}  // namespace

void ServeConnection(tcp::socket sock, const FrontDoor& door) {
  try {
    ServeRequests(sock, door);
  } catch (const std::exception& e) {
    LogError("http: connection ended by an exception: %v", e.what());
  } catch (...) {
    LogError("http: connection ended by an unknown exception");
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

namespace {

void ServeRequests(tcp::socket& sock, const FrontDoor& door) {
  beast::error_code ec;
  std::string client;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    client = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    // The body limit depends on the kind of request; it is set once the header is known.
    head.body_limit(boost::none);
    http::read_header(sock, buf, head, ec);
    if (ec) break;
    const auto& h = head.get();
    if (!HostAllowed(h[http::field::host])) {
      Refuse(sock, h, client);
      break;
    }
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body (curl does above 1 MiB).
      net::write(sock, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }
    bool more = IsGrpcWebRequest(h.method_string(), h[http::field::content_type])
                    ? ServeGrpcWeb(sock, buf, std::move(head), door)
                    : ServeRoute(sock, buf, std::move(head), door, client);
    if (!more) break;
  }
}

}  // namespace
}  // namespace vok
