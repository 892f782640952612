/*
 * Two ways to compress one file. doCompress parses the target format, encodes to a checked
 * temporary result, then places it at the output path. CompressSync detects and checks the file's
 * format and score options, locks the input and output names, and encodes in the same format. It
 * then scores the result and judges that score, and only then places it and reads the output's
 * size. Each failure is stored in r.err and returns at once, keeping the fields already filled.
 */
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
  // An unknown target format fails before any encoder runs.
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
  if (auto c = CheckScoreOptions(options); !c) {
    r.err = c.error();
    return r;
  }
  std::string outputPath = pathJoin(options.output_dir, pathBase(path));
  r.outputPath = outputPath;
  // Held until return, so encoding, scoring and placing never overlap another run on either name.
  FileRunLock run(ctx.runLocks, {path, outputPath});
  // The options' format is not used here: the file keeps its format.
  auto result = Encode(ctx, r.format, TargetFormat::Same, path, outputPath, options);
  if (!result) {
    r.err = result.error();
    return r;
  }
  // A score Encode already has for its result is reused; otherwise the temporary file is scored
  // here against the input.
  if (result->searchScore()) {
    r.score = *result->searchScore();
  } else {
    auto s = ScoreRun(path, r.format, result->tempPath(), options, false);
    if (!s) {
      r.err = s.error();
      return r;
    }
    r.score = *s;
  }
  if (auto j = JudgeScore(r.score, options); !j) {
    r.err = j.error();
    return r;
  }
  // Placing only after JudgeScore passes means a rejected result returns before it can replace the
  // output name.
  if (auto st = result->Place(); !st) {
    r.err = st.error();
    return r;
  }
  auto size = getFileSize(outputPath);
  if (!size) {
    r.err = size.error();
    return r;
  }
  r.size = *size;
  return r;
}

}  // namespace vok
