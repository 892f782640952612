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

// The process environment, passed as it is to every spawned command.
extern char** environ;

namespace {

// One child run: wall and CPU time in milliseconds, peak resident memory as wait4 reports it, and
// whether it exited with status 0; ok stays false when the spawn failed.
struct Run {
  double ms = 0, cpu_ms = 0;
  long rss_kb = 0;
  bool ok = false;
};

// 1 s and 250000 µs give 1250 ms.
double tvMs(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

// Spawns argv[0], looked up on PATH, with stdin, stdout and stderr on /dev/null so terminal output
// costs nothing in the figures. The clock starts before the spawn, so wall time includes process
// creation.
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
  // A failed spawn returns zeros with ok false, which measure reports as a failure.
  if (rc != 0) return r;
  int status = 0;
  rusage ru{};
  // wait4 is retried until it reaps this child, and gives that child's resource usage.
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // CPU time is user plus system time of the child.
  r.cpu_ms = tvMs(ru.ru_utime) + tvMs(ru.ru_stime);
  r.rss_kb = ru.ru_maxrss;
  // A death by signal or a nonzero exit counts as a failure.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The label printed in the table and the command line that is run.
struct Cmd {
  std::string name;
  std::vector<std::string> argv;
};

// ok stays true only while every kept run of the command succeeded.
struct Stats {
  std::string name;
  double median = 0, best = 0, cpu = 0;
  long rss_kb = 0;
  bool ok = true;
};

// For an even count this is the upper middle, not an average: of 4 values it returns the third
// smallest. runs is at least 1, so the vector is never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The commands take turns (one warm-up round, then `runs` rounds), so a change in the load of a
// shared machine falls on all of them alike.
std::vector<Stats> measure(const std::vector<Cmd>& cmds, int runs) {
  std::vector<Stats> out;
  std::vector<std::vector<Run>> all(cmds.size());
  // Round 0 is the warm-up and is dropped: runs 7 spawns each command 8 times and keeps 7.
  for (int round = 0; round <= runs; round++) {
    for (size_t i = 0; i < cmds.size(); i++) {
      Run r = runOnce(cmds[i].argv);
      if (!r.ok) std::fprintf(stderr, "thumb_bench: %s failed\n", cmds[i].argv[0].c_str());
      // A failed run is still kept, which turns the command's ok to false.
      if (round > 0) all[i].push_back(r);
    }
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    Stats s{cmds[i].name};
    std::vector<double> wall, cpu;
    for (const Run& r : all[i]) {
      s.ok = s.ok && r.ok;
      wall.push_back(r.ms);
      cpu.push_back(r.cpu_ms);
      // Peak memory is the largest over the kept runs, not a median.
      s.rss_kb = std::max(s.rss_kb, r.rss_kb);
    }
    s.median = median(wall);
    s.best = *std::min_element(wall.begin(), wall.end());
    // Wall and CPU medians are taken separately, so they may come from different runs.
    s.cpu = median(cpu);
    std::printf("  %-32s wall median %7.1f ms  best %7.1f ms   cpu %7.1f ms   peak RSS %6.1f MiB\n",
                s.name.c_str(), s.median, s.best, s.cpu, s.rss_kb / 1024.0);
    out.push_back(s);
  }
  return out;
}

// Prints a/b for median, best and CPU, but checks the aim on the wall median alone; nothing is
// printed when either side had a failed run.
void ratio(const char* what, const Stats& a, const Stats& b, double aim) {
  if (!a.ok || !b.ok) return;
  const double r = a.median / b.median;
  std::printf("  %-40s wall %5.2f  best %5.2f  cpu %5.2f   (aim <= %.2f on wall median: %s)\n", what, r,
              a.best / b.best, a.cpu / b.cpu, aim, r <= aim ? "met" : "NOT met");
}

// With aim false the ratio is printed without a verdict.
void memory(const Stats& a, const Stats& b, bool aim) {
  if (!a.ok || !b.ok) return;
  std::printf("  %-40s %5.2f%s\n", "peak memory ours / vipsthumbnail", double(a.rss_kb) / b.rss_kb,
              aim ? (a.rss_kb <= b.rss_kb ? "   (aim <= 1.00: met)" : "   (aim <= 1.00: NOT met)") : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: thumb_bench <thumb_cli> <fixture-dir> <out-dir> [runs]\n");
    return 2;
  }
  const std::string cli = argv[1], dir = argv[2], out = argv[3];
  // A runs argument below 1 becomes 1.
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  auto vips = [&](const std::string& in) {
    // vipsthumbnail writes into the output directory, away from the fixtures.
    return std::vector<std::string>{"vipsthumbnail", "-s", "120", in, "-o", out + "/vips_%s.png"};
  };
  std::printf("preview benchmarks: %d rounds after one warm-up, commands taking turns\n", runs);

  const std::string jpg = dir + "/photo-6000x4000.jpg";
  std::printf("\n6000x4000 JPEG without an embedded thumbnail\n");
  auto j = measure({{"thumb_cli (MakeThumbnail + PNG)", {cli, jpg, out + "/ours_jpg.png"}},
                    {"vipsthumbnail -s 120", vips(jpg)},
                    {"djpeg -scale 1/8", {"djpeg", "-scale", "1/8", "-outfile", "/dev/null", jpg}}},
                   runs);
  // Ours must take at most 0.8 of vipsthumbnail's wall median, and at most 1.2 times djpeg's bare
  // scaled decode.
  ratio("time ours / vipsthumbnail", j[0], j[1], 0.8);
  ratio("time ours / djpeg -scale 1/8", j[0], j[2], 1.2);
  // The memory aim is checked for the JPEG only.
  memory(j[0], j[1], true);
  // The exit status depends on whether every command ran without failure, not on whether the aims
  // were met.
  bool ok = j[0].ok && j[1].ok && j[2].ok;

  // The PNG and the GIF are compared with vipsthumbnail alone, with an aim of 1.0 and no memory
  // aim.
  for (auto [label, file] : {std::pair{"4000x3000 PNG", "/photo-4000x3000.png"},
                             std::pair{"2000x2000 animated GIF", "/anim-2000x2000.gif"}}) {
    std::printf("\n%s\n", label);
    const std::string in = dir + file;
    auto r = measure({{"thumb_cli (MakeThumbnail + PNG)", {cli, in, out + "/ours.png"}},
                      {"vipsthumbnail -s 120", vips(in)}},
                     runs);
    ratio("time ours / vipsthumbnail", r[0], r[1], 1.0);
    memory(r[0], r[1], false);
    ok = ok && r[0].ok && r[1].ok;
  }
  return ok ? 0 : 1;
}
