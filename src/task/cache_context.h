// The cache directory as the rest of the back end sees it: where backups and previews go, the
// journal of temporary names, the catalogue of backups, the run locks that keep two runs off one
// file, the tool settings, and the preview lock. Made once at start-up (OpenCacheDir) and passed
// to the registry, the image route and CompressSync; a test makes its own. Nothing here is
// process-wide: two contexts on two cache directories do not meet.
//
// Locks: `thumbnailLock_` lets one preview be made at a time per context and guards the list of
// preview folders cleared of scratch files; it is taken before an image's lock. The journal,
// the catalogue and the run locks have leaf locks of their own.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/journal.h"
#include "base/mutex.h"
#include "catalogue/catalogue.h"
#include "engine/engine_context.h"
#include "engine/exec.h"
#include "engine/run_locks.h"

namespace vok {

class CacheContext {
 public:
  // `dir` "" is the working directory. The journal and the catalogue outlive the context.
  CacheContext(std::string dir, Journal& journal, Catalogue& catalogue, ToolSettings tools)
      : dir_(std::move(dir)), journal_(journal), catalogue_(catalogue), tools_(std::move(tools)) {}
  CacheContext(const CacheContext&) = delete;
  CacheContext& operator=(const CacheContext&) = delete;

  const std::string& dir() const { return dir_; }
  Journal& journal() { return journal_; }
  Catalogue& catalogue() { return catalogue_; }
  RunLocks& runLocks() { return runLocks_; }
  EngineContext engine() { return {journal_, tools_, runLocks_}; }

  // The folders of the cache directory.
  std::string backupDir() const;
  std::string occupantDir() const;  // copies of files a result replaced at its output name
  std::string thumbnailDir() const;

  Mutex& thumbnailLock() RETURN_CAPABILITY(thumbnailLock_) { return thumbnailLock_; }
  // True the first time for `dir` in this context: the preview folder is then cleared of the
  // scratch files an ended process left, before the first preview is written there.
  bool firstUseOf(const std::string& dir) REQUIRES(thumbnailLock_) {
    return sweptThumbnailDirs_.insert(dir).second;
  }

 private:
  const std::string dir_;
  Journal& journal_;
  Catalogue& catalogue_;
  const ToolSettings tools_;
  RunLocks runLocks_;
  Mutex thumbnailLock_;
  std::set<std::string> sweptThumbnailDirs_ GUARDED_BY(thumbnailLock_);
};

// A cache directory opened for one process: claimed (one process per cache directory), what a
// crash left rolled back (journal) and settled (catalogue), the catalogue open. Keep it for the
// life of the process; the claim ends with it.
struct OpenedCache {
  UniqueFd claim;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<Catalogue> catalogue;
  std::unique_ptr<CacheContext> context;
};
// Fails with errorCacheDirInUse when another process holds it, or with the reason the
// directory cannot be claimed. A catalogue that cannot be opened is replaced by an unavailable
// one (Catalogue::Available): without it no backup could be found again after a restart, so
// nothing is compressed in place.
Result<OpenedCache> OpenCacheDir(const std::string& dir, ToolSettings tools);

}  // namespace vok
