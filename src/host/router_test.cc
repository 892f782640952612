#include "host/router.h"
#include "task/test_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"

namespace vok {
namespace {

std::string* g_out;
void Capture(std::string_view s) { g_out->append(s); }

struct Reply {
  unsigned status;
  std::string location, content_type, body;
  bool has_content_type = false;
  std::unordered_map<std::string, std::string> params;
};

Reply Call(const HttpRouter& r, http::verb verb, std::string target) {
  HttpRequest req{verb, target, 11};
  HttpContext c(req);
  c.client = "127.0.0.1:1";
  r.Serve(c);
  // Render the reply the way the connection would, then read back what matters.
  Reply out{c.status, "", "", "", false, c.params};
  auto& gen = *c.response;
  boost::beast::error_code ec;
  std::string wire;
  while (!gen.is_done()) {
    auto bufs = gen.prepare(ec);
    for (auto b : bufs) wire.append(static_cast<const char*>(b.data()), b.size());
    gen.consume(boost::asio::buffer_size(bufs));
  }
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.skip(verb == http::verb::head);
  p.put(boost::asio::buffer(wire), ec);
  if (!p.is_done()) p.put_eof(ec);
  out.location = std::string(p.get()[http::field::location]);
  out.content_type = std::string(p.get()[http::field::content_type]);
  out.has_content_type = p.get().count(http::field::content_type) > 0;
  out.body = p.get().body();
  return out;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_out = &log_;
    SetLogSink(Capture);
  }
  void TearDown() override { SetLogSink(nullptr); }
  std::string log_;
};

TEST_F(RouterTest, AppRoutes) {
  testing::TestCache cache;
  taskManager manager(*cache, 1);
  HttpRouter r = Router(false, manager);
  struct Case {
    http::verb verb;
    std::string target;
    unsigned status;
    std::string location, body;
  } cases[] = {
      {http::verb::get, "/info", 200, "", R"({"ack":true})"},
      {http::verb::get, "/info?x=1", 200, "", R"({"ack":true})"},
      {http::verb::get, "/info/", 301, "/info", ""},
      {http::verb::get, "/info/?x=1", 301, "/info?x=1", ""},
      {http::verb::get, "/info//", 404, "", "404 page not found"},
      {http::verb::head, "/info", 404, "", ""},
      {http::verb::options, "/Service/Compress", 404, "", "404 page not found"},
      {http::verb::post, "/Service/Compress", 404, "", "404 page not found"},
      {http::verb::post, "/info", 404, "", "404 page not found"},
      {http::verb::get, "/nothing", 404, "", "404 page not found"},
      {http::verb::get, "/", 404, "", "404 page not found"},
  };
  for (const auto& c : cases) {
    Reply got = Call(r, c.verb, c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
    if (c.status != 301) {
      EXPECT_EQ(got.body, c.body) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(got.content_type, "text/plain");
    }
  }
  EXPECT_EQ(Call(r, http::verb::get, "/info").content_type, "application/json; charset=utf-8");
  // One request log line per request.
  EXPECT_NE(log_.find("| 301 |"), std::string::npos);
  EXPECT_NE(log_.find("GET     \"/info\""), std::string::npos);
}

TEST_F(RouterTest, RedirectBodyEscapesTheTarget) {
  testing::TestCache cache;
  taskManager manager(*cache, 1);
  HttpRouter r = Router(false, manager);
  Reply got = Call(r, http::verb::get, "/info/?q=\"><script>alert('x')</script>&b");
  EXPECT_EQ(got.status, 301u);
  EXPECT_EQ(got.location, "/info?q=\"><script>alert('x')</script>&b");
  EXPECT_EQ(got.body.find("<script>"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("/info?q=&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;b"),
            std::string::npos)
      << got.body;
}

TEST_F(RouterTest, ParamsAndErrorsReachTheLog) {
  HttpRouter r;
  r.Handle("GET", "/image/:id/:type", "Image", [](HttpContext& c) {
    c.errors.push_back("no such image " + c.params["id"]);
    c.Text(http::status::not_found, "text/plain", "");
  });
  Reply got = Call(r, http::verb::get, "/image/12/thumbnail");
  EXPECT_EQ(got.params["id"], "12");
  EXPECT_EQ(got.params["type"], "thumbnail");
  EXPECT_EQ(Call(r, http::verb::get, "/image/12").status, 404u);
  EXPECT_NE(log_.find("no such image 12"), std::string::npos);
}

TEST_F(RouterTest, FaultBecomes500AndTheRouterGoesOn) {
  HttpRouter r;
  r.Handle("GET", "/boom", "Boom", [](HttpContext&) { throw std::runtime_error("broken invariant"); });
  r.Handle("GET", "/silent", "Silent", [](HttpContext&) {});
  r.Handle("GET", "/ok", "Ok", [](HttpContext& c) { c.Text(http::status::ok, "text/plain", "ok"); });
  ::testing::internal::CaptureStderr();
  Reply boom = Call(r, http::verb::get, "/boom");
  Reply silent = Call(r, http::verb::get, "/silent");
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500u);
  EXPECT_EQ(boom.body, "");
  EXPECT_FALSE(boom.has_content_type) << boom.content_type;
  EXPECT_EQ(silent.status, 500u);
  EXPECT_FALSE(silent.has_content_type) << silent.content_type;
  EXPECT_NE(report.find("broken invariant"), std::string::npos);
  EXPECT_NE(report.find("handler left no response"), std::string::npos);
  EXPECT_EQ(Call(r, http::verb::get, "/ok").body, "ok");
}

}  // namespace
}  // namespace vok
