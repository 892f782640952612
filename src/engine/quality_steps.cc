#include "engine/quality_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vok {
namespace {

// Score points per quality step near quality k: from the two scored qualities nearest to it,
// held within a factor of four of kSlope (the score flattens near the top of the range and
// may even dip by a little there).
double slopeNear(const std::map<int, double>& scored, int k) {
  std::vector<std::pair<int, double>> near(scored.begin(), scored.end());
  if (near.size() < 2) return kSlope;
  std::partial_sort(near.begin(), near.begin() + 2, near.end(), [k](const auto& a, const auto& b) {
    return std::abs(a.first - k) < std::abs(b.first - k);
  });
  const double m = (near[1].second - near[0].second) / (near[1].first - near[0].first);
  return std::clamp(m, kSlope / 4, kSlope * 4);
}

}  // namespace

Result<std::optional<int>> LowestReaching(std::map<int, double>& scored, double threshold, int lo,
                                          int hi, int guess,
                                          const std::function<Result<double>(int)>& scoreAt) {
  bool halve = false;
  int oneSided = 0;  // steps from one scored end in a row: each at least twice the one before
  for (;;) {
    // The bracket: the lowest scored quality that reaches the threshold, and the highest one
    // below it that does not (lo - 1 and hi + 1 stand for ends not scored).
    int pass = hi + 1, fail = lo - 1;
    std::optional<double> passScore, failScore;
    for (auto it = scored.lower_bound(lo); it != scored.end() && it->first <= hi; ++it) {
      if (it->second >= threshold) {
        pass = it->first;
        passScore = it->second;
        break;
      }
      fail = it->first;
      failScore = it->second;
    }
    if (pass - fail <= 1) return passScore ? std::optional<int>(pass) : std::nullopt;
    double q;
    if (passScore && failScore) oneSided = 0;
    if (halve) {
      q = fail + (pass - fail) / 2.0;
    } else if (passScore && failScore) {
      q = fail + (threshold - *failScore) * (pass - fail) / std::max(*passScore - *failScore, 1e-6);
    } else if (passScore || failScore) {
      const int k = passScore ? pass : fail;
      const double step =
          (threshold - (passScore ? *passScore : *failScore)) / slopeNear(scored, k);
      const double least = static_cast<double>(1 << std::min(oneSided++, 7));
      q = k + (passScore ? std::min(step, -least) : std::max(step, least));
    } else {
      q = guess;
    }
    const int probe = std::clamp(static_cast<int>(std::ceil(q - 1e-9)), fail + 1, pass - 1);
    auto s = scoreAt(probe);
    if (!s) return Fail(s.error());
    scored[probe] = *s;
    // An interpolation between two scored ends that left more than half of the bracket is
    // followed by a halving (a step from one end, or the guess, always leaves more).
    const int width = pass - fail;
    const int left = *s >= threshold ? probe - fail : pass - probe;
    halve = !halve && passScore && failScore && 2 * left > width;
  }
}

}  // namespace vok
