/*
 * Picks a Content-Type for a served file, either from a fixed extension table or from its first
 * kSniffLen bytes. Those bytes are matched against signatures and then scanned for control bytes.
 * StartsWith compares each signature character as an unsigned byte, so bytes above 0x7F match.
 */
#include "rpc/content_type.h"

#include <algorithm>

#include "rpc/http_text.h"

namespace vok {
namespace {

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

}  // namespace

// The extension runs from the last dot of the last path element. "a.tar.gz" looks up ".gz", "a."
// looks up ".", and "/p/dir.png/preview" has none; each gives an empty result.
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
  // An explicit length of 4 is needed because these signatures begin with a NUL. Built from the
  // bare literal, the view would be empty and would match every input.
  if (StartsWith(head, std::string_view("\x00\x00\x01\x00", 4)) ||
      StartsWith(head, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (StartsWith(head, "BM")) return "image/bmp";
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return "image/gif";
  // The second check starts at offset 8; min keeps subspan in range for a head shorter than 8
  // bytes, where it then finds nothing.
  if (StartsWith(head, "RIFF") && StartsWith(head.subspan(std::min<size_t>(8, head.size())), "WEBPVP")) {
    return "image/webp";
  }
  if (StartsWith(head, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (StartsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  // Reached only when no signature matched. An empty head has no byte to test and comes out as
  // UTF-8 text.
  for (uint8_t b : head) {
    // Control bytes that do not occur in text (tab, line ends, form feed and escape do).
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vok
