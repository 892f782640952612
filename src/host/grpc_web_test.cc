/*
 * Exercises the gRPC-web helpers through tables of cases: which requests dispatch as gRPC-web, how
 * whole request bodies decode to their one message or fail with a given status code and text,
 * which content sub-types pass, how grpc-timeout values parse, and how frames and base64 encode
 * and round-trip. Frame builds the expected wire bytes by hand, so the encoder is checked against
 * bytes it did not produce itself.
 */
#include "host/grpc_web.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

// A length-prefixed frame: the flag byte, the payload length as four big-endian bytes, then the
// payload; Frame(0, "hi") is 00 00 00 00 02 'h' 'i'.
std::string Frame(uint8_t flags, const std::string& payload) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(flags);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // For i = 0 the shift is 24, so the highest byte goes first; a five-byte payload gives 00 00 00
  // 05.
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return f + payload;
}

TEST(GrpcWeb, DispatchRule) {
  struct Case {
    const char* method;
    const char* type;
    bool grpc_web;
  } cases[] = {
      {"POST", "application/grpc-web", true},
      {"POST", "application/grpc-web+proto", true},
      {"POST", "application/grpc-web-text", true},
      {"POST", "application/grpc-web-text+proto", true},
      {"POST", "application/grpc", false},
      {"POST", "application/json", false},
      {"GET", "application/grpc-web", false},
      {"OPTIONS", "application/grpc-web", false},
      {"POST", "", false},
  };
  for (const auto& c : cases) {
    // The method and type go into the failure message so that a failing row names itself.
    EXPECT_EQ(IsGrpcWebRequest(c.method, c.type), c.grpc_web) << c.method << " " << c.type;
  }
  EXPECT_EQ(GrpcWebModeOf("application/grpc-web-text+proto"), WebMode::Text);
  EXPECT_EQ(GrpcWebModeOf("application/grpc-web+proto"), WebMode::Binary);
}

TEST(GrpcWeb, DecodeValidBodies) {
  struct Case {
    std::string body;
    WebMode mode;
    std::string want;
  } cases[] = {
      {Frame(0, "hello"), WebMode::Binary, "hello"},
      {Frame(0, ""), WebMode::Binary, ""},
      {Frame(0, "x") + Frame(0x80, "grpc-status: 0\r\n"), WebMode::Binary, "x"},
      {Frame(0, "x") + Frame(0x80, "") + Frame(0, "after the end"), WebMode::Binary, "x"},
      {Base64Encode(Frame(0, "hello")), WebMode::Text, "hello"},
      // Several padded base64 chunks one after another, as browsers send them.
      {Base64Encode(Frame(0, "a")) + Base64Encode(Frame(0x80, "")), WebMode::Text, "a"},
      {Base64Encode(Frame(0, "hello")) + "\r\n", WebMode::Text, "hello"},
  };
  for (const auto& c : cases) {
    // c is a const reference and the body parameter is a std::string by value, so each call takes
    // a copy and the table row stays intact.
    auto got = TakeRequestMessage(c.body, c.mode);
    // ASSERT ends the test at the first failing row, so *got below is never read from an error.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GrpcWeb, DecodeBrokenBodies) {
  // A frame header alone, flag 0, whose length bytes 00 40 00 01 give 0x400001 = 4194305, one past
  // 4 MiB; the body appended below supplies exactly that many bytes, so size is the only fault.
  std::string big(5, '\0');
  big[1] = 0x00;
  big[2] = 0x40;  // 4 MiB + 1
  big[3] = 0x00;
  big[4] = 0x01;
  struct Case {
    std::string body;
    WebMode mode;
    int code;
    std::string text;  // checked when not empty
  } cases[] = {
      {std::string("\0\0\0", 3), WebMode::Binary, kInternal, "grpc: truncated frame header"},
      {Frame(0, "hello").substr(0, 7), WebMode::Binary, kInternal,
       "grpc: unexpected EOF in message frame"},
      {big + std::string(4 * 1024 * 1024 + 1, 'x'), WebMode::Binary, kResourceExhausted,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {Frame(1, "zz"), WebMode::Binary, kUnimplemented,
       "grpc: received compressed message but no decompressor"},
      {"!!!!", WebMode::Text, kInternal, "grpc-web: invalid base64 in request body"},
      {"QQ=A", WebMode::Text, kInternal, ""},  // data after padding
      {"Q", WebMode::Text, kInternal, ""},     // lone sextet
      {"", WebMode::Binary, kInternal, "grpc: request message missing"},
      {Frame(0x80, ""), WebMode::Binary, kInternal, "grpc: request message missing"},
      // A unary body holds one message: a second one is refused, not ignored.
      {Frame(0, "abc") + Frame(0, ""), WebMode::Binary, kInternal,
       "grpc: more than one request message for a method that takes one"},
      {Base64Encode(Frame(0, "a")) + Base64Encode(Frame(0, "bc")), WebMode::Text, kInternal,
       "grpc: more than one request message for a method that takes one"},
      // Flag bits 0x02 to 0x7e are reserved.
      {Frame(0x02, "x"), WebMode::Binary, kInternal,
       "grpc: reserved flag bits set in a frame header (0x02)"},
      {Frame(0x40, "x"), WebMode::Binary, kInternal,
       "grpc: reserved flag bits set in a frame header (0x40)"},
      {Frame(0x81, ""), WebMode::Binary, kInternal, "grpc: request message missing"},
      {Frame(0xfe, ""), WebMode::Binary, kInternal,
       "grpc: reserved flag bits set in a frame header (0xfe)"},
  };
  for (const auto& c : cases) {
    // The expected text labels each failure; rows with an empty text are told apart only by the
    // streamed error text.
    SCOPED_TRACE(c.text);
    auto got = TakeRequestMessage(c.body, c.mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status_code(), c.code) << got.error().text();
    // An empty text checks the status code alone, for the base64 rows whose wording is not pinned.
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

// Only protobuf is spoken: a gRPC-web content type naming another sub-format is refused rather
// than decoded as protobuf and answered as "+proto".
TEST(GrpcWeb, ContentSubtypes) {
  // "grpc-webx" and a bare "+" must fail as well: a name that only begins like a gRPC-web type is
  // not taken for protobuf.
  struct Case {
    const char* type;
    bool ok;
  } cases[] = {
      {"application/grpc-web", true},
      {"application/grpc-web+proto", true},
      {"application/grpc-web-text", true},
      {"application/grpc-web-text+proto", true},
      {"application/grpc-web+proto; charset=utf-8", true},
      {"application/grpc-web+json", false},
      {"application/grpc-web-text+json", false},
      {"application/grpc-web+thrift", false},
      {"application/grpc-webx", false},
      {"application/grpc-web+", false},
  };
  for (const auto& c : cases) {
    Status st = CheckContentSubtype(c.type);
    EXPECT_EQ(st.has_value(), c.ok) << c.type;
    // A Status tests true when it holds no error, the same as has_value.
    if (!st) {
      EXPECT_EQ(st.error().status_code(), kUnimplemented);
    }
  }
  // One row pins the exact wording, including the quoted sub-type.
  EXPECT_EQ(CheckContentSubtype("application/grpc-web+json").error().text(),
            "grpc: content sub-type \"+json\" is not supported (only proto)");
}

TEST(GrpcWeb, Timeouts) {
  using namespace std::chrono;
  struct Case {
    const char* value;
    std::optional<nanoseconds> want;
    bool ok;
  } cases[] = {
      {"", std::nullopt, true},
      {"1S", seconds(1), true},
      {"250m", milliseconds(250), true},
      {"2H", hours(2), true},
      {"3M", minutes(3), true},
      {"7u", microseconds(7), true},
      {"99999999n", nanoseconds(99999999), true},
      {"0m", milliseconds(0), true},
      {"S", std::nullopt, false},
      {"123456789S", std::nullopt, false},  // more than 8 digits
      {"10s", std::nullopt, false},
      {"-1S", std::nullopt, false},
      {"1.5S", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = ParseGrpcTimeout(c.value);
    // ASSERT_EQ on has_value stops at a wrong outcome, so the two branches below only read the
    // side that is present.
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.value;
    }
    // Every malformed value, whether it has no digits, nine digits, a lower-case 's', a sign or a
    // dot, fails with 13.
    if (!got) {
      EXPECT_EQ(got.error().status_code(), kInternal);
    }
  }
}

TEST(GrpcWeb, EncodeFrames) {
  // The binary frame must equal the hand-built one; the text frame must be the base64 of that same
  // frame.
  EXPECT_EQ(EncodeMessageFrame("hi", WebMode::Binary), Frame(0, "hi"));
  EXPECT_EQ(EncodeMessageFrame("hi", WebMode::Text), Base64Encode(Frame(0, "hi")));
  EXPECT_EQ(EncodeTrailerFrame(0, "", WebMode::Binary),
            Frame(0x80, "grpc-status: 0\r\ngrpc-message: \r\n"));
  // '%' becomes %25, the space stays, the two UTF-8 bytes of 'ü' become %C3%BC, and the newline
  // becomes %0A.
  EXPECT_EQ(EncodeTrailerFrame(2, "bad 100% ü\n", WebMode::Binary),
            Frame(0x80, "grpc-status: 2\r\ngrpc-message: bad 100%25 %C3%BC%0A\r\n"));
  // Inputs of length 0 to 4 cover every padding case (none, "==", "="), and the last one has a NUL
  // and a high byte.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64DecodeChunks(Base64Encode(s)), s);
    // Two padded chunks joined by CRLF must decode in place to the two inputs one after the other.
    std::string in_place = Base64Encode(s) + "\r\n" + Base64Encode(s);
    ASSERT_TRUE(Base64DecodeInPlace(in_place));
    EXPECT_EQ(in_place, s + s);
  }
}

}  // namespace
}  // namespace vok
