#include "engine/pipeline.h"

#include "base/file.h"
#include "engine/errors.h"
#include "engine/run_locks.h"
#include "engine/temp_names.h"
#include "format/detect.h"

namespace vok {

Result<int64_t> getFileSize(const std::string& path) { return FileSize(path); }

Status doCompress(const EngineContext& ctx, const std::string& format,
                  const std::string& targetFormat, const std::string& inputPath,
                  const std::string& outputPath, const CompressOptions& options) {
  const auto target = ParseTargetFormat(targetFormat);
  if (!target) return Fail(errorFormatNotSupported);
  auto result = Encode(ctx, format, *target, inputPath, outputPath, options);
  if (!result) return Fail(result.error());
  return result->Place();
}

CompressSyncResult CompressSync(const EngineContext& ctx, const std::string& path,
                                const CompressOptions& options) {
  CompressSyncResult r;
  auto format = DetectFileFormat(path);
  if (!format) {
    r.err = format.error();
    return r;
  }
  r.format = *format;
  if (!IsCompressibleFormat(r.format)) {
    r.err = errorFormatNotSupported;
    return r;
  }
  std::string outputPath = pathJoin(options.output_dir, pathBase(path));
  FileRunLock run(ctx.runLocks, {path, outputPath});
  // The options' format is not used here: the file keeps its format.
  if (auto st = doCompress(ctx, r.format, "", path, outputPath, options); !st) {
    r.outputPath = outputPath;
    r.err = st.error();
    return r;
  }
  r.outputPath = outputPath;
  auto size = getFileSize(outputPath);
  if (!size) {
    r.err = size.error();
    return r;
  }
  r.size = *size;
  return r;
}

}  // namespace vok
