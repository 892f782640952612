// Compression of one file: the encoder is chosen by format, runs on temporary names beside
// the input and the output, and its result is moved into place only when it is a non-empty
// file of the expected format. The user's file survives every failure under its own name: the
// encoder reads it through a hard link (a second name for the same file), or a working copy on
// a file system without links, so the file stays at its own path for the whole run and no tool
// can change or remove it. Every temporary name is recorded in the journal before it exists
// (base/journal.h). The result is flushed to disk before it is renamed over anything, and its
// directory after. Every tool run gets a time limit from the input's size (ToolTimeout).
//
// Stateless and thread-safe: runs never share files because every run names its own
// temporary files with a random UUID.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/options.h"

namespace vok {

// Set by tests only: behave as on a file system without hard links (the encoder reads a working
// copy of the input).
extern std::atomic<bool> pipelineHardLinksDisabled;

// Size in bytes as the file system reports it, or the error of asking.
Result<int64_t> getFileSize(const std::string& path);

// What the caller asks of the commit, the last step of a run, and what it learns of it.
struct Commit {
  // The result must be smaller than this many bytes, or the run fails with COMPRESS_LARGER and
  // the result never touches `outputPath` (its size is still reported). Negative: no limit.
  int64_t sizeLimit = -1;
  // Called once the result is complete, measured and on disk, right before its name replaces
  // `outputPath`, with the result's temporary name (the file that will take the name, with the
  // identity it will have there) and the file it replaces; an error ends the run there with
  // nothing replaced.
  std::function<Status(const std::string& result, const std::string& replaced)> beforeReplace;
  // Out: the result's size in bytes (set once measured, on COMPRESS_LARGER too), and the file
  // that now holds it (`outputPath`, or the file a link at `outputPath` leads to).
  int64_t* resultSize = nullptr;
  std::string* resultFile = nullptr;
};

// Compresses `inputPath` (detected as `format`: "jpg", "png" or "gif") into `outputPath`, which
// may equal the input path. `targetFormat` is "", "webp_lossy" or "webp_lossless". On return
// the input is back under its own name; on success the result is at `outputPath`; on failure
// `outputPath` keeps what it held (the same file, untouched) and no temporary file remains.
// Relative paths are resolved against the working directory before any tool sees them.
// When `outputPath` is a symbolic link to the input's own file (a linked image compressed in
// place), the result replaces the file the link leads to and the link stays a link. The result
// takes the input's permission bits, and its owner and group where the process may set them.
Status doCompress(const std::string& format, const std::string& targetFormat,
                  const std::string& inputPath, const std::string& outputPath,
                  const CompressOptions& options, const Commit& commit = {});

// One run per file at a time in the process: a compression or a restore holds the files it
// reads and writes (each known by its device and inode when it exists, and by its directory's
// device and inode with its name), and a second run that needs any of them waits until the
// first has let go. All of a run's files are taken at once, so two runs never wait on each
// other. Taken after an image's lock; no other lock is held while waiting.
class FileRunLock {
 public:
  explicit FileRunLock(const std::vector<std::string>& paths);
  ~FileRunLock();
  FileRunLock(const FileRunLock&) = delete;
  FileRunLock& operator=(const FileRunLock&) = delete;

 private:
  std::vector<std::string> keys_;
};

// The four results of a synchronous compression. `format` is filled in even on failure
// (empty when detection failed), `outputPath` once it has been derived.
struct CompressSyncResult {
  int64_t size = 0;
  std::string outputPath;
  std::string format;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// Compresses the file at `path` in its own format into options.output_dir joined with the
// file's name (an empty output_dir leaves the bare name: the working directory). No backup, no
// size comparison: a larger result is a success. The options' format is not used. Waits while
// another run (a queued compression, a restore) holds the file or the output name.
CompressSyncResult CompressSync(const std::string& path, const CompressOptions& options);

}  // namespace vok
