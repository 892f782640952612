// The admission by memory on a batch of large pictures: `count` copies of a picture go to
// lossless WebP through Include, Compress and W workers, once under a memory budget and once
// without one (budget unlimited). While each batch runs, the resident memory of this process
// and of its children (the encoders) is sampled every 20 ms from /proc; the peak of the sum is
// reported with the wall time and the outcomes.
//
//   admission_bench PICTURE [count=6] [workers=16] [budget-bytes=2000000000] [tool-dir]
// (bench/admission_bench.sh makes a 24-megapixel picture and runs it.)
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cache.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "engine/errors.h"
#include "engine/memory_cost.h"
#include "outcomes.h"
#include "task/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void DropLog(std::string_view) {}

// VmRSS and PPid of a process from /proc/PID/status (bytes; -1 when it is gone).
std::pair<int64_t, int> statusOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  int64_t rss = -1;
  int ppid = -1;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atoll(line.c_str() + 6) * 1024;
    if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
  }
  return {rss, ppid};
}

// This process and its children (every encoder is a direct child).
int64_t treeRss() {
  const int self = getpid();
  int64_t sum = std::max<int64_t>(statusOf("self").first, 0);
  DIR* d = opendir("/proc");
  if (!d) return sum;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    auto [rss, ppid] = statusOf(e->d_name);
    if (ppid == self && rss > 0) sum += rss;
  }
  closedir(d);
  return sum;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: admission_bench PICTURE [count] [workers] [budget] [tool-dir]\n");
    return 2;
  }
  const std::string picture = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 6;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 16;
  const int64_t budget = argc > 4 ? std::atoll(argv[4]) : 2000000000;
  std::string bin = argc > 5 ? argv[5] : VOK_TOOL_DIR;
  vok::SetLogSink(DropLog);
  vok::CompressOptions options;
  options.format = "webp_lossless";
  const int64_t estimate = vok::EstimateCompressMemoryOf(picture, options);
  std::printf("%d x %s to lossless WebP, %d workers; estimate %.0f MB per picture\n", count,
              picture.c_str(), workers, estimate / 1e6);

  fs::path root = fs::temp_directory_path() / ("vok-admission-bench-" + std::to_string(getpid()));
  int failures = 0;
  for (int64_t b : {budget, vok::kUnlimitedBudget}) {
    fs::remove_all(root);
    fs::create_directories(root / "a");
    fs::create_directories(root / "cache");
    for (int i = 0; i < count; ++i) {
      fs::copy_file(picture, root / "a" / ("p" + std::to_string(i) + fs::path(picture).extension().string()));
    }
    vok::bench::BenchCache cache((root / "cache").string(), bin);
    Outcomes done;
    std::atomic<bool> sampling{true};
    std::atomic<int64_t> peak{0};
    std::thread sampler([&] {
      while (sampling.load()) {
        int64_t r = treeRss();
        if (r > peak.load()) peak.store(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto t0 = Clock::now();
    {
      vok::taskManager m(*cache, workers, b);
      vok::CompressHooks hooks;
      hooks.OnCompressSuccess = [&](const auto&, const auto&) { done.Add(true); };
      hooks.OnCompressFailed = [&](const auto&, const vok::Error& e) {
        // A result larger than its original is a finished run (a noisy photo often gives a
        // lossless WebP larger than its JPEG): it counts as done.
        if (e.Is(vok::ErrorCompressLarger)) {
          done.Add(true);
          return;
        }
        std::fprintf(stderr, "failed: %s\n", e.text().c_str());
        done.Add(false);
      };
      m.SetHooks(hooks);
      (void)m.Start();
      vok::Chan<std::vector<std::string>> names;
      std::thread consumer([&] {
        while (names.Recv()) {
        }
      });
      auto added = m.Include(&names, {(root / "a").string()});
      names.Close();
      consumer.join();
      std::vector<uint64_t> ids;
      for (const auto& img : added) ids.push_back(img->ID);
      m.Compress(ids, std::make_shared<const vok::CompressOptions>(options));
      vok::MutexLock l(done.mu);
      while (done.ok + done.failed < static_cast<int>(ids.size())) done.cv.Wait(done.mu);
      failures += done.failed;
      std::printf("budget %s: %d of %zu done (a result larger than its original counts as done), %d failed; wall %.1f s; peak RSS (process + "
                  "encoders) %.0f MB\n",
                  b == vok::kUnlimitedBudget ? "unlimited" : (std::to_string(b / 1000000) + " MB").c_str(),
                  done.ok, ids.size(), done.failed,
                  std::chrono::duration<double>(Clock::now() - t0).count(), peak.load() / 1e6);
      std::fflush(stdout);
    }
    sampling.store(false);
    sampler.join();
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
