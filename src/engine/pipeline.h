// Compression of one file into its place: the module-level doCompress (encode, then move the
// result to the output path) and the synchronous compression of one file by path. The encoding
// itself, with its temporary names and checks, is encode.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/encode.h"
#include "engine/engine_context.h"
#include "engine/options.h"

namespace vok {

// Size in bytes as the file system reports it, or the error of asking.
Result<int64_t> getFileSize(const std::string& path);

// Compresses `inputPath` (detected as `format`: "jpg", "png" or "gif") into `outputPath`, which
// may equal the input path. `targetFormat` is "", "webp_lossy" or "webp_lossless" (anything else:
// FORMAT_NOT_SUPPORTED). On return the input is back under its own name; on success the result
// is at `outputPath`; on failure `outputPath` keeps what it held (the same file, untouched) and
// no temporary file remains. When `outputPath` is a symbolic link to the input's own file (a
// linked image compressed in place), the result replaces the file the link leads to and the
// link stays a link.
Status doCompress(const EngineContext& ctx, const std::string& format,
                  const std::string& targetFormat, const std::string& inputPath,
                  const std::string& outputPath, const CompressOptions& options);

// The four results of a synchronous compression. `format` is filled in even on failure
// (empty when detection failed), `outputPath` once it has been derived.
struct CompressSyncResult {
  int64_t size = 0;
  std::string outputPath;
  std::string format;
  ResultScore score;  // the result's perceptual score (result_score.h)
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// Compresses the file at `path` in its own format into options.output_dir joined with the
// file's name (an empty output_dir leaves the bare name: the working directory). No backup, no
// size comparison: a larger result is a success. The options' format is not used. The result
// is scored before it takes its name; under the options' floor or target score it is dropped
// and the output name keeps what it held (JudgeScore). Waits while
// another run (a queued compression, a restore) holds the file or the output name.
CompressSyncResult CompressSync(const EngineContext& ctx, const std::string& path,
                                const CompressOptions& options);

}  // namespace vok
