#include "base/utf8.h"

#include <cstdint>

namespace vok {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when the
// first byte does not begin one.
size_t decodeOne(std::string_view s, uint32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string MakeUtf8Valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A run of ASCII (all of most paths) is valid as it is: taken in one piece.
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<uint8_t>(text[ascii]) < 0x80) ++ascii;
  out.append(text.substr(0, ascii));
  text.remove_prefix(ascii);
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t n = decodeOne(text, cp);
    if (n == 0) {
      out += '?';
      text.remove_prefix(1);
      continue;
    }
    if (cp == 0xFFFD) {
      out += '?';
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace vok
