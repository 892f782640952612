// thumb_cli <image> <out.png>: the preview of one image as the image endpoint makes it
// (MakeThumbnail, then PNG), in a process of its own, for comparison with other tools.
// thumb_cli --dims <image>: GetDimensions of the image, printed as WxH.
#include <cstdio>
#include <string>

#include "base/file.h"
#include "format/decode.h"
#include "thumb/thumbnail.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dims") {
    auto dims = vok::GetDimensions(argv[2]);
    if (!dims) {
      std::fprintf(stderr, "thumb_cli: %s\n", dims.error().text().c_str());
      return 1;
    }
    std::printf("%dx%d\n", dims->first, dims->second);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: thumb_cli <image> <out.png>\n");
    return 2;
  }
  auto img = vok::MakeThumbnail(argv[1]);
  if (!img) {
    std::fprintf(stderr, "thumb_cli: %s\n", img.error().text().c_str());
    return 1;
  }
  std::printf("%dx%d\n", img->width, img->height);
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
