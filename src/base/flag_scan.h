// The flags at the head of a command line, in the forms both of our programs take: one or two
// dashes, the value after "=" or as the next argument. Scanning stops at the first argument that
// is not a flag ("-" included) or after a lone "--".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vok {

struct FlagScan {
  size_t next = 0;    // the first argument after the flags (a lone "--" is skipped)
  bool help = false;  // -h, -help (scanning stopped there)
  std::optional<std::string> error;  // "bad flag syntax: -=x", "flag needs an argument: -x", ...
};

// Scans `args` for flags named in `names`; `take(name, value)` receives each one and may refuse
// its value with an error line.
FlagScan ScanFlags(const std::vector<std::string>& args, const std::vector<std::string>& names,
                   const std::function<std::optional<std::string>(const std::string& name,
                                                                  const std::string& value)>& take);

}  // namespace vok
