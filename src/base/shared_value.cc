#include "base/shared_value.h"

#include <cstdint>
#include <functional>

namespace vok {

SmallMutex& SharedValueLock(const void* where) {
  // Each lock on a cache line of its own, so two threads on neighbouring locks do not slow each
  // other down.
  struct alignas(64) Slot {
    SmallMutex mu;
  };
  static Slot slots[64];
  const auto a = reinterpret_cast<std::uintptr_t>(where);
  return slots[std::hash<std::uintptr_t>{}(a >> 4) % 64].mu;
}

}  // namespace vok
