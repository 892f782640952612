// What a compression run is asked to do, and the record the target-size search receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vok {

// The options of a compress request, as the client sent them (the RPC layer converts its
// message into this). Plain values; an absent message is the default-constructed record.
struct CompressOptions {
  std::string output_dir;   // empty: the result replaces the input (or, for CompressSync,
                            // lands in the working directory)
  std::string format;       // "", "webp_lossy" or "webp_lossless"
  uint64_t targetSize = 0;  // bytes; 0: no target size
  uint64_t targetWidth = 0;
  uint64_t targetHeight = 0;
  // The perceptual score (SSIMULACRA 2.1, 0..100) asked of the result; 0: none.
  // targetScore: the encoder's quality is searched per picture for the smallest result that
  // scores at least this (JPEG, PNG, lossy WebP). scoreFloor: a result scoring below it is not
  // kept (QUALITY_BELOW_FLOOR). See CheckScoreOptions.
  double targetScore = 0;
  double scoreFloor = 0;
};

// The score options are numbers from 0 to 100 (0: unset); anything else (a negative number,
// more than 100, not a number) is errorScoreOutOfRange.
Status CheckScoreOptions(const CompressOptions& o);

// The format a result is asked to have: the input's own, or WebP. The wire spells it as
// CompressOptions::format does; anything else there is not a target format.
enum class TargetFormat { Same, WebpLossy, WebpLossless };
std::optional<TargetFormat> ParseTargetFormat(std::string_view wire);
std::string_view TargetFormatName(TargetFormat f);  // the wire spelling
inline bool IsWebp(TargetFormat f) { return f != TargetFormat::Same; }

// The formats the encoders take, as detection names them: "jpg", "png" and "gif".
bool IsCompressibleFormat(std::string_view detected);

// One line with every field, for the log: output_dir:"/out" format:"" targetSize:0 ...
std::string String(const CompressOptions& o);

// The options of one target-size search.
struct CompressOption {
  int64_t targetWidth = 0;
  int64_t targetHeight = 0;
  int64_t initQuality = 0;
  int64_t minQuality = 0;
  int64_t maxQuality = 0;
};

// Arguments of the target-size search for a file of `format`: the size aimed at (95 % of the
// requested size), the tolerance that puts the window's upper end at the requested size, and
// the search options (qualities only for "jpg"). A requested size above kMaxTargetSize has no
// such request (the pipeline refuses it: 95 % of it would not fit the signed size).
struct TargetSizeRequest {
  int64_t targetFileSize = 0;
  double tolerance = 0;
  CompressOption option;
};
inline constexpr uint64_t kMaxTargetSize = 0x7fffffffffffffffULL;
TargetSizeRequest targetSizeRequest(const CompressOptions& o, const std::string& format);

}  // namespace vok
