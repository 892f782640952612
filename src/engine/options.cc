/*
 * Maps the wire spelling of target formats to and from the enum, and checks the score options. It
 * also formats options as one log line and derives the target-size search arguments.
 * ParseTargetFormat and TargetFormatName are inverses for the three values.
 */
#include "engine/options.h"

#include "base/strfmt.h"
#include "engine/errors.h"
#include "engine/tools.h"

namespace vok {

std::optional<TargetFormat> ParseTargetFormat(std::string_view wire) {
  // An empty format means keep the input's own.
  if (wire.empty()) return TargetFormat::Same;
  if (wire == "webp_lossy") return TargetFormat::WebpLossy;
  if (wire == "webp_lossless") return TargetFormat::WebpLossless;
  // Any other spelling gives no value, so the caller can refuse it.
  return std::nullopt;
}

std::string_view TargetFormatName(TargetFormat f) {
  switch (f) {
    case TargetFormat::Same:
      return "";
    case TargetFormat::WebpLossy:
      return "webp_lossy";
    case TargetFormat::WebpLossless:
      return "webp_lossless";
  }
  // Reached only for a value outside the enum.
  return "";
}

bool IsCompressibleFormat(std::string_view detected) {
  return detected == "jpg" || detected == "png" || detected == "gif";
}

Status CheckScoreOptions(const CompressOptions& o) {
  // Both fields are checked; 0 passes, since it means unset.
  for (double v : {o.targetScore, o.scoreFloor}) {
    // Written so that NaN fails too.
    if (!(v >= 0 && v <= 100)) return Fail(errorScoreOutOfRange);
  }
  return {};
}

std::string String(const CompressOptions& o) {
  std::string line =
      Sprintf("output_dir:\"%v\" format:\"%v\" targetSize:%v targetWidth:%v targetHeight:%v",
              o.output_dir, o.format, o.targetSize, o.targetWidth, o.targetHeight);
  // The score options only when set: the line of a default run stays as it was.
  if (o.targetScore != 0) line += Sprintf(" targetScore:%v", o.targetScore);
  if (o.scoreFloor != 0) line += Sprintf(" scoreFloor:%v", o.scoreFloor);
  return line;
}

TargetSizeRequest targetSizeRequest(const CompressOptions& o, const std::string& format) {
  TargetSizeRequest r;
  // Bounded first: the product of a larger size has no signed 64-bit value.
  const uint64_t size = o.targetSize > kMaxTargetSize ? kMaxTargetSize : o.targetSize;
  // For example, 100000 gives 95000, and the tolerance of 0.05/0.95 (about 0.0526) puts the
  // window's top at 95000 × 1.0526 ≈ 100000, the requested size.
  r.targetFileSize = static_cast<int64_t>(static_cast<double>(size) * 0.95);
  r.tolerance = 0.05 / 0.95;
  r.option.targetWidth = static_cast<int64_t>(o.targetWidth);
  r.option.targetHeight = static_cast<int64_t>(o.targetHeight);
  // Only JPEG gets qualities; other formats keep zeros.
  if (format == "jpg") {
    r.option.initQuality = DefaultCjpegQuality;
    r.option.minQuality = 20;
    r.option.maxQuality = 100;
  }
  return r;
}

}  // namespace vok
