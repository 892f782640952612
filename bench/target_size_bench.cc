// Encodes spent by the target-size dimension search against a plain bisection of the scale.
//
// A corpus of photo-like JPEGs and PNGs (plasma fractals, blurred or with grain, photos of
// gradients and shapes) is made with ImageMagick. For each picture the plain result is measured,
// then the search is asked for 25 %, 50 % and 75 % of it, twice in the same run:
//   predicted  the strategy's own search: an attempt at 99 %, then the power-law model;
//   bisection  the same attempts and closing rule with the model replaced by one half, that is
//              a plain bisection of the bracket (its 99 % attempt is not counted, since a plain
//              bisection would not make it).
// Encodes are counted by wrappers around the real encoders (cjpeg-mod, pngquant-mod). The
// figures: encodes per search after the first, normal one (mean and maximum; the 99 % attempt
// of the predicted search counts), and the share of results inside the window. Each search
// line goes to standard error with VOK_BENCH_VERBOSE set. Then the peak memory of one search on a large JPEG and a large PNG,
// each in a freshly executed process of its own (this program again, in its --search mode: a
// fork() would inherit, and count, the pages of the corpus run), beside the peak of the same
// process doing nothing.
//
//   target_size_bench [tool-dir] [jpegs] [pngs]   (defaults: $VOK_TEST_BINDIR, then VOK_TOOL_DIR; 20; 10)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/options.h"
#include "engine/pipeline.h"
#include "engine/target_size.h"
#include "engine/tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "target_size_bench: command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

struct Picture {
  std::string path;
  std::string format;  // "jpg" or "png"
};

std::vector<Picture> MakeCorpus(const std::string& dir, int jpegs, int pngs) {
  const char* sizes[] = {"1600x1200", "1200x900", "2000x1500", "1024x768", "1500x1000",
                         "800x1200", "1920x1080", "1280x960", "900x900", "2400x1600"};
  std::vector<Picture> pics;
  for (int i = 0; i < jpegs; ++i) {
    std::string p = dir + "/photo" + std::to_string(i) + ".jpg";
    std::string seed = std::to_string(100 + i);
    std::string look;
    switch (i % 4) {
      case 0: look = "plasma:fractal -blur 0x1"; break;
      case 1: look = "plasma:fractal -blur 0x3 -attenuate 0.4 +noise Gaussian"; break;
      case 2: look = "plasma:fractal -blur 0x6"; break;
      default: look = "gradient:skyblue-darkgreen -attenuate 0.3 +noise Gaussian -blur 0x1"; break;
    }
    Shell("convert -seed " + seed + " -size " + sizes[i % 10] + " " + look + " -quality 92 '" +
          p + "'");
    pics.push_back({p, "jpg"});
  }
  const char* png_sizes[] = {"640x480", "480x360", "800x600", "512x512", "600x400"};
  for (int i = 0; i < pngs; ++i) {
    std::string p = dir + "/art" + std::to_string(i) + ".png";
    std::string seed = std::to_string(200 + i);
    std::string look = (i % 2 == 0)
                           ? "plasma:fractal -blur 0x2"
                           : "gradient:navy-gold -fill white -draw 'circle 120,120 180,160' "
                             "-fill tomato -draw 'rectangle 250,60 400,200' -attenuate 0.2 "
                             "+noise Gaussian";
    Shell("convert -seed " + seed + " -size " + png_sizes[i % 5] + " " + look + " -depth 8 '" +
          p + "'");
    pics.push_back({p, "png"});
  }
  return pics;
}

// A tool directory whose encoders count their runs in `counter` and then run the real tool.
void MakeCountingTools(const std::string& realBin, const std::string& dir,
                       const std::string& counter) {
  for (const char* tool : {"cjpeg-mod", "pngquant-mod", "advpng", "advdef", "gifsicle"}) {
    std::string wrapper = dir + "/" + tool;
    std::string count = (std::string(tool) == "cjpeg-mod" || std::string(tool) == "pngquant-mod")
                            ? "echo >> '" + counter + "'\n"
                            : "";
    std::string script = "#!/bin/sh\n" + count + "exec '" + realBin + "/" + tool + "' \"$@\"\n";
    FILE* f = std::fopen(wrapper.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
}

int64_t Lines(const std::string& path) {
  auto b = vok::ReadFile(path);
  if (!b) return 0;
  return std::count(b->begin(), b->end(), '\n');
}

double half(double) { return 0.5; }

struct Tally {
  std::vector<int64_t> encodes;  // after the first, per search
  int inside = 0;
  int failed = 0;
  void print(const char* name) const {
    if (encodes.empty()) return;
    double sum = 0;
    int64_t max = 0;
    for (int64_t e : encodes) {
      sum += static_cast<double>(e);
      max = std::max(max, e);
    }
    const double n = static_cast<double>(encodes.size());
    std::printf("  %-10s encodes after the first: mean %.2f, max %lld; inside the window %d/%zu (%.0f %%), failed %d\n",
                name, sum / n, static_cast<long long>(max), inside, encodes.size(),
                100.0 * inside / n, failed);
  }
};

// One search of `p` into `out` with the model `predict` (nullptr: the strategy's own); its
// encodes, not counting a 99 % attempt when `skipFirstAttempt`, and whether it landed inside.
void Search(const Picture& p, const std::string& out, int64_t request, vok::PredictScale predict,
            const std::string& counter, bool skipFirstAttempt, Tally& t) {
  vok::CompressOptions o;
  o.targetSize = static_cast<uint64_t>(request);
  vok::TargetSizeRequest req = vok::targetSizeRequest(o, p.format);
  const auto tolerant =
      static_cast<int64_t>(static_cast<double>(req.targetFileSize) * req.tolerance);
  const int64_t before = Lines(counter);
  vok::SearchResult r;
  if (p.format == "jpg") {
    vok::CompressJPEGTargetSize s;
    r = predict ? s.findBestSizeWith(p.path, out, req.targetFileSize, tolerant, predict)
                : s.findBestSize(p.path, out, req.targetFileSize, tolerant);
    if (r.ok()) (void)vok::WriteFile(out, r.out);
  } else {
    vok::CompressPNGTargetSize s;
    r = predict ? s.findBestSizeWith(p.path, out, req.targetFileSize, tolerant, predict)
                : s.findBestSize(p.path, out, req.targetFileSize, tolerant);
  }
  // The normal encode that precedes every search is counted as the first: every search
  // encode comes after it.
  int64_t encodes = Lines(counter) - before - (skipFirstAttempt ? 1 : 0);
  t.encodes.push_back(encodes);
  auto size = vok::getFileSize(out);
  const bool inside = r.ok() && size && !vok::tooBig(*size, req.targetFileSize, tolerant) &&
                      !vok::tooSmall(*size, req.targetFileSize, tolerant);
  if (std::getenv("VOK_BENCH_VERBOSE")) {
    std::fprintf(stderr, "%s %s request %lld: %lld encodes, %s %lld\n", p.path.c_str(),
                 predict ? "bisection" : "predicted", static_cast<long long>(request),
                 static_cast<long long>(encodes), r.ok() ? "result" : r.err->text().c_str(),
                 static_cast<long long>(size.value_or(-1)));
  }
  if (!r.ok()) t.failed++;
  if (inside) t.inside++;
}

// --search <tool-dir> <path> <format> <target-bytes> <out>: one dimension search, in this
// process, then exit (0 on a result). With <format> "idle" nothing is searched.
int SearchMode(char** argv) {
  const std::string format = argv[4];
  if (format == "idle") return 0;
  const vok::ToolSettings tools{argv[2]};
  vok::ToolRunScope toolScope(tools, vok::kDefaultToolInputBytes);
  vok::CompressOptions o;
  o.targetSize = static_cast<uint64_t>(std::atoll(argv[5]));
  vok::TargetSizeRequest req = vok::targetSizeRequest(o, format);
  const vok::CompressJPEGTargetSize jpeg;
  const vok::CompressPNGTargetSize png;
  const vok::ICompress& strategy = format == "jpg" ? static_cast<const vok::ICompress&>(jpeg) : png;
  vok::SearchResult r = vok::CompressTargetSize(argv[3], argv[6], req.targetFileSize, req.tolerance,
                                                &req.option, strategy);
  return r.ok() ? 0 : 1;
}

// Peak resident memory (KiB) of a fresh process (this program executed again) that runs one
// dimension search on `p` for a third of its plain size (`format` "idle": does nothing). The
// encoders it runs are its children: their peaks count in too (wait4 gives the largest).
long SearchPeakKiB(const std::string& bin, const Picture& p, int64_t plain, const std::string& out,
                   bool* ok) {
  std::vector<std::string> args{"/proc/self/exe", "--search", bin, p.path, p.format,
                                std::to_string(plain / 3), out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    *ok = false;
    return 0;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--search") {
    vok::SetLogSink([](std::string_view) {});
    return SearchMode(argv);
  }
  std::string realBin = argc > 1 ? argv[1] : "";
  if (realBin.empty() && std::getenv("VOK_TEST_BINDIR")) realBin = std::getenv("VOK_TEST_BINDIR");
  if (realBin.empty()) realBin = VOK_TOOL_DIR;
  const int jpegs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int pngs = argc > 3 ? std::atoi(argv[3]) : 10;
  vok::SetLogSink([](std::string_view) {});  // the search traces and tool reports

  char tmpl[] = "/tmp/vok-tsbench-XXXXXX";
  const std::string work = mkdtemp(tmpl);
  const std::string corpus = work + "/corpus", bin = work + "/bin", out = work + "/out";
  for (const auto& d : {corpus, bin, out}) fs::create_directories(d);
  const std::string counter = work + "/count";
  MakeCountingTools(realBin, bin, counter);
  const vok::ToolSettings tools{bin};
  vok::ToolRunScope toolScope(tools, vok::kDefaultToolInputBytes);

  std::printf("target_size_bench: %d JPEGs, %d PNGs, targets at 25/50/75 %% of the plain result\n",
              jpegs, pngs);
  std::vector<Picture> pics = MakeCorpus(corpus, jpegs, pngs);
  Tally predicted[2], bisection[2];  // [0] JPEG, [1] PNG
  for (const Picture& p : pics) {
    const std::string result = out + "/" + fs::path(p.path).filename().string();
    vok::ToolResult plain = p.format == "jpg" ? vok::DoCjpeg(p.path, vok::DefaultCjpegQuality)
                                              : vok::CompressPng(p.path, result);
    int64_t plainSize = p.format == "jpg" ? static_cast<int64_t>(plain.bytes.size())
                                          : vok::getFileSize(result).value_or(0);
    if (!plain.ok() || plainSize == 0) {
      std::fprintf(stderr, "plain compression of %s failed\n", p.path.c_str());
      return 1;
    }
    const int k = p.format == "jpg" ? 0 : 1;
    for (double share : {0.25, 0.5, 0.75}) {
      const auto request = static_cast<int64_t>(share * static_cast<double>(plainSize));
      Search(p, result, request, nullptr, counter, false, predicted[k]);
      Search(p, result, request, half, counter, true, bisection[k]);
    }
    std::fprintf(stderr, ".");
  }
  std::fprintf(stderr, "\n");
  const char* kinds[] = {"JPEG", "PNG"};
  for (int k = 0; k < 2; ++k) {
    std::printf("%s (%zu searches)\n", kinds[k], predicted[k].encodes.size());
    predicted[k].print("predicted");
    bisection[k].print("bisection");
  }

  // Peak memory of one search in a process of its own: a 12-megapixel photo and a 6-megapixel
  // PNG.
  Shell("convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x2 -quality 92 '" + corpus +
        "/big.jpg'");
  Shell("convert -seed 8 -size 3000x2000 plasma:fractal -blur 0x2 -depth 8 '" + corpus +
        "/big.png'");
  bool idleOk = false;
  const long idleKiB = SearchPeakKiB(bin, Picture{corpus + "/big.jpg", "idle"}, 0, out + "/idle", &idleOk);
  std::printf("peak memory of the same process doing nothing: %.1f MiB\n", idleKiB / 1024.0);
  for (const Picture& p : {Picture{corpus + "/big.jpg", "jpg"}, Picture{corpus + "/big.png", "png"}}) {
    const std::string result = out + "/big." + p.format;
    vok::ToolResult plain = p.format == "jpg" ? vok::DoCjpeg(p.path, vok::DefaultCjpegQuality)
                                              : vok::CompressPng(p.path, result);
    int64_t plainSize = p.format == "jpg" ? static_cast<int64_t>(plain.bytes.size())
                                          : vok::getFileSize(result).value_or(0);
    bool ok = false;
    long kib = SearchPeakKiB(bin, p, plainSize, result, &ok);
    std::printf("peak memory of one search, %s %s: %.1f MiB (%s)\n", p.format.c_str(),
                p.format == "jpg" ? "4000x3000" : "3000x2000 RGB", kib / 1024.0,
                ok ? "result found" : "the search failed");
  }
  fs::remove_all(work);
  return 0;
}
