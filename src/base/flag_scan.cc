/*
 * Reads flags from the head of `args` and hands each known name and its value to `take`. The scan
 * returns early on bad syntax, an unknown name, a missing value, a refusal by `take` or -h/-help.
 * Otherwise it stops at the first non-flag or after "--" and sets `next`.
 */
#include "base/flag_scan.h"

#include <algorithm>

namespace vok {

FlagScan ScanFlags(const std::vector<std::string>& args, const std::vector<std::string>& names,
                   const std::function<std::optional<std::string>(const std::string& name,
                                                                  const std::string& value)>& take) {
  FlagScan r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than 2, so it stops the scan as the first non-flag argument.
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not a flag
    const size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    // "---x" and "-=x" both leave a name beginning with '-' or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.error = "bad flag syntax: " + a;
      return r;
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      r.help = true;
      return r;
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.error = "flag needs an argument: -" + name;
        return r;
      }
      // "-o out" takes "out" even when it starts with a dash; "-o" as the last argument is an
      // error.
      value = args[++i];
    }
    if (auto refused = take(name, value)) {
      r.error = std::move(refused);
      return r;
    }
  }
  // A break on a non-flag leaves i at that argument; after "--" it is already one past it.
  r.next = i;
  return r;
}

}  // namespace vok
