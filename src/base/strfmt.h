// printf-style formatting where every argument is first turned into text in its natural form:
// "%v", "%s" and "%d" insert that text; "%X" and "%x" insert integers in hexadecimal;
// "%%" is a percent sign. Width flags are not supported. Used for every log and error text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vok {

struct FmtArg {
  std::string text;
  bool is_int = false;
  unsigned long long bits = 0;  // two's complement value for %X of integers
};

inline FmtArg ToFmtArg(std::string_view s) { return {std::string(s)}; }
inline FmtArg ToFmtArg(const std::string& s) { return {s}; }
inline FmtArg ToFmtArg(const char* s) { return {s ? s : "<nil>"}; }
inline FmtArg ToFmtArg(bool b) { return {b ? "true" : "false"}; }
inline FmtArg ToFmtArg(const Error& e) { return {e.text()}; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
FmtArg ToFmtArg(T v) {
  return {std::to_string(v), true, static_cast<unsigned long long>(v)};
}
inline FmtArg ToFmtArg(char c) { return {std::string(1, c)}; }
FmtArg ToFmtArg(double d);

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

// `bytes` made fit for one log line: every byte that is not part of printable UTF-8 is written
// as \xNN (line breaks and tabs as \n, \r, \t, the backslash as \\), and text beyond `cap`
// input bytes is cut at a character boundary and noted as "...(N bytes)", N being the whole
// input's length. Control characters (C0, DEL, C1) and invalid or overlong sequences count as
// not printable.
std::string LogSafeText(std::string_view bytes, size_t cap);

// `bytes` cut as LogSafeText cuts them (at a character boundary after `cap` input bytes, noted as
// "...(N bytes)") but not escaped: for a caller that bounds what it hands the logger, which
// escapes every message and field itself.
std::string LogCut(std::string_view bytes, size_t cap);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{ToFmtArg(args)...});
}

}  // namespace vok
