/*
 * Builds and compares HTTP entity tags. EntityTag joins the per-process token from ProcessToken
 * with a file's identity fields. ListMatches walks a comma-separated list, reading each tag with
 * ScanETag and comparing it with TagMatches.
 */
#include "rpc/entity_tag.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "base/journal.h"
#include "rpc/http_text.h"

namespace vok {

const std::string& ProcessToken() {
  // A function-local static is initialized once, even under concurrent first calls, so every tag
  // from this process carries the same token.
  static const std::string token = [] {
    if (auto hex = RandomHex(16)) return *hex;
    // No randomness from the system: the clock and the process id still differ between two
    // processes, which is all the token has to do.
    std::mt19937_64 gen(static_cast<uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count()) ^
                        (uint64_t(::getpid()) << 32));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return std::string(buf);
  }();
  return token;
}

std::string EntityTag(const FileIdentity& id, std::string_view token) {
  // Five 64-bit hex fields take at most 80 digits; with five dashes, a quote and the NUL that is
  // 87 bytes, inside 128.
  char buf[128];
  std::snprintf(buf, sizeof buf, "-%llx-%llx-%llx-%llx-%llx\"",
                static_cast<unsigned long long>(id.dev), static_cast<unsigned long long>(id.ino),
                static_cast<unsigned long long>(id.size),
                static_cast<unsigned long long>(id.mtimeNs),
                static_cast<unsigned long long>(id.ctimeNs));
  return "\"" + std::string(token) + buf;
}

std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOws(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // Requires an opening quote after any W/ prefix; the returned tag keeps both the prefix and the
  // quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool TagMatches(std::string_view theirs, std::string_view ours, bool weak) {
  if (theirs.substr(0, 2) == "W/") {
    // Only their tag's W/ is stripped. Under a strong comparison W/"x" never matches; under a weak
    // one it matches "x".
    if (!weak) return false;
    theirs.remove_prefix(2);
  }
  return theirs == ours;
}

bool ListMatches(std::string_view list, std::string_view ours, bool weak) {
  for (;;) {
    list = TrimOws(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // An element starting with * matches regardless of what came before. An unreadable tag ends
    // the whole list with no match.
    if (list[0] == '*') return true;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (TagMatches(tag, ours, weak)) return true;
    list = rest;
  }
}

}  // namespace vok
