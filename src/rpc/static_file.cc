#include "rpc/static_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/journal.h"

namespace vok {
namespace {

namespace beast = boost::beast;

constexpr size_t kSniffLen = 512;
constexpr size_t kBlock = 64 * 1024;  // bytes read from the file per write

// ---- body: literal texts and byte ranges of one open file ---------------------------------------

// One piece of a reply body: a literal text (the part headers of a multipart reply) or `length`
// bytes of the file from `offset`.
struct Piece {
  bool literal = false;
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t size() const { return literal ? text.size() : static_cast<uint64_t>(length); }

  static Piece Text(std::string t) { return {true, std::move(t), 0, 0}; }
  static Piece Span(int64_t offset, int64_t length) { return {false, {}, offset, length}; }
};

// A Beast body that streams its pieces; the file is read block by block as the connection
// writes, so a photo of many megabytes never sits in memory whole. The value owns the
// descriptor: it is closed when the message (or the generator holding it) is destroyed.
struct FilePiecesBody {
  struct value_type {
    UniqueFd fd;
    std::vector<Piece> pieces;
  };

  static uint64_t size(const value_type& v) {
    uint64_t n = 0;
    for (const Piece& p : v.pieces) n += p.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      while (index_ < v_.pieces.size()) {
        const Piece& p = v_.pieces[index_];
        const bool last = index_ + 1 == v_.pieces.size();
        if (p.literal) {
          ++index_;
          if (p.text.empty()) continue;
          return std::make_pair(const_buffers_type(p.text.data(), p.text.size()), !last);
        }
        const int64_t left = p.length - done_;
        if (left <= 0) {
          ++index_;
          done_ = 0;
          continue;
        }
        if (block_.size() < kBlock && int64_t(block_.size()) < left) {
          block_.resize(static_cast<size_t>(std::min<int64_t>(kBlock, left)));
        }
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, block_.size()));
        ssize_t n;
        do {
          n = ::pread(v_.fd.get(), block_.data(), want, p.offset + done_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          ec = beast::error_code(errno, boost::system::system_category());
          return boost::none;
        }
        if (n == 0) {
          // The file shrank after its size was announced: the reply cannot be completed.
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
          return boost::none;
        }
        done_ += n;
        const bool more = done_ < p.length || !last;
        return std::make_pair(const_buffers_type(block_.data(), static_cast<size_t>(n)), more);
      }
      return boost::none;
    }

   private:
    const value_type& v_;
    size_t index_ = 0;   // piece being written
    int64_t done_ = 0;   // bytes of that piece already handed out
    std::vector<char> block_;
  };
};

// ---- content types ------------------------------------------------------------------------------

struct ExtType {
  std::string_view ext, type;
};
constexpr ExtType kExtTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool StartsWith(std::span<const uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin(),
                                              [](char s, uint8_t c) { return uint8_t(s) == c; });
}

// ---- dates --------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Reads the parts of a date left to right; every step fails once one has failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && s_.empty(); }

  void Lit(std::string_view lit) {
    if (ok_ && s_.substr(0, lit.size()) == lit) {
      s_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }
  // One of `names`, case-insensitive; returns its index.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (!ok_) return 0;
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && IEquals(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  // Between `min` and `max` decimal digits.
  int Num(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    while (ok_ && n < max && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n < min) ok_ = false;
    if (ok_) s_.remove_prefix(n);
    return v;
  }
  bool Peek(char c) const { return ok_ && !s_.empty() && s_[0] == c; }
  // "hh:mm:ss" in seconds of the day.
  int Clock() {
    int h = Num(2, 2);
    Lit(":");
    int m = Num(2, 2);
    Lit(":");
    int sec = Num(2, 2);
    if (h > 23 || m > 59 || sec > 59) ok_ = false;
    return h * 3600 + m * 60 + sec;
  }
  void Zone() {
    if (!ok_) return;
    if (s_.substr(0, 3) == "GMT" || s_.substr(0, 3) == "UTC") {
      s_.remove_prefix(3);
    } else {
      ok_ = false;
    }
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<int64_t> ToSeconds(int year, int month0, int day, int clock) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month0 + 1)),
                     std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  return int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + clock;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- preconditions ------------------------------------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// The entity tag at the start of `s` ("xyz" or W/"xyz") and the rest after it; an empty tag
// when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOws(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Whether a received entity tag matches ours (always strong). The weak comparison ignores a
// "W/" on theirs; the strong one never matches a weak tag.
bool TagMatches(std::string_view theirs, std::string_view ours, bool weak) {
  if (theirs.substr(0, 2) == "W/") {
    if (!weak) return false;
    theirs.remove_prefix(2);
  }
  return theirs == ours;
}

// Whether a list of entity tags ("*", or tags separated by commas) matches our tag. Stops at
// the first element that is not a tag, as a malformed list matches nothing more.
bool ListMatches(std::string_view list, std::string_view ours, bool weak) {
  for (;;) {
    list = TrimOws(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (TagMatches(tag, ours, weak)) return true;
    list = rest;
  }
}

// The validators of one reply.
struct Validators {
  std::string etag;      // strong, quotes included
  int64_t modified = 0;  // "Last-Modified" in seconds: the modification time, at most `now`
  bool known = false;    // false for the zero time (the epoch), which stands for "unknown"
};

bool GetOrHead(const HttpRequest& r) {
  return r.method() == http::verb::get || r.method() == http::verb::head;
}

Cond CheckIfMatch(const HttpRequest& r, const Validators& v) {
  auto h = r[http::field::if_match];
  if (h.empty()) return Cond::kNone;
  return ListMatches(h, v.etag, /*weak=*/false) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const HttpRequest& r, const Validators& v) {
  auto h = r[http::field::if_unmodified_since];
  if (h.empty() || !v.known) return Cond::kNone;
  auto d = ParseHttpDate(h);
  if (!d) return Cond::kNone;
  return v.modified <= *d ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const HttpRequest& r, const Validators& v) {
  auto h = r[http::field::if_none_match];
  if (h.empty()) return Cond::kNone;
  return ListMatches(h, v.etag, /*weak=*/true) ? Cond::kFalse : Cond::kTrue;
}

// A date alone does not tell which file the client holds: another file, or this one before a
// change within the same second, may carry an earlier or later date. Only the very date this
// reply would send counts as "not modified".
Cond CheckIfModifiedSince(const HttpRequest& r, const Validators& v) {
  if (!GetOrHead(r)) return Cond::kNone;
  auto h = r[http::field::if_modified_since];
  if (h.empty() || !v.known) return Cond::kNone;
  auto d = ParseHttpDate(h);
  if (!d) return Cond::kNone;
  return *d == v.modified ? Cond::kFalse : Cond::kTrue;
}

// If-Range holds a strong entity tag that must be ours, or a date that must equal
// "Last-Modified".
Cond CheckIfRange(const HttpRequest& r, const Validators& v) {
  if (!GetOrHead(r)) return Cond::kNone;
  auto h = r[http::field::if_range];
  if (h.empty()) return Cond::kNone;
  if (auto [tag, rest] = ScanETag(h); !tag.empty()) {
    return TrimOws(rest).empty() && TagMatches(tag, v.etag, /*weak=*/false) ? Cond::kTrue
                                                                          : Cond::kFalse;
  }
  if (!v.known) return Cond::kFalse;
  auto d = ParseHttpDate(h);
  return d && *d == v.modified ? Cond::kTrue : Cond::kFalse;
}

// ---- ranges -------------------------------------------------------------------------------------

struct ByteRange {
  int64_t start, length;
};

enum class RangeKind {
  kIgnore,     // no usable range: send the whole file
  kOk,         // at least one satisfiable range
  kNoOverlap,  // every range starts past the end
  kInvalid,    // not a valid bytes range set
};

// A run of decimal digits; values past int64 saturate (a position beyond any file).
std::optional<int64_t> ParsePos(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) {
      v = INT64_MAX;
    } else {
      v = v * 10 + (ch - '0');
    }
  }
  return v;
}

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

// Whether the ranges, taken together, are worth sending instead of the whole file.
bool RangesReasonable(const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.size() > kMaxRanges) return false;
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;  // each length <= size, at most kMaxRanges of them: no overflow for real files
    if (sum > size) return false;
  }
  return true;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// 60 hexadecimal digits from the system's random source; the boundary must not occur in the
// content, which random bytes make vanishingly unlikely.
std::string RandomBoundary() {
  std::array<uint8_t, 30> raw{};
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

// ---- replies ------------------------------------------------------------------------------------

void ReplyText(HttpContext& c, http::status st, std::string body) {
  http::response<http::string_body> res{st, c.req.version()};
  SetNoCacheHeaders(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  c.Reply(std::move(res));
}

void ReplyOpenError(HttpContext& c, int err, const std::string& context) {
  c.errors.push_back(Error::FromErrno(err, context).text());
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ReplyText(c, http::status::not_found, "404 page not found\n");
    case EACCES:
    case EPERM:
      return ReplyText(c, http::status::forbidden, "403 Forbidden\n");
    default:
      return ReplyText(c, http::status::internal_server_error, "500 Internal Server Error\n");
  }
}

void SetValidators(http::fields& h, const Validators& v) {
  h.set(http::field::etag, v.etag);
  if (v.known) h.set(http::field::last_modified, FormatHttpDate(v.modified));
}

// A reply without a body (304, 412) that keeps the validators.
void ReplyEmpty(HttpContext& c, http::status st, const Validators& v) {
  http::response<http::empty_body> res{st, c.req.version()};
  SetNoCacheHeaders(res);
  SetValidators(res, v);
  if (st != http::status::not_modified) return c.Reply(std::move(res));
  // Not through Reply: preparing the payload would add "Content-Length: 0", which a 304 must
  // not carry (it would state the length of the representation). A 304 never has a body.
  res.keep_alive(c.req.keep_alive());
  c.status = res.result_int();
  c.response.emplace(std::move(res));
}

void ReplyUnsatisfiable(HttpContext& c, int64_t size, std::string body) {
  http::response<http::string_body> res{http::status::range_not_satisfiable, c.req.version()};
  SetNoCacheHeaders(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::content_range, "bytes */" + std::to_string(size));
  res.set(http::field::accept_ranges, "bytes");
  res.body() = std::move(body);
  c.Reply(std::move(res));
}

}  // namespace

std::string_view TypeByExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const ExtType& e : kExtTypes) {
    if (IEquals(ext, e.ext)) return e.type;
  }
  return {};
}

std::string_view DetectContentType(std::span<const uint8_t> head) {
  head = head.first(std::min(head.size(), kSniffLen));
  if (StartsWith(head, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(head, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(head, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (StartsWith(head, std::string_view("\x00\x00\x01\x00", 4)) ||
      StartsWith(head, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (StartsWith(head, "BM")) return "image/bmp";
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return "image/gif";
  if (StartsWith(head, "RIFF") && StartsWith(head.subspan(std::min<size_t>(8, head.size())), "WEBPVP")) {
    return "image/webp";
  }
  if (StartsWith(head, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (StartsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  for (uint8_t b : head) {
    // Control bytes that do not occur in text (tab, line ends, form feed and escape do).
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  text = TrimOws(text);
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner s(text);
    s.Name(kDays);
    s.Lit(", ");
    int day = s.Num(2, 2);
    s.Lit(" ");
    int mon = s.Name(kMonths);
    s.Lit(" ");
    int year = s.Num(4, 4);
    s.Lit(" ");
    int clock = s.Clock();
    s.Lit(" ");
    s.Zone();
    if (s.done()) return ToSeconds(year, mon, day, clock);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx.
    DateScanner s(text);
    s.Name(kLongDays);
    s.Lit(", ");
    int day = s.Num(2, 2);
    s.Lit("-");
    int mon = s.Name(kMonths);
    s.Lit("-");
    int yy = s.Num(2, 2);
    s.Lit(" ");
    int clock = s.Clock();
    s.Lit(" ");
    s.Zone();
    if (s.done()) return ToSeconds(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, clock);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner s(text);
    s.Name(kDays);
    s.Lit(" ");
    int mon = s.Name(kMonths);
    s.Lit(" ");
    if (s.Peek(' ')) s.Lit(" ");
    int day = s.Num(1, 2);
    s.Lit(" ");
    int clock = s.Clock();
    s.Lit(" ");
    int year = s.Num(4, 4);
    if (s.done()) return ToSeconds(year, mon, day, clock);
  }
  return std::nullopt;
}

std::string FormatHttpDate(int64_t seconds) {
  using namespace std::chrono;
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const sys_days sd{std::chrono::days(days)};
  const year_month_day ymd{sd};
  const weekday wd{sd};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[wd.c_encoding()]).c_str(), unsigned(ymd.day()),
                std::string(kMonths[unsigned(ymd.month()) - 1]).c_str(), int(ymd.year()),
                int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
  return buf;
}

void SetNoCacheHeaders(http::fields& h) {
  h.set(http::field::date, FormatHttpDate(::time(nullptr)));
  h.set(http::field::cache_control, "no-cache");
}

const std::string& ProcessToken() {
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
  char buf[128];
  std::snprintf(buf, sizeof buf, "-%llx-%llx-%llx-%llx-%llx\"",
                static_cast<unsigned long long>(id.dev), static_cast<unsigned long long>(id.ino),
                static_cast<unsigned long long>(id.size),
                static_cast<unsigned long long>(id.mtimeNs),
                static_cast<unsigned long long>(id.ctimeNs));
  return "\"" + std::string(token) + buf;
}

void ServeFile(HttpContext& c, const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return ReplyOpenError(c, errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReplyOpenError(c, errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) {
    c.errors.push_back(path + ": not a regular file");
    return ReplyText(c, http::status::not_found, "404 page not found\n");
  }
  const int64_t size = st.st_size;
  Validators v;
  v.etag = EntityTag(FileIdentity::Of(st), ProcessToken());
  v.known = st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0;
  // A file dated in the future (a clock set wrong, a copy from another machine) is announced as
  // modified now: a Last-Modified after Date would be taken for a time the client has not seen.
  v.modified = std::min<int64_t>(st.st_mtim.tv_sec, ::time(nullptr));

  // Preconditions, in the order HTTP gives them.
  Cond cond = CheckIfMatch(c.req, v);
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(c.req, v);
  if (cond == Cond::kFalse) return ReplyEmpty(c, http::status::precondition_failed, v);
  switch (CheckIfNoneMatch(c.req, v)) {
    case Cond::kFalse:
      return ReplyEmpty(c, GetOrHead(c.req) ? http::status::not_modified
                                            : http::status::precondition_failed,
                        v);
    case Cond::kNone:
      if (CheckIfModifiedSince(c.req, v) == Cond::kFalse) {
        return ReplyEmpty(c, http::status::not_modified, v);
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string_view range = c.req[http::field::range];
  if (!range.empty() && CheckIfRange(c.req, v) == Cond::kFalse) range = {};

  std::string ctype(TypeByExtension(path));
  if (ctype.empty()) {
    std::array<uint8_t, kSniffLen> head{};
    auto n = PreadFull(fd.get(), head, 0);
    if (!n) {
      c.errors.push_back(path + ": " + n.error().text());
      return ReplyText(c, http::status::internal_server_error, "500 Internal Server Error\n");
    }
    ctype = DetectContentType(std::span<const uint8_t>(head.data(), *n));
  }

  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    switch (ParseRange(range, size, ranges)) {
      case RangeKind::kInvalid:
        return ReplyUnsatisfiable(c, size, "invalid range\n");
      case RangeKind::kNoOverlap:
        // Some clients send a range with every request; an empty file simply has no bytes.
        if (size != 0) return ReplyUnsatisfiable(c, size, "invalid range: failed to overlap\n");
        break;
      case RangeKind::kIgnore:
      case RangeKind::kOk:
        break;
    }
    if (!RangesReasonable(ranges, size)) ranges.clear();
  }

  http::response<FilePiecesBody> res{http::status::ok, c.req.version()};
  SetNoCacheHeaders(res);
  SetValidators(res, v);
  res.set(http::field::accept_ranges, "bytes");
  auto& pieces = res.body().pieces;
  if (ranges.empty()) {
    res.set(http::field::content_type, ctype);
    pieces.push_back(Piece::Span(0, size));
  } else if (ranges.size() == 1) {
    res.result(http::status::partial_content);
    res.set(http::field::content_type, ctype);
    res.set(http::field::content_range, ContentRange(ranges[0], size));
    pieces.push_back(Piece::Span(ranges[0].start, ranges[0].length));
  } else {
    const std::string boundary = RandomBoundary();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Range: " + ContentRange(ranges[i], size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      pieces.push_back(Piece::Text(std::move(head)));
      pieces.push_back(Piece::Span(ranges[i].start, ranges[i].length));
    }
    pieces.push_back(Piece::Text("\r\n--" + boundary + "--\r\n"));
  }
  res.body().fd = std::move(fd);
  c.Reply(std::move(res));
}

}  // namespace vok
