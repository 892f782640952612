// The reply with one file of the local file system, as standard HTTP file serving makes it:
// content type, Last-Modified, conditional requests, byte ranges, and the error replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_identity.h"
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
// - The entity tag is strong and made by EntityTag from the file's identity and this process's
//   token. "Last-Modified" is the modification time, but never later than "Date".
// - Preconditions in the standard order: If-Match (strong comparison), If-Unmodified-Since
//   (412 when false); If-None-Match (weak comparison), If-Modified-Since (304 for GET and HEAD);
//   If-Range (a strong tag or a date; a mismatch drops the range and sends the whole file).
//   A date alone says little about which file the client holds, so If-Modified-Since gives 304
//   only when it equals "Last-Modified" exactly; an earlier or later date gets the bytes.
// - A "Range" in another unit than bytes is ignored; a malformed bytes range gets 416. A range
//   set of more than kMaxRanges ranges, or whose lengths add up to more than the file, is
//   ignored (200 with the whole file): many small or overlapping ranges cost more than the file.
// - A file that does not exist (or a path through a non-directory): 404 "404 page not found\n";
//   access refused: 403 "403 Forbidden\n"; any other failure to open or stat: 500 "500 Internal
//   Server Error\n"; all text/plain; charset=utf-8. A directory or any other non-regular file
//   (a FIFO, a device) is not served: 404. The system error text goes to c.errors.
// The body is streamed from the open file in blocks of at most 64 KiB; the descriptor belongs to
// the reply and is closed with it (at once for HEAD and for every reply without a body).
void ServeFile(HttpContext& c, const std::string& path);

// At most this many ranges are honoured in one request.
inline constexpr size_t kMaxRanges = 64;

// Content type by the extension of the last path element (case-insensitive): images, text and
// the usual web types; empty when the extension is unknown or absent.
std::string_view TypeByExtension(std::string_view path);

// Content type from the leading bytes of a file (only the first 512 count): PNG, JPEG, GIF,
// WebP, BMP and ICO signatures; text with a byte-order mark; otherwise
// "text/plain; charset=utf-8" when no byte is a binary control character, else
// "application/octet-stream". Markup and documents are not sniffed: they come out as text.
std::string_view DetectContentType(std::span<const uint8_t> head);

// An HTTP date (IMF-fixdate, the obsolete RFC 850 form, or asctime) in seconds since the epoch;
// empty when the text is none of the three or names an impossible date.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// IMF-fixdate of `seconds` since the epoch, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t seconds);

// "Date" (now) and "Cache-Control: no-cache", as every image reply carries them.
void SetNoCacheHeaders(http::fields& h);

// This process's token: 16 lower-case hexadecimal digits drawn from the system's random source
// at first use and fixed for the life of the process, so a tag given by an earlier process
// never matches one of this process (whose ids and files may be others).
const std::string& ProcessToken();

// The strong entity tag of a file, quotes included:
// "<token>-<dev>-<inode>-<size>-<mtime ns>-<ctime ns>", the numbers in lower-case hexadecimal.
std::string EntityTag(const FileIdentity& id, std::string_view token);

}  // namespace vok
