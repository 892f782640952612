// Small helpers for the text of HTTP header values: the optional whitespace around them and
// the case-insensitive comparison of tokens (units, day and month names, file extensions).
// ASCII only: header values are compared byte by byte, letters A-Z folded.
#pragma once

#include <algorithm>
#include <string_view>

namespace vok {

// `s` without the spaces and tabs at either end.
inline std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether `a` and `b` are equal with ASCII letters compared without case.
inline bool IEquals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace vok
