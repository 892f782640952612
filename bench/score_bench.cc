// score_bench <vok-score> <original> <distorted> [reference] [runs]: the score of one pair by
// our vok-score and, when given (or named by $SSIMULACRA2), by the published ssimulacra2 tool,
// each a process of its own pinned to one core (the first allowed). Prints per program the
// median wall time over `runs` runs (default 3), the peak resident memory (wait4's ru_maxrss)
// and the score; then the ratios ours / reference. The aims for a 24 MP pair: time ratio
// <= 1.0, our peak <= 200 MB. Not a test: it prints figures and never fails on them.
#include <fcntl.h>
#include <sched.h>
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

#include "base/file.h"

extern char** environ;

namespace {

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  std::string output;  // first line of standard output
  bool ok = false;
};

Run RunOnce(const std::vector<std::string>& args, const std::string& out_file) {
  Run r;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "score_bench: cannot start %s\n", args[0].c_str());
    return r;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mib = ru.ru_maxrss / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (auto text = vok::ReadFile(out_file)) {
    r.output.assign(text->begin(), text->end());
    r.output = r.output.substr(0, r.output.find('\n'));
  }
  return r;
}

Run Median(const std::vector<std::string>& args, const std::string& out_file, int runs) {
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) all.push_back(RunOnce(args, out_file));
  std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run m = all[all.size() / 2];
  for (const Run& r : all) m.peak_mib = std::max(m.peak_mib, r.peak_mib);
  return m;
}

void Print(const char* name, const Run& r) {
  std::printf("%-12s %8.2f s %9.1f MiB   score %s%s\n", name, r.seconds, r.peak_mib,
              r.output.c_str(), r.ok ? "" : "   (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: score_bench <vok-score> <original> <distorted> [reference] [runs]\n");
    return 2;
  }
  std::string ref = argc > 4 ? argv[4] : "";
  if (ref.empty() && std::getenv("SSIMULACRA2")) ref = std::getenv("SSIMULACRA2");
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  // One core for both programs (children inherit the affinity).
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      sched_setaffinity(0, sizeof one, &one);
      std::printf("pinned to core %d, %d run(s) each\n", c, runs);
      break;
    }
  }
  char tmpl[] = "/tmp/score_bench.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  const std::string out = tmpl;
  const Run ours = Median({argv[1], argv[2], argv[3]}, out, runs);
  Print("vok-score", ours);
  if (ref.empty()) {
    std::printf("reference: not measured (give its path as the fourth argument or in $SSIMULACRA2)\n");
  } else {
    const Run theirs = Median({ref, argv[2], argv[3]}, out, runs);
    Print("ssimulacra2", theirs);
    if (theirs.ok && ours.ok) {
      std::printf("ratio ours/reference: time %.2f, peak memory %.3f; score difference %+.3f\n",
                  ours.seconds / theirs.seconds, ours.peak_mib / theirs.peak_mib,
                  std::atof(ours.output.c_str()) - std::atof(theirs.output.c_str()));
    }
  }
  std::printf("aims: time ratio <= 1.0; our peak memory <= 200 MB (%s)\n",
              ours.peak_mib * 1.048576 <= 200 ? "met" : "NOT met");
  unlink(out.c_str());
  return 0;
}
