// The gRPC-web wire format over HTTP/1.1: which requests are gRPC-web, length-prefixed frames,
// base64 text mode, and the trailer frame. Pure functions; the connection code does the I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rpc/request_cost.h"

namespace vok {

enum class WebMode { Binary, Text };

// gRPC status codes used by this server.
enum GrpcCode : int {
  kOK = 0,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kAborted = 10,
  kUnimplemented = 12,
  kInternal = 13,
};

// Largest request message accepted unless the method sets its own (the gRPC default); a larger
// one fails with status 8. Each method's own limit and the small one of a request without
// fields (kMaxEmptyRequestMessage) are in rpc/request_cost.h.
inline constexpr size_t kMaxRequestMessage = kDefaultMaxRequestMessage;

// Dispatch rule: POST whose content type begins "application/grpc-web".
bool IsGrpcWebRequest(std::string_view method, std::string_view content_type);
// Text mode for "application/grpc-web-text[+proto]", binary for every other gRPC-web type.
WebMode GrpcWebModeOf(std::string_view content_type);
// Content type of the response, naming the same mode as the request.
std::string_view ResponseContentType(WebMode mode);

// The sub-format a gRPC-web content type names: none ("application/grpc-web", "-text") or
// "+proto" is protobuf, which is all this server speaks; any other ("+json", "+thrift", or
// bytes that name none) fails with UNIMPLEMENTED (12) and a text naming it. Parameters after
// ';' are ignored.
Status CheckContentSubtype(std::string_view content_type);

// The "grpc-timeout" header value: 1 to 8 ASCII digits and a unit (H, M, S, m, u, n). Empty:
// no timeout (nullopt). A malformed value fails with INTERNAL (13).
Result<std::optional<std::chrono::nanoseconds>> ParseGrpcTimeout(std::string_view value);

// The one request message of a call out of its whole body, in place: `body` is taken over and
// becomes the message (text mode decodes its base64 in the same buffer), so no second copy of a
// large body is ever held. Text mode bodies may be several padded base64 chunks one after
// another. Every call of this service takes exactly one request message: a second data frame
// fails the call rather than being ignored. A trailer frame (flag 0x80) from the client ends
// the body. Failures are status errors (Error::status_code()): 13 for broken framing or base64,
// reserved flag bits (0x02 to 0x7e) or more than one message, 8 for a message over
// `max_message`, 12 for a compressed frame, 13 for a body without a message.
Result<std::string> TakeRequestMessage(std::string body, WebMode mode,
                                       size_t max_message = kMaxRequestMessage);

// One data frame (flag 0x00) around `message`, base64 encoded in text mode.
std::string EncodeMessageFrame(std::string_view message, WebMode mode);
// The closing trailer frame (flag 0x80) with grpc-status and the percent-encoded grpc-message.
std::string EncodeTrailerFrame(int code, std::string_view message, WebMode mode);

std::string Base64Encode(std::string_view data);
// Decodes one or more concatenated padded base64 chunks; line breaks are skipped.
std::optional<std::string> Base64DecodeChunks(std::string_view text);
// The same into `text` itself (the decoded bytes are never longer than the text). False, with
// `text` in an unspecified state, when it is not base64.
bool Base64DecodeInPlace(std::string& text);
// grpc-message encoding: bytes outside printable ASCII and '%' become %XX.
std::string PercentEncode(std::string_view text);

}  // namespace vok
