// Process entry: the stop signals, the registry and its hooks, logger, debug switch, flags, the
// start-up lines, then the listener.
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/journal.h"
#include "base/log.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "engine/temp_names.h"
#include "host/flags.h"
#include "host/server.h"
#include "rpc/service.h"
#include "task/manager.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOK_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_LEAK_CHECK 1
#endif
#endif
#ifdef VOK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

sem_t stopSignal;  // posted by the handler, the one async-signal-safe step it takes

extern "C" void OnStopSignal(int) { ::sem_post(&stopSignal); }

// SIGTERM and SIGINT end the process with status 0. Nothing is torn down: every file the
// server writes is complete before it is renamed into place, and the tool runs are in process
// groups of their own. An AddressSanitizer build first checks the heap for leaks (a leak exits
// non-zero with the report on standard error), which a process killed by the signal would skip.
void InstallStopSignals() {
  ::sem_init(&stopSignal, 0, 0);
  std::thread([] {
    while (::sem_wait(&stopSignal) != 0 && errno == EINTR) {
    }
#ifdef VOK_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;  // the threads' blocking calls go on where they can
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vok;
  // Request bodies of several MiB are freed when their call has decoded them: blocks from 256 KiB
  // up are mapped on their own, so that freeing returns them to the system. (The allocator would
  // otherwise raise this threshold after the first such free and keep later bodies in its heaps.)
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  InstallStopSignals();
  // The registry with its dispatcher, and the RPC layer's hooks in it, before anything is served.
  const MemoryBudget budget = ProcessMemoryBudget();
  Manager = new taskManager(ParallelSlots(), budget.bytes);
  if (auto st = Manager->Start(); !st) LogFatal("%v", st.error());
  static QuonRPC rpc(*Manager);
  rpc.InstallHooks();

  const char* dbg = std::getenv("vok_debug");
  Debug = dbg != nullptr && dbg[0] != '\0';
  SetLogLevel(Debug ? Level::Debug : Level::Info);

  std::string program = argc > 0 ? argv[0] : "vok-core";
  FlagParse parsed = ParseFlags(program, std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.exit_code >= 0) {
    std::fputs(parsed.stderr_text.c_str(), stderr);
    return parsed.exit_code;
  }
  BinDir = parsed.flags.binDir;
  CacheDir = parsed.flags.cacheDir;
  const int port = parsed.flags.port;

  // What a crash of an earlier run left half done is finished or rolled back before anything is
  // served; from here on every temporary name is recorded first.
  // One process per cache directory: two would back up over and restore from each other's
  // backups. The claim comes first, so the repair below never meets a live process's work; it
  // is held until the process ends.
  static UniqueFd cacheOwner;
  if (auto claimed = ClaimCacheDir(CacheDir); !claimed) {
    auto shown = AbsolutePath(CacheDir.empty() ? "." : CacheDir);
    const std::string dir = shown ? cleanPath(*shown) : CacheDir;
    if (claimed.error().Is(errorCacheDirInUse)) {
      LogFatal("cache directory %v is in use by another process", dir);
    }
    // A directory that cannot be made or locked cannot take backups either; the server still
    // starts, as it did before, and each operation reports its own failure.
    LogWarn("cache directory %v cannot be claimed: %v", dir, claimed.error());
  } else {
    cacheOwner = std::move(*claimed);
  }
  static Journal journal(pathJoin(CacheDir, "journal"));
  journal.Recover();
  SetActiveJournal(&journal);
  // The catalogue of backups: what a crash left unfinished is settled (after the journal's
  // repair took the temporary names away), then every compression records itself in it.
  static std::unique_ptr<Catalogue> catalogue;
  if (cacheOwner.get() >= 0) {
    if (auto c = Catalogue::Open(CatalogueFile(CacheDir)); !c) {
      LogWarn("the catalogue of backups cannot be opened, compressions will not outlive this "
              "process: %v", c.error());
    } else {
      catalogue = std::move(*c);
      catalogue->Repair();
      SetActiveCatalogue(catalogue.get());
    }
  }
  const CacheUsage usage = MeasureBackups(CacheDir);

  // The settings are final here; the start-up lines go out beside the server start.
  auto startupLines = [budget, usage](int shown) {
    LogInfo("Debug: %v", Debug);
    LogInfo("Workers: %v MemoryBudget: %v bytes (%v)", ParallelSlots(), budget.bytes,
            budget.source);
    LogInfo("CacheDir: %v", CacheDir);
    LogInfo("Backups: %v files, %v bytes", usage.files, usage.bytes);
    LogInfo("BinDir: %v", BinDir);
    LogInfo("Server Starting...");
    LogInfo("port=%v", shown);
  };
  // -port 0 (tests) lets the system pick a free port: the lines then wait for the bind and show
  // the port bound, so whoever started the server learns where it listens without a race.
  std::function<void(int)> bound;
  if (port == 0) {
    bound = startupLines;
  } else {
    std::thread(startupLines, port).detach();
  }

  Error err = startServer(Sprintf("127.0.0.1:%v", port), rpc, bound);
  LogFatal("%v", err);
}
