// One included image: where its bytes are at every moment (its own path, the backup in the
// cache, the compressed result), where a result goes under the options that queued it, and its
// preview. Compress and Restore are transactions on the image's files that never lose the
// original: either `Path` still holds it, or the backup does and stays recorded.
//
// Nothing the user had is replaced unless it is backed up:
//   - in place, `Path` is copied to the backup before the encoder runs;
//   - a file at the output name (another folder, or the WebP name beside the original) that
//     this image did not write is copied to the occupant backup right before the result takes
//     its name. "This image wrote it" is known only while the image is compressed (its fixed
//     placement and the result's device and inode); a Compress runs only on an image that is
//     not compressed, so any file it finds at the output name is the user's (or an earlier
//     process's result, which is kept just the same).
//   - a result that is not smaller than the original never touches any of the user's names
//     (COMPRESS_LARGER): the file is the same inode with its owner, links and attributes.
// A linked image compressed in place: the result replaces the file the link leads to (the
// link stays a link), and Restore writes the original back into that same file's name.
//
// Locks, outer first: thumbnailLock, then an image's own lock. The registry's lock (manager.h)
// is also taken before an image's lock; the waiting queue's lock is innermost.
//   - The image's lock `mu_` serialises Compress, Restore, thumbnail creation and Remove's
//     clean-up of this image; it is held while the external encoders run.
//   - thumbnailLock lets one preview be made at a time in the whole process; it also guards
//     the list of thumbnail folders cleared of scratch files (task_image.cc).
//   - The record of the image's preview, its options, its fixed placement and its backup and
//     occupant paths are SharedValues: each has a leaf lock of its own, held just to copy or
//     replace its pointer, with no other lock or I/O taken while it is held.
// Fields that the path operations, the image endpoint and the progress hooks read without the
// lock are written under it but stored as whole values (atomics, or immutable shared values
// replaced as a whole), so a reader sees the state before or after a change, never a mix.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "base/shared_value.h"
#include "catalogue/catalogue.h"
#include "engine/options.h"

namespace vok {

// One preview at a time in the whole process. Taken before any image's lock.
extern Mutex thumbnailLock;

// The URL- and file-name-safe Base64 (RFC 4648, with "=" padding) of the bytes of `path`: the
// name of the image's backup and thumbnail files.
std::string cacheName(const std::string& path);

// Where one compression put its result. Fixed when the compression starts and kept while the
// image is compressed, so a later request's options cannot move the result or the original.
struct Placement {
  std::shared_ptr<const CompressOptions> options;
  bool replacing = false;  // in place: the result replaces `Path`, a backup is kept
  std::string outputPath;
  // Set when the compression committed: the file that received the result (`outputPath`, or
  // the file a linked image leads to) and that file's identity, by which Restore knows whether
  // the output name still holds this image's result.
  std::string resultFile;
  // A WebP made in place from a linked image: the link's text, which Restore puts back.
  std::string linkText;
  dev_t resultDev = 0;
  ino_t resultIno = 0;
};

class TaskImage {
 public:
  TaskImage(uint64_t id, std::string path, int64_t originalSize)
      : ID(id), Path(std::move(path)), OriginalSize(originalSize) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const uint64_t ID;
  const std::string Path;
  const int64_t OriginalSize;
  // Written under mu_, read anywhere.
  std::atomic<int64_t> CompressedSize{0};
  std::atomic<bool> IsCompressed{false};

  // The options of the request that last queued this image; null until then. Replaced as a
  // whole by the queue without the image's lock; never modified once stored.
  std::shared_ptr<const CompressOptions> Option() const { return option_.Get(); }
  void SetOption(std::shared_ptr<const CompressOptions> o) { option_.Set(std::move(o)); }

  // The compression transaction: backup (in place), pipeline (which measures before it
  // replaces anything, and backs up a file at the output name right before), commit. Returns
  // the result's size. Holds the image's files (FileRunLock) for the whole run.
  Result<int64_t> Compress() EXCLUDES(mu_);
  // Undoes a compression: the original back at `Path` (in place), the result deleted or the
  // file it replaced at the output name put back. Fails with "not compressed"; a failed
  // copy-back fails too and leaves the image compressed with its backups recorded.
  Status Restore() EXCLUDES(mu_);
  // The preview file of the picture now at OriginalImagePath(). Made on first use, and made
  // again whenever that file is no longer the one the preview was made from (edited, replaced,
  // or the backup while compressed in place) or the preview file itself is gone or changed;
  // made under thumbnailLock and then this image's lock.
  Result<std::string> ThumbnailImagePath() EXCLUDES(mu_);
  // Deletes the backup and thumbnail files and forgets them (the image leaves the registry).
  // A backup that is the only copy of something the user had is kept aside instead, with an
  // INFO line: the original after a failed copy-back, and the file a result replaced at its
  // output name.
  void dropCacheFiles() EXCLUDES(mu_);

  // An image whose file is, by the catalogue entry `e`, the result an earlier compression wrote
  // (or, when `allowGone`, one whose result's name holds nothing now): registered compressed
  // under `path`, with the entry's placement and copies, so Restore brings the original back.
  // Null when the files no longer agree with the entry. `seen`: the file at `path` as the caller
  // just stat'ed it (a folder walk), which spares a stat where it is the result's own file.
  static std::shared_ptr<TaskImage> Reattach(const CatalogueEntry& e, std::string path,
                                             bool allowGone = false,
                                             const FileIdentity* seen = nullptr);
  // The catalogue entry of the compression in force; 0 when there is none.
  int64_t catalogueId() const { return catalogueId_.load(); }

  // Derived paths, never stored; no lock taken.
  std::string OutputPath() const;
  std::string OriginalImagePath() const;
  std::string CompressedImagePath() const;
  bool isReplacing() const;
  bool isReplacingWithDifferentFormat() const;

  std::string backupPath() const { return loadText(backupPath_); }
  // The copy of the file that stood at the output name before the result replaced it.
  std::string occupantPath() const { return loadText(occupantPath_); }
  std::string thumbnailPath() const {
    auto t = thumbnail_.Get();
    return t ? t->path : std::string();
  }

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }
  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // Where a result would go under `options` right now (the placement a compression fixes).
  Placement placementFor(std::shared_ptr<const CompressOptions> options) const;

 private:
  using Text = SharedValue<std::string>;
  static std::string loadText(const Text& t) {
    auto p = t.Get();
    return p ? *p : std::string();
  }
  static void storeText(Text& t, std::string v) {
    t.Set(v.empty() ? nullptr : std::make_shared<const std::string>(std::move(v)));
  }
  // The placement in force: the fixed one while compressed, else the one the options give.
  Placement current() const;
  // In place, and the result has a name of its own beside the original (the WebP conversion).
  // Names are compared, not whole paths: an output directory that is the image's own under
  // another spelling gives another path for the very same file.
  bool differentFormat(const Placement& p) const;

  Status backup() REQUIRES(mu_);
  // Copies a file at `outputPath` to the occupant backup; the backup's path, or "" when nothing
  // stands there.
  Result<std::string> backupOccupant(const std::string& outputPath) const;
  Status unbackup(const Placement& p) REQUIRES(mu_);
  // The output name's part of Restore: the file the result replaced put back, or the result
  // deleted; never a file that is no longer this image's result.
  Status undoOutput(const Placement& p) REQUIRES(mu_);
  Status initThumbnailPath() REQUIRES(thumbnailLock, mu_);
  // The catalogue entry of a compression about to replace a file: written before the rename.
  Status recordRun(const Placement& p, const std::string& result, const std::string& replaced,
                   const std::string& occupant, int64_t originalSize) REQUIRES(mu_);
  // The entry's copies after a Remove: gone, or kept aside under other names.
  void settleEntry(const std::string& backup, const std::string& occupant) REQUIRES(mu_);

  // A preview file and what it was made from. Kept only in memory: a new process trusts no
  // preview an earlier one left and makes its own on first use.
  struct ThumbnailRecord {
    std::string path;        // the preview file
    FileIdentity file;       // that file as it was written
    std::string sourcePath;  // OriginalImagePath() when it was made
    FileIdentity source;     // that file, taken before it was read
  };
  // Whether `t` is still the preview of the picture at OriginalImagePath(): both files are
  // stat'ed and compared with the record. No lock needed.
  bool thumbnailCurrent(const ThumbnailRecord& t) const;
  std::shared_ptr<const ThumbnailRecord> thumbnailRecord() const { return thumbnail_.Get(); }
  void setThumbnailRecord(std::shared_ptr<const ThumbnailRecord> t) {
    thumbnail_.Set(std::move(t));
  }

  Mutex mu_;
  Text backupPath_;     // written under mu_
  Text occupantPath_;   // written under mu_
  // The catalogue entry of the compression in force (or of the run under way), 0 for none.
  std::atomic<int64_t> catalogueId_{0};  // written under mu_
  // A Restore's copy-back failed: the backup is the only copy of the original.
  std::atomic<bool> restoreFailed_{false};  // written under mu_
  // Written under thumbnailLock and mu_, read anywhere.
  SharedValue<ThumbnailRecord> thumbnail_;
  // The options of the latest request that queued the image.
  SharedValue<CompressOptions> option_;
  // Written under mu_; set while compressed.
  SharedValue<Placement> placement_;
  std::shared_ptr<const Placement> fixedPlacement() const { return placement_.Get(); }
  void setFixedPlacement(std::shared_ptr<const Placement> p) { placement_.Set(std::move(p)); }
};

// A new image with the next id of this process (1, 2, 3, ...; never reused).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size);

}  // namespace vok
