// Text repair for the wire: protobuf strings must be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vok {

// Decodes `text` from the start one character at a time: each byte that does not begin a valid
// UTF-8 sequence (overlong, truncated and surrogate encodings included) becomes one "?", and so
// does each validly encoded U+FFFD; every other character is copied unchanged.
std::string MakeUtf8Valid(std::string_view text);

}  // namespace vok
