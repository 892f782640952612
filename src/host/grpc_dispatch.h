// The gRPC-web call of one request: which requests are calls, the method the path names, how
// much body it may have, its request message out of the frames, the call of the service, and
// its reply (a unary answer, or a server stream's messages) with the trailer. The connection
// (connection.cc) reads the request and its body; this file owns everything gRPC about it.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/grpc_web.h"
#include "host/server.h"
#include "host/socket_stream.h"
#include "rpc/http_context.h"
#include "rpc/service_desc.h"

namespace vok {

// The most request body read for a call: its method's largest message in one frame, base64
// encoded in text mode, and kGrpcBodySlack more (line breaks, a trailer frame). A larger body
// fails the call at once and the connection closes. 5,594,492 bytes for a 4 MiB message in text
// mode, 700,076 for an id list (512 KiB) in text mode.
uint64_t GrpcBodyLimit(size_t max_message, WebMode mode);
inline constexpr uint64_t kGrpcBodySlack = 1024;
// The same for a call that cannot run whatever its body (an unknown method, an unsupported
// sub-format, a malformed timeout): it needs no bytes, so a body beyond one small frame is
// refused before it is read.
inline constexpr uint64_t kMaxEmptyGrpcBody = 1024;

// One gRPC-web call as its request head describes it, before its body is read.
struct GrpcCall {
  WebMode mode = WebMode::Binary;  // the request's, and so the reply's
  unsigned version = 11;           // HTTP version of the request
  bool keep_alive = false;         // what the request asks for
  // The method "/Service/Method" names, or the error the client gets instead of a call: the
  // UNIMPLEMENTED of an unknown method or of a sub-format other than proto, the INTERNAL of a
  // malformed grpc-timeout.
  Result<const MethodDesc*> method;
  uint64_t body_limit = kMaxEmptyGrpcBody;        // the most body bytes read for the call
  size_t message_limit = kMaxEmptyRequestMessage;  // the largest request message decoded
  // When the call's grpc-timeout runs out, counted from the end of its head; none: never.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The status of a call whose grpc-timeout ran out (DEADLINE_EXCEEDED).
extern const Error errDeadlineExceeded;

// Whether a request is a gRPC-web call (POST, content type "application/grpc-web..."); every
// other request goes to the router.
bool IsGrpcCall(const http::request<http::empty_body>& head);

// The call a request head asks for: its mode, HTTP version and keep-alive, the method looked up
// in `service`, and the limits of its body and message.
GrpcCall OpenGrpcCall(const http::request<http::empty_body>& head, const ServiceDesc& service);

// The reply to a body over call.body_limit, which is not read: the method's error when the path
// names none, else RESOURCE_EXHAUSTED. The connection closes after it.
void WriteGrpcBodyTooLarge(TimedWriter& out, const GrpcCall& call);

// The reply to a body the process's budget for request bytes has no room for (not read):
// RESOURCE_EXHAUSTED; the connection closes after it.
void WriteGrpcBudgetRefusal(TimedWriter& out, const GrpcCall& call, uint64_t budget);

// The request message of the call from its whole body, which it takes over (no copy is made):
// the call's error when it cannot run, a framing or size error (grpc_web.h: more than one
// message included), or INTERNAL when the body holds no message.
Result<std::string> DecodeGrpcRequest(const GrpcCall& call, std::string body);

// A reply with `err` as the call's status and no message. Returns whether the connection may
// read another request (the write succeeded and the client keeps the connection).
bool WriteGrpcError(TimedWriter& out, const GrpcCall& call, const Error& err);

// Calls the method (call.method must hold one) with `message` and writes its reply: a unary
// answer whole; a server stream's headers, one chunk per message and the trailer, the stream
// holding one of the door's places for its method while it is open. A handler's error becomes
// the call's status; a call whose deadline has passed when its handler returns ends with
// DEADLINE_EXCEEDED (4) whatever the handler answered (its context reports the client gone at
// the deadline, so a handler that waits stops then); an exception that escapes a handler ends
// the call with INTERNAL and an ERROR line, never the process. Returns whether the connection may read another request.
bool RunGrpcCall(TimedWriter& out, const GrpcCall& call, std::string message,
                 const FrontDoor& door, const DoorLimits& limits);

}  // namespace vok
