// The gRPC-web wire format over HTTP/1.1: which requests are gRPC-web, length-prefixed frames,
// base64 text mode, and the trailer frame. Pure functions; the connection code does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vok {

enum class WebMode { Binary, Text };

// gRPC status codes used by this server.
enum GrpcCode : int {
  kOK = 0,
  kUnknown = 2,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
};

// Largest request message accepted (the gRPC default); a larger one fails with status 8.
inline constexpr size_t kMaxRequestMessage = 4 * 1024 * 1024;
// Largest request message of a method whose request type has no fields (EmptyRequest): such a
// message is empty; room is left for a few unknown fields, not for megabytes of them.
inline constexpr size_t kMaxEmptyRequestMessage = 256;

// Dispatch rule: POST whose content type begins "application/grpc-web".
bool IsGrpcWebRequest(std::string_view method, std::string_view content_type);
// Text mode for "application/grpc-web-text[+proto]", binary for every other gRPC-web type.
WebMode GrpcWebModeOf(std::string_view content_type);
// Content type of the response, naming the same mode as the request.
std::string_view ResponseContentType(WebMode mode);

// Splits a request body into the payloads of its data frames. Text mode bodies may be several
// padded base64 chunks one after another. Failures are status errors (Error::status_code()):
// 13 for broken framing or base64, 8 for a message over `max_message`, 12 for a compressed frame.
Result<std::vector<std::string>> DecodeRequestBody(std::string_view body, WebMode mode,
                                                   size_t max_message = kMaxRequestMessage);

// One data frame (flag 0x00) around `message`, base64 encoded in text mode.
std::string EncodeMessageFrame(std::string_view message, WebMode mode);
// The closing trailer frame (flag 0x80) with grpc-status and the percent-encoded grpc-message.
std::string EncodeTrailerFrame(int code, std::string_view message, WebMode mode);

std::string Base64Encode(std::string_view data);
// Decodes one or more concatenated padded base64 chunks; line breaks are skipped.
std::optional<std::string> Base64DecodeChunks(std::string_view text);
// grpc-message encoding: bytes outside printable ASCII and '%' become %XX.
std::string PercentEncode(std::string_view text);

}  // namespace vok
