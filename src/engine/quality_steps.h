// The step search on one encoder setting's quality: the lowest quality whose score reaches a
// threshold, with few encodes. Used by the target-score search (score_search.h) on its proxy.
//
// The score is taken as rising with the quality. The qualities already scored bracket the
// answer; the next one is interpolated on the score between the bracket's ends, or stepped from
// the one end known by the slope of the two scored qualities nearest to it (kSlope while fewer
// are known) and at least twice as far as the step before it, and the bracket is halved
// instead when an interpolation did not halve it. When the slope is right it ends in two
// encodes: the quality that reaches the threshold and the one below it that does not.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "base/error.h"

namespace vok {

// The score's rise per quality step assumed until two qualities of a setting are scored.
inline constexpr double kSlope = 0.5;

// `scored` holds the qualities scored so far and grows with each one `scoreAt` scores; it may
// be kept between calls (another threshold, another range). Returns the lowest quality in
// [lo, hi] scoring at least `threshold`, none when `hi` does not; `guess` is scored first when
// nothing in the range is known. Errors: those of `scoreAt`.
Result<std::optional<int>> LowestReaching(std::map<int, double>& scored, double threshold, int lo,
                                          int hi, int guess,
                                          const std::function<Result<double>(int)>& scoreAt);

}  // namespace vok
