// Format names by leading bytes: "jpg", "bmp", "png", "gif", or "" for anything else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vok {

// Classifies a byte sequence (normally a file's first 4 bytes). Each name is tested only when
// the input holds at least as many bytes as its signature.
std::string DetectBytesFormat(std::span<const uint8_t> chunk);

// Reads the first 4 bytes of the file with a positional read. A file that cannot be opened logs
// the warning "!!!DetectFileFormat %v" and returns the open error; fewer than 4 bytes give "".
Result<std::string> DetectFileFormat(const std::string& path);

}  // namespace vok
