// Image discovery: a depth-first walk of files and folders that hands the JPEG, PNG and GIF files
// it meets to a rendezvous channel, in walk order, in small batches.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/file_identity.h"

namespace vok {

// Which file a path stands for, in two keys; two spellings of one file agree in at least one.
//   - FileInode: the file's device and inode. Hard links and links to the file share it; an
//     in-place compression or an editor's save gives the file at the path a new inode.
//   - FilePlace: the device and inode of the folder that holds the file, and its name there.
//     A folder reached through a link or under another name (a bind mount) has one identity;
//     it stays when the file at the name is replaced.
// Keys are facts of one moment: a registry holding them checks a match against the file
// system again before it trusts it.
struct FileInode {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileInode&) const = default;
};
struct FilePlace {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const FilePlace&) const = default;
};
struct FileKeys {
  FileInode inode;
  FilePlace place;
};
struct FileInodeHash {
  size_t operator()(const FileInode& k) const;
};
struct FilePlaceHash {
  size_t operator()(const FilePlace& k) const;
};

// The keys of the image file at `path` as they are now: a link is followed to the file it
// names (its place is the place of that file). Fails when `path` is not a regular file or a
// link to one.
Result<FileKeys> IdentifyImageFile(const std::string& path);

// One image file found by the walk: a regular file, or a symbolic link to one, in which case
// the size, mode, time and keys are those of the file the link names.
struct PathFileInfo {
  std::string Path;  // the path as the walk built it
  std::string Name;  // its last element
  int64_t Size = 0;
  mode_t Mode = 0;
  int64_t ModTime = 0;  // seconds since the epoch
  FileIdentity Identity;  // the file's stat in full (modification and change times in ns)
  FileKeys Keys;
};

// Files in walk order, handed over together: a batch closes at kWalkBatchFiles files or once
// kWalkBatchAge has passed since its first file (checked at every entry the walk meets, images
// or not), so the receiver sees progress at least that often while it never falls more than one
// batch behind the walk. (One hand-over per file costs
// two thread wake-ups per file: forty times the time `find` needs for a large tree.)
using FoundBatch = std::vector<PathFileInfo>;
inline constexpr size_t kWalkBatchFiles = 256;
inline constexpr std::chrono::milliseconds kWalkBatchAge{5};

// True for the extensions .png, .jpg, .jpeg and .gif in any letter case.
bool hasImageExtension(const std::string& path);

// Walks each path in the given order: the root first, then each directory's entries in
// ascending byte order of their names, depth first, without following symbolic links (a link
// to a directory is not entered, also when it is the root; a folder that is its own ancestor,
// through a bind mount, is not entered again). Directories are entered and not handed over.
// An entry with an image extension is sent to `out` (in batches) when it is a regular file or
// a link to one; FIFOs, sockets, devices and links to them or to nothing are skipped (nothing
// is ever opened but folders). A name that is gone by the time it is examined (deleted or
// renamed since the folder was read) is skipped. Any other error while visiting (a missing
// root, a folder that cannot be read, an entry that cannot be examined) ends the walk of that
// root at once, silently; the next path is walked. Returns when every path is walked or `out`
// is closed; closing `out` is the caller's job. The live temporary names of `journal` (an
// encoder's second name of a photo, its side files) are skipped.
// When `unwalked` is given, each path that added nothing because it could not be walked, or was
// walked only in part, is appended to it with the reason: it does not exist or cannot be read,
// it is a file that is no image (by its name, or not a regular file), a link to a folder, or a
// folder below it could not be read (the reason names that folder).
class Journal;
struct PathProblem {
  std::string path;
  std::string reason;
};
void GrepImagesChan(Chan<FoundBatch>& out, const std::vector<std::string>& paths,
                    const Journal* journal = nullptr,
                    std::vector<PathProblem>* unwalked = nullptr);

// Whether a walk may examine a folder's entries on a second thread as well (the walk waits for
// each file's stat call; two threads wait for two at once). Only with three processors or more:
// on two, the receiver's registration of the files needs the second one, and the helper slowed
// Include down (100,000 files end to end: 0.45 s with it, 0.43 s without). Tests set
// walkAlwaysHelped to use the helper on any machine.
extern std::atomic<bool> walkAlwaysHelped;

// Tests only: called with an entry's path just before the walk examines it (after the folder
// was read), so a test can make a name vanish there. Null in the server. (Without it the walk
// examines a folder's entries a run of up to 256 ahead of their visit; with it, each one right
// after its call.)
extern std::atomic<void (*)(const std::string& path)> walkBeforeExamine;

}  // namespace vok
