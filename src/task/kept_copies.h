// The copies the cache directory keeps of what a compression replaces: the original (in place)
// and a file that stood at the result's own name. A copy that an earlier run left under the
// same name is never overwritten when it may be the only copy of something: it is moved aside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "task/cache_context.h"

namespace vok {

// Copies the original at `path` to its backup in the cache ("backup/<cacheName(path)>") and
// returns the backup's path.
Result<std::string> BackupOriginal(CacheContext& cache, const std::string& path);

// Copies a file standing at `outputPath` (the result's own name) to the occupant backup of the
// image at `path`; the copy's path, or "" when nothing (or a folder) stands there.
Result<std::string> BackupOccupant(CacheContext& cache, const std::string& path,
                                   const std::string& outputPath);

// Moves the file at `target` to a free name of its own in its folder and returns that name:
// "<name>.earlier-<UTC time>[-N]", or "earlier-<UTC time>[-N]" where that name would be too
// long.
Result<std::string> MoveAside(const std::string& target);

// A file of the backup folder named for the path it was taken from (cache_name.h).
struct NamedBackup {
  std::string original;  // the path the name encodes
  std::string copy;      // the file, in `backupDir`
  int64_t size = 0;
};
// The regular files of `backupDir` whose names are cache names, in name order; files set aside
// under other names are left out. Reads the folder only; an unreadable one lists nothing.
std::vector<NamedBackup> NamedBackups(const std::string& backupDir);

// Backups that no catalogue entry lists (a run ended by a crash before its entry was written):
// each whose original is still at its path with the same bytes is needed no more and removed;
// any other is kept, with a WARN line. Run at start-up, before any run. Returns how many were
// removed.
int ClearUnlistedBackups(CacheContext& cache);

// Removes a file; its error, if any.
Status RemoveFile(const std::string& path);

}  // namespace vok
