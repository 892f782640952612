// libpng reports errors through a callback that must not return; it longjmps back to the one
// setjmp in runDecode, which holds no C++ objects of its own: every buffer lives in the caller's
// Decode state, whose destructor runs in the normal way.
#include "thumb/png_shrink.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/strfmt.h"
#include "thumb/resample.h"
#include "thumb/thumbnail.h"

namespace vok {

const Error ErrPngNotStreamable = Error::Fixed("png: not streamable");

namespace {

struct Decode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, std::fclose};
  jmp_buf jump;
  char message[200] = "";
  int box = 0;
  ByteVec row;
  std::optional<BoxShrinker> shrinker;
  ~Decode() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void onError(png_structp png, png_const_charp msg) {
  auto* d = static_cast<Decode*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "%s", msg ? msg : "error");
  longjmp(d->jump, 1);
}

void onWarning(png_structp, png_const_charp) {}

enum class Outcome { Ok, Failed, NotStreamable, TooLarge };

Outcome runDecode(Decode& d) {
  if (setjmp(d.jump)) return Outcome::Failed;
  png_init_io(d.png, d.file.get());
  png_read_info(d.png, d.info);
  const png_uint_32 w = png_get_image_width(d.png, d.info), h = png_get_image_height(d.png, d.info);
  if (uint64_t{w} * h > static_cast<uint64_t>(kMaxDecodePixels)) return Outcome::TooLarge;
  if (png_get_interlace_type(d.png, d.info) != PNG_INTERLACE_NONE) return Outcome::NotStreamable;
  png_set_expand(d.png);
  png_set_scale_16(d.png);
  png_read_update_info(d.png, d.info);
  const int ch = png_get_channels(d.png, d.info);
  if (ch < 1 || ch > 4 || png_get_rowbytes(d.png, d.info) != size_t{w} * ch) {
    png_error(d.png, "unexpected row layout");
  }
  const auto [tw, th] = fitThumbnailBox(static_cast<int>(w), static_cast<int>(h), d.box);
  const int fx = static_cast<int>(std::max<int64_t>(1, w / (2 * int64_t{tw})));
  const int fy = static_cast<int>(std::max<int64_t>(1, h / (2 * int64_t{th})));
  d.shrinker.emplace(static_cast<int>(w), static_cast<int>(h), ch, fx, fy);
  d.row.resize(size_t{w} * ch);
  for (png_uint_32 y = 0; y < h; y++) {
    png_read_row(d.png, d.row.data(), nullptr);
    d.shrinker->AddRow(d.row.data());
  }
  return Outcome::Ok;
}

}  // namespace

Result<ShrunkImage> DecodePNGShrunk(const std::string& path, int box) {
  Decode d;
  d.box = box;
  d.file.reset(std::fopen(path.c_str(), "rbe"));
  if (!d.file) return Fail(Error::FromErrno(errno, "open " + path));
  png_byte sig[8];
  if (std::fread(sig, 1, sizeof sig, d.file.get()) != sizeof sig || png_sig_cmp(sig, 0, sizeof sig) != 0) {
    return Fail(ErrPngNotStreamable);
  }
  std::rewind(d.file.get());
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onError, onWarning);
  if (!d.png) return Fail(Error::New("png: out of memory"));
  // Only IHDR, PLTE, tRNS, IDAT and IEND matter for the pixels. Every other chunk is skipped
  // unread: libpng would otherwise allocate (and clear) whatever a text or profile chunk's
  // length field claims, gigabytes for a few hostile bytes.
  png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  d.info = png_create_info_struct(d.png);
  if (!d.info) return Fail(Error::New("png: out of memory"));
  switch (runDecode(d)) {
    case Outcome::Ok:
      return ShrunkImage{d.shrinker->Take(), static_cast<int>(png_get_image_width(d.png, d.info)),
                         static_cast<int>(png_get_image_height(d.png, d.info))};
    case Outcome::NotStreamable: return Fail(ErrPngNotStreamable);
    case Outcome::TooLarge: return Fail(ErrImageTooLarge);
    case Outcome::Failed: break;
  }
  return Fail(Error::New(Sprintf("png: %v", static_cast<const char*>(d.message))));
}

}  // namespace vok
