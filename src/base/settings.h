// Process-wide settings. Written once during start-up, before the first request, and only read
// afterwards; that ordering (the listener starts after they are set) is why no lock guards them.
#pragma once

#include <string>

namespace vok {

// Debug switch: on when the environment variable vok_debug is non-empty.
extern bool Debug;
// Directory of the external encoders; empty means a lookup on PATH.
extern std::string BinDir;
// Directory below which backups ("backup/") and thumbnails ("thumbnail/") are kept.
extern std::string CacheDir;

}  // namespace vok
