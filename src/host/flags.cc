/*
 * Turns command-line arguments into the server's flags: ScanFlags walks the arguments for port,
 * binDir and cacheDir and hands each value to a callback that stores it, parsing port as an int.
 * The result also carries an exit code and stderr text: help gives 0 with the usage, a scan error
 * gives 2 with the message and then the usage, and otherwise both stay as FlagParse leaves them.
 */
#include "host/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/flag_scan.h"

namespace vok {
namespace {

bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // "0x1F" gives 31 and "010" gives 8.
  long long v = std::strtoll(text.c_str(), &end, 0);  // decimal, 0x.. hex, 0.. octal
  // The end check rejects trailing text such as "80a"; the bounds reject values like 3000000000
  // that fit long long but not int.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n"
         "  -binDir string\n"
         "    \tdir for image processing executables\n"
         "  -cacheDir string\n"
         "    \tdir for image backup and thumbnails\n"
         "  -port int\n"
         "    \tserver port (default 8080)\n";
}

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse r;
  FlagScan scan = ScanFlags(args, {"port", "binDir", "cacheDir"},
                            [&](const std::string& name, const std::string& value)
                                -> std::optional<std::string> {
                              if (name == "port") {
                                // ParseInt writes only on success, so a bad value leaves the port
                                // as it was.
                                if (!ParseInt(value, &r.flags.port)) {
                                  return "invalid value \"" + value + "\" for flag -port: parse error";
                                }
                              } else if (name == "binDir") {
                                r.flags.binDir = value;
                              } else {
                                r.flags.cacheDir = value;
                              }
                              return std::nullopt;
                            });
  // Help is checked before the error, so it wins when both are set.
  if (scan.help) {
    r.exit_code = 0;
    r.stderr_text = Usage(program);
  } else if (scan.error) {
    r.exit_code = 2;
    r.stderr_text = *scan.error + "\n" + Usage(program);
  }
  return r;
}

}  // namespace vok
