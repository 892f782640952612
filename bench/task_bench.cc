// The background compression of the application against the encoders run by hand: a folder of
// 50 mixed pictures goes through Include, Compress (in place, with backups) and the workers until
// the last outcome event, against the same tool command lines run directly one after another on
// copies. The workers are N = processors - 1 (at least 1); the tools alone run one at a time.
// Each round runs both sides (in alternating order); the figures are the median over the rounds
// with the smallest and largest round beside it, and the ratio of each round. A ratio whose
// rounds fall on both sides of 1 is reported as within the noise: no difference was measured.
//   task_bench [tool-dir] [rounds=7]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_cache.h"
#include "base/chan.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "corpus.h"
#include "engine/tools.h"
#include "outcomes.h"
#include "task/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void DropLog(std::string_view) {}


double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [min - max]".
std::string Spread(const std::vector<double>& v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f [%.3f - %.3f]", Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return buf;
}

// What the rounds' ratios say: a difference only when every round falls on the same side of 1.
std::string Verdict(const std::vector<double>& ratios) {
  const double lo = *std::min_element(ratios.begin(), ratios.end());
  const double hi = *std::max_element(ratios.begin(), ratios.end());
  if (ratios.size() < 3) return "(too few rounds to tell noise from a difference)";
  if (lo <= 1.0 && hi >= 1.0) return "(within the noise: rounds on both sides of 1)";
  return hi < 1.0 ? "(faster in every round)" : "(slower in every round)";
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "";
  if (bin.empty() && std::getenv("VOK_TEST_BINDIR")) bin = std::getenv("VOK_TEST_BINDIR");
  if (bin.empty()) bin = VOK_TOOL_DIR;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
  const int kPictures = 50;
  vok::ToolRunScope toolScope(vok::ToolSettings{bin}, vok::kDefaultToolInputBytes);
  vok::SetLogSink(DropLog);

  fs::path root = fs::temp_directory_path() / ("vok-task-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "corpus");
  std::vector<bench::Picture> base = bench::MakeCorpus((root / "corpus").string());
  // 50 pictures: the corpus again and again under new names.
  std::vector<std::pair<bench::Picture, std::string>> pics;  // picture, source file
  std::vector<bool> profile;
  for (int i = 0; i < kPictures; ++i) {
    const bench::Picture& p = base[i % base.size()];
    bench::Picture q{std::to_string(100 + i) + "_" + p.name, p.format};
    pics.push_back({q, (root / "corpus" / p.name).string()});
    auto bytes = vok::ReadFile(pics.back().second);
    profile.push_back(p.format == "png" && bytes && vok::PngRecompressKeepsChunks(*bytes));
  }
  const int slots = vok::ParallelSlots();
  std::printf("%d pictures, %d rounds, N = %d worker(s) on %u processor(s); tools in %s\n",
              kPictures, rounds, slots, std::thread::hardware_concurrency(), bin.c_str());

  std::vector<double> ours, alone, oursCpu, aloneCpu;  // per round
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::path a = root / "a", b = root / "b", cache = root / "cache";
    for (const auto& d : {a, b, cache}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    fs::create_directories(b / "out");
    for (const auto& [p, src] : pics) {
      fs::copy_file(src, a / p.name);
      fs::copy_file(src, b / p.name);
    }
    vok::bench::BenchCache benchCache(cache.string(), bin);

    auto runOurs = [&] {
      Outcomes done;
      vok::taskManager m(*benchCache, slots);
      vok::CompressHooks hooks;
      hooks.OnCompressSuccess = [&](const auto&, const auto&) { done.Add(true); };
      hooks.OnCompressFailed = [&](const auto&, const vok::Error&) { done.Add(false); };
      m.SetHooks(hooks);
      (void)m.Start();
      const double c0 = bench::CpuSeconds();
      const auto t0 = Clock::now();
      vok::Chan<std::vector<std::string>> names;
      std::thread consumer([&] {
        while (names.Recv()) {
        }
      });
      auto added = m.Include(&names, {a.string()});
      names.Close();
      consumer.join();
      std::vector<uint64_t> ids;
      for (const auto& img : added) ids.push_back(img->ID);
      m.Compress(ids, std::make_shared<const vok::CompressOptions>());
      {
        vok::MutexLock l(done.mu);
        while (done.ok + done.failed < static_cast<int>(ids.size())) done.cv.Wait(done.mu);
        failures += done.failed;
      }
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      oursCpu.push_back(bench::CpuSeconds() - c0);
    };
    auto runAlone = [&] {
      const double c0 = bench::CpuSeconds();
      const auto t0 = Clock::now();
      for (size_t i = 0; i < pics.size(); ++i) {
        const auto& p = pics[i].first;
        bench::RunToolsAlone(bin, p, (b / p.name).string(), (b / "out" / p.name).string(), profile[i]);
      }
      alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      aloneCpu.push_back(bench::CpuSeconds() - c0);
    };
    if (round % 2 == 0) {
      runOurs();
      runAlone();
    } else {
      runAlone();
      runOurs();
    }
  }
  fs::remove_all(root);
  std::printf("per round, median [smallest - largest] of %d rounds:\n", rounds);
  std::printf("Include + Compress + last event: %s s (CPU %s s)\n", Spread(ours).c_str(),
              Spread(oursCpu).c_str());
  std::printf("tools alone, one after another:  %s s (CPU %s s)\n", Spread(alone).c_str(),
              Spread(aloneCpu).c_str());
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    wall.push_back(ours[r] / alone[r]);
    cpu.push_back(oursCpu[r] / aloneCpu[r]);
  }
  std::printf("ratio ours / alone, wall: %s %s\n", Spread(wall).c_str(), Verdict(wall).c_str());
  std::printf("ratio ours / alone, CPU:  %s %s\n", Spread(cpu).c_str(), Verdict(cpu).c_str());
  std::printf("failed images (not smaller, kept as they were): %d\n", failures);
  return 0;
}
