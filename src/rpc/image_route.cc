#include "rpc/image_route.h"

#include "base/log.h"
#include "rpc/assets.h"
#include "rpc/static_file.h"

namespace vok {
namespace {

void notFound(HttpContext& c, const char* why) {
  c.errors.emplace_back(why);
  http::response<http::empty_body> res{http::status::not_found, c.req.version()};
  SetNoCacheHeaders(res);
  c.Reply(std::move(res));
}

// The placeholder picture for an image whose preview cannot be made.
void placeholder(HttpContext& c) {
  auto png = FSByte("/no-thumbnail.png");
  if (!png) {
    // Nothing to show at all: leaving no reply makes the router's fault stage answer 500.
    c.errors.push_back("placeholder picture: " + png.error().text());
    return;
  }
  http::response<http::string_body> res{http::status::ok, c.req.version()};
  // No validator: once the preview can be made, the next request must get it.
  SetNoCacheHeaders(res);
  res.set(http::field::content_type, "image/png");
  res.body() = **png;
  c.Reply(std::move(res));
}

}  // namespace

bool parseImageID(std::string_view text, uint64_t& id) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  id = v;
  return true;
}

void Image(HttpContext& c, taskManager& manager) {
  const std::string& type = c.params["type"];
  uint64_t id = 0;
  if (!parseImageID(c.params["id"], id)) return notFound(c, "image not found");
  LogInfo("image: %v %v", type, id);
  std::shared_ptr<TaskImage> img = manager.GetImage(id);
  if (!img) return notFound(c, "image not found");

  if (type == "original" || type == "compressed") {
    std::string path;
    {
      // The flag and the path are read together, never in the middle of a Restore or of a
      // compression publishing its result (the image's lock is held only for those moves).
      MutexLock lock(img->mutex());
      if (type == "original") {
        path = img->OriginalImagePath();
      } else if (img->IsCompressed.load()) {
        path = img->OutputPath();
      }
    }
    if (path.empty()) return notFound(c, "image not compressed");
    // A damaged copy of the original is never served as if it were the original.
    if (auto ok = img->CheckServedOriginal(path); !ok) {
      LogError("image %v: %v: %v", id, path, ok.error());
      c.errors.push_back(ok.error().text());
      http::response<http::string_body> res{http::status::internal_server_error, c.req.version()};
      SetNoCacheHeaders(res);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = ok.error().text() + "\n";
      return c.Reply(std::move(res));
    }
    return ServeFile(c, path);
  }
  if (type == "thumbnail") {
    auto path = img->ThumbnailImagePath(manager.cache());
    if (path) return ServeFile(c, *path);
    LogWarn("thumbnail %s %s", img->OriginalImagePath(), path.error());
    return placeholder(c);
  }
  notFound(c, "unknown image type");
}

}  // namespace vok
