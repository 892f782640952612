// The conditional requests of HTTP against one file: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range, evaluated in the order HTTP gives them.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/http_context.h"

namespace vok {

// The validators of one reply.
struct Validators {
  std::string etag;      // strong, quotes included
  int64_t modified = 0;  // "Last-Modified" in seconds: the modification time, at most `now`
  bool known = false;    // false for the zero time (the epoch), which stands for "unknown"
};

// What the preconditions of `r` make of a file with the validators `v`:
// - If-Match (strong comparison), else If-Unmodified-Since: 412 when false.
// - If-None-Match (weak comparison): when it matches, 304 for GET and HEAD, 412 otherwise.
//   Without it, If-Modified-Since (GET and HEAD only): 304 when false.
// - http::status::ok when the file is to be sent.
// A date alone says little about which file the client holds, so If-Modified-Since gives 304
// only when it equals "Last-Modified" exactly; an earlier or later date gets the bytes. A date
// that cannot be read, or a file without a known time, leaves a date condition out.
http::status CheckPreconditions(const HttpRequest& r, const Validators& v);

// Whether a "Range" of `r` may be honoured as far as If-Range goes: true without If-Range (or
// for a method other than GET and HEAD); otherwise If-Range must hold our strong tag, or a date
// equal to "Last-Modified". A mismatch drops the range and the whole file is sent.
bool IfRangeHolds(const HttpRequest& r, const Validators& v);

}  // namespace vok
