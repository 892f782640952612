// Process entry: the registry and its hooks, logger, debug switch, flags, the start-up lines,
// then the listener.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/journal.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/temp_names.h"
#include "host/flags.h"
#include "host/server.h"
#include "rpc/service.h"
#include "task/manager.h"

int main(int argc, char** argv) {
  using namespace vok;
  // The registry with its dispatcher, and the RPC layer's hooks in it, before anything is served.
  Manager = new taskManager(ParallelSlots());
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
  static Journal journal(pathJoin(CacheDir, "journal"));
  journal.Recover();
  SetActiveJournal(&journal);

  // The settings are final here; the start-up lines go out beside the server start.
  std::thread([port] {
    LogInfo("Debug: %v", Debug);
    LogInfo("CacheDir: %v", CacheDir);
    LogInfo("BinDir: %v", BinDir);
    LogInfo("Server Starting...");
    LogInfo("port=%v", port);
  }).detach();

  Error err = startServer(Sprintf("127.0.0.1:%v", port), rpc);
  LogFatal("%v", err);
}
