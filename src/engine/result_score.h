// The perceptual score of a compression's result against its original (SSIMULACRA 2.1,
// score/ssimulacra2.h), and what the score options make of it.
//
// What a result is compared with:
//   - a result of other dimensions than the original, from a run that may resize (a target
//     size), is compared with the original scaled to the result's dimensions by the same
//     Mitchell-Netravali filter the engine resizes with (resized);
//   - a GIF is compared on its first frame, on its logical screen (firstFrame): the score of
//     an animation is that of its first picture;
//   - a lossless result (WebP lossless) scores 100 without being decoded;
//   - CMYK JPEGs and 16-bit PNGs are compared in 8-bit RGB (score_files.h).
// A picture under 8x8 pixels has no score (the metric's first scale needs 8x8): the result
// carries none, and with a floor or a target score set it is refused (SCORE_UNAVAILABLE).
//
// Memory: both pictures decoded (up to 4 bytes a pixel each) plus, when resized, the scaled
// original; kScoreBytesPerPixel in the memory estimate (memory_cost.cc).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/options.h"
#include "format/decode.h"

namespace vok {

struct ResultScore {
  std::optional<double> value;  // none: the picture could not be scored
  bool resized = false;
  bool firstFrame = false;
};

// Scores `result` against `original` (detected as `format`: "jpg", "png", "gif"). Without
// `mayResize`, a result of other dimensions is errorResultDimensionsChanged; a picture the
// score cannot take (too small, unreadable) gives a ResultScore without a value, and the reason
// is logged.
Result<ResultScore> ScoreResult(const std::string& original, const std::string& format,
                                const std::string& result, bool mayResize, bool lossless);

// The same with the original already decoded (the quality search keeps it).
Result<ResultScore> ScoreAgainst(const Image& original, const std::string& format,
                                 const std::string& result, bool mayResize);

// The score of a run's result under `options`: resized results allowed with a target size; a
// result of other dimensions is errorResultDimensionsChanged when a floor or a target score
// depends on the score, and otherwise has no score (logged at ERROR): without them the
// compression stays what it was before results were scored.
Result<ResultScore> ScoreRun(const std::string& original, const std::string& format,
                             const std::string& result, const CompressOptions& options,
                             bool lossless);

// What the options make of a score: errorQualityBelowFloor (with the score) under the floor;
// without a target size, errorTargetScoreNotReached under the target score (a format with no
// quality to search, GIF, is held to the target this way); errorScoreUnavailable when either is
// set and there is no score. With a target size the size limit wins: the score is reported.
Status JudgeScore(const ResultScore& score, const CompressOptions& options);

}  // namespace vok
