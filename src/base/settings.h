// The debug switch: written once during start-up, before the first request, and only read
// afterwards; that ordering (the listener starts after it is set) is why no lock guards it. The
// directories of the flags are not process-wide: they reach the code that uses them in the cache
// context (task/cache_context.h).
#pragma once

namespace vok {

// Debug switch: on when the environment variable vok_debug is non-empty.
extern bool Debug;

}  // namespace vok
