#include "host/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vok {
namespace {

bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);  // decimal, 0x.. hex, 0.. octal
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
  auto fail = [&](const std::string& line) {
    r.exit_code = 2;
    r.stderr_text = line + "\n" + Usage(program);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ("-" included)
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      r.exit_code = 0;
      r.stderr_text = Usage(program);
      return r;
    }
    if (name != "port" && name != "binDir" && name != "cacheDir") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "port") {
      if (!ParseInt(value, &r.flags.port)) {
        return fail("invalid value \"" + value + "\" for flag -port: parse error");
      }
    } else if (name == "binDir") {
      r.flags.binDir = value;
    } else {
      r.flags.cacheDir = value;
    }
  }
  return r;
}

}  // namespace vok
