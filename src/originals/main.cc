// vok-originals: the user's originals from the catalogue of backups while the app is not
// running (see originals/originals.h).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "originals/originals.h"

namespace {

// Logs go to standard error; standard output carries the results only.
void LogToStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vok;
  SetLogSink(LogToStderr);
  const char* dbg = std::getenv("vok_debug");
  Debug = dbg != nullptr && dbg[0] != '\0';
  SetLogLevel(Debug ? Level::Debug : Level::Info);
  auto parsed = originals::ParseArgs(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.exit_code >= 0) {
    std::cout << parsed.stdout_text << std::flush;
    std::cerr << parsed.stderr_text << std::flush;
    return parsed.exit_code;
  }
  const int status = originals::Run(parsed.cmd, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
