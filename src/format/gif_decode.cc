// GIF decoding with giflib: the first frame, drawn on the logical screen. Pixels the frame
// does not cover, and pixels of the transparent colour, come out transparent (RGBA); a frame
// that covers the screen without transparency comes out as RGB.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <gif_lib.h>

#include "base/strfmt.h"
#include "format/codecs.h"

namespace vok::codec {
namespace {

struct MemoryInput {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

int ReadData(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  size_t take = std::min<size_t>(n < 0 ? 0 : static_cast<size_t>(n), in->data.size() - in->pos);
  std::memcpy(out, in->data.data() + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

Error GifError(int code) {
  const char* text = GifErrorString(code);
  return Error::New(Sprintf("gif: %v", text ? text : "decode error"));
}

// Transparent colour index from a graphic control extension, or -1.
int TransparentIndex(const GifByteType* ext) {
  if (ext[0] >= 4 && (ext[1] & 0x01)) return ext[4];
  return -1;
}

}  // namespace

Result<Image> DecodeGIF(std::span<const uint8_t> data) {
  MemoryInput in{data};
  int err = 0;
  GifPtr gif(DGifOpen(&in, ReadData, &err));
  if (!gif) return Fail(GifError(err));
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (sw <= 0 || sh <= 0) return Fail(Error::New("gif: invalid image size"));
  if (!DecodableSize(sw, sh)) return Fail(errorImageTooLarge);

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(GifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Fail(Error::New("gif: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return Fail(GifError(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) transparent = TransparentIndex(ext);
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return Fail(GifError(gif->Error));
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Fail(GifError(gif->Error));
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return Fail(Error::New("gif: no colour table"));
  if (desc.Width <= 0 || desc.Height <= 0 || !DecodableSize(desc.Width, desc.Height)) {
    return Fail(desc.Width <= 0 || desc.Height <= 0 ? Error::New("gif: invalid frame size")
                                                    : errorImageTooLarge);
  }

  // Colour of every index as RGBA; indices past the table are opaque black.
  std::array<std::array<uint8_t, 4>, 256> rgba{};
  for (auto& c : rgba) c = {0, 0, 0, 255};
  for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
    rgba[i] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255};
  }
  if (transparent >= 0) rgba[transparent][3] = 0;
  const bool covers = desc.Left == 0 && desc.Top == 0 && desc.Width >= sw && desc.Height >= sh;

  Image img;
  img.width = sw;
  img.height = sh;
  img.channels = (transparent >= 0 || !covers) ? 4 : 3;
  img.pix.assign(size_t(sw) * sh * img.channels, 0);  // uncovered pixels stay transparent

  // The part of the frame that lies on the screen; the rest is decoded and dropped.
  const int x0 = std::min(desc.Left, sw), x1 = std::min(desc.Left + desc.Width, sw);
  ByteVec line(static_cast<size_t>(desc.Width));
  auto put = [&](int fy) {
    int y = desc.Top + fy;
    if (y >= sh) return;
    uint8_t* out = img.row(y) + size_t(x0) * img.channels;
    for (int x = x0; x < x1; ++x, out += img.channels) {
      std::memcpy(out, rgba[line[x - desc.Left]].data(), img.channels);
    }
  };
  auto read = [&](int fy) -> Status {
    if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
      return Fail(GifError(gif->Error));
    }
    put(fy);
    return {};
  };
  if (desc.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int fy = kStart[pass]; fy < desc.Height; fy += kStep[pass]) {
        if (auto s = read(fy); !s) return Fail(s.error());
      }
    }
  } else {
    for (int fy = 0; fy < desc.Height; ++fy) {
      if (auto s = read(fy); !s) return Fail(s.error());
    }
  }
  return img;
}

}  // namespace vok::codec
