// Per-file overhead of the single-file pipeline against the bare encoders.
//
// A corpus of mixed JPEG, PNG and GIF pictures is made with ImageMagick (and exiftool for the
// camera metadata of the JPEGs). Each picture is then compressed twice per round, in
// alternating order: once with CompressSync into an output directory, once by running the very
// same tool command lines directly on a copy. Both totals and their ratio are printed.
//
//   engine_bench [tool-dir] [rounds]     (tool dir default: $VOK_TEST_BINDIR, then VOK_TOOL_DIR)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/journal.h"
#include "engine/engine_context.h"
#include "engine/run_locks.h"
#include "engine/pipeline.h"
#include "engine/tools.h"
#include "corpus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::CpuSeconds;
using bench::MakeCorpus;
using bench::Picture;
using bench::RunToolsAlone;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Installed as the log sink below, so the timed runs print no log lines.
void DropLog(std::string_view) {}

}  // namespace

int main(int argc, char** argv) {
  // The tool folder comes from the first argument, then VOK_TEST_BINDIR, then the built-in
  // VOK_TOOL_DIR; an empty argument falls through as if absent.
  std::string bin = argc > 1 ? argv[1] : "";
  if (bin.empty() && std::getenv("VOK_TEST_BINDIR")) bin = std::getenv("VOK_TEST_BINDIR");
  if (bin.empty()) bin = VOK_TOOL_DIR;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Only cjpeg-mod is checked, as a sign that the encoders are installed.
  if (access((bin + "/cjpeg-mod").c_str(), X_OK) != 0) {
    std::fprintf(stderr, "engine_bench: no encoders in %s (run scripts/setup)\n", bin.c_str());
    return 1;
  }
  const vok::ToolSettings tools{bin};
  vok::Journal journal((fs::temp_directory_path() / ("vok-engine-bench-journal-" + std::to_string(getpid()))).string());
  vok::RunLocks locks;
  const vok::EngineContext engine{journal, tools, locks};
  vok::ToolRunScope toolScope(tools, vok::kDefaultToolInputBytes);
  vok::SetLogSink(DropLog);

  fs::path root = fs::temp_directory_path() / ("vok-engine-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "corpus");
  std::vector<Picture> pics = MakeCorpus((root / "corpus").string());
  std::vector<bool> profile;
  int64_t corpus_bytes = 0;
  for (const auto& p : pics) {
    auto bytes = vok::ReadFile((root / "corpus" / p.name).string());
    // profile[i] tells RunToolsAlone to use advdef instead of advpng; it is false for every
    // non-PNG and for any file that could not be read.
    profile.push_back(p.format == "png" && bytes && vok::PngRecompressKeepsChunks(*bytes));
    // An unreadable picture adds nothing to corpus_bytes.
    corpus_bytes += bytes ? static_cast<int64_t>(bytes->size()) : 0;
  }
  std::printf("corpus: %zu pictures, %lld bytes; %d rounds; tools in %s\n", pics.size(),
              static_cast<long long>(corpus_bytes), rounds, bin.c_str());

  Clock::duration pipeline{}, alone{};
  double pipeline_cpu = 0, alone_cpu = 0;
  // Per format, first is the CompressSync time and second the tools-alone time; the map prints
  // formats in sorted order.
  std::map<std::string, std::pair<Clock::duration, Clock::duration>> by_format;
  int failures = 0, mismatches = 0;
  int64_t pipeline_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < pics.size(); ++i) {
      const Picture& p = pics[i];
      fs::path a = root / "a", b = root / "b";
      // Both sides start from empty folders holding only a fresh copy of the picture, so neither
      // sees the other's result or one left from an earlier round.
      for (const auto& d : {a, b}) {
        fs::remove_all(d);
        fs::create_directories(d / "out");
        fs::copy_file(root / "corpus" / p.name, d / p.name);
      }
      auto run_pipeline = [&] {
        vok::CompressOptions options;
        options.output_dir = (a / "out").string();
        // The timers wrap only the CompressSync call; the options differ from the defaults only in
        // the output folder.
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        vok::CompressSyncResult r = vok::CompressSync(engine, (a / p.name).string(), options);
        pipeline += Clock::now() - t0;
        pipeline_cpu += CpuSeconds() - c0;
        by_format[p.format].first += Clock::now() - t0;
        if (!r.ok()) {
          ++failures;
          std::fprintf(stderr, "%s: %s\n", p.name.c_str(), r.err->text().c_str());
        } else if (round == 0) {
          pipeline_bytes += r.size;
        }
      };
      auto run_alone = [&] {
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        RunToolsAlone(bin, p, (b / p.name).string(), (b / "out" / p.name).string(), profile[i]);
        alone += Clock::now() - t0;
        alone_cpu += CpuSeconds() - c0;
        by_format[p.format].second += Clock::now() - t0;
      };
      // Order alternates by picture and by round, so neither side always runs first: picture 0
      // runs the pipeline first in round 0 and the tools first in round 1, and picture 1 does the
      // reverse.
      if ((i + round) % 2 == 0) {
        run_pipeline();
        run_alone();
      } else {
        run_alone();
        run_pipeline();
      }
      // Same command lines, same encoders: the results must be the same size, except that
      // the pipeline also cuts XMP and the EXIF thumbnail out of the JPEGs.
      auto sa = vok::FileSize((a / "out" / p.name).string());
      auto sb = vok::FileSize((b / "out" / p.name).string());
      // A missing result on either side counts as a mismatch; JPEGs mismatch only when the
      // pipeline's file is larger, the others on any difference.
      if (!sa || !sb || (p.format == "jpg" ? *sa > *sb : *sa != *sb)) {
        ++mismatches;
        // Only round 0 mismatches are printed; later rounds only add to the count.
        if (round == 0) {
          std::fprintf(stderr, "size mismatch %s: %lld vs %lld\n", p.name.c_str(),
                       static_cast<long long>(sa.value_or(-1)), static_cast<long long>(sb.value_or(-1)));
        }
      }
    }
  }
  fs::remove_all(root);

  double tp = Seconds(pipeline), ta = Seconds(alone);
  // With the 22 pictures of MakeCorpus and 3 rounds, runs is 66; tp 2.2 s and ta 2.0 s give ratio
  // 1.1, overhead +10% and 3.03 ms per file.
  size_t runs = pics.size() * static_cast<size_t>(rounds);
  std::printf("CompressSync:      %8.3f s total, %7.2f ms per file\n", tp, 1000 * tp / runs);
  std::printf("tools alone:       %8.3f s total, %7.2f ms per file\n", ta, 1000 * ta / runs);
  std::printf("ratio:             %8.4f  (overhead %+.2f%%, %+.2f ms per file)\n", tp / ta,
              100 * (tp / ta - 1), 1000 * (tp - ta) / runs);
  // CpuSeconds counts this process and its reaped children, so each side's figure covers whatever
  // children it waited for.
  std::printf("CPU (self + tools): CompressSync %.3f s, tools alone %.3f s, ratio %.4f "
              "(%+.2f ms per file)\n",
              pipeline_cpu, alone_cpu, pipeline_cpu / alone_cpu,
              1000 * (pipeline_cpu - alone_cpu) / runs);
  for (const auto& [format, t] : by_format) {
    std::printf("  %s: CompressSync %7.3f s, tools alone %7.3f s, ratio %.4f\n", format.c_str(),
                Seconds(t.first), Seconds(t.second), Seconds(t.first) / Seconds(t.second));
  }
  std::printf("results: %lld bytes from %lld (%.1f%%); failures: %d; size mismatches: %d\n",
              static_cast<long long>(pipeline_bytes), static_cast<long long>(corpus_bytes),
              100.0 * pipeline_bytes / corpus_bytes, failures, mismatches);
  // Only pipeline failures set exit code 1; size mismatches are printed but leave it at 0.
  return failures == 0 ? 0 : 1;
}
