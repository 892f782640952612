// The Content-Type of a served file: by its name's extension, or else by its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vok {

// Only this many leading bytes of a file are looked at by DetectContentType.
inline constexpr size_t kSniffLen = 512;

// Content type by the extension of the last path element (case-insensitive): images, text and
// the usual web types; empty when the extension is unknown or absent.
std::string_view TypeByExtension(std::string_view path);

// Content type from the leading bytes of a file (only the first kSniffLen count): PNG, JPEG,
// GIF, WebP, BMP and ICO signatures; text with a byte-order mark; otherwise
// "text/plain; charset=utf-8" when no byte is a binary control character, else
// "application/octet-stream". Markup and documents are not sniffed: they come out as text.
std::string_view DetectContentType(std::span<const uint8_t> head);

}  // namespace vok
