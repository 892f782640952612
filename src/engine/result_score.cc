/*
 * Scores a result file against its original with SSIMULACRA 2 and turns the score into errors
 * under the score options. ScoreResult decodes both files and ScoreAgainst takes an already
 * decoded original, and both end in scorePair; ScoreRun wraps ScoreResult, and JudgeScore is
 * applied to a score afterwards. Failing to decode, scale or score gives a ResultScore without a
 * value rather than an error.
 */
#include "engine/result_score.h"

#include "base/log.h"
#include "engine/errors.h"
#include "score/score_files.h"
#include "score/ssimulacra2.h"
#include "thumb/resample.h"

namespace vok {
namespace {

// The score of two decoded pictures, the original scaled to the result first when the run may
// resize and did.
Result<ResultScore> scorePair(const Image& original, const Image& result,
                              const std::string& format, bool mayResize) {
  ResultScore s;
  // Set before any way out, so even an unscored GIF result reports that it was judged on its first
  // frame.
  s.firstFrame = format == "gif";
  const Image* ref = &original;
  Image scaled;
  if (original.width != result.width || original.height != result.height) {
    if (!mayResize) {
      LogError("result of %vx%v pixels for an original of %vx%v", result.width, result.height,
               original.width, original.height);
      return Fail(errorResultDimensionsChanged);
    }
    auto r = Resample(original, result.width, result.height);
    if (!r) {
      LogWarn("score: cannot scale the original: %v", r.error());
      // A failed scaling leaves the result unscored rather than failing the run.
      return s;
    }
    scaled = std::move(*r);
    ref = &scaled;
    s.resized = true;
  }
  auto v = score::Ssimulacra2(*ref, result);
  if (!v) {
    LogInfo("no score: %v", v.error());
    return s;
  }
  s.value = *v;
  return s;
}

}  // namespace

Result<ResultScore> ScoreResult(const std::string& original, const std::string& format,
                                const std::string& result, bool mayResize, bool lossless) {
  ResultScore none;
  none.firstFrame = format == "gif";
  // A lossless result is given 100 without either file being decoded.
  if (lossless) {
    ResultScore full = none;
    full.value = 100.0;
    return full;
  }
  std::string failed;
  auto pair = score::DecodePair(original, result, &failed);
  if (!pair) {
    LogWarn("no score: %v: %v", failed, pair.error());
    return none;
  }
  return scorePair(pair->first, pair->second, format, mayResize);
}

Result<ResultScore> ScoreAgainst(const Image& original, const std::string& format,
                                 const std::string& result, bool mayResize) {
  auto img = score::DecodeForScore(result);
  if (!img) {
    LogWarn("no score: %v: %v", result, img.error());
    ResultScore none;
    none.firstFrame = format == "gif";
    return none;
  }
  return scorePair(original, *img, format, mayResize);
}

Result<ResultScore> ScoreRun(const std::string& original, const std::string& format,
                             const std::string& result, const CompressOptions& o, bool lossless) {
  auto s = ScoreResult(original, format, result, o.targetSize > 0, lossless);
  // Only errorResultDimensionsChanged, with neither a floor nor a target score set, becomes an
  // unscored result; a success, any other error, or that error with a score option set is returned
  // as is.
  if (s || o.scoreFloor > 0 || o.targetScore > 0 || !s.error().Is(errorResultDimensionsChanged)) {
    return s;
  }
  ResultScore none;
  none.firstFrame = format == "gif";
  return none;
}

Status JudgeScore(const ResultScore& score, const CompressOptions& o) {
  // With a target size the size limit rules, so the target score is checked only without one; the
  // floor is checked either way.
  const bool target = o.targetScore > 0 && o.targetSize == 0;
  if (o.scoreFloor <= 0 && !target) return {};
  if (!score.value) return Fail(errorScoreUnavailable);
  if (o.scoreFloor > 0 && *score.value < o.scoreFloor) {
    return Fail(errorWithScore(errorQualityBelowFloor, *score.value));
  }
  if (target && *score.value < o.targetScore) {
    return Fail(errorWithScore(errorTargetScoreNotReached, *score.value));
  }
  return {};
}

}  // namespace vok
