/*
 * Serves one regular file over HTTP. It opens and fstats the file, derives its validators, and
 * evaluates the preconditions and If-Range. It then picks a content type, resolves the byte
 * ranges, and builds a body of file spans and text pieces read from the open descriptor.
 * Preconditions are decided before the range is parsed, so a 304 or 412 takes precedence over a
 * 416. Every reply path adds the no-cache headers.
 */
#include "rpc/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/file_identity.h"
#include "rpc/byte_ranges.h"
#include "rpc/content_type.h"
#include "rpc/entity_tag.h"
#include "rpc/file_body.h"
#include "rpc/http_date.h"
#include "rpc/preconditions.h"

namespace vok {
namespace {

// Plain-text reply for errors; nosniff stops a browser from reading the body as another type.
void ReplyText(HttpContext& c, http::status st, std::string body) {
  http::response<http::string_body> res{st, c.req.version()};
  SetNoCacheHeaders(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  c.Reply(std::move(res));
}

// Records the system error text first, then maps errno: missing path → 404, refused access → 403,
// anything else → 500.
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

// ETag is always sent; Last-Modified only when the file's time is known.
void SetValidators(http::fields& h, const Validators& v) {
  h.set(http::field::etag, v.etag);
  if (v.known) h.set(http::field::last_modified, FormatHttpDate(v.modified));
}

// A reply without a body (304, 412) that keeps the validators.
void ReplyEmpty(HttpContext& c, http::status st, const Validators& v) {
  http::response<http::empty_body> res{st, c.req.version()};
  SetNoCacheHeaders(res);
  SetValidators(res, v);
  // A 412 goes through Reply like any other reply; only the 304 takes the path below.
  if (st != http::status::not_modified) return c.Reply(std::move(res));
  // Not through Reply: preparing the payload would add "Content-Length: 0", which a 304 must
  // not carry (it would state the length of the representation). A 304 never has a body.
  res.keep_alive(c.req.keep_alive());
  // Reply is bypassed, so the status and response are stored on the context here, and keep-alive
  // follows the request.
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

void SetNoCacheHeaders(http::fields& h) {
  // Date is the current wall-clock second, the same clock that caps Last-Modified in ServeFile.
  h.set(http::field::date, FormatHttpDate(::time(nullptr)));
  h.set(http::field::cache_control, "no-cache");
}

void ServeFile(HttpContext& c, const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return ReplyOpenError(c, errno, "open " + path);
  struct stat st {};
  // fstat on the open descriptor, not the path, so the size, type and validators describe the very
  // file whose bytes are sent.
  if (::fstat(fd.get(), &st) != 0) return ReplyOpenError(c, errno, "stat " + path);
  // Directories, FIFOs and devices are logged and answered 404, the same as a missing file.
  if (!S_ISREG(st.st_mode)) {
    c.errors.push_back(path + ": not a regular file");
    return ReplyText(c, http::status::not_found, "404 page not found\n");
  }
  const int64_t size = st.st_size;
  Validators v;
  v.etag = EntityTag(FileIdentity::Of(st), ProcessToken());
  // Unknown only when both seconds and nanoseconds are zero, exactly the epoch; a time of 0.5 s
  // still counts as known.
  v.known = st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0;
  // A file dated in the future (a clock set wrong, a copy from another machine) is announced as
  // modified now: a Last-Modified after Date would be taken for a time the client has not seen.
  v.modified = std::min<int64_t>(st.st_mtim.tv_sec, ::time(nullptr));

  // Preconditions, in the order HTTP gives them.
  if (http::status verdict = CheckPreconditions(c.req, v); verdict != http::status::ok) {
    // The verdict is 304 or 412: no body, but the validators stay.
    return ReplyEmpty(c, verdict, v);
  }
  std::string_view range = c.req[http::field::range];
  // A failed If-Range empties the range, so the whole file goes out as 200.
  if (!range.empty() && !IfRangeHolds(c.req, v)) range = {};

  std::string ctype(TypeByExtension(path));
  if (ctype.empty()) {
    // Sniffing happens only when the extension gives no type. It reads up to kSniffLen bytes from
    // offset 0, and a shorter file yields just *n bytes.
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
    // Ranges judged unreasonable are cleared rather than refused, so the reply becomes 200 with
    // the whole file.
    if (!RangesReasonable(ranges, size)) ranges.clear();
  }

  http::response<FilePiecesBody> res{http::status::ok, c.req.version()};
  SetNoCacheHeaders(res);
  SetValidators(res, v);
  res.set(http::field::accept_ranges, "bytes");
  auto& pieces = res.body().pieces;
  // Also reached by an empty file with a non-overlapping range: 200 with one zero-length span.
  if (ranges.empty()) {
    res.set(http::field::content_type, ctype);
    pieces.push_back(Piece::Span(0, size));
  } else if (ranges.size() == 1) {
    res.result(http::status::partial_content);
    res.set(http::field::content_type, ctype);
    res.set(http::field::content_range, ContentRange(ranges[0], size));
    // E.g. "bytes=0-99" on a 1000-byte file gives 206 with one 100-byte span starting at 0.
    pieces.push_back(Piece::Span(ranges[0].start, ranges[0].length));
  } else {
    const std::string boundary = RandomBoundary();
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Only the first part head lacks the leading CRLF; later heads carry it because it belongs
      // to the delimiter that ends the previous part.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Range: " + ContentRange(ranges[i], size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      pieces.push_back(Piece::Text(std::move(head)));
      pieces.push_back(Piece::Span(ranges[i].start, ranges[i].length));
    }
    // The closing delimiter, marked by the trailing "--", ends the multipart body.
    pieces.push_back(Piece::Text("\r\n--" + boundary + "--\r\n"));
  }
  // The body takes the descriptor over, so the reply owns it and closes it.
  res.body().fd = std::move(fd);
  c.Reply(std::move(res));
}

}  // namespace vok
