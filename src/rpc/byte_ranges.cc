/*
 * Reads an HTTP Range header into byte ranges clipped to a file's size. Also supplies the rest of
 * a partial reply: whether the set is worth sending, each range's Content-Range text and a random
 * multipart boundary.
 */
#include "rpc/byte_ranges.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "rpc/http_text.h"

namespace vok {
namespace {

// A run of decimal digits; values past int64 saturate (a position beyond any file).
std::optional<int64_t> ParsePos(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // The threshold is 922337203685477579. A value above it could overflow on the next digit, so
    // it becomes INT64_MAX and stays there; ParseRange later clips it to the last byte.
    if (v > (INT64_MAX - 9) / 10) {
      v = INT64_MAX;
    } else {
      v = v * 10 + (ch - '0');
    }
  }
  return v;
}

}  // namespace

// Appends to out and decides kOk from out as a whole, so out should come in empty. On kInvalid it
// may still hold ranges from items read before the bad one.
RangeKind ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeKind::kInvalid;
  // A unit this server does not know is ignored, not refused.
  if (!IEquals(TrimOws(header.substr(0, eq)), "bytes")) return RangeKind::kIgnore;
  const std::string_view set = header.substr(eq + 1);
  bool no_overlap = false;
  for (size_t pos = 0;;) {
    const size_t comma = set.find(',', pos);
    const std::string_view item =
        TrimOws(set.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    // Empty items, as in "bytes= , ", are skipped; a set with nothing else comes out as kIgnore.
    if (!item.empty()) {
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeKind::kInvalid;
      const std::string_view first = TrimOws(item.substr(0, dash));
      const std::string_view last = TrimOws(item.substr(dash + 1));
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = ParsePos(last);
        if (!n) return RangeKind::kInvalid;
        if (*n == 0 || size == 0) {
          no_overlap = true;  // an empty suffix selects nothing
        } else {
          // With size 100, "-10" gives {90, 10}, and "-500" is clipped to {0, 100}.
          const int64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        // "a-b" or "a-": b is clipped to the last byte.
        auto a = ParsePos(first);
        std::optional<int64_t> b;
        if (!last.empty()) b = ParsePos(last);
        if (!a || (!last.empty() && (!b || *b < *a))) return RangeKind::kInvalid;
        if (*a >= size) {
          no_overlap = true;
        } else {
          // With size 100, "95-1000" ends at 99, giving {95, 5}.
          const int64_t end = b ? std::min(*b, size - 1) : size - 1;
          out.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (!out.empty()) return RangeKind::kOk;
  return no_overlap ? RangeKind::kNoOverlap : RangeKind::kIgnore;
}

bool RangesReasonable(const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;  // each length <= size, at most kMaxRanges of them: no overflow for real files
    // Stops at the first running sum past the file: {0,100},{0,1} against 100 fails at 101.
    if (sum > size) return false;
  }
  return true;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string RandomBoundary() {
  std::array<uint8_t, 30> raw{};
  // A failed or short read falls back to a generator seeded from the clock and process id; the
  // output keeps its 60-digit form.
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
    std::mt19937_64 gen(static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    for (auto& b : raw) b = static_cast<uint8_t>(gen());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace vok
