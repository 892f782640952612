/*
 * Checks TypeByExtension on known, unknown, dotted-directory and multi-dot names. Checks
 * DetectContentType on each signature, byte-order marks, text with allowed control bytes, binary
 * bytes and the kSniffLen cut.
 */
#include "rpc/content_type.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace vok {
namespace {

using namespace std::string_literals;

TEST(ContentTypes, ByExtensionAndBySniffing) {
  struct Ext {
    const char* path;
    std::string_view type;
  } exts[] = {
      {"/p/a.jpg", "image/jpeg"},   {"/p/a.JPEG", "image/jpeg"},
      {"a.png", "image/png"},       {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},     {"a.bmp", "image/bmp"},
      {"a.svg", "image/svg+xml"},   {"a.html", "text/html; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.json", "application/json"},
      {"/p/dir.png/preview", ""},   {"a.tar.gz", ""},
      {"noext", ""},                {"a.", ""},
  };
  // The a.JPEG case shows the lookup ignores case; each failure prints the path that caused it.
  for (const auto& e : exts) EXPECT_EQ(TypeByExtension(e.path), e.type) << e.path;

  // The s suffix keeps embedded NUL bytes in each case. The WAVE case shows WebP needs both marks.
  // The 513-byte case puts its NUL just past kSniffLen, so it still counts as text.
  struct Sniff {
    std::string bytes;
    std::string_view type;
  } sniffs[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF87a\x01\0"s, "image/gif"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"line one\r\n\tline two\x1B[0m\f"s, "text/plain; charset=utf-8"},
      {"caf\xC3\xA9"s, "text/plain; charset=utf-8"},
      {"<html><body>"s, "text/plain; charset=utf-8"},
      {""s, "text/plain; charset=utf-8"},
      {"text\0more"s, "application/octet-stream"},
      {"text\x7Fmore\x01"s, "application/octet-stream"},
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},  // only 512 bytes count
      {"\x89PNG\r\n\x1A"s, "application/octet-stream"},  // a cut-off signature
  };
  for (const auto& s : sniffs) {
    // The bytes go in as unsigned bytes, as DetectContentType takes them; PrintToString shows them
    // escaped when a case fails.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size());
    EXPECT_EQ(DetectContentType(bytes), s.type) << ::testing::PrintToString(s.bytes);
  }
}

}  // namespace
}  // namespace vok
