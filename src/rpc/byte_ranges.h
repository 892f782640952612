// Byte ranges of HTTP: the "Range" header read against a file's size, the rule that decides
// whether a range set is worth sending, and the texts of a partial reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vok {

// At most this many ranges are honoured in one request.
inline constexpr size_t kMaxRanges = 64;

// `length` bytes from `start`; both within the file.
struct ByteRange {
  int64_t start, length;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
  kIgnore,     // no usable range: send the whole file
  kOk,         // at least one satisfiable range
  kNoOverlap,  // every range starts past the end
  kInvalid,    // not a valid bytes range set
};

// Reads a "Range" header against a file of `size` bytes and appends the satisfiable ranges to
// `out`, in the order given, each clipped to the file ("a-b", "a-" and the suffix "-n"). A unit
// other than bytes is ignored; positions past int64 saturate. Ranges that select no byte (they
// start past the end, or an empty suffix) are dropped: kNoOverlap when that leaves none, kIgnore
// when the set named no range at all.
RangeKind ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out);

// Whether the ranges, taken together, are worth sending instead of the whole file: at most
// kMaxRanges of them, their lengths adding up to no more than the file. Many small or
// overlapping ranges cost more than the file.
bool RangesReasonable(const std::vector<ByteRange>& ranges, int64_t size);

// "bytes <first>-<last>/<size>", the Content-Range of one range.
std::string ContentRange(const ByteRange& r, int64_t size);

// A boundary for a multipart/byteranges body: 60 hexadecimal digits from the system's random
// source; it must not occur in the content, which random bytes make vanishingly unlikely.
std::string RandomBoundary();

}  // namespace vok
