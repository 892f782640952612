#include "engine/target_size.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/log.h"
#include "engine/errors.h"
#include "engine/pipeline.h"
#include "format/decode.h"

namespace vok {
namespace {

// The dimension search stops when the next position lies closer than this to the bracket's
// lower end, in pixels along the longer side.
constexpr double kMinSizeStep = 10;

template <class F>
std::string shortest(F v) {
  char buf[400];
  const F a = std::fabs(v);
  const bool fixed = a == 0 || (a >= F(1e-4) && a < F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         fixed ? std::chars_format::fixed : std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// ps x side, truncated; kept inside int range (a runaway prediction asks the tools for the
// largest picture they can refuse, never for an undefined conversion).
int64_t scaledSide(double ps, int side) {
  double v = ps * side;
  if (!(v > 0)) return 0;
  return static_cast<int64_t>(std::min(v, double{std::numeric_limits<int>::max()}));
}

}  // namespace

std::string formatShortest(float v) { return shortest(v); }
std::string formatShortest(double v) { return shortest(v); }
std::string formatFixed6(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

double predictScaleJPEG(double sizePercent) {
  return std::pow((sizePercent - 0) / 1.01190624, 0.6900098946038866);
}
double predictScalePNG(double sizePercent) {
  return std::pow((sizePercent - 0) / 1.01152825, 0.5963734376201227);
}
SearchResult ICompress::findBestQuality(const std::string&, int64_t, int64_t, float, float) const {
  return SearchResult{{}, false, errorNoQualityFound};
}

double predictScaleGif(double sizePercent) {
  return std::pow((sizePercent - 0) / 1.01232135, 0.6466144457391677);
}

SearchResult CompressTargetSize(const std::string& input, const std::string& output,
                                int64_t targetFileSize, double tolerance,
                                const CompressOption* option, const ICompress& iCompress) {
  if (targetFileSize == 0) return SearchResult{{}, false, errorTargetSizeRequired};

  SearchResult r = iCompress.tryNormalCompress(input, output, option);
  if (!r.ok()) return SearchResult{std::move(r.out), r.fileWritten, r.err};

  int64_t size = static_cast<int64_t>(r.out.size());
  if (r.fileWritten) {
    auto s = getFileSize(output);
    if (!s) return SearchResult{std::move(r.out), r.fileWritten, s.error()};
    size = *s;
  }
  const auto tolerantSize =
      static_cast<int64_t>(static_cast<double>(targetFileSize) * tolerance);

  // A first result inside the window or below it is kept: there is no search upwards.
  if (tooBig(size, targetFileSize, tolerantSize)) {
    const bool fixedDimensions =
        option != nullptr && option->targetWidth > 0 && option->targetHeight > 0;
    if (fixedDimensions) {
      // `output` holds the picture at the requested dimensions; the search reads it.
      r = iCompress.findBestQuality(output, targetFileSize, tolerantSize,
                                    static_cast<float>(option->minQuality),
                                    static_cast<float>(option->maxQuality));
    } else {
      r = iCompress.findBestSize(input, output, targetFileSize, tolerantSize);
    }
    if (!r.ok()) ::unlink(output.c_str());
  }
  if (r.ok() && !r.fileWritten) {
    if (auto w = WriteFile(output, r.out); !w) r.err = w.error();
  }
  return r;
}

SearchResult targetSizePredictSearch(const std::string& input, int64_t targetFileSize,
                                     int64_t tolerantSize, const ChangeSize& changeSize,
                                     PredictScale predictScale, const SettleAttempt& settle) {
  auto dims = GetDimensions(input);
  if (!dims) return SearchResult{{}, false, dims.error()};
  const int w = dims->first, h = dims->second;
  const double initMax = std::max(w, h);

  // First attempt at 99 %: it measures the size at almost full scale and is never compared
  // with the window. Products in single precision, as the sizes were always derived.
  SizeAttempt first = changeSize(static_cast<int64_t>(static_cast<float>(w) * 0.99f),
                                 static_cast<int64_t>(static_cast<float>(h) * 0.99f));
  if (first.err) return SearchResult{std::move(first.bytes), false, first.err};
  if (settle) {
    if (auto s = settle(true); !s) return SearchResult{{}, false, s.error()};
  }
  const int64_t firstSize = first.size;
  int64_t maxSize = first.size;
  ByteVec held = std::move(first.bytes);
  int64_t heldSize = first.size;

  double min = 0, max = initMax;
  int64_t minSize = 0;
  std::optional<Error> err;
  for (;;) {
    // Where the target lies between the sizes measured at the ends of the bracket, and the
    // scale the model puts there. Not clamped: a first attempt already below the target asks
    // for more pixels than the picture has.
    const double sizePercent = static_cast<double>(targetFileSize - minSize) /
                               static_cast<double>(maxSize - minSize);
    const double ps =
        min / initMax + (max / initMax - min / initMax) * predictScale(sizePercent);
    const double mid = ps * initMax;
    Println("percentValue min:%s max:%s ps:%s mid:%s initMax:%s", formatFixed6(min),
            formatFixed6(max), formatFixed6(ps), formatFixed6(mid), formatFixed6(initMax));
    // The bracket has closed (a prediction that is no number closes it too).
    if (!(mid - min >= kMinSizeStep) || !std::isfinite(mid)) break;

    SizeAttempt a = changeSize(scaledSide(ps, w), scaledSide(ps, h));
    if (a.err) {
      err = a.err;
      break;
    }
    Println("n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v rs: %v", firstSize,
            targetFileSize, tolerantSize, formatShortest(mid), formatShortest(min),
            formatShortest(max), a.size);
    const bool big = tooBig(a.size, targetFileSize, tolerantSize);
    if (settle) {
      if (auto s = settle(!big); !s) {
        err = s.error();
        break;
      }
    }
    if (big) {
      maxSize = a.size;
      max = mid;
      continue;
    }
    held = std::move(a.bytes);
    heldSize = a.size;
    if (!tooSmall(a.size, targetFileSize, tolerantSize)) return SearchResult{std::move(held), false, {}};
    minSize = a.size;
    min = mid;
  }
  // Nothing at or below the window's upper end (every attempt too big, or an empty first one):
  // a result above the requested size is no answer.
  if (!err && (heldSize == 0 || tooBig(heldSize, targetFileSize, tolerantSize))) {
    err = errorTargetSizePredictSearchNotFound;
  }
  if (err) {
    if (maxSize > 0) err = errorWithSize(*err, maxSize);
    return SearchResult{std::move(held), false, err};
  }
  return SearchResult{std::move(held), false, {}};
}

}  // namespace vok
