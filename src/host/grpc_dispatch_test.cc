/*
 * Tests the gRPC-web dispatch against a small in-memory service: which request heads count as
 * calls, the method and limits a head yields, how the request message is taken out of a body, and
 * the bytes each reply puts on the wire. Heads come from GrpcHead, calls from OpenGrpcCall on
 * TestService, and Capture reads each reply back from the far end of a socket pair and parses it
 * as an HTTP response.
 */
#include "host/grpc_dispatch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vok {
namespace {

using Head = http::request<http::empty_body>;

// A POST head with the given target and content type; with the HTTP/1.1 default and no Connection
// header, the request keeps the connection alive.
Head GrpcHead(const std::string& target, const std::string& type = "application/grpc-web+proto",
              unsigned version = 11) {
  Head h{http::verb::post, target, version};
  h.set(http::field::content_type, type);
  return h;
}

// "Echo" answers with its request, "Empty" takes an EmptyRequest, "Fail" fails with NOT_FOUND,
// "Throw" throws, "Hold" is a server stream.
ServiceDesc TestService() {
  ServiceDesc svc;
  svc.name = "vok.Service";
  MethodDesc echo;
  echo.name = "Echo";
  echo.unary = [](std::string_view req, CallContext&) -> Result<std::string> {
    return std::string(req);
  };
  // Empty keeps Echo's handler but caps its message at kMaxEmptyRequestMessage, so its body limit
  // and decode checks differ from Echo's.
  MethodDesc empty = echo;
  empty.name = "Empty";
  empty.empty_request = true;
  empty.max_message = kMaxEmptyRequestMessage;
  MethodDesc fail;
  fail.name = "Fail";
  fail.unary = [](std::string_view, CallContext&) -> Result<std::string> {
    return Fail(Error::Status(5, "no such image"));
  };
  MethodDesc thrower;
  thrower.name = "Throw";
  thrower.unary = [](std::string_view, CallContext&) -> Result<std::string> {
    throw std::runtime_error("boom");
  };
  MethodDesc wait;  // waits for the client to go (or the deadline), then answers
  wait.name = "Wait";
  // WaitFor returns early once the context reports the client gone, which RunGrpcCall makes happen
  // at the grpc-timeout deadline; the "deadline during the call" case rests on this.
  wait.unary = [](std::string_view, CallContext& ctx) -> Result<std::string> {
    ctx.WaitFor(std::chrono::seconds(30));
    return std::string("late");
  };
  MethodDesc hold;
  hold.name = "Hold";
  hold.server_streaming = true;
  // As a subscription it must take one of the door's places for its method, so with
  // streams_per_method 0 it is refused before its handler runs.
  hold.subscription = true;
  hold.stream = [](std::string, const std::shared_ptr<StreamSink>&) -> Status { return {}; };
  svc.methods = {echo, empty, fail, thrower, wait, hold};
  return svc;
}

TEST(GrpcDispatch, WhichRequestsAreCalls) {
  EXPECT_TRUE(IsGrpcCall(GrpcHead("/vok.Service/Echo")));
  EXPECT_TRUE(IsGrpcCall(GrpcHead("/vok.Service/Echo", "application/grpc-web-text")));
  EXPECT_FALSE(IsGrpcCall(GrpcHead("/vok.Service/Echo", "application/json")));
  // The content type alone is not enough: a GET with the gRPC-web type is not a call.
  Head get = GrpcHead("/vok.Service/Echo");
  get.method(http::verb::get);
  EXPECT_FALSE(IsGrpcCall(get));
}

TEST(GrpcDispatch, TheHeadNamesTheMethodAndTheLimits) {
  const ServiceDesc svc = TestService();
  // A head whose method is not found keeps the small defaults, kMaxEmptyGrpcBody and
  // kMaxEmptyRequestMessage, and fails with UNIMPLEMENTED; the query string is cut before lookup.
  struct Case {
    std::string target;
    std::string error;  // empty: the method is found
    uint64_t body_limit;
    size_t message_limit;
  } cases[] = {
      {"/vok.Service/Echo", "", kMaxRequestMessage + 5 + kGrpcBodySlack, kMaxRequestMessage},
      {"/vok.Service/Echo?x=1", "", kMaxRequestMessage + 5 + kGrpcBodySlack, kMaxRequestMessage},
      {"/vok.Service/Empty", "", kMaxEmptyRequestMessage + 5 + kGrpcBodySlack,
       kMaxEmptyRequestMessage},
      {"/vok.Service/Nope", "unknown method Nope for service vok.Service", kMaxEmptyGrpcBody,
       kMaxEmptyRequestMessage},
      {"/Other/Echo", "unknown service Other", kMaxEmptyGrpcBody, kMaxEmptyRequestMessage},
      {"/Echo", "malformed method name: \"/Echo\"", kMaxEmptyGrpcBody, kMaxEmptyRequestMessage},
      {"Echo", "malformed method name: \"Echo\"", kMaxEmptyGrpcBody, kMaxEmptyRequestMessage},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    GrpcCall call = OpenGrpcCall(GrpcHead(tc.target), svc);
    if (tc.error.empty()) {
      ASSERT_TRUE(call.method.has_value()) << call.method.error().text();
    } else {
      ASSERT_FALSE(call.method.has_value());
      EXPECT_EQ(call.method.error().text(), tc.error);
      EXPECT_EQ(call.method.error().status_code(), kUnimplemented);
    }
    EXPECT_EQ(call.body_limit, tc.body_limit);
    EXPECT_EQ(call.message_limit, tc.message_limit);
  }
  // For an HTTP/1.0 head in text mode, the limit is the base64 length of a full frame plus slack:
  // (4194304 + 5 + 2) / 3 * 4 + 1024 = 5593436 bytes. Without a Connection header, such a request
  // does not keep the connection.
  GrpcCall text = OpenGrpcCall(GrpcHead("/vok.Service/Echo", "application/grpc-web-text", 10), svc);
  EXPECT_EQ(text.body_limit, (kMaxRequestMessage + 5 + 2) / 3 * 4 + kGrpcBodySlack);
  EXPECT_EQ(text.mode, WebMode::Text);
  EXPECT_EQ(text.version, 10u);
  EXPECT_FALSE(text.keep_alive);
}

// What the head says beyond the method: a sub-format other than proto, and the client's
// deadline. A call that cannot run is refused before its body is read.
TEST(GrpcDispatch, TheHeadsSubformatAndTimeout) {
  const ServiceDesc svc = TestService();
  // Code 0 means the call can run. Otherwise it is the head's own error, and the body limit stays
  // at kMaxEmptyGrpcBody, so a large body is refused unread.
  struct Case {
    const char* name;
    std::string type;
    std::string timeout;
    int code;  // 0: the call can run
    bool deadline;
  } cases[] = {
      {"proto", "application/grpc-web+proto", "", 0, false},
      {"json", "application/grpc-web+json", "", kUnimplemented, false},
      {"text json", "application/grpc-web-text+json", "", kUnimplemented, false},
      {"timeout", "application/grpc-web", "5S", 0, true},
      {"bad timeout", "application/grpc-web", "5 seconds", kInternal, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Head h = GrpcHead("/vok.Service/Echo", tc.type);
    // A grpc-timeout is digits and one unit letter: "5S" sets a deadline, while "5 seconds" fails
    // as INTERNAL. A json sub-type fails as UNIMPLEMENTED in binary and in text mode.
    if (!tc.timeout.empty()) h.set("grpc-timeout", tc.timeout);
    GrpcCall call = OpenGrpcCall(h, svc);
    EXPECT_EQ(call.method.has_value(), tc.code == 0);
    if (!call.method) {
      EXPECT_EQ(call.method.error().status_code(), tc.code);
      EXPECT_EQ(call.body_limit, kMaxEmptyGrpcBody);
    }
    EXPECT_EQ(call.deadline.has_value(), tc.deadline);
  }
}

TEST(GrpcDispatch, TheRequestMessageOutOfTheBody) {
  const ServiceDesc svc = TestService();
  const GrpcCall echo = OpenGrpcCall(GrpcHead("/vok.Service/Echo"), svc);
  const GrpcCall empty = OpenGrpcCall(GrpcHead("/vok.Service/Empty"), svc);
  const GrpcCall nope = OpenGrpcCall(GrpcHead("/vok.Service/Nope"), svc);
  // One binary frame: a zero flag byte, the length 5 as four big-endian bytes, then the payload,
  // ten bytes in all.
  const std::string frame = EncodeMessageFrame("hello", WebMode::Binary);
  // The failing rows are a second message frame, an empty body, an unknown method carried over
  // from the head, and a frame over Empty's limit, which the length check refuses before anything
  // else.
  struct Case {
    const char* name;
    const GrpcCall* call;
    std::string body;
    std::string message;  // when it decodes
    int code;             // when it does not
  } cases[] = {
      {"one", &echo, frame, "hello", 0},
      {"two", &echo, frame + EncodeMessageFrame("x", WebMode::Binary), "", kInternal},
      {"no message", &echo, "", "", kInternal},
      {"unknown method", &nope, frame, "", kUnimplemented},
      {"too large for an empty request", &empty,
       EncodeMessageFrame(std::string(kMaxEmptyRequestMessage + 1, 'x'), WebMode::Binary), "",
       kResourceExhausted},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DecodeGrpcRequest(*tc.call, tc.body);
    if (tc.code == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, tc.message);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status_code(), tc.code) << got.error().text();
    }
  }
  auto missing = DecodeGrpcRequest(echo, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "grpc: request message missing");
}

// What a unary reply puts on the wire, read back from the other end of a socket pair.
struct Wire {
  // The value the function under test returned, compared below with the keep-alive the reply
  // announces.
  bool more = false;  // what the dispatch returned
  http::response<http::string_body> res;
};

// The writer is destroyed and its end closed before reading, so the read loop ends at end of file.
// The whole reply is written before any read, so the socket buffer holds it.
template <class F>
Wire Capture(F&& write) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Wire w;
  {
    TimedWriter out(fds[0]);
    w.more = write(out);
  }
  ::close(fds[0]);
  std::string wire;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) wire.append(buf, static_cast<size_t>(n));
  ::close(fds[1]);
  http::response_parser<http::string_body> p;
  // Eager parsing takes the body in the same put as the head, so one call parses the whole reply,
  // and is_done shows it was complete.
  p.eager(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(wire), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.is_done()) << wire;
  w.res = p.release();
  return w;
}

TEST(GrpcDispatch, UnaryRepliesAndErrors) {
  const ServiceDesc svc = TestService();
  FrontDoor door;
  DoorLimits limits;
  limits.streams_per_method = 0;  // every stream is refused
  // Opens the head with an optional grpc-timeout, then forces keep_alive so that one table tests
  // both returns.
  auto call = [&](const std::string& method, bool keep_alive = true,
                  const std::string& timeout = "") {
    Head h = GrpcHead("/vok.Service/" + method);
    if (!timeout.empty()) h.set("grpc-timeout", timeout);
    GrpcCall c = OpenGrpcCall(h, svc);
    c.keep_alive = keep_alive;
    return c;
  };
  const auto trailer = [](int code, std::string_view text) {
    return EncodeTrailerFrame(code, text, WebMode::Binary);
  };
  // Every row's write runs while the table is built, before the checking loop.
  struct Case {
    const char* name;
    Wire wire;
    bool more;
    std::string body;
  } cases[] = {
      {"answer", Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Echo"), "hi", door, limits); }),
       true, EncodeMessageFrame("hi", WebMode::Binary) + trailer(kOK, "")},
      {"answer, then close",
       Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Echo", false), "hi", door, limits); }),
       false, EncodeMessageFrame("hi", WebMode::Binary) + trailer(kOK, "")},
      {"handler error", Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Fail"), "", door, limits); }),
       true, trailer(5, "no such image")},
      {"exception", Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Throw"), "", door, limits); }),
       true, trailer(kInternal, "grpc: internal error: boom")},
      {"stream over the cap",
       Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Hold"), "", door, limits); }), true,
       trailer(kResourceExhausted, "grpc: too many open Hold streams (at most 0 at once)")},
      {"error", Capture([&](TimedWriter& o) { return WriteGrpcError(o, call("Echo"), Error::New("plain")); }),
       true, trailer(kUnknown, "plain")},
      {"body too large",
       Capture([&](TimedWriter& o) {
         // Echo's limit in binary mode is 4194304 + 5 + 1024 = 4195333, the number in the expected
         // text.
         WriteGrpcBodyTooLarge(o, call("Echo"));
         // This reply always closes the connection, so the lambda returns false to match its
         // keep-alive.
         return false;
       }),
       false,
       trailer(kResourceExhausted, "grpc: received message larger than max (request body over 4195333 bytes)")},
      {"deadline passed before the call",
       Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Echo", true, "0n"), "hi", door, limits); }),
       true, trailer(kDeadlineExceeded, "context deadline exceeded")},
      // The handler's wait ends at the deadline, not after its 30 s.
      {"deadline during the call",
       Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Wait", true, "50m"), "", door, limits); }),
       true, trailer(kDeadlineExceeded, "context deadline exceeded")},
      {"deadline not reached",
       Capture([&](TimedWriter& o) { return RunGrpcCall(o, call("Echo", true, "1H"), "hi", door, limits); }),
       true, EncodeMessageFrame("hi", WebMode::Binary) + trailer(kOK, "")},
      {"body too large, unknown method",
       Capture([&](TimedWriter& o) {
         WriteGrpcBodyTooLarge(o, call("Nope"));
         return false;
       }),
       false, trailer(kUnimplemented, "unknown method Nope for service vok.Service")},
  };
  // Error::New carries no status, so the "error" row ends with UNKNOWN. "0n" sets the deadline at
  // the moment the head is opened, which has passed when RunGrpcCall first checks.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.wire.more, tc.more);
    // Every reply, errors included, is an HTTP 200; the gRPC status travels only in the trailer
    // frame.
    EXPECT_EQ(tc.wire.res.result_int(), 200u);
    EXPECT_EQ(tc.wire.res[http::field::content_type], "application/grpc-web+proto");
    EXPECT_EQ(tc.wire.res.keep_alive(), tc.more);
    // The exposed list names every header of the reply.
    const std::string exposed(tc.wire.res[http::field::access_control_expose_headers]);
    // Each header, content-length included, must appear in the exposed list, which SetGrpcHeaders
    // builds after the framing is set.
    for (const auto& f : tc.wire.res) {
      if (f.name() == http::field::access_control_expose_headers) continue;
      EXPECT_NE(exposed.find(f.name_string()), std::string::npos) << f.name_string();
    }
    EXPECT_EQ(tc.wire.res.body(), tc.body);
  }
}

}  // namespace
}  // namespace vok
