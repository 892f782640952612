// thumb_bench <thumb_cli> <fixture-dir> <out-dir> [runs]: times whole processes that make the
// preview of the same file: our thumb_cli against vipsthumbnail -s 120 and, for the JPEG, the
// bare 1/8 DCT-scaled decode of djpeg. Each command runs once to warm the page cache, then
// `runs` times; the table gives the median and best wall time and the peak resident memory
// (wait4's ru_maxrss), then the ratios. Made by bench/thumb_bench.sh, which builds the fixtures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double ms = 0;
  long rss_kb = 0;
  bool ok = false;
};

Run runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.rss_kb = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

struct Stats {
  std::string name;
  double median = 0, best = 0;
  long rss_kb = 0;
  bool ok = true;
};

Stats measure(const std::string& name, const std::vector<std::string>& argv, int runs) {
  Stats s{name};
  std::vector<double> times;
  for (int i = 0; i <= runs; i++) {
    Run r = runOnce(argv);
    if (!r.ok) {
      s.ok = false;
      std::fprintf(stderr, "thumb_bench: %s failed\n", argv[0].c_str());
      return s;
    }
    if (i == 0) continue;  // warm-up
    times.push_back(r.ms);
    s.rss_kb = std::max(s.rss_kb, r.rss_kb);
  }
  std::sort(times.begin(), times.end());
  s.median = times[times.size() / 2];
  s.best = times.front();
  std::printf("  %-34s median %8.1f ms   best %8.1f ms   peak RSS %7.1f MiB\n", name.c_str(), s.median,
              s.best, s.rss_kb / 1024.0);
  return s;
}

void ratio(const char* what, const Stats& a, const Stats& b, double aim, bool at_most = true) {
  if (!a.ok || !b.ok) return;
  double r = a.median / b.median;
  std::printf("  %-44s %5.2f   (aim %s %.2f: %s)\n", what, r, at_most ? "<=" : ">=", aim,
              (at_most ? r <= aim : r >= aim) ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: thumb_bench <thumb_cli> <fixture-dir> <out-dir> [runs]\n");
    return 2;
  }
  const std::string cli = argv[1], dir = argv[2], out = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  auto vips = [&](const std::string& in) {
    return std::vector<std::string>{"vipsthumbnail", "-s", "120", in, "-o", out + "/vips_%s.png"};
  };
  std::printf("preview benchmarks, %d runs each after one warm-up (median ratios)\n", runs);

  const std::string jpg = dir + "/photo-6000x4000.jpg";
  std::printf("\n6000x4000 JPEG without an embedded thumbnail\n");
  Stats ours = measure("thumb_cli (MakeThumbnail + PNG)", {cli, jpg, out + "/ours_jpg.png"}, runs);
  Stats vt = measure("vipsthumbnail -s 120", vips(jpg), runs);
  Stats dj = measure("djpeg -scale 1/8", {"djpeg", "-scale", "1/8", "-outfile", "/dev/null", jpg}, runs);
  ratio("time ours / vipsthumbnail", ours, vt, 0.8);
  ratio("time ours / djpeg -scale 1/8", ours, dj, 1.2);
  if (ours.ok && vt.ok) {
    std::printf("  %-44s %5.2f   (aim <= 1.00: %s)\n", "peak memory ours / vipsthumbnail",
                double(ours.rss_kb) / vt.rss_kb, ours.rss_kb <= vt.rss_kb ? "met" : "NOT met");
  }

  for (auto [label, file] : {std::pair{"4000x3000 PNG", "/photo-4000x3000.png"},
                             std::pair{"2000x2000 animated GIF", "/anim-2000x2000.gif"}}) {
    std::printf("\n%s\n", label);
    const std::string in = dir + file;
    Stats o = measure("thumb_cli (MakeThumbnail + PNG)", {cli, in, out + "/ours.png"}, runs);
    Stats v = measure("vipsthumbnail -s 120", vips(in), runs);
    ratio("time ours / vipsthumbnail", o, v, 1.0);
    if (o.ok && v.ok) {
      std::printf("  %-44s %5.2f\n", "peak memory ours / vipsthumbnail", double(o.rss_kb) / v.rss_kb);
    }
  }
  return ours.ok && vt.ok && dj.ok ? 0 : 1;
}
