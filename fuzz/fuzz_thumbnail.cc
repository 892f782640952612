// MakeThumbnail on arbitrary bytes, the way the image endpoint meets a user's file: the bytes
// are written to a temporary file, previewed, and the preview is encoded as PNG.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "format/decode.h"
#include "thumb/thumbnail.h"

namespace {

void dropConsole(std::string_view) {}

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/fuzz_thumbnail_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempFile file;
  static const bool quiet = (vok::SetLogSink(dropConsole), true);
  (void)quiet;
  if (!vok::WriteFile(file.path, {data, size})) std::abort();
  auto img = vok::MakeThumbnail(file.path);
  if (!img) return 0;
  const int64_t pixels = int64_t{img->width} * img->height;
  if (img->width < 1 || img->height < 1 || pixels > vok::kMaxThumbnailPixels ||
      img->pix.size() != static_cast<size_t>(pixels) * img->channels) {
    std::abort();  // a preview must be a well-formed picture within the pixel limit
  }
  (void)vok::PNGImageToBytes(*img);
  return 0;
}
