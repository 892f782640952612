// Compression to a requested file size. The file is first compressed the normal way; only a
// result above the window starts a search:
//   - with fixed pixel dimensions, the encoder quality is bisected (JPEG only);
//   - otherwise the picture's dimensions are searched: each attempt scales and re-encodes the
//     picture, and the next scale is predicted from a per-format power-law model of encoded
//     size against scale, inverted between the sizes measured at the two ends of the bracket.
//
// The window: for `targetFileSize` t and `tolerantSize` d (t x tolerance, truncated), a size s
// is too big when s - t > d, too small when t - s > d, inside otherwise. The pipeline passes
// 95 % of the requested size and the tolerance 0.05 / 0.95, so the window runs from 90 % to
// 100 % of the request.
//
// Every attempt is a full run of an external encoder, so the searches aim at few attempts. The
// format-specific work sits behind ICompress, one stateless strategy per format; the searches
// are shared. Thread-safe: nothing is shared between calls, and every file a search writes is
// named after the run's own temporary names (`input` and `output`), side files included:
//   <input>try.jpg          JPEG attempt: the scaled copy the encoder reads
//   <input>try.<ext>        WebP conversion: the scaled picture in its own format
//   <output>try.png         PNG attempt, kept (renamed to <output>) or removed at once
//   <output>try.webp        WebP attempt, the same way
// On every path each side file is removed, or (a kept PNG or WebP attempt) renamed to
// <output>, before the next attempt starts; a failed search also removes <output>.
//
// Memory per running search (one per compression worker), with W x H the source picture, w x h
// the largest attempt (0.99 W x 0.99 H unless the model asks for more pixels than the source
// has, capped at kMaxDecodePixels), C its channels (1..4):
//   JPEG: the scaler's decode (at most W x H x 3, less when a DCT scale fits), its output
//         w x h x 3 and that JPEG at quality 100, plus two encoded results (held and current);
//   PNG:  the source decoded once (W x H x C), one resampled attempt (w x h x C) and its PNG
//         encoding (held twice: written, then read back by the quantiser's wrapper); earlier
//         attempts are files, not memory;
//   GIF:  two encoded results (held and current); gifsicle does the pixel work;
//   WebP: as the source format's attempt, the result being a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "engine/options.h"

namespace vok {

// The window around targetFileSize.
inline bool tooBig(int64_t size, int64_t targetFileSize, int64_t tolerantSize) {
  return size - tolerantSize > targetFileSize;
}
inline bool tooSmall(int64_t size, int64_t targetFileSize, int64_t tolerantSize) {
  return targetFileSize - size > tolerantSize;
}

// What each step of a search gives back. `fileWritten`: the result already sits in the file at
// `output`; otherwise it is `out` and still has to be written there.
struct SearchResult {
  ByteVec out;
  bool fileWritten = false;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// The inverted size model: the scale fraction at which the size is `sizePercent` of the size
// measured at full scale.
using PredictScale = double (*)(double sizePercent);

// The per-format strategy of the target-size search. Implementations hold no state.
class ICompress {
 public:
  virtual ~ICompress() = default;
  // Bisection of the encoder quality between `min` and `max` on the picture at `input`. A
  // format without a quality to search answers "NO_QUALITY_FOUND".
  virtual SearchResult findBestQuality(const std::string& input, int64_t targetFileSize,
                                       int64_t tolerantSize, float min, float max) const;
  // Search of the picture's dimensions, at a fixed quality, with the format's own size model.
  SearchResult findBestSize(const std::string& input, const std::string& output,
                            int64_t targetFileSize, int64_t tolerantSize) const {
    return findBestSizeWith(input, output, targetFileSize, tolerantSize, sizeModel());
  }
  // The same search with another size model (benchmarks compare it with a bisection).
  virtual SearchResult findBestSizeWith(const std::string& input, const std::string& output,
                                        int64_t targetFileSize, int64_t tolerantSize,
                                        PredictScale predictScale) const = 0;
  // The format's inverted size model.
  virtual PredictScale sizeModel() const = 0;
  // The first, normal compression; at (targetWidth, targetHeight) when `option` asks for
  // fixed dimensions.
  virtual SearchResult tryNormalCompress(const std::string& input, const std::string& output,
                                         const CompressOption* option) const = 0;
};

// JPEG: cjpeg-mod at DefaultCjpegQuality; quality bisection with fixed dimensions; scaled
// attempts through the fast scaler with the source's EXIF kept.
class CompressJPEGTargetSize final : public ICompress {
 public:
  SearchResult findBestQuality(const std::string& input, int64_t targetFileSize,
                               int64_t tolerantSize, float min, float max) const override;
  SearchResult findBestSizeWith(const std::string& input, const std::string& output,
                                int64_t targetFileSize, int64_t tolerantSize,
                                PredictScale predictScale) const override;
  PredictScale sizeModel() const override;
  SearchResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const CompressOption* option) const override;
};

// PNG: the quantiser and recompressor; no quality to search; the source is decoded once per
// search and each attempt resampled from it (Mitchell-Netravali, as ResizePNG).
class CompressPNGTargetSize final : public ICompress {
 public:
  SearchResult findBestSizeWith(const std::string& input, const std::string& output,
                                int64_t targetFileSize, int64_t tolerantSize,
                                PredictScale predictScale) const override;
  PredictScale sizeModel() const override;
  SearchResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const CompressOption* option) const override;
};

// GIF: gifsicle optimises and resizes; no quality to search.
class CompressGifTargetSize final : public ICompress {
 public:
  SearchResult findBestSizeWith(const std::string& input, const std::string& output,
                                int64_t targetFileSize, int64_t tolerantSize,
                                PredictScale predictScale) const override;
  PredictScale sizeModel() const override;
  SearchResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const CompressOption* option) const override;
};

// A target size together with a WebP target format: the result is a WebP file within the
// window. The picture is scaled in its own format (`sourceFormat`: "jpg", "png" or "gif") and
// each attempt converted with cwebp or gif2webp, whose command lines fix no quality: there is
// no quality to search, and the dimension search uses the source format's size model.
class CompressWebpTargetSize final : public ICompress {
 public:
  CompressWebpTargetSize(std::string sourceFormat, bool lossless)
      : sourceFormat_(std::move(sourceFormat)), lossless_(lossless) {}
  SearchResult findBestSizeWith(const std::string& input, const std::string& output,
                                int64_t targetFileSize, int64_t tolerantSize,
                                PredictScale predictScale) const override;
  PredictScale sizeModel() const override;
  SearchResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const CompressOption* option) const override;

 private:
  const std::string sourceFormat_;
  const bool lossless_;
};

// Compresses `input` into `output` aiming at targetFileSize with targetFileSize x tolerance on
// either side. `option` may be null (no fixed dimensions). On success the result is in the
// file at `output` (`out` holds its bytes when the strategy had them in memory). After a failed
// search `output` is deleted; after a failed first compression it is left for the caller.
// errorTargetSizeRequired when targetFileSize is 0 (nothing is run).
SearchResult CompressTargetSize(const std::string& input, const std::string& output,
                                int64_t targetFileSize, double tolerance,
                                const CompressOption* option, const ICompress& iCompress);

// One attempt of the dimension search: the picture scaled to w x h and compressed. `bytes`
// holds the result when the strategy keeps it in memory; `size` is its size in bytes.
struct SizeAttempt {
  ByteVec bytes;
  int64_t size = 0;
  std::optional<Error> err;
};
using ChangeSize = std::function<SizeAttempt(int64_t w, int64_t h)>;
// For strategies that leave each attempt in a file: after every successful attempt, `keep`
// true makes it the held result (it replaces the previous one), false discards it.
using SettleAttempt = std::function<Status(bool keep)>;

// The dimension search shared by the strategies. Reads the picture's size from the header of
// `input`, measures at 99 % of it, then predicts until an attempt lands inside the window, an
// attempt fails, or the next position lies less than 10 pixels beyond the largest too-small
// one. Returns the held result: the attempt inside the window, else the latest too-small one,
// else the first when it is not too big. When every attempt was too big the search fails with
// "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,<latest too-big size>": a result above the request is
// never delivered. Errors after the first attempt carry ",<latest too-big size>".
SearchResult targetSizePredictSearch(const std::string& input, int64_t targetFileSize,
                                     int64_t tolerantSize, const ChangeSize& changeSize,
                                     PredictScale predictScale,
                                     const SettleAttempt& settle = nullptr);

// The size models: encoded size as a fraction of the full-scale size grows as a * scale^b;
// each function returns (sizePercent / a)^(1 / b).
double predictScaleJPEG(double sizePercent);  // a 1.01190624, b 1.44925458
double predictScalePNG(double sizePercent);   // a 1.01152825, b 1.67680171
double predictScaleGif(double sizePercent);   // a 1.01232135, b 1.54651664

// The console forms of numbers in the search traces: "%v" of a float or double is its shortest
// round-trip decimal (fixed notation between 1e-4 and 1e21), "%f" six decimals.
std::string formatShortest(float v);
std::string formatShortest(double v);
std::string formatFixed6(double v);

}  // namespace vok
