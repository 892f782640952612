// Named points where a test may have the process killed, to make a crash at an exact moment
// repeatable: with the environment variable vok_test_kill_at set to a point's name, the
// process sends itself SIGKILL on reaching it. Unset (always, outside tests), a point costs one
// comparison.
#pragma once

namespace vok {

void KillPoint(const char* name);

}  // namespace vok
