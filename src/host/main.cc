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

  const char* dbg = std::getenv("vok_debug");
  Debug = dbg != nullptr && dbg[0] != '\0';
  SetLogLevel(Debug ? Level::Debug : Level::Info);

  std::string program = argc > 0 ? argv[0] : "vok-core";
  FlagParse parsed = ParseFlags(program, std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.exit_code >= 0) {
    std::fputs(parsed.stderr_text.c_str(), stderr);
    return parsed.exit_code;
  }
  // The cache directory by its absolute name: what is recorded of it does not depend on where
  // the server was started from.
  const std::string cacheDir = [&] {
    auto abs = AbsolutePath(parsed.flags.cacheDir.empty() ? "." : parsed.flags.cacheDir);
    return abs ? cleanPath(*abs) : parsed.flags.cacheDir;
  }();
  const std::string binDir = parsed.flags.binDir;
  const int port = parsed.flags.port;

  // The cache directory, before anything is served: one process per cache directory (two would
  // back up over and restore from each other's backups), what a crash of an earlier run left half
  // done finished or rolled back, the catalogue of backups open. Without it no original could be
  // found again after a restart, so the server does not start.
  static OpenedCache cache;
  if (auto opened = OpenCacheDir(cacheDir, ToolSettings{binDir}); !opened) {
    auto shown = AbsolutePath(cacheDir.empty() ? "." : cacheDir);
    const std::string dir = shown ? cleanPath(*shown) : cacheDir;
    if (opened.error().Is(errorCacheDirInUse)) {
      LogFatal("cache directory %v is in use by another process", dir);
    }
    LogFatal("cache directory %v cannot be used: %v", dir, opened.error());
  } else {
    cache = std::move(*opened);
  }
  if (!cache.catalogue->Available()) {
    LogError("CATALOGUE UNAVAILABLE: %v cannot be opened (%v). Nothing is compressed in place or "
             "to WebP in place (%v) until it is repaired; the file is left as it is, and its "
             "backups stay in %v/backup.",
             CatalogueFile(cacheDir), cache.catalogue->WhyUnavailable(), errorCatalogueUnavailable,
             cacheDir);
  }

  // The registry with its dispatcher, and the RPC layer's hooks in it, before anything is served.
  const MemoryBudget budget = ProcessMemoryBudget();
  static taskManager manager(*cache.context, ParallelSlots(), budget.bytes);
  if (auto st = manager.Start(); !st) LogFatal("%v", st.error());
  static QuonRPC rpc(manager);
  rpc.InstallHooks();
  const CacheUsage usage = MeasureBackups(cacheDir);

  // The settings are final here; the start-up lines go out beside the server start.
  const std::string catalogueLine =
      cache.catalogue->Available() ? CatalogueFile(cacheDir)
                                   : "UNAVAILABLE (" + cache.catalogue->WhyUnavailable() +
                                         "): nothing is compressed in place";
  auto startupLines = [budget, usage, cacheDir, binDir, catalogueLine](int shown) {
    LogInfo("Debug: %v", Debug);
    LogInfo("Workers: %v MemoryBudget: %v bytes (%v)", ParallelSlots(), budget.bytes,
            budget.source);
    LogInfo("CacheDir: %v", cacheDir);
    LogInfo("Backups: %v files, %v bytes", usage.files, usage.bytes);
    LogInfo("Catalogue: %v", catalogueLine);
    LogInfo("BinDir: %v", binDir);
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
