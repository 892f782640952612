#include "engine/score_search.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "engine/errors.h"
#include "engine/quality_steps.h"
#include "engine/tools.h"
#include "score/score_files.h"

namespace vok {
namespace {

using EncodeAt = std::function<std::optional<Error>(const std::string& in, const std::string& out,
                                                    int quality)>;

// One encoder setting and the qualities it is searched over. A fallback is searched only when
// no other setting reaches the target (PNG's lossless recompression).
struct Setting {
  std::string name;
  int lo = 0;
  int hi = 100;
  int start = 75;  // the first quality tried
  // How far above the target the proxy is held until the setting's offset is measured.
  double margin = kMargin;
  bool fallback = false;
  EncodeAt encode;
  // Applied to the result kept only, when it changes no pixel (PNG's recompression).
  std::function<std::optional<Error>(const std::string& in, const std::string& out)> finish;
  // The proxy's encoder when it differs from the full-size one (a faster effort).
  EncodeAt encodeProxy;
};

std::optional<Error> cjpegTo(const std::string& in, const std::string& out, int q,
                             JpegChroma chroma, int table) {
  ToolResult r = DoCjpeg(in, q, chroma, table);
  if (!r.ok()) return r.err;
  if (auto w = WriteFile(out, r.bytes); !w) return w.error();
  return std::nullopt;
}

std::vector<Setting> settingsFor(const std::string& format, TargetFormat target) {
  if (target == TargetFormat::WebpLossy) {
    return {{"cwebp q=", 0, 100, 75, kWebpMargin, false,
             [](const std::string& in, const std::string& out, int q) {
               return CompressWebp(in, out, false, q).err;
             },
             nullptr,
             [](const std::string& in, const std::string& out, int q) {
               return CompressWebp(in, out, false, q, kWebpProxyMethod).err;
             }}};
  }
  if (format == "jpg") {
    return {{"jpeg 4:2:0 q=", 30, 100, 58, kJpegMargin, false,
             [](const std::string& in, const std::string& out, int q) {
               return cjpegTo(in, out, q, JpegChroma::k420, kJpegQuantTable);
             }},
            {"jpeg 4:4:4 q=", 30, 100, 47, kJpegMargin, false,
             [](const std::string& in, const std::string& out, int q) {
               return cjpegTo(in, out, q, JpegChroma::k444, kJpegQuantTable);
             }}};
  }
  auto recompress = [](const std::string& in, const std::string& out) {
    return RecompressPng(in, out).err;
  };
  return {{"pngquant 10-", 20, 100, 80, kMargin, false,
           [](const std::string& in, const std::string& out, int q) {
             return QuantizePng(in, out, Sprintf("10-%v", q)).err;
           },
           recompress},
          {"png lossless ", 100, 100, 100, kMargin, true,
           [](const std::string& in, const std::string& out, int) {
             return QuantizePng(in, out, "100-100").err;
           },
           recompress}};
}

// Removes the side files of a search on every way out. The names it hands out stay valid while
// it lives (a deque: adding one moves none of the others).
class SideFiles {
 public:
  ~SideFiles() {
    for (const auto& p : paths_) ::unlink(p.c_str());
  }
  const std::string& add(std::string p) { return paths_.emplace_back(std::move(p)); }

 private:
  std::deque<std::string> paths_;
};

// How busy the t x t tile at (x0, y0) is: the mean absolute difference between neighbouring
// pixels, across and down, over its colour channels; every other row is enough to rank tiles.
double activity(const Image& src, int x0, int y0, int t) {
  const int ch = src.channels;
  const int colours = ch == 2 || ch == 4 ? ch - 1 : ch;
  int64_t sum = 0;
  for (int y = y0; y < y0 + t - 1; y += 2) {
    const uint8_t* r = src.row(y) + static_cast<size_t>(x0) * ch;
    const uint8_t* below = src.row(y + 1) + static_cast<size_t>(x0) * ch;
    for (int x = 0; x < t - 1; ++x) {
      for (int c = 0; c < colours; ++c) {
        const int v = r[x * ch + c];
        sum += std::abs(v - r[(x + 1) * ch + c]) + std::abs(v - below[x * ch + c]);
      }
    }
  }
  return static_cast<double>(sum) / colours;
}

// The corners of the tiles `layout` takes from a width x height picture, in the order they are
// laid side by side.
std::vector<std::pair<int, int>> tileCorners(const Image& src, const ProxyLayout& layout) {
  const int t = layout.tile, n = layout.perSide;
  std::vector<std::pair<int, int>> corners;
  if (!layout.stratified) {
    for (int ty = 0; ty < n; ++ty) {
      for (int tx = 0; tx < n; ++tx) {
        corners.emplace_back((src.width - t) * tx / (n - 1) / 16 * 16,
                             (src.height - t) * ty / (n - 1) / 16 * 16);
      }
    }
    return corners;
  }
  const int cols = src.width / t, rows = src.height / t;
  std::vector<std::pair<double, int>> ranked;  // activity, tile index
  for (int i = 0; i < cols * rows; ++i) {
    ranked.emplace_back(activity(src, i % cols * t, i / cols * t, t), i);
  }
  std::sort(ranked.begin(), ranked.end());
  const size_t count = ranked.size(), k = static_cast<size_t>(n) * n;
  for (size_t j = 0; j < k; ++j) {
    const int tile = ranked[(2 * j + 1) * count / (2 * k)].second;
    corners.emplace_back(tile % cols * t, tile / cols * t);
  }
  return corners;
}

// The tiles of `layout` side by side in one picture.
Image makeProxy(const Image& src, const ProxyLayout& layout) {
  const int t = layout.tile, n = layout.perSide;
  Image p;
  p.width = p.height = t * n;
  p.channels = src.channels;
  p.pix.resize(static_cast<size_t>(p.width) * p.height * p.channels);
  const size_t rowBytes = static_cast<size_t>(t) * src.channels;
  const auto corners = tileCorners(src, layout);
  for (size_t j = 0; j < corners.size(); ++j) {
    const auto [x0, y0] = corners[j];
    const int px = static_cast<int>(j) % n * t, py = static_cast<int>(j) / n * t;
    for (int y = 0; y < t; ++y) {
      std::memcpy(p.row(py + y) + static_cast<size_t>(px) * src.channels,
                  src.row(y0 + y) + static_cast<size_t>(x0) * src.channels, rowBytes);
    }
  }
  return p;
}

// The proxy as a file the setting's encoder reads: PNM for cjpeg-mod (it reads no PNG), PNG for
// the others.
Status writeProxy(const Image& p, const std::string& path, bool pnm) {
  if (!pnm) {
    auto bytes = PNGImageToBytes(p);
    if (!bytes) return Fail(bytes.error());
    return WriteFile(path, *bytes);
  }
  if (p.channels != 1 && p.channels != 3) return Fail(errorScoreUnavailable);
  std::string head = Sprintf("%v\n%v %v\n255\n", p.channels == 1 ? "P5" : "P6", p.width, p.height);
  ByteVec bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), p.pix.begin(), p.pix.end());
  return WriteFile(path, bytes);
}

struct Attempt {
  double score = 0;
  int64_t size = 0;
};

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Encodes `in` at `q` into `out` and scores it against `ref`; adds the time of each half to
// `encodeSec` and `scoreSec`.
Result<Attempt> attempt(const EncodeAt& encode, int q, const std::string& in, const std::string& out,
                        const Image& ref, const std::string& format, double& encodeSec,
                        double& scoreSec) {
  const double t0 = seconds();
  auto err = encode(in, out, q);
  const double t1 = seconds();
  encodeSec += t1 - t0;
  if (err) return Fail(*err);
  auto size = FileSize(out);
  if (!size) return Fail(size.error());
  auto sc = ScoreAgainst(ref, format, out, false);
  scoreSec += seconds() - t1;
  if (!sc) return Fail(sc.error());
  if (!sc->value) return Fail(errorScoreUnavailable);
  return Attempt{*sc->value, *size};
}

// Ends a setting's search on the proxy once it cannot give the smallest result.
const Error errorProxyTooLarge = Error::Fixed("PROXY_RESULT_TOO_LARGE");

struct Found {
  int quality = 0;
  int64_t size = 0;
};

}  // namespace

bool ScoreSearchApplies(const std::string& format, TargetFormat target) {
  if (target == TargetFormat::WebpLossless) return false;
  return format == "jpg" || format == "png";
}

Result<ResultScore> CompressTargetScore(const std::string& format, TargetFormat target,
                                        const std::string& inputPath,
                                        const std::string& outputPath, double targetScore,
                                        ScoreSearchStats* stats) {
  ScoreSearchStats local;
  ScoreSearchStats& st = stats ? *stats : local;
  const double start = seconds();
  auto original = score::DecodeForScore(inputPath);
  if (!original) return Fail(original.error());
  const Image& orig = *original;
  const std::vector<Setting> settings = settingsFor(format, target);
  SideFiles side;

  // 1. The proxy: the tiles, or the picture itself.
  const int64_t pixels = static_cast<int64_t>(orig.width) * orig.height;
  const ProxyLayout& layout =
      target == TargetFormat::WebpLossy ? kWebpProxyLayout : kProxyLayout;
  st.proxy = pixels > kProxyMinPixels && (orig.width / layout.tile) * (orig.height / layout.tile) >=
                                             layout.perSide * layout.perSide;
  Image proxyImage;
  std::string proxyPath = inputPath;
  if (st.proxy) {
    proxyImage = makeProxy(orig, layout);
    const bool pnm = format == "jpg" && target == TargetFormat::Same;
    proxyPath = side.add(outputPath + (pnm ? ".proxy.pnm" : ".proxy.png"));
    if (auto w = writeProxy(proxyImage, proxyPath, pnm); !w) return Fail(w.error());
  }
  const Image& proxyRef = st.proxy ? proxyImage : orig;
  st.decodeSec = seconds() - start;
  const std::string& trial = side.add(outputPath + ".trial");

  // 2. Proxy attempts, kept: every round of step 3 searches the same qualities again.
  std::vector<std::map<int, Attempt>> tried(settings.size());
  std::vector<std::map<int, double>> scored(settings.size());
  auto onProxy = [&](size_t i, int q) -> Result<Attempt> {
    if (auto it = tried[i].find(q); it != tried[i].end()) return it->second;
    const Setting& s = settings[i];
    auto a = attempt(s.encodeProxy ? s.encodeProxy : s.encode, q, proxyPath, trial, proxyRef,
                     format, st.proxyEncodeSec,
                     st.proxyScoreSec);
    if (!a) return Fail(a.error());
    ++st.proxyEncodes;
    tried[i][q] = *a;
    scored[i][q] = a->score;
    return *a;
  };
  // The lowest quality in [lo, hi] of setting i that scores at least `t` on the proxy. With a
  // `bound`, a quality short of `t` whose proxy result is already larger ends the search with
  // errorProxyTooLarge: the one that reaches `t` would be larger still.
  auto lowest = [&](size_t i, double t, int lo, int hi, int guess,
                    std::optional<double> bound = std::nullopt) {
    return LowestReaching(scored[i], t, lo, hi, guess, [&](int q) -> Result<double> {
      auto a = onProxy(i, q);
      if (!a) return Fail(a.error());
      if (bound && a->score < t && static_cast<double>(a->size) > *bound) {
        return Fail(errorProxyTooLarge);
      }
      return a->score;
    });
  };

  // 3. Full size. The proxy's scores are off from the picture's by an offset that differs per
  // picture and per setting (chroma subsampling shows more on some pictures than on their
  // tiles): each full-size encode measures its setting's offset (full - proxy at the same
  // quality). Each round takes, over the settings, the lowest quality that reaches the target
  // on the proxy moved by the setting's offset (its margin above it while the offset is not
  // measured), and encodes at full size the one with the smallest proxy result. A result above
  // the target by more than kSurplus is tried once more at the quality its offset says.
  std::vector<std::optional<double>> offset(settings.size());
  std::set<std::pair<size_t, int>> atFull;
  double best = -1e9;
  for (int n = 0; n < kMaxFullEncodes; ++n) {
    std::optional<size_t> pick;
    int q = 0;
    int64_t pickSize = 0;
    std::vector<std::pair<size_t, int>> reaching;  // the settings that reach it, at their quality
    for (size_t i = 0; i < settings.size(); ++i) {
      const Setting& s = settings[i];
      if (s.fallback && pick) continue;
      // A setting that cannot come near the smallest proxy result so far is not searched on.
      std::optional<double> bound;
      if (pick) bound = kCloseProxySize * static_cast<double>(pickSize);
      auto f = lowest(i, targetScore - offset[i].value_or(-s.margin), s.lo, s.hi, s.start, bound);
      if (!f && f.error().Is(errorProxyTooLarge)) continue;
      if (!f) return Fail(f.error());
      if (!*f) continue;
      int qi = **f;
      while (atFull.count({i, qi}) && qi < s.hi) ++qi;
      if (atFull.count({i, qi})) continue;
      auto a = onProxy(i, qi);
      if (!a) return Fail(a.error());
      reaching.emplace_back(i, qi);
      if (!pick || a->size < pickSize) {
        pick = i;
        q = qi;
        pickSize = a->size;
      }
    }
    if (!pick) {
      // Nothing reaches it even on the proxy: the highest quality there is, once.
      pick = settings.size() - 1;
      q = settings[*pick].hi;
      if (atFull.count({*pick, q})) break;
    }
    const Setting& s = settings[*pick];
    atFull.insert({*pick, q});
    auto a = attempt(s.encode, q, inputPath, outputPath, orig, format, st.fullEncodeSec,
                     st.fullScoreSec);
    if (!a) {
      ::unlink(outputPath.c_str());
      return Fail(a.error());
    }
    ++st.fullEncodes;
    auto p = onProxy(*pick, q);
    if (!p) {
      ::unlink(outputPath.c_str());
      return Fail(p.error());
    }
    offset[*pick] = a->score - p->score;
    st.trail += Sprintf("%v%v: proxy %v full %v; ", s.name, q, p->score, a->score);
    if (a->score < targetScore) {
      best = std::max(best, a->score);
      continue;
    }
    st.firstFullMet = n == 0;
    double score = a->score;
    int64_t keptSize = a->size;
    size_t kept = *pick;
    // Setting i at quality qi encoded at full size into `sideName`; it takes the result's place
    // when it meets the target in fewer bytes.
    auto challenge = [&](size_t i, int qi, const std::string& sideName) {
      auto b = attempt(settings[i].encode, qi, inputPath, sideName, orig, format,
                       st.fullEncodeSec, st.fullScoreSec);
      ++st.fullEncodes;
      if (b && b->score >= targetScore && b->size < keptSize &&
          ::rename(sideName.c_str(), outputPath.c_str()) == 0) {
        kept = i;
        q = qi;
        score = b->score;
        keptSize = b->size;
      }
      return b;
    };
    const double surplus = target == TargetFormat::WebpLossy ? kWebpSurplus : kSurplus;
    if (st.proxy && a->score - targetScore > surplus && st.fullEncodes < kMaxFullEncodes) {
      auto lower = lowest(*pick, targetScore - *offset[*pick], s.lo, q - 1, q - 1);
      if (lower && *lower) (void)challenge(*pick, **lower, side.add(outputPath + ".lower"));
    }
    // Another setting whose proxy result was nearly as small: the proxy's tiles do not tell
    // which chroma subsampling the whole picture hides better, so it is encoded at full size
    // once, at the quality the proxy gave it, and kept if it meets the target and is smaller.
    // Against the proxy result at the quality kept (lower than the pick's after a step down).
    auto keptOnProxy = onProxy(*pick, q);
    if (!keptOnProxy) {
      ::unlink(outputPath.c_str());
      return Fail(keptOnProxy.error());
    }
    const double close = kCloseProxySize * static_cast<double>(keptOnProxy->size);
    for (const auto& [i, qi] : reaching) {
      if (i == *pick || st.fullEncodes >= kMaxFullEncodes || !st.proxy) continue;
      auto other = onProxy(i, qi);
      if (!other || static_cast<double>(other->size) > close) continue;
      auto b = challenge(i, qi, side.add(outputPath + ".other"));
      if (b) {
        st.trail += Sprintf("%v%v: proxy %v full %v; ", settings[i].name, qi, other->score,
                            b->score);
      }
    }
    if (settings[kept].finish) {
      if (auto err = settings[kept].finish(inputPath, outputPath)) {
        ::unlink(outputPath.c_str());
        return Fail(*err);
      }
    }
    st.setting = settings[kept].name + std::to_string(q);
    LogInfo("target score %v: %v scores %v (%v proxy and %v full-size encodes%v)", targetScore,
            st.setting, score, st.proxyEncodes, st.fullEncodes,
            st.proxy ? ", proxy of tiles" : "");
    ResultScore r;
    r.value = score;
    return r;
  }
  ::unlink(outputPath.c_str());
  LogInfo("target score %v not reached: best %v", targetScore, best);
  return Fail(errorWithScore(errorTargetScoreNotReached, best));
}

}  // namespace vok
