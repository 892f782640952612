/*
 * Formats %-verb strings from arguments already rendered to text, and makes outside text fit for
 * one log line. LogSafeText escapes each byte that is not printable UTF-8 and cuts at a byte cap;
 * LogCut only cuts. Both walk the input through PrintableLength, so a cut never splits a valid
 * multi-byte character. Both mark a cut with the input's whole length.
 */
#include "base/strfmt.h"

#include <algorithm>
#include <cstdio>

namespace vok {

// %g gives six significant digits: 0.1 is "0.1", and 1234567.0 is "1.23457e+06".
FmtArg ToFmtArg(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return {buf};
}

// Every verb takes the next argument in order. Only x or X applied to an integer is formatted
// here; any other verb writes the argument's prepared text.
std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // More verbs than arguments: "%v" with none writes "%!v(MISSING)". Extra arguments are
    // ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if ((verb == 'X' || verb == 'x') && a.is_int) {
      char buf[32];
      std::snprintf(buf, sizeof buf, verb == 'X' ? "%llX" : "%llx", a.bits);
      out += buf;
    } else {
      out += a.text;
    }
  }
  return out;
}

namespace {

// Length of the printable UTF-8 character at the start of `s`, or 0 when its first byte must be
// escaped.
size_t PrintableLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c >= 0x20 && c < 0x7F) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte characters. C0, C1 and F5 upward
  // never start a valid one.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;  // ASCII control, DEL, a continuation byte or a byte never used in UTF-8
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // These minimums reject overlong forms: E0 80 80 decodes to 0, below 0x800, so it is escaped
  // byte by byte. Surrogates and values above 0x10FFFF are also rejected.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // C2 85 decodes to U+0085 and is written as "\xc2\x85".
  if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls
  return n;
}

}  // namespace

std::string LogSafeText(std::string_view bytes, size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(bytes.size(), cap) + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = PrintableLength(bytes.substr(i));
    // The cap counts input bytes. A character that would cross it stops the loop whole, and an
    // escaped byte counts as one even though it writes up to four characters.
    if (i + std::max<size_t>(n, 1) > cap) break;
    // The backslash is printable but is still escaped, so an output backslash always comes from
    // the logger.
    if (n > 0 && bytes[i] != '\\') {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    char c = bytes[i++];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
  }
  if (i < bytes.size()) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Cuts at the same point LogSafeText would, but copies the bytes raw; each byte that is not
// printable counts as one.
std::string LogCut(std::string_view bytes, size_t cap) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = std::max<size_t>(PrintableLength(bytes.substr(i)), 1);
    if (i + n > cap) break;
    i += n;
  }
  std::string out(bytes.substr(0, i));
  if (i < bytes.size()) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace vok
