// score_search_bench <tool-dir> <picture>...: the target-score search against today's fixed
// settings, side by side on the same pictures, one after another on one thread.
//
// For each mode (JPEG -> JPEG and JPEG -> lossy WebP on the JPEGs given, PNG -> PNG on the
// PNGs):
//   1. every picture through the fixed setting (cjpeg-mod -quality 67 4:4:4; pngquant-mod
//      --quality=10-98 + advpng/advdef; cwebp at its default quality), then scored as the
//      default compression now does: size, score, time of encode + score;
//   2. the target: the lowest score the fixed setting reaches on the set;
//   3. every picture through the search (score_search.h) for that target: size, score, time,
//      whether the first full-size encode met the target, where the search's time went (the
//      proxy's encodes and scores, the full-size ones) and, for each full-size encode, its
//      score against the proxy's at the same setting.
// Prints a row per picture and per mode: the median and range of the per-picture byte ratios
// search / fixed, the total ratio, the lowest score reached against the target, the median time
// ratio, and how often the first full-size encode met the target. Not a test: never fails on a
// figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "engine/exec.h"
#include "engine/result_score.h"
#include "engine/score_search.h"
#include "engine/tools.h"
#include "format/detect.h"

using namespace vok;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
  std::string name;
  int64_t fixedSize = 0, searchSize = 0;
  double fixedScore = 0, searchScore = 0, fixedSec = 0, searchSec = 0;
  bool firstFullMet = false, ok = false;
  std::string setting;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

// The fixed setting of `mode` on `in` into `out`.
std::optional<Error> Fixed(const std::string& mode, const std::string& in, const std::string& out) {
  if (mode == "jpeg") return Cjpeg(in, out).err;
  if (mode == "png") return CompressPng(in, out).err;
  return CompressWebp(in, out, false).err;
}

void RunMode(const std::string& mode, const std::vector<std::string>& pictures,
             const std::string& tmp) {
  std::vector<Row> rows;
  const std::string out = tmp + "/result";
  for (const auto& p : pictures) {
    Row r;
    r.name = Base(p);
    const double t0 = Now();
    if (auto err = Fixed(mode, p, out)) {
      std::printf("  %-24s fixed setting failed: %s\n", r.name.c_str(), err->text().c_str());
      continue;
    }
    auto sc = ScoreResult(p, *DetectFileFormat(p), out, false, false);
    r.fixedSec = Now() - t0;
    if (!sc || !sc->value) {
      std::printf("  %-24s no score\n", r.name.c_str());
      continue;
    }
    r.fixedScore = *sc->value;
    r.fixedSize = *FileSize(out);
    rows.push_back(r);
  }
  if (rows.empty()) return;
  double target = 1e9;
  for (const auto& r : rows) target = std::min(target, r.fixedScore);
  std::printf("\n%s: %zu pictures; target = lowest fixed score = %.3f\n", mode.c_str(),
              rows.size(), target);
  std::printf("  %-24s %10s %7s %6s | %10s %7s %6s %5s %6s  %s\n", "picture", "fixed B", "score",
              "s", "search B", "score", "s", "ratio", "1st", "setting");
  std::vector<double> ratios, timeRatios;
  int64_t fixedTotal = 0, searchTotal = 0;
  int met = 0, ok = 0;
  double lowest = 1e9;
  for (auto& r : rows) {
    const std::string in = *std::find_if(pictures.begin(), pictures.end(),
                                         [&](const std::string& p) { return Base(p) == r.name; });
    ScoreSearchStats stats;
    const double t0 = Now();
    auto s = CompressTargetScore(*DetectFileFormat(in),
                                 mode == "webp" ? TargetFormat::WebpLossy : TargetFormat::Same, in,
                                 out, target, &stats);
    r.searchSec = Now() - t0;
    if (!s) {
      std::printf("  %-24s search failed: %s\n", r.name.c_str(), s.error().text().c_str());
      continue;
    }
    r.searchScore = *s->value;
    r.searchSize = *FileSize(out);
    r.firstFullMet = stats.firstFullMet;
    r.setting = stats.setting;
    ++ok;
    met += r.firstFullMet;
    lowest = std::min(lowest, r.searchScore);
    const double ratio = static_cast<double>(r.searchSize) / r.fixedSize;
    ratios.push_back(ratio);
    timeRatios.push_back(r.searchSec / r.fixedSec);
    fixedTotal += r.fixedSize;
    searchTotal += r.searchSize;
    std::printf("  %-24s %10lld %7.2f %6.2f | %10lld %7.2f %6.2f %5.3f %6s  %s (%d proxy, %d full)\n",
                r.name.c_str(), static_cast<long long>(r.fixedSize), r.fixedScore, r.fixedSec,
                static_cast<long long>(r.searchSize), r.searchScore, r.searchSec, ratio,
                r.firstFullMet ? "met" : "short", r.setting.c_str(), stats.proxyEncodes,
                stats.fullEncodes);
    std::printf("  %-24s   time: decode+proxy %.2f, proxy encode %.2f + score %.2f, full encode "
                "%.2f + score %.2f; fixed %.2f\n",
                "", stats.decodeSec, stats.proxyEncodeSec, stats.proxyScoreSec,
                stats.fullEncodeSec, stats.fullScoreSec, r.fixedSec);
    std::printf("  %-24s   %s\n", "", stats.trail.c_str());
    std::fflush(stdout);
  }
  if (ratios.empty()) return;
  std::printf("  %s summary: byte ratio median %.3f [%.3f-%.3f], total %.3f; lowest score %.3f "
              "(target %.3f: %s); time ratio median %.2f [%.2f-%.2f]; first full-size encode met "
              "the target %d/%d\n",
              mode.c_str(), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()),
              static_cast<double>(searchTotal) / fixedTotal, lowest, target,
              lowest >= target ? "all at or above" : "SOME BELOW", Median(timeRatios),
              *std::min_element(timeRatios.begin(), timeRatios.end()),
              *std::max_element(timeRatios.begin(), timeRatios.end()), met, ok);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: score_search_bench <tool-dir> [--modes=jpeg,png,webp] <picture>...\n");
    return 2;
  }
  std::string modes = "jpeg,png,webp";
  int first = 2;
  if (std::string(argv[2]).starts_with("--modes=")) modes = std::string(argv[first++]).substr(8);
  auto wanted = [&](const char* m) { return ("," + modes + ",").find(std::string(",") + m + ",") != std::string::npos; };
  SetLogLevel(Level::Fatal);  // the encoders' reports on standard error are logged as errors
  ToolSettings settings;
  settings.binDir = argv[1];
  ToolRunScope scope(settings, kDefaultToolInputBytes);
  std::vector<std::string> jpegs, pngs;
  for (int i = first; i < argc; ++i) {
    auto f = DetectFileFormat(argv[i]);
    if (f && *f == "jpg") jpegs.push_back(argv[i]);
    if (f && *f == "png") pngs.push_back(argv[i]);
  }
  char tmpl[] = "/tmp/score_search_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  if (wanted("jpeg")) RunMode("jpeg", jpegs, tmp);
  if (wanted("png")) RunMode("png", pngs, tmp);
  if (wanted("webp")) RunMode("webp", jpegs, tmp);
  for (const char* f : {"/result", "/result.trial", "/result.proxy.png", "/result.proxy.pnm",
                        "/result.lower", "/result.other"}) {
    ::unlink((tmp + f).c_str());
  }
  ::rmdir(tmp.c_str());
  return 0;
}
