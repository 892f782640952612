// The router for plain HTTP requests: a request-log stage and a fault-recovery stage around a
// table of (method, path pattern) routes. Unmatched GETs with one trailing slash too many are
// redirected (301); everything else unmatched gets 404 "404 page not found". No 405 replies.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/http_context.h"
#include "task/manager.h"

namespace vok {

using RouteHandler = std::function<void(HttpContext&)>;

class HttpRouter {
 public:
  // `pattern` segments starting with ':' match one non-empty path segment ("/image/:id/:type").
  void Handle(std::string method, std::string pattern, std::string handler_name, RouteHandler h);

  // Runs the pipeline for one request; always leaves a response in `c` and writes the request
  // log line to standard output. Thread-safe: the table is read-only once serving starts.
  void Serve(HttpContext& c) const;

  // In debug mode the route table is printed when routes are added.
  void SetDebug(bool debug) { debug_ = debug; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string handler_name;
    RouteHandler handler;
  };
  const Route* Match(std::string_view method, std::string_view path, HttpContext* c) const;
  void Dispatch(HttpContext& c, std::string_view path) const;

  std::vector<Route> routes_;
  bool debug_ = false;
};

// The application's router: GET /image/:id/:type and GET /info.
HttpRouter Router(bool debug, taskManager& manager);

// The request log line (without line end) for tests and for the router.
std::string RequestLogLine(unsigned status, double micros, std::string_view client,
                           std::string_view method, std::string_view path,
                           const std::vector<std::string>& errors);

}  // namespace vok
