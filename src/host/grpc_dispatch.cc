#include "host/grpc_dispatch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strfmt.h"

namespace vok {
namespace {

namespace beast = boost::beast;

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
bool WriteUnary(TimedWriter& out, unsigned version, bool keep_alive, WebMode mode,
                const std::string* message, int code, std::string_view status_msg) {
  http::response<http::string_body> res{http::status::ok, version};
  if (message) res.body() = EncodeMessageFrame(*message, mode);
  res.body() += EncodeTrailerFrame(code, status_msg, mode);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  SetGrpcHeaders(res.base(), mode);
  beast::error_code ec;
  http::write(out, res, ec);
  return !ec && keep_alive;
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

}  // namespace

const Error errDeadlineExceeded = Error::Status(kDeadlineExceeded, "context deadline exceeded");

uint64_t GrpcBodyLimit(size_t max_message, WebMode mode) {
  const uint64_t frame = 5 + uint64_t{max_message};
  return (mode == WebMode::Text ? (frame + 2) / 3 * 4 : frame) + kGrpcBodySlack;
}

bool IsGrpcCall(const http::request<http::empty_body>& head) {
  return IsGrpcWebRequest(head.method_string(), head[http::field::content_type]);
}

GrpcCall OpenGrpcCall(const http::request<http::empty_body>& head, const ServiceDesc& service) {
  GrpcCall call;
  call.mode = GrpcWebModeOf(head[http::field::content_type]);
  call.version = head.version();
  call.keep_alive = head.keep_alive();
  std::string_view target = head.target();
  call.method = Lookup(service, target.substr(0, target.find('?')));
  if (call.method) {
    if (Status sub = CheckContentSubtype(head[http::field::content_type]); !sub) {
      call.method = Fail(sub.error());
    }
  }
  if (call.method) {
    auto timeout = ParseGrpcTimeout(head["grpc-timeout"]);
    if (!timeout) {
      call.method = Fail(timeout.error());
    } else if (*timeout) {
      call.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(**timeout);
    }
  }
  // A call that cannot run needs no body: it gets no more than a small frame.
  if (call.method) {
    call.message_limit = (*call.method)->max_message;
    call.body_limit = GrpcBodyLimit(call.message_limit, call.mode);
  }
  return call;
}

void WriteGrpcBodyTooLarge(TimedWriter& out, const GrpcCall& call) {
  if (!call.method) {
    WriteUnary(out, call.version, false, call.mode, nullptr, CodeOf(call.method.error()),
               call.method.error().text());
  } else {
    WriteUnary(out, call.version, false, call.mode, nullptr, kResourceExhausted,
               Sprintf("grpc: received message larger than max (request body over %v bytes)",
                       call.body_limit));
  }
}

void WriteGrpcBudgetRefusal(TimedWriter& out, const GrpcCall& call, uint64_t budget) {
  WriteUnary(out, call.version, false, call.mode, nullptr, kResourceExhausted,
             Sprintf("grpc: server busy: request bodies in flight over the budget (%v bytes); "
                     "try again",
                     budget));
}

Result<std::string> DecodeGrpcRequest(const GrpcCall& call, std::string body) {
  if (!call.method) return Fail(call.method.error());
  return TakeRequestMessage(std::move(body), call.mode, call.message_limit);
}

bool WriteGrpcError(TimedWriter& out, const GrpcCall& call, const Error& err) {
  return WriteUnary(out, call.version, call.keep_alive, call.mode, nullptr, CodeOf(err),
                    err.text());
}

bool RunGrpcCall(TimedWriter& out, const GrpcCall& call, std::string message,
                 const FrontDoor& door, const DoorLimits& limits) {
  const MethodDesc& method = **call.method;
  const std::string& name = method.name;
  const WebMode mode = call.mode;
  const unsigned version = call.version;
  const bool keep_alive = call.keep_alive;
  // HTTP/1.0 knows no chunks: a stream's bytes go out bare and the close ends the reply.
  const bool chunked = version >= 11;
  auto stream = std::make_shared<SocketStream>(out.fd(), mode, kStreamSendDeadline, chunked,
                                               limits.unread_stream_deadline);
  if (call.deadline) stream->SetDeadline(*call.deadline);
  auto expired = [&] { return call.deadline && std::chrono::steady_clock::now() >= *call.deadline; };
  if (expired()) return WriteGrpcError(out, call, errDeadlineExceeded);

  if (!method.server_streaming) {
    auto reply = Guarded(name, [&] { return method.unary(message, *stream); });
    if (expired()) return WriteGrpcError(out, call, errDeadlineExceeded);
    if (!reply) {
      return WriteUnary(out, version, keep_alive, mode, nullptr, CodeOf(reply.error()),
                        reply.error().text());
    }
    return WriteUnary(out, version, keep_alive, mode, &*reply, kOK, "");
  }

  // Each kind of subscription has a fixed number of places; one more is refused, so that no
  // client can take away the streams the UI already holds. A stream that ends by itself (an
  // Include, a listing) waits its turn where it must, bounded by the connection cap.
  StreamSlots::Held slot = method.subscription
                               ? door.streams->Take(name, limits.streams_per_method)
                               : StreamSlots::Held();
  if (method.subscription && !slot) {
    return WriteUnary(out, version, keep_alive, mode, nullptr, kResourceExhausted,
                      Sprintf("grpc: too many open %v streams (at most %v at once)", name,
                              limits.streams_per_method));
  }
  // Server stream: the headers once the handler opens the stream (or with its first message or
  // its end), then one chunk per message, then the trailer.
  http::response<http::empty_body> res{http::status::ok, version};
  res.keep_alive(keep_alive && chunked);
  if (chunked) res.chunked(true);
  SetGrpcHeaders(res.base(), mode);
  std::ostringstream reply_head;
  reply_head << res.base();
  stream->SetHeaders(reply_head.str());
  Status st = Guarded(name, [&] { return method.stream(std::move(message), stream); });
  if (expired()) st = Fail(errDeadlineExceeded);
  int code = st ? kOK : CodeOf(st.error());
  std::string text = st ? "" : st.error().text();
  // Ends the call for everyone who still holds the stream, then writes the trailer.
  if (!stream->Finish(EncodeTrailerFrame(code, text, mode))) return false;
  return keep_alive && chunked;
}

}  // namespace vok
