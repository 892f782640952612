/*
 * Sends the process SIGKILL at the point whose name vok_test_kill_at holds; the variable is read
 * once.
 */
#include "base/kill_point.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace vok {

void KillPoint(const char* name) {
  static const char* const wanted = std::getenv("vok_test_kill_at");
  if (wanted != nullptr && std::strcmp(wanted, name) == 0) ::raise(SIGKILL);
}

}  // namespace vok
