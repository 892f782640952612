// The gRPC-web request decoder on arbitrary bodies, in both modes: a failure is one of its
// status errors, and a message that decodes must re-encode to a frame that decodes to it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/grpc_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (vok::WebMode mode : {vok::WebMode::Binary, vok::WebMode::Text}) {
    auto message = vok::TakeRequestMessage(body, mode, 1 << 16);
    if (!message) {
      int code = message.error().status_code();
      if (code != vok::kInternal && code != vok::kResourceExhausted && code != vok::kUnimplemented) {
        __builtin_trap();
      }
      continue;
    }
    auto again = vok::TakeRequestMessage(vok::EncodeMessageFrame(*message, mode), mode, 1 << 16);
    if (!again || *again != *message) __builtin_trap();
  }
  return 0;
}
