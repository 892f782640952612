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
#include "engine/pipeline.h"
#include "format/png_chunk.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Picture {
  std::string name;
  std::string format;  // "jpg", "png", "gif"
};

void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "engine_bench: command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Makes the corpus in `dir`: 8 JPEGs (half with EXIF, thumbnail and XMP), 8 PNGs, 6 GIFs.
std::vector<Picture> MakeCorpus(const std::string& dir) {
  std::vector<Picture> pics;
  const char* sizes[] = {"640x480", "800x600", "1024x768", "1280x960",
                         "1600x1200", "1920x1080", "512x512", "1200x800"};
  for (int i = 0; i < 8; ++i) {
    std::string name = "photo" + std::to_string(i) + ".jpg";
    Shell("convert -seed " + std::to_string(10 + i) + " -size " + sizes[i] +
          " plasma:fractal -blur 0x1 -quality 92 '" + dir + "/" + name + "'");
    if (i % 2 == 0) {
      Shell("cd '" + dir + "' && convert -size 160x120 xc:gray t.jpg && exiftool -q "
            "-overwrite_original -Make=Cam -Model=X1 -XMP-dc:Title=bench '-ThumbnailImage<=t.jpg' " +
            name + " && rm t.jpg");
    }
    pics.push_back({name, "jpg"});
  }
  const char* png_sources[] = {"plasma:fractal", "gradient:navy-gold", "rose:", "logo:"};
  for (int i = 0; i < 8; ++i) {
    std::string name = "art" + std::to_string(i) + ".png";
    std::string src = png_sources[i % 4];
    std::string size = (i < 4) ? "400x300" : "800x600";
    Shell("convert -seed " + std::to_string(20 + i) + " -size " + size + " " + src +
          " -resize " + size + "! -depth 8 " + (i % 3 == 0 ? "-define png:exclude-chunks=gAMA,sRGB " : "") +
          "'" + dir + "/" + name + "'");
    pics.push_back({name, "png"});
  }
  const char* gif_sources[] = {"rose:", "logo:", "gradient:red-blue"};
  for (int i = 0; i < 6; ++i) {
    std::string name = "anim" + std::to_string(i) + ".gif";
    std::string size = (i < 3) ? "320x240" : "640x480";
    Shell("convert -size " + size + " " + gif_sources[i % 3] + " -resize " + size + "! '" + dir +
          "/" + name + "'");
    pics.push_back({name, "gif"});
  }
  return pics;
}

// Runs tool `path` with `args`, standard output into `out_file` (or /dev/null); the exit code.
int Run(const std::string& path, const std::vector<std::string>& args, const std::string& out_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bare command lines of the plain compression of one file.
void RunToolsAlone(const std::string& bin, const Picture& p, const std::string& in,
                   const std::string& out, bool colour_profile) {
  if (p.format == "jpg") {
    Run(bin + "/cjpeg-mod",
        {"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1", "-quant-table", "3", in},
        out);
  } else if (p.format == "png") {
    if (Run(bin + "/pngquant-mod", {in, "--output=" + out, "--quality=10-98", "-f"}, "") == 99) {
      fs::copy_file(in, out, fs::copy_options::overwrite_existing);
    }
    Run(bin + (colour_profile ? "/advdef" : "/advpng"), {"-z", "-3", out}, "");
  } else {
    Run(bin + "/gifsicle", {"-O5", "--lossy=30", "-o", out, in}, "");
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used so far by this process and by its reaped children. Less sensitive than
// wall time to other load on the machine.
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    total += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  return total;
}

void DropLog(std::string_view) {}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "";
  if (bin.empty() && std::getenv("VOK_TEST_BINDIR")) bin = std::getenv("VOK_TEST_BINDIR");
  if (bin.empty()) bin = VOK_TOOL_DIR;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (access((bin + "/cjpeg-mod").c_str(), X_OK) != 0) {
    std::fprintf(stderr, "engine_bench: no encoders in %s (run scripts/setup)\n", bin.c_str());
    return 1;
  }
  vok::BinDir = bin;
  vok::SetLogSink(DropLog);

  fs::path root = fs::temp_directory_path() / ("vok-engine-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "corpus");
  std::vector<Picture> pics = MakeCorpus((root / "corpus").string());
  std::vector<bool> profile;
  int64_t corpus_bytes = 0;
  for (const auto& p : pics) {
    auto bytes = vok::ReadFile((root / "corpus" / p.name).string());
    profile.push_back(p.format == "png" && bytes && vok::PNGExistColorProfile(*bytes));
    corpus_bytes += bytes ? static_cast<int64_t>(bytes->size()) : 0;
  }
  std::printf("corpus: %zu pictures, %lld bytes; %d rounds; tools in %s\n", pics.size(),
              static_cast<long long>(corpus_bytes), rounds, bin.c_str());

  Clock::duration pipeline{}, alone{};
  double pipeline_cpu = 0, alone_cpu = 0;
  std::map<std::string, std::pair<Clock::duration, Clock::duration>> by_format;
  int failures = 0, mismatches = 0;
  int64_t pipeline_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < pics.size(); ++i) {
      const Picture& p = pics[i];
      fs::path a = root / "a", b = root / "b";
      for (const auto& d : {a, b}) {
        fs::remove_all(d);
        fs::create_directories(d / "out");
        fs::copy_file(root / "corpus" / p.name, d / p.name);
      }
      auto run_pipeline = [&] {
        vok::CompressOptions options;
        options.output_dir = (a / "out").string();
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        vok::CompressSyncResult r = vok::CompressSync((a / p.name).string(), options);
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
      if (!sa || !sb || (p.format == "jpg" ? *sa > *sb : *sa != *sb)) {
        ++mismatches;
        if (round == 0) {
          std::fprintf(stderr, "size mismatch %s: %lld vs %lld\n", p.name.c_str(),
                       static_cast<long long>(sa.value_or(-1)), static_cast<long long>(sb.value_or(-1)));
        }
      }
    }
  }
  fs::remove_all(root);

  double tp = Seconds(pipeline), ta = Seconds(alone);
  size_t runs = pics.size() * static_cast<size_t>(rounds);
  std::printf("CompressSync:      %8.3f s total, %7.2f ms per file\n", tp, 1000 * tp / runs);
  std::printf("tools alone:       %8.3f s total, %7.2f ms per file\n", ta, 1000 * ta / runs);
  std::printf("ratio:             %8.4f  (overhead %+.2f%%, %+.2f ms per file)\n", tp / ta,
              100 * (tp / ta - 1), 1000 * (tp - ta) / runs);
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
  return failures == 0 ? 0 : 1;
}
