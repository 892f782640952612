/*
 * Turns a path's bytes into a file name using URL-safe Base64 with "=" padding, and turns such a
 * name back into the path, accepting only names that re-encode to exactly themselves.
 */
#include "task/cache_name.h"

#include <algorithm>
#include <cstdint>

namespace vok {

std::string cacheName(const std::string& path) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Every three bytes, or the remainder of fewer, become four characters.
  out.reserve((path.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(path[k])); };
  for (; i + 3 <= path.size(); i += 3) {
    // Three bytes are packed into 24 bits and written out as four 6-bit digits, highest first.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = path.size() - i; rest > 0) {
    // One remaining byte gives two digits and "==", two give three digits and "=": "a" encodes as
    // "YQ==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> pathOfCacheName(const std::string& name) {
  // An empty name, or one whose length is not a multiple of 4, is no cache name.
  if (name.empty() || name.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < name.size(); i += 4) {
    uint32_t v = 0;
    int bytes = 3;
    for (size_t k = 0; k < 4; ++k) {
      const char c = name[i + k];
      // "=" counts only in the last group at position 2 or 3, and one at position 2 needs one at
      // 3. The byte count becomes k-1, and the shift keeps the digits aligned.
      if (c == '=' && i + 4 == name.size() && k >= 2) {
        if (k == 2 && name[i + 3] != '=') return std::nullopt;
        bytes = std::min(bytes, static_cast<int>(k) - 1);
        v <<= 6;
        continue;
      }
      const int d = value(c);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Takes the decoded bytes from the top of the 24 bits, stopping early for a padded final
    // group.
    for (int b = 0; b < bytes; ++b) out += static_cast<char>((v >> (16 - 8 * b)) & 0xff);
  }
  // Only the name this very path would get: no other spelling of it is one of ours.
  if (cacheName(out) != name) return std::nullopt;
  return out;
}

}  // namespace vok
