/*
 * Encodes and decodes gRPC-web framing: a frame is a flag byte, a four-byte big-endian length and
 * a payload, base64 encoded as a whole in text mode. The content type decides whether a request is
 * a call and which mode it uses. A text body is decoded in place before TakeRequestMessage walks
 * its frames to the one message. Replies are built from EncodeMessageFrame and EncodeTrailerFrame,
 * whose status text PercentEncode keeps to printable ASCII.
 */
#include "host/grpc_web.h"

#include <array>

#include "base/strfmt.h"

namespace vok {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its sextet, or -1 for a byte outside both alphabets; it is built at compile
// time.
constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
  // The URL-safe alphabet is accepted too.
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
constexpr auto kB64Table = MakeB64Table();

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The header is added before encoding, so in text mode each frame is its own padded base64 chunk:
// a 5-byte payload makes 10 bytes, or 16 characters.
std::string Frame(uint8_t flags, std::string_view payload, WebMode mode) {
  std::string f;
  f.reserve(5 + payload.size());
  f.push_back(static_cast<char>(flags));
  uint32_t n = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.append(payload);
  return mode == WebMode::Text ? Base64Encode(f) : f;
}

}  // namespace

bool IsGrpcWebRequest(std::string_view method, std::string_view content_type) {
  return method == "POST" && StartsWith(content_type, "application/grpc-web");
}

WebMode GrpcWebModeOf(std::string_view content_type) {
  return StartsWith(content_type, "application/grpc-web-text") ? WebMode::Text : WebMode::Binary;
}

std::string_view ResponseContentType(WebMode mode) {
  return mode == WebMode::Text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "="; 10 bytes make three
  // full groups and one leftover, 16 characters.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64DecodeInPlace(std::string& text) {
  // The write position never passes the read position: every byte written comes from two or
  // more characters already read.
  size_t w = 0;
  uint32_t quad[4];
  int n = 0;  // sextets gathered for the current group of four
  int pad = 0;
  auto put = [&](uint32_t byte) { text[w++] = static_cast<char>(byte & 0xFF); };
  for (size_t r = 0; r < text.size(); ++r) {
    const char c = text[r];
    // Line breaks are skipped, so a body split into lines still decodes.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding closes the group: "xx==" or "xxx=". A new chunk may follow.
      if (n < 2 || n + pad >= 4) return false;
      ++pad;
      if (n + pad == 4) {
        uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (n == 3 ? quad[2] << 6 : 0);
        put(v >> 16);
        if (n == 3) put(v >> 8);
        // Resetting the group lets several padded chunks, one per frame as Frame writes them,
        // follow each other in one body.
        n = 0;
        pad = 0;
      }
      continue;
    }
    if (pad > 0) return false;  // data after a half-finished padding
    int8_t s = kB64Table[static_cast<uint8_t>(c)];
    if (s < 0) return false;
    quad[n++] = static_cast<uint32_t>(s);
    if (n == 4) {
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      put(v >> 16);
      put(v >> 8);
      put(v);
      n = 0;
    }
  }
  // A body ending in two sextets and a single '=' has a half-finished padding and fails.
  if (pad > 0) return false;
  // Unpadded tail of 2 or 3 sextets is accepted; a single one cannot carry a byte.
  if (n == 1) return false;
  if (n >= 2) {
    uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (n == 3 ? quad[2] << 6 : 0);
    put(v >> 16);
    if (n == 3) put(v >> 8);
  }
  // On a false return, text is left holding partly written bytes.
  text.resize(w);
  return true;
}

std::optional<std::string> Base64DecodeChunks(std::string_view text) {
  std::string out(text);
  if (!Base64DecodeInPlace(out)) return std::nullopt;
  return out;
}

Status CheckContentSubtype(std::string_view content_type) {
  // Parameters after ';' and trailing blanks are dropped first; 25 and 20 are the lengths of the
  // two prefixes.
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string_view rest;
  if (StartsWith(t, "application/grpc-web-text")) {
    rest = t.substr(25);
  } else if (StartsWith(t, "application/grpc-web")) {
    rest = t.substr(20);
  }
  // No sub-type or "+proto" passes; anything else after the prefix, such as "+json", is
  // UNIMPLEMENTED.
  if (rest.empty() || rest == "+proto") return {};
  // Printed as sent, cut: the text goes back to the client and into no log.
  std::string shown(rest.substr(0, 64));
  if (rest.size() > shown.size()) shown += "...";
  return Fail(Error::Status(
      kUnimplemented,
      Sprintf("grpc: content sub-type \"%v\" is not supported (only proto)", PercentEncode(shown))));
}

Result<std::optional<std::chrono::nanoseconds>> ParseGrpcTimeout(std::string_view value) {
  if (value.empty()) return std::optional<std::chrono::nanoseconds>();
  auto bad = [] { return Fail(Error::Status(kInternal, "grpc: malformed grpc-timeout header")); };
  // One to eight digits and a unit letter: "5S" is five seconds, "50m" fifty milliseconds; an
  // empty header means no deadline.
  if (value.size() < 2 || value.size() > 9) return bad();
  int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  nanoseconds d;
  switch (value.back()) {
    case 'H': d = hours(n); break;
    case 'M': d = minutes(n); break;
    case 'S': d = seconds(n); break;
    case 'm': d = milliseconds(n); break;
    case 'u': d = microseconds(n); break;
    case 'n': d = nanoseconds(n); break;
    default: return bad();
  }
  return std::optional<nanoseconds>(d);
}

// Takes the body by value and returns it cut down to the message, so the payload is not copied.
Result<std::string> TakeRequestMessage(std::string body, WebMode mode, size_t max_message) {
  if (mode == WebMode::Text && !Base64DecodeInPlace(body)) {
    return Fail(Error::Status(kInternal, "grpc-web: invalid base64 in request body"));
  }
  size_t pos = 0;
  size_t first = 0, first_len = 0;
  bool have = false;
  while (pos < body.size()) {
    if (body.size() - pos < 5) {
      return Fail(Error::Status(kInternal, "grpc: truncated frame header"));
    }
    auto b = [&](size_t k) { return static_cast<uint8_t>(body[pos + k]); };
    const uint8_t flags = b(0);
    const uint64_t len = (uint64_t{b(1)} << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    // The size limit is checked before the frame's bytes need to be present, so an oversized
    // length fails as RESOURCE_EXHAUSTED even in a short body.
    if (len > max_message) {
      return Fail(Error::Status(
          kResourceExhausted,
          Sprintf("grpc: received message larger than max (%v vs. %v)", len, max_message)));
    }
    // Only 0x80 (trailer) and 0x01 (compressed) may be set.
    if (flags & 0x7e) {
      const char hex[] = {"0123456789abcdef"[flags >> 4], "0123456789abcdef"[flags & 15], 0};
      return Fail(Error::Status(
          kInternal, Sprintf("grpc: reserved flag bits set in a frame header (0x%v)", hex)));
    }
    // This check comes before the trailer test, so a truncated trailer frame fails too.
    if (len > body.size() - pos - 5) {
      return Fail(Error::Status(kInternal, "grpc: unexpected EOF in message frame"));
    }
    if (flags & 0x80) break;  // a trailer frame ends what the client sends
    if (flags & 0x01) {
      return Fail(Error::Status(kUnimplemented,
                                "grpc: received compressed message but no decompressor"));
    }
    // A second message frame fails; a trailer after the first ends the walk.
    if (have) {
      return Fail(Error::Status(kInternal, "grpc: more than one request message for a method "
                                           "that takes one"));
    }
    have = true;
    first = pos + 5;
    first_len = len;
    pos += 5 + len;
  }
  if (!have) return Fail(Error::Status(kInternal, "grpc: request message missing"));
  // Dropping the bytes before the message and trimming to its length leaves only the payload; any
  // frames after it go too.
  body.erase(0, first);
  body.resize(first_len);
  return body;
}

std::string EncodeMessageFrame(std::string_view message, WebMode mode) {
  return Frame(0x00, message, mode);
}

// The trailer payload is header lines, and percent-encoding the text keeps a line break in it from
// splitting them.
std::string EncodeTrailerFrame(int code, std::string_view message, WebMode mode) {
  std::string t = "grpc-status: " + std::to_string(code) + "\r\ngrpc-message: " +
                  PercentEncode(message) + "\r\n";
  return Frame(0x80, t, mode);
}

// Keeps 0x20 to 0x7E except '%' and writes any other byte as '%' and two uppercase hex digits, so
// a newline becomes %0A.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vok
