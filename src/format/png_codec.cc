// The PNG reader and the PNG encoder, over libpng. libpng reports errors through a callback
// that must not return; it longjmps back to the setjmp of RunRead or RunEncode, and the frames
// it skips are libpng's own C frames only (the sink's callbacks run between libpng calls).
#include <csetjmp>
#include <cstring>

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/strfmt.h"
#include "format/codecs.h"
#include "format/png_codec.h"

namespace vok {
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

enum class Outcome { Ok, Failed, TooLarge, Refused };

// sink.start outside the setjmp frame, so no object with a destructor lives there.
bool Start(const PNGRowSink& sink, const PNGInfo& info, std::optional<Error>& refusal) {
  Status ok = sink.start(info);
  if (!ok) refusal = ok.error();
  return ok.has_value();
}

// The only function that a longjmp returns to while reading. It holds no C++ object of its own;
// `refusal` receives the error of sink.start.
Outcome RunRead(Reader& r, ErrorState& st, const PNGRowSink& sink, std::optional<Error>& refusal) {
  if (setjmp(st.jump)) return Outcome::Failed;
  png_read_info(r.png, r.info);
  png_uint_32 w = png_get_image_width(r.png, r.info);
  png_uint_32 h = png_get_image_height(r.png, r.info);
  if (!codec::DecodableSize(w, h)) return Outcome::TooLarge;
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  PNGInfo info;
  info.width = static_cast<int>(w);
  info.height = static_cast<int>(h);
  info.channels = png_get_channels(r.png, r.info);
  info.interlaced = passes > 1;
  if (info.channels < 1 || info.channels > 4 ||
      png_get_rowbytes(r.png, r.info) != size_t{w} * info.channels) {
    png_error(r.png, "unexpected row layout");
  }
  if (!Start(sink, info, refusal)) return Outcome::Refused;
  for (int pass = 0; pass < passes; ++pass) {
    const bool last = pass == passes - 1;
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(r.png, sink.row(static_cast<int>(y)), nullptr);
      if (last && sink.done) sink.done(static_cast<int>(y));
    }
  }
  return Outcome::Ok;
}

Status Read(const PNGRowSink& sink, const std::function<void(png_structp)>& setSource) {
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
  setSource(r.png);
  std::optional<Error> refusal;
  switch (RunRead(r, st, sink, refusal)) {
    case Outcome::Ok: return {};
    case Outcome::TooLarge: return Fail(errorImageTooLarge);
    case Outcome::Refused: return Fail(*refusal);
    case Outcome::Failed: break;
  }
  return Fail(Error::New(Sprintf("png: %v", static_cast<const char*>(st.message))));
}

bool HasSignature(std::span<const uint8_t> head) {
  return head.size() >= 8 && png_sig_cmp(head.data(), 0, 8) == 0;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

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

namespace codec {

Result<Image> DecodePNG(std::span<const uint8_t> data) {
  Image img;
  if (Status st = ReadPNG(data, WholeImageSink(img)); !st) return Fail(st.error());
  return img;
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

}  // namespace codec

const Error errorNotPng = Error::Fixed("png: not a PNG file");

Status ReadPNG(std::span<const uint8_t> data, const PNGRowSink& sink) {
  if (!HasSignature(data)) return Fail(errorNotPng);
  MemoryInput in{data};
  return Read(sink, [&in](png_structp png) { png_set_read_fn(png, &in, ReadData); });
}

Status ReadPNGFile(const std::string& path, const PNGRowSink& sink) {
  // Opened without waiting and refused unless a regular file (a FIFO named *.png must not hang).
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<FILE, FileCloser> file(::fdopen(fd->get(), "rb"));
  if (!file) return Fail(Error::FromErrno(errno, "open " + path));
  fd->release();  // the stream owns it now
  uint8_t head[8];
  size_t got = std::fread(head, 1, sizeof head, file.get());
  if (!HasSignature(std::span(head, got))) return Fail(errorNotPng);
  std::rewind(file.get());
  return Read(sink, [&file](png_structp png) { png_init_io(png, file.get()); });
}

PNGRowSink WholeImageSink(Image& img) {
  PNGRowSink sink;
  sink.start = [&img](const PNGInfo& info) -> Status {
    img.width = info.width;
    img.height = info.height;
    img.channels = info.channels;
    img.pix.resize(size_t(info.width) * info.height * info.channels);
    return {};
  };
  sink.row = [&img](int y) { return img.row(y); };
  return sink;
}

}  // namespace vok
