// Compression to a target perceptual score: the encoder's quality chosen per picture, the
// smallest result that scores at least the target (SSIMULACRA 2.1, result_score.h).
//
// The settings searched, each a quality range of one encoder:
//   JPEG        cjpeg-mod -quality 30..100 -quant-table 5, with -sample 2x2 (4:2:0) and with
//               1x1 (4:4:4)
//   PNG         pngquant-mod --quality=10-<20..100>, then lossless ("100-100": pngquant
//               declines, the recompressors alone run) when no palette reaches the score
//   lossy WebP  cwebp -q 0..100 (JPEG or PNG input); on the proxy with -m kWebpProxyMethod
//
// How, per picture:
//   1. the proxy: a picture over kProxyMinPixels is searched on tiles of it stitched into one
//      picture (ProxyLayout below: 4x4 stratified tiles of 192 pixels for JPEG and PNG, 3x3
//      even tiles of 336 for cwebp); a smaller one is searched on itself;
//   2. on the proxy, per setting, the lowest quality that reaches the target (the setting's
//      margin above it at first), by interpolated steps (quality_steps.h); of the settings
//      that reach it, the one with the smallest proxy result is taken. A setting stops early
//      once a quality short of the target already gives a proxy result larger than
//      kCloseProxySize times the smallest so far;
//   3. one full-size encode at that setting and quality, scored against the original. The
//      difference between its score and the proxy's at the same quality is that setting's
//      offset: while the full-size result is short, step 2 is done again with each measured
//      offset (at most kMaxFullEncodes encodes; PNG's lossless setting comes in when no palette
//      reaches it); when the result is above the target by more than kSurplus, one encode at
//      the quality the offset says is kept if it meets the target too. Then another setting
//      whose proxy result was within kCloseProxySize of the kept one's is encoded at full size
//      once, and kept if it meets the target in fewer bytes (JPEG's subsampling: the tiles do
//      not tell reliably which one the whole picture hides better).
// The result written never scores below the target. When no quality reaches it, nothing is
// written and the search fails with "TARGET_SCORE_NOT_REACHED,<best score>": the original
// stays as it is.
//
// Side files (the proxy, its attempts) are named `outputPath` + a suffix, so they start with
// the run's UUID and are in its journal record; all are removed before the call returns.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/options.h"
#include "engine/result_score.h"

namespace vok {

inline constexpr int64_t kProxyMinPixels = 1500000;
// The tiles of a proxy: perSide x perSide squares of `tile` pixels (a multiple of 16, the
// largest JPEG block, with corners on the 16-pixel grid, so no block straddles two tiles).
//   stratified: the picture is cut into a grid of tiles, ranked by how busy they are (the mean
//     difference between neighbouring pixels), and one tile is taken from the middle of each
//     of the perSide^2 equal slices of that ranking: flat skies and busy detail in the
//     proportions the picture has them. Tiles taken evenly across the picture score a few
//     points higher than the picture with JPEG (more of its flat borders); the busiest tiles
//     score several points lower.
//   otherwise: taken evenly across the picture, corners and middle included.
struct ProxyLayout {
  int tile;
  int perSide;
  bool stratified;
};
inline constexpr ProxyLayout kProxyLayout = {192, 4, true};  // 0.59 MP
// cwebp's segments and filter strength follow the whole picture it is given, so its proxy
// predicts worse either way; on Debian's wallpapers the even layout kept more bytes.
inline constexpr ProxyLayout kWebpProxyLayout = {336, 3, false};  // 1 MP
// cwebp's effort (-m) on the proxy: 2 encodes in less than half the time of its default 4 (the
// full-size encodes keep 4; the offset takes in the difference). It also predicts the picture
// better: at its default effort cwebp's proxy scored from -1.2 to +12 points off the picture
// at the same quality, at 2 from -6 to +0.4, mostly below, on Debian's wallpapers.
inline constexpr int kWebpProxyMethod = 2;
// A full-size result above the target by more than this is tried once at a lower quality.
// For cwebp only far above, to keep its time near twice the fixed setting's: at 2, two of
// Debian's wallpapers stepped down and saved 8 and 10 % of their bytes for 1.5 times the time.
inline constexpr double kSurplus = 2.0;
inline constexpr double kWebpSurplus = 4.0;
// Until a setting's offset between proxy and picture is measured, the proxy is held this far
// above the target. JPEG's proxy scores a little higher than the picture at the same quality:
// by -2.5 to +3.4 points, a median of +1.4, on Debian's wallpapers; cwebp's (at -m 2) mostly
// lower, hence its margin of 3: the first full-size encode meets the target more often.
inline constexpr double kMargin = 1.0;
inline constexpr double kJpegMargin = 2.0;
inline constexpr double kWebpMargin = 3.0;
inline constexpr int kMaxFullEncodes = 8;
// A setting whose proxy result is at most this much larger than the smallest one's is also
// encoded at full size, once, after the smallest one met the target.
inline constexpr double kCloseProxySize = 1.15;
// mozjpeg's predefined quantisation table the JPEG settings use (-quant-table 5: Klein,
// Silverstein and Carney's). On Debian's wallpapers it reaches the same score in fewer bytes
// than the plain recompression's table 3 (N. Robidoux's): 4 to 9 % fewer with 4:4:4, 4 to 16 %
// with 4:2:0, each quality searched at full size; tables 2 and 4 (tuned for MS-SSIM and
// PSNR-HVS) beat it on one picture with 4:4:4 and lose on the others, 0 (Annex K) loses.
inline constexpr int kJpegQuantTable = 5;

// What a search did, for the log and the benchmark.
struct ScoreSearchStats {
  bool proxy = false;      // searched on the tiles (false: on the picture itself)
  int proxyEncodes = 0;    // encodes of the proxy
  int fullEncodes = 0;     // encodes at full size
  bool firstFullMet = false;
  std::string setting;     // the setting kept: "jpeg 4:2:0 q=71", "pngquant 10-80", "cwebp q=80"
  std::string trail;       // each full-size encode: its setting, proxy and full-size scores
  // Where the time went, in seconds: decoding the original (and making the proxy), encoding
  // and scoring the proxy, encoding and scoring at full size.
  double decodeSec = 0, proxyEncodeSec = 0, proxyScoreSec = 0, fullEncodeSec = 0,
         fullScoreSec = 0;
};

// Whether the search serves a picture of `format` ("jpg", "png", "gif") for `target`: JPEG and
// PNG kept in their format, JPEG and PNG to lossy WebP. Others (GIF, lossless WebP) run their
// fixed setting, held to the target by JudgeScore.
bool ScoreSearchApplies(const std::string& format, TargetFormat target);

// Searches and writes the result at `outputPath`; returns its score. `stats` may be null.
Result<ResultScore> CompressTargetScore(const std::string& format, TargetFormat target,
                                        const std::string& inputPath,
                                        const std::string& outputPath, double targetScore,
                                        ScoreSearchStats* stats = nullptr);

}  // namespace vok
