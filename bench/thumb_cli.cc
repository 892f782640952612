// thumb_cli <image> <out.png>: the preview of one image as the image endpoint makes it
// (MakeThumbnail, then PNG), in a process of its own, for comparison with other tools.
#include <cstdio>

#include "base/file.h"
#include "format/decode.h"
#include "thumb/thumbnail.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: thumb_cli <image> <out.png>\n");
    return 2;
  }
  auto img = vok::MakeThumbnail(argv[1]);
  if (!img) {
    std::fprintf(stderr, "thumb_cli: %s\n", img.error().text().c_str());
    return 1;
  }
  auto png = vok::PNGImageToBytes(*img);
  if (!png) {
    std::fprintf(stderr, "thumb_cli: %s\n", png.error().text().c_str());
    return 1;
  }
  if (auto st = vok::WriteFile(argv[2], *png); !st) {
    std::fprintf(stderr, "thumb_cli: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
