// The background compression of the application against the encoders run by hand: a folder of
// 50 mixed pictures goes through Include, Compress (in place, with backups) and the workers until
// the last outcome event, against the same tool command lines run directly one after another on
// copies. The workers are N = processors - 1 (at least 1); the tools alone run one at a time.
//   task_bench [tool-dir] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "corpus.h"
#include "format/png_chunk.h"
#include "task/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void DropLog(std::string_view) {}

// Counts the outcome events of the workers.
struct Outcomes {
  vok::Mutex mu;
  vok::CondVar cv;
  int ok GUARDED_BY(mu) = 0;
  int failed GUARDED_BY(mu) = 0;
  void Add(bool success) {
    vok::MutexLock l(mu);
    (success ? ok : failed)++;
    cv.NotifyAll();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "";
  if (bin.empty() && std::getenv("VOK_TEST_BINDIR")) bin = std::getenv("VOK_TEST_BINDIR");
  if (bin.empty()) bin = VOK_TOOL_DIR;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int kPictures = 50;
  vok::BinDir = bin;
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
    profile.push_back(p.format == "png" && bytes && vok::PNGExistColorProfile(*bytes));
  }
  const int slots = vok::ParallelSlots();
  std::printf("%d pictures, %d rounds, N = %d worker(s) on %u processor(s); tools in %s\n",
              kPictures, rounds, slots, std::thread::hardware_concurrency(), bin.c_str());

  double ours = 0, alone = 0, oursCpu = 0, aloneCpu = 0;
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
    vok::CacheDir = cache.string();

    auto runOurs = [&] {
      Outcomes done;
      vok::taskManager m(slots);
      vok::CompressHooks hooks;
      hooks.OnCompressSuccess = [&](const auto&, int64_t) { done.Add(true); };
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
      ours += std::chrono::duration<double>(Clock::now() - t0).count();
      oursCpu += bench::CpuSeconds() - c0;
    };
    auto runAlone = [&] {
      const double c0 = bench::CpuSeconds();
      const auto t0 = Clock::now();
      for (size_t i = 0; i < pics.size(); ++i) {
        const auto& p = pics[i].first;
        bench::RunToolsAlone(bin, p, (b / p.name).string(), (b / "out" / p.name).string(), profile[i]);
      }
      alone += std::chrono::duration<double>(Clock::now() - t0).count();
      aloneCpu += bench::CpuSeconds() - c0;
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
  std::printf("Include + Compress + last event: %.3f s per round (CPU %.3f s)\n", ours / rounds,
              oursCpu / rounds);
  std::printf("tools alone, one after another:  %.3f s per round (CPU %.3f s)\n", alone / rounds,
              aloneCpu / rounds);
  std::printf("ratio: %.3f wall, %.3f CPU; failed images (not smaller, kept as they were): %d\n",
              ours / alone, oursCpu / aloneCpu, failures);
  return 0;
}
