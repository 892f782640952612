// The gRPC-web request decoder on arbitrary bodies, in both modes; frames that decode must
// re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/grpc_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (vok::WebMode mode : {vok::WebMode::Binary, vok::WebMode::Text}) {
    auto frames = vok::DecodeRequestBody(body, mode, 1 << 16);
    if (!frames) {
      int code = frames.error().status_code();
      if (code != vok::kInternal && code != vok::kResourceExhausted && code != vok::kUnimplemented) {
        __builtin_trap();
      }
      continue;
    }
    for (const std::string& f : *frames) {
      auto again = vok::DecodeRequestBody(vok::EncodeMessageFrame(f, mode), mode, 1 << 16);
      if (!again || again->size() != 1 || (*again)[0] != f) __builtin_trap();
    }
  }
  return 0;
}
