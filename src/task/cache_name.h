// The name of an image's files in the cache directory (its backup, its preview).
#pragma once

#include <optional>
#include <string>

namespace vok {

// The URL- and file-name-safe Base64 (RFC 4648, with "=" padding) of the bytes of `path`.
std::string cacheName(const std::string& path);
// The path whose cache name `name` is; none when it is no such name (a copy set aside, say).
std::optional<std::string> pathOfCacheName(const std::string& name);

}  // namespace vok
