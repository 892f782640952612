// PNG decoding and encoding with libpng. libpng reports errors through a callback that must
// not return; it longjmps back to the setjmp in this file, and the frames it skips are
// libpng's own C frames only.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "base/strfmt.h"
#include "format/codecs.h"

namespace vok::codec {
namespace {

struct ErrorState {
  jmp_buf jump;
  char message[200];
};

void OnError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "error");
  longjmp(st->jump, 1);
}

void OnWarning(png_structp, png_const_charp) {}

struct MemoryInput {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

void ReadData(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
  if (n > in->data.size() - in->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, in->data.data() + in->pos, n);
  in->pos += n;
}

void WriteData(png_structp png, png_bytep in, png_size_t n) {
  static_cast<ByteVec*>(png_get_io_ptr(png))->insert(
      static_cast<ByteVec*>(png_get_io_ptr(png))->end(), in, in + n);
}

void Flush(png_structp) {}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Writer() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

enum class Outcome { Ok, Failed, TooLarge };

// The only function that a longjmp returns to while decoding.
Outcome RunDecode(Reader& r, ErrorState& st, MemoryInput& in, Image& img) {
  if (setjmp(st.jump)) return Outcome::Failed;
  png_set_read_fn(r.png, &in, ReadData);
  png_read_info(r.png, r.info);
  png_uint_32 w = png_get_image_width(r.png, r.info);
  png_uint_32 h = png_get_image_height(r.png, r.info);
  if (!DecodableSize(w, h)) return Outcome::TooLarge;
  // Everything to 8-bit grey, grey + alpha, RGB or RGBA: palettes and low bit depths expand,
  // a tRNS chunk becomes an alpha channel, 16-bit samples are scaled (rounded) to 8 bits.
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.channels = png_get_channels(r.png, r.info);
  if (img.channels < 1 || img.channels > 4 || png_get_rowbytes(r.png, r.info) !=
      size_t{w} * img.channels) {
    png_error(r.png, "unexpected row layout");
  }
  img.pix.resize(size_t{w} * h * img.channels);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(r.png, img.row(static_cast<int>(y)), nullptr);
  }
  return Outcome::Ok;
}

// The only function that a longjmp returns to while encoding.
bool RunEncode(Writer& wr, ErrorState& st, const Image& img, ByteVec& out) {
  if (setjmp(st.jump)) return false;
  static constexpr int kColorType[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                       PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(wr.png, &out, WriteData, Flush);
  png_set_IHDR(wr.png, wr.info, static_cast<png_uint_32>(img.width),
               static_cast<png_uint_32>(img.height), 8, kColorType[img.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wr.png, wr.info);
  for (int y = 0; y < img.height; ++y) png_write_row(wr.png, img.row(y));
  png_write_end(wr.png, nullptr);
  return true;
}

}  // namespace

Result<Image> DecodePNG(std::span<const uint8_t> data) {
  ErrorState st{};
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
  if (!r.png) return Fail(Error::New("png: out of memory"));
  // Only IHDR, PLTE, tRNS, IDAT and IEND matter for the pixels. Every other chunk is skipped
  // unread: libpng would otherwise allocate (and clear) whatever a text or profile chunk's
  // length field claims, gigabytes for a few hostile bytes.
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  r.info = png_create_info_struct(r.png);
  if (!r.info) return Fail(Error::New("png: out of memory"));
  MemoryInput in{data};
  Image img;
  switch (RunDecode(r, st, in, img)) {
    case Outcome::Ok: return img;
    case Outcome::TooLarge: return Fail(ErrImageTooLarge);
    case Outcome::Failed: break;
  }
  return Fail(Error::New(Sprintf("png: %v", static_cast<const char*>(st.message))));
}

Result<ByteVec> EncodePNG(const Image& img) {
  if (img.width <= 0 || img.height <= 0 || img.channels < 1 || img.channels > 4 ||
      img.pix.size() != size_t(img.width) * img.height * img.channels) {
    return Fail(Error::New("png: invalid image"));
  }
  ErrorState st{};
  Writer wr;
  wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
  if (!wr.png) return Fail(Error::New("png: out of memory"));
  wr.info = png_create_info_struct(wr.png);
  if (!wr.info) return Fail(Error::New("png: out of memory"));
  ByteVec out;
  if (!RunEncode(wr, st, img, out)) {
    return Fail(Error::New(Sprintf("png: %v", static_cast<const char*>(st.message))));
  }
  return out;
}

}  // namespace vok::codec
