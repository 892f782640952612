// The name of an image's files in the cache directory (its backup, its preview).
#pragma once

#include <string>

namespace vok {

// The URL- and file-name-safe Base64 (RFC 4648, with "=" padding) of the bytes of `path`.
std::string cacheName(const std::string& path);

}  // namespace vok
