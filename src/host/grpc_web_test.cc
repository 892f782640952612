#include "host/grpc_web.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

std::string Frame(uint8_t flags, const std::string& payload) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(flags);
  uint32_t n = static_cast<uint32_t>(payload.size());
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
    EXPECT_EQ(IsGrpcWebRequest(c.method, c.type), c.grpc_web) << c.method << " " << c.type;
  }
  EXPECT_EQ(GrpcWebModeOf("application/grpc-web-text+proto"), WebMode::Text);
  EXPECT_EQ(GrpcWebModeOf("application/grpc-web+proto"), WebMode::Binary);
}

TEST(GrpcWeb, DecodeValidBodies) {
  std::string two = Frame(0, "abc") + Frame(0, "");
  struct Case {
    std::string body;
    WebMode mode;
    std::vector<std::string> want;
  } cases[] = {
      {Frame(0, "hello"), WebMode::Binary, {"hello"}},
      {Frame(0, ""), WebMode::Binary, {""}},
      {two, WebMode::Binary, {"abc", ""}},
      {Frame(0, "x") + Frame(0x80, "grpc-status: 0\r\n"), WebMode::Binary, {"x"}},
      {"", WebMode::Binary, {}},
      {Base64Encode(Frame(0, "hello")), WebMode::Text, {"hello"}},
      // Several padded base64 chunks one after another, as browsers send them.
      {Base64Encode(Frame(0, "a")) + Base64Encode(Frame(0, "bc")), WebMode::Text, {"a", "bc"}},
      {Base64Encode(Frame(0, "hello")) + "\r\n", WebMode::Text, {"hello"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeRequestBody(c.body, c.mode);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GrpcWeb, DecodeBrokenBodies) {
  std::string big(5, '\0');
  big[1] = 0x00;
  big[2] = 0x40;  // 4 MiB + 1
  big[3] = 0x00;
  big[4] = 0x01;
  struct Case {
    std::string body;
    WebMode mode;
    int code;
  } cases[] = {
      {std::string("\0\0\0", 3), WebMode::Binary, kInternal},               // truncated header
      {Frame(0, "hello").substr(0, 7), WebMode::Binary, kInternal},          // length > body
      {big + std::string(4 * 1024 * 1024 + 1, 'x'), WebMode::Binary, kResourceExhausted},
      {Frame(1, "zz"), WebMode::Binary, kUnimplemented},                     // compressed flag
      {"!!!!", WebMode::Text, kInternal},                                    // not base64
      {"QQ=A", WebMode::Text, kInternal},                                    // data after padding
      {"Q", WebMode::Text, kInternal},                                       // lone sextet
  };
  for (const auto& c : cases) {
    auto got = DecodeRequestBody(c.body, c.mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status_code(), c.code) << got.error().text();
  }
  auto big_err = DecodeRequestBody(big + std::string(4 * 1024 * 1024 + 1, 'x'), WebMode::Binary);
  EXPECT_EQ(big_err.error().text(), "grpc: received message larger than max (4194305 vs. 4194304)");
}

TEST(GrpcWeb, EncodeFrames) {
  EXPECT_EQ(EncodeMessageFrame("hi", WebMode::Binary), Frame(0, "hi"));
  EXPECT_EQ(EncodeMessageFrame("hi", WebMode::Text), Base64Encode(Frame(0, "hi")));
  EXPECT_EQ(EncodeTrailerFrame(0, "", WebMode::Binary),
            Frame(0x80, "grpc-status: 0\r\ngrpc-message: \r\n"));
  EXPECT_EQ(EncodeTrailerFrame(2, "bad 100% ü\n", WebMode::Binary),
            Frame(0x80, "grpc-status: 2\r\ngrpc-message: bad 100%25 %C3%BC%0A\r\n"));
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64DecodeChunks(Base64Encode(s)), s);
  }
}

}  // namespace
}  // namespace vok
