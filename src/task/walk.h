// Image discovery: a depth-first walk of files and folders that hands the JPEG, PNG and GIF files
// it meets to a rendezvous channel, in walk order, in small batches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/chan.h"

namespace vok {

// One file found by the walk, with its metadata as lstat reports it (a final symbolic link is
// not followed).
struct PathFileInfo {
  std::string Path;  // the path as the walk built it
  std::string Name;  // its last element
  int64_t Size = 0;
  mode_t Mode = 0;
  int64_t ModTime = 0;  // seconds since the epoch
};

// Files in walk order, handed over together: a batch closes at kWalkBatchFiles files or once
// kWalkBatchAge has passed since its first file, so the receiver sees progress at least that
// often while it never falls more than one batch behind the walk. (One hand-over per file costs
// two thread wake-ups per file: forty times the time `find` needs for a large tree.)
using FoundBatch = std::vector<PathFileInfo>;
inline constexpr size_t kWalkBatchFiles = 256;
inline constexpr std::chrono::milliseconds kWalkBatchAge{5};

// True for the extensions .png, .jpg, .jpeg and .gif in any letter case.
bool hasImageExtension(const std::string& path);

// Walks each path in the given order: the root first, then each directory's entries in
// ascending byte order of their names, depth first, without following symbolic links (a link
// to a directory is not entered, also when it is the root). Directories are entered and not
// handed over; every other entry with an image extension is sent to `out` (in batches). Any error while
// visiting (a missing root, a folder that cannot be read, an entry that cannot be examined)
// ends the walk of that root at once, silently; the next path is walked. Returns when every
// path is walked or `out` is closed; closing `out` is the caller's job.
void GrepImagesChan(Chan<FoundBatch>& out, const std::vector<std::string>& paths);

}  // namespace vok
