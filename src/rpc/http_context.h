// One plain HTTP request as a route handler sees it, and the reply it leaves behind.
#pragma once

#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vok {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

struct HttpContext {
  explicit HttpContext(const HttpRequest& r) : req(r) {}

  const HttpRequest& req;
  std::string client;                                   // peer address, for the request log
  std::unordered_map<std::string, std::string> params;  // ":id" -> "12"
  std::vector<std::string> errors;                      // texts for the request log line

  // Set by Reply; the connection writes it.
  std::optional<http::message_generator> response;
  unsigned status = 0;

  template <class Body>
  void Reply(http::response<Body>&& res) {
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    status = res.result_int();
    if (req.method() == http::verb::head) {
      // A reply to HEAD keeps its headers (Content-Length included) and sends no body.
      http::response<http::empty_body> head{std::move(res.base())};
      response.emplace(std::move(head));
      return;
    }
    response.emplace(std::move(res));
  }

  void Text(http::status st, std::string content_type, std::string body) {
    http::response<http::string_body> res{st, req.version()};
    res.set(http::field::content_type, std::move(content_type));
    res.body() = std::move(body);
    Reply(std::move(res));
  }
};

}  // namespace vok
