#include "host/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "base/log.h"
#include "rpc/image_route.h"
#include "rpc/info.h"

namespace vok {
namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Writes the fault and the stack of the recovering frame to standard error.
void ReportFault(const HttpContext& c, std::string_view what) {
  constexpr size_t kNoCap = static_cast<size_t>(-1);
  std::string head = "[Recovery] panic recovered: " + LogSafeText(what, kNoCap) + "\n" +
                     LogSafeText(c.req.method_string(), kNoCap) + " " +
                     LogSafeText(c.req.target(), kNoCap) + "\n";
  std::fwrite(head.data(), 1, head.size(), stderr);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
}


// The text as it may stand inside an HTML attribute or element.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Status 500 with an empty body and no Content-Type at all.
void InternalError(HttpContext& c) {
  c.response.reset();
  c.Reply(http::response<http::string_body>{http::status::internal_server_error, c.req.version()});
}

}  // namespace

void HttpRouter::Handle(std::string method, std::string pattern, std::string handler_name,
                        RouteHandler h) {
  if (debug_) {
    Println("[debug] %v %v --> %v", method, pattern, handler_name);
  }
  routes_.push_back({std::move(method), SplitPath(pattern), std::move(handler_name), std::move(h)});
}

const HttpRouter::Route* HttpRouter::Match(std::string_view method, std::string_view path,
                                           HttpContext* c) const {
  if (path.empty() || path[0] != '/') return nullptr;
  // "/info/" must not match "/info": the trailing slash is part of the path.
  bool trailing = path.size() > 1 && path.back() == '/';
  if (trailing || path.find("//") != std::string_view::npos) return nullptr;
  auto segs = SplitPath(path);
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      ok = (!p.empty() && p[0] == ':') || p == segs[i];
    }
    if (!ok) continue;
    if (c) {
      for (size_t i = 0; i < segs.size(); ++i)
        if (r.segments[i][0] == ':') c->params[r.segments[i].substr(1)] = segs[i];
    }
    return &r;
  }
  return nullptr;
}

void HttpRouter::Dispatch(HttpContext& c, std::string_view path) const {
  std::string_view method = c.req.method_string();
  if (const Route* r = Match(method, path, &c)) {
    r->handler(c);
    return;
  }
  if (method == "GET" && path.size() > 1 && path.back() == '/') {
    std::string_view shorter = path.substr(0, path.size() - 1);
    if (Match(method, shorter, nullptr)) {
      std::string target(shorter);
      std::string_view full = c.req.target();
      if (auto q = full.find('?'); q != std::string_view::npos) target += full.substr(q);
      http::response<http::string_body> res{http::status::moved_permanently, c.req.version()};
      res.set(http::field::location, target);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + HtmlEscape(target) + "\">Moved Permanently</a>.\n\n";
      c.Reply(std::move(res));
      return;
    }
  }
  c.Text(http::status::not_found, "text/plain", "404 page not found");
}

void HttpRouter::Serve(HttpContext& c) const {
  auto start = std::chrono::steady_clock::now();
  std::string_view target = c.req.target();
  std::string_view path = target.substr(0, target.find('?'));
  try {
    Dispatch(c, path);
    if (!c.response) {
      ReportFault(c, "handler left no response");
      InternalError(c);
    }
  } catch (const std::exception& e) {
    ReportFault(c, e.what());
    InternalError(c);
  } catch (...) {
    ReportFault(c, "unknown fault");
    InternalError(c);
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count();
  ConsoleWrite(RequestLogLine(c.status, us, c.client, c.req.method_string(), path, c.errors) +
               "\n");
}

std::string RequestLogLine(unsigned status, double micros, std::string_view client,
                           std::string_view method, std::string_view path,
                           const std::vector<std::string>& errors) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  char took[32];
  if (micros < 1000) {
    std::snprintf(took, sizeof took, "%.3fµs", micros);
  } else if (micros < 1e6) {
    std::snprintf(took, sizeof took, "%.3fms", micros / 1e3);
  } else {
    std::snprintf(took, sizeof took, "%.3fs", micros / 1e6);
  }
  char line[512];
  std::snprintf(line, sizeof line, "[HTTP] %s | %3u | %13s | %15.*s | %-7.*s \"%.*s\"", when, status,
                took, static_cast<int>(client.size()), client.data(),
                static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()),
                path.data());
  std::string out = line;
  for (size_t i = 0; i < errors.size(); ++i) {
    out += (i == 0 ? " | error: " : "; ");
    out += errors[i];
  }
  return out;
}

HttpRouter Router(bool debug, taskManager& manager) {
  HttpRouter r;
  r.SetDebug(debug);
  r.Handle("GET", "/image/:id/:type", "Image", [&manager](HttpContext& c) { Image(c, manager); });
  r.Handle("GET", "/info", "Info", Info);
  return r;
}

}  // namespace vok
