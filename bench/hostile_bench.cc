// hostile_bench <thumb_cli> <hostile_corpus> <work-dir> [runs]: has hostile_corpus make the
// hostile corpus (hostile_files.h) in <work-dir> and decides every file three ways, each a process of its own: our preview
// (thumb_cli: MakeThumbnail + PNG), our GetDimensions (thumb_cli --dims) and vipsthumbnail -s
// 120. For each it prints the median wall time over `runs` runs (default 3), the peak resident
// memory above the same command's idle run (a tiny PNG) and the outcome (the picture's size or
// the first line of the error). The corpus is made by another process: a child's peak memory
// as wait4 reports it includes its parent's at the time of the exec, so this one stays small.
// The aim for ours: every file decided in <= 1 s and <= 64 MiB
// above idle. A run is killed after 60 s. Not a test: it prints figures and never fails on them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

constexpr double kTimeoutMs = 60000;
constexpr double kAimMs = 1000;
constexpr double kAimMiB = 64;

struct Run {
  double ms = 0;
  long rss_kb = 0;
  bool ok = false;       // exit status 0
  bool clean = false;    // exit status 0, or 1 with the program's own error line (no crash)
  bool killed = false;   // over kTimeoutMs
  int signal = 0;        // the signal that ended it, when one did
  std::string output;    // standard output and error, as captured
};

Run runOnce(const std::vector<std::string>& argv) {
  Run r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.output = "cannot start " + argv[0];
    return r;
  }
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int left = static_cast<int>(kTimeoutMs - elapsed());
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      r.killed = true;
      break;
    }
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (r.output.size() < 4096) r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  r.ms = elapsed();
  r.rss_kb = ru.ru_maxrss;
  r.ok = !r.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A clean error of thumb_cli is its exit status 1 with its own "thumb_cli: <reason>" line; any
  // other end (a signal, another exit code) is a crash, not an outcome. Of the other programs
  // only a signal counts as a crash (their error statuses differ).
  const bool ours = argv[0].find("thumb_cli") != std::string::npos;
  const bool ownLine = r.output.rfind("thumb_cli: ", 0) == 0 ||
                       r.output.find("\nthumb_cli: ") != std::string::npos;
  r.clean = r.ok || (!r.killed && WIFEXITED(status) &&
                     (ours ? WEXITSTATUS(status) == 1 && ownLine : true));
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

struct Result {
  double ms = 0;
  double mib = 0;  // peak above idle
  bool ok = false, killed = false;
  bool clean = true;  // every run ended with a clean exit or a clean error
  std::string outcome;
};

std::string firstLine(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  if (s.rfind("thumb_cli: ", 0) == 0) s.erase(0, 11);
  if (s.size() > 60) s = s.substr(0, 57) + "...";
  return s;
}

Result measure(const std::vector<std::string>& argv, int runs, long idle_kb) {
  std::vector<double> ms;
  Result res;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    Run r = runOnce(argv);
    ms.push_back(r.ms);
    rss = std::max(rss, r.rss_kb);
    res.ok = r.ok;
    res.killed = res.killed || r.killed;
    res.clean = res.clean && r.clean;
    res.outcome = r.killed ? "killed after 60 s"
                  : r.signal ? "CRASHED (signal " + std::to_string(r.signal) + ") " + firstLine(r.output)
                  : !r.clean ? "CRASHED (unclean exit) " + firstLine(r.output)
                             : firstLine(r.output);
    if (r.killed) break;  // one is enough to know
  }
  std::sort(ms.begin(), ms.end());
  res.ms = ms[ms.size() / 2];
  res.mib = std::max(0L, rss - idle_kb) / 1024.0;
  return res;
}

long idleKb(const std::vector<std::string>& argv) {
  long best = 0;
  for (int i = 0; i < 3; ++i) best = std::max(best, runOnce(argv).rss_kb);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: hostile_bench <thumb_cli> <hostile_corpus> <work-dir> [runs]\n");
    return 2;
  }
  // Absolute: vipsthumbnail takes a relative output path relative to its input's directory.
  char* real = ::realpath(argv[3], nullptr);
  if (!real) {
    std::fprintf(stderr, "hostile_bench: no directory %s\n", argv[3]);
    return 1;
  }
  const std::string cli = argv[1], maker = argv[2], dir = real;
  std::free(real);
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::string out = dir + "/out";
  ::mkdir(out.c_str(), 0755);

  std::printf("making the hostile corpus in %s ...\n", dir.c_str());
  if (Run made = runOnce({maker, dir}); !made.ok) {
    std::fprintf(stderr, "hostile_bench: %s failed: %s\n", maker.c_str(), made.output.c_str());
    return 1;
  }
  struct Entry {
    std::string name, what;
    int64_t size = 0;
  };
  std::vector<Entry> corpus;
  auto index = vok::ReadFile(dir + "/index.txt");
  if (!index) {
    std::fprintf(stderr, "hostile_bench: %s\n", index.error().text().c_str());
    return 1;
  }
  std::string line;
  for (char c : *index) {
    if (c != '\n') {
      line += c;
      continue;
    }
    auto tab = line.find('\t');
    Entry e{line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)};
    e.size = vok::FileSize(dir + "/" + e.name).value_or(0);
    corpus.push_back(e);
    line.clear();
  }
  const std::string tiny = dir + "/idle.png";
  // The smallest valid PNG there is: 1 x 1 grey.
  static const uint8_t kTiny[] = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0,
      0, 1, 8, 0, 0, 0, 0, 0x3a, 0x7e, 0x9b, 0x55, 0, 0, 0, 10, 'I', 'D', 'A', 'T', 0x78, 0x9c, 0x63,
      0x60, 0, 0, 0, 2, 0, 1, 0x48, 0xaf, 0xa4, 0x71, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42,
      0x60, 0x82};
  (void)vok::WriteFile(tiny, kTiny);
  auto preview = [&](const std::string& in) { return std::vector<std::string>{cli, in, out + "/ours.png"}; };
  auto dims = [&](const std::string& in) { return std::vector<std::string>{cli, "--dims", in}; };
  auto vips = [&](const std::string& in) {
    return std::vector<std::string>{"vipsthumbnail", "-s", "120", in, "-o", out + "/vips.png"};
  };
  const long idlePreview = idleKb(preview(tiny)), idleDims = idleKb(dims(tiny)), idleVips = idleKb(vips(tiny));
  std::printf("idle peak memory: thumb_cli %.1f MiB, thumb_cli --dims %.1f MiB, vipsthumbnail %.1f MiB\n",
              idlePreview / 1024.0, idleDims / 1024.0, idleVips / 1024.0);
  std::printf("median of %d runs; memory is the peak above the command's idle run; aim for ours: "
              "a clean exit or clean error within <= %.0f ms and <= %.0f MiB\n\n", runs, kAimMs,
              kAimMiB);
  std::printf("%-22s %9s | %-28s | %-28s | %-18s | %s\n", "file", "size", "preview ms / MiB",
              "GetDimensions ms / MiB", "vipsthumbnail ms/MiB", "aim");
  int met = 0;
  for (const auto& f : corpus) {
    const std::string in = dir + "/" + f.name;
    Result p = measure(preview(in), runs, idlePreview);
    Result d = measure(dims(in), runs, idleDims);
    Result v = measure(vips(in), runs, idleVips);
    // Only a clean exit or a clean error is an outcome: a crash never meets the aim.
    const bool aim = !p.killed && !d.killed && p.clean && d.clean && p.ms <= kAimMs &&
                     d.ms <= kAimMs && p.mib <= kAimMiB && d.mib <= kAimMiB;
    met += aim;
    std::printf("%-22s %7.1f K | %8.1f %6.1f %-12s | %8.1f %6.1f %-12s | %8.1f %6.1f %s | %s\n",
                f.name.c_str(), f.size / 1024.0, p.ms, p.mib, p.ok ? "preview" : "error", d.ms,
                d.mib, d.ok ? "dims" : "error", v.ms, v.mib, v.ok ? "ok " : "err", aim ? "met" : "NOT met");
    std::printf("  %s\n    preview: %s | dims: %s | vips: %s\n", f.what.c_str(), p.outcome.c_str(),
                d.outcome.c_str(), v.outcome.c_str());
  }
  std::printf("\naim met for %d of %zu files\n", met, corpus.size());
  return 0;
}
