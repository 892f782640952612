// What the engine needs of the process, passed to every compression: the journal that records
// temporary names before they exist, the tool settings, and the run locks that keep two runs
// off one file. Made once at start-up (the cache context holds the pieces, cache_context.h);
// tests make their own. Holds references: the pieces outlive every run.
#pragma once

#include "base/journal.h"
#include "engine/exec.h"
#include "engine/run_locks.h"

namespace vok {

struct EngineContext {
  Journal& journal;
  const ToolSettings& tools;
  RunLocks& runLocks;
};

}  // namespace vok
