#include "base/strfmt.h"

#include <cstdio>

namespace vok {

FmtArg ToFmtArg(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return {buf};
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if ((verb == 'X' || verb == 'x') && a.is_int) {
      char buf[32];
      std::snprintf(buf, sizeof buf, verb == 'X' ? "%llX" : "%llx", a.bits);
      out += buf;
    } else {
      out += a.text;
    }
  }
  return out;
}

}  // namespace vok
