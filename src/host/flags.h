// Command-line flags: -port, -binDir, -cacheDir. One or two dashes, the value after "=" or as
// the next argument; parsing stops at the first non-flag argument or after "--".
#pragma once

#include <string>
#include <vector>

namespace vok {

struct Flags {
  int port = 8080;
  std::string binDir;
  std::string cacheDir;
};

struct FlagParse {
  Flags flags;
  // -1 to go on; otherwise the process exits with this status (0 after -h/-help, 2 on error).
  int exit_code = -1;
  // What goes to standard error: an error line and/or the usage text.
  std::string stderr_text;
};

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace vok
