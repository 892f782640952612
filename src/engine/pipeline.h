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
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/options.h"

namespace vok {

// Set by tests only: behave as on a file system without hard links (the encoder reads a working
// copy of the input).
extern std::atomic<bool> pipelineHardLinksDisabled;

// Size in bytes as the file system reports it, or the error of asking.
Result<int64_t> getFileSize(const std::string& path);

// Compresses `inputPath` (detected as `format`: "jpg", "png" or "gif") into `outputPath`, which
// may equal the input path. `targetFormat` is "", "webp_lossy" or "webp_lossless". On return
// the input is back under its own name; on success the result is at `outputPath`; on failure
// `outputPath` keeps what it held and no temporary file remains. Relative paths are resolved
// against the working directory before any tool sees them.
Status doCompress(const std::string& format, const std::string& targetFormat,
                  const std::string& inputPath, const std::string& outputPath,
                  const CompressOptions& options);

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
// size comparison: a larger result is a success. The options' format is not used.
CompressSyncResult CompressSync(const std::string& path, const CompressOptions& options);

}  // namespace vok
