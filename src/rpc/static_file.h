// The reply with one file of the local file system, as standard HTTP file serving makes it:
// content type, Last-Modified, conditional requests, byte ranges, and the error replies.
#pragma once

#include <string>

#include "rpc/http_context.h"

namespace vok {

// Replies on `c` with the file at `path`:
// - 200 with the whole file, or 206 with the byte ranges asked for by "Range" (one range as it
//   is, several as multipart/byteranges), 416 when no range can be satisfied. "Accept-Ranges:
//   bytes" on all three; "ETag" and "Last-Modified" (whole seconds, GMT) on 200, 206, 304 and
//   412.
// - Every reply carries "Date" and "Cache-Control: no-cache": a client may keep the bytes but
//   must ask before it uses them again, because the same URL can name another file later (ids
//   start again at 1 in every process; a picture is edited or replaced at its path).
// - The entity tag is strong and made by EntityTag (entity_tag.h) from the file's identity and
//   this process's token. "Last-Modified" is the modification time, but never later than "Date".
// - Preconditions in the standard order, as CheckPreconditions and IfRangeHolds
//   (preconditions.h) evaluate them: If-Match (strong comparison), If-Unmodified-Since (412 when
//   false); If-None-Match (weak comparison), If-Modified-Since (304 for GET and HEAD); If-Range
//   (a strong tag or a date; a mismatch drops the range and sends the whole file). A date alone
//   says little about which file the client holds, so If-Modified-Since gives 304 only when it
//   equals "Last-Modified" exactly; an earlier or later date gets the bytes.
// - A "Range" in another unit than bytes is ignored; a malformed bytes range gets 416. A range
//   set of more than kMaxRanges ranges (byte_ranges.h), or whose lengths add up to more than the
//   file, is ignored (200 with the whole file): many small or overlapping ranges cost more than
//   the file.
// - The content type is the extension's, else the one sniffed from the first bytes
//   (content_type.h).
// - A file that does not exist (or a path through a non-directory): 404 "404 page not found\n";
//   access refused: 403 "403 Forbidden\n"; any other failure to open or stat: 500 "500 Internal
//   Server Error\n"; all text/plain; charset=utf-8. A directory or any other non-regular file
//   (a FIFO, a device) is not served: 404. The system error text goes to c.errors.
// The body is streamed from the open file in blocks of at most 64 KiB (file_body.h); the
// descriptor belongs to the reply and is closed with it (at once for HEAD and for every reply
// without a body).
void ServeFile(HttpContext& c, const std::string& path);

// "Date" (now) and "Cache-Control: no-cache", as every image reply carries them.
void SetNoCacheHeaders(http::fields& h);

}  // namespace vok
