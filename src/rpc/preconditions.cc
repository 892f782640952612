#include "rpc/preconditions.h"

#include "rpc/entity_tag.h"
#include "rpc/http_date.h"
#include "rpc/http_text.h"

namespace vok {
namespace {

// The verdict of one header: absent (or not applicable), true or false.
enum class Cond { kNone, kTrue, kFalse };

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

}  // namespace

http::status CheckPreconditions(const HttpRequest& r, const Validators& v) {
  Cond cond = CheckIfMatch(r, v);
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(r, v);
  if (cond == Cond::kFalse) return http::status::precondition_failed;
  switch (CheckIfNoneMatch(r, v)) {
    case Cond::kFalse:
      return GetOrHead(r) ? http::status::not_modified : http::status::precondition_failed;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, v) == Cond::kFalse) return http::status::not_modified;
      break;
    case Cond::kTrue:
      break;
  }
  return http::status::ok;
}

bool IfRangeHolds(const HttpRequest& r, const Validators& v) {
  return CheckIfRange(r, v) != Cond::kFalse;
}

}  // namespace vok
