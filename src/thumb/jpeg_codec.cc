// libjpeg error handling: libjpeg reports a fatal error by calling error_exit, which must not
// return. We longjmp back to the one setjmp of the operation in progress. The functions that
// call setjmp (readHeader, decodeScaled, encode) hold no C++ objects with destructors, and the
// callbacks that may raise an error hold none either, so no destructor is ever skipped; every
// resource lives in a heap State whose destructor runs in the normal way afterwards.
#include "thumb/jpeg_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace vok {
namespace {

const Error errJpegTooLarge = Error::Fixed("jpeg: image too large to decode");
const Error errJpegBadImage = Error::Fixed("jpeg: cannot encode an empty image");

// A progressive file can hold any number of scans, each a pass over the whole coefficient
// buffer; past this many the input is hostile, not a photograph.
constexpr int kMaxScans = 100;
constexpr size_t kInputBufSize = 64 * 1024;

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

[[noreturn]] void errorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}

// Warnings (corrupt data, premature end of file) are not printed; libjpeg fills what is missing.
void silentMessage(j_common_ptr) {}

void installErrors(ErrorMgr& e, j_common_ptr c) {
  c->err = jpeg_std_error(&e.pub);
  e.pub.error_exit = errorExit;
  e.pub.output_message = silentMessage;
  e.msg[0] = '\0';
}

void scanLimit(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<ErrorMgr*>(c->err);
    std::snprintf(e->msg, sizeof e->msg, "progressive JPEG has more than %d scans", kMaxScans);
    longjmp(e->jump, 1);
  }
}

// Source manager over a file descriptor with a 64 KiB buffer. At end of file it inserts an EOI
// marker after a warning, the way libjpeg's stdio source does, so a truncated file still decodes.
struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  bool started;
  JOCTET buf[kInputBufSize];
};

void initSource(j_decompress_ptr c) { reinterpret_cast<FdSource*>(c->src)->started = false; }

boolean fillInput(j_decompress_ptr c) {
  auto* s = reinterpret_cast<FdSource*>(c->src);
  ssize_t n;
  do {
    n = ::read(s->fd, s->buf, kInputBufSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) ERREXIT(c, JERR_FILE_READ);
  if (n == 0) {
    if (!s->started) ERREXIT(c, JERR_INPUT_EMPTY);
    WARNMS(c, JWRN_JPEG_EOF);
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buf;
  s->pub.bytes_in_buffer = static_cast<size_t>(n);
  s->started = true;
  return TRUE;
}

void skipInput(j_decompress_ptr c, long count) {
  if (count <= 0) return;
  auto* s = reinterpret_cast<FdSource*>(c->src);
  while (count > static_cast<long>(s->pub.bytes_in_buffer)) {
    count -= static_cast<long>(s->pub.bytes_in_buffer);
    fillInput(c);
  }
  s->pub.next_input_byte += count;
  s->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

void termSource(j_decompress_ptr) {}

// Destination manager into a malloc'd buffer that this code owns, so an error half-way leaves
// nothing dangling (libjpeg's own memory destination does not tell us its last buffer).
struct GrowDest {
  jpeg_destination_mgr pub;
  JOCTET* buf;
  size_t cap;
  size_t size;
};

void initDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<GrowDest*>(c->dest);
  d->cap = 64 * 1024;
  d->buf = static_cast<JOCTET*>(std::malloc(d->cap));
  if (d->buf == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = d->cap;
}

boolean growDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<GrowDest*>(c->dest);
  auto* grown = static_cast<JOCTET*>(std::realloc(d->buf, d->cap * 2));
  if (grown == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
  d->buf = grown;
  d->pub.next_output_byte = d->buf + d->cap;
  d->pub.free_in_buffer = d->cap;
  d->cap *= 2;
  return TRUE;
}

void termDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<GrowDest*>(c->dest);
  d->size = d->cap - d->pub.free_in_buffer;
}

struct EncodeState {
  jpeg_compress_struct cinfo{};
  ErrorMgr err{};
  GrowDest dest{};
  ~EncodeState() {
    jpeg_destroy_compress(&cinfo);  // safe on a zeroed struct (no memory manager yet)
    std::free(dest.buf);
  }
};

bool encode(EncodeState& s, const Image& img, int quality) {
  installErrors(s.err, reinterpret_cast<j_common_ptr>(&s.cinfo));
  if (setjmp(s.err.jump)) return false;
  jpeg_create_compress(&s.cinfo);
  s.dest.pub.init_destination = initDest;
  s.dest.pub.empty_output_buffer = growDest;
  s.dest.pub.term_destination = termDest;
  s.cinfo.dest = &s.dest.pub;
  s.cinfo.image_width = static_cast<JDIMENSION>(img.width);
  s.cinfo.image_height = static_cast<JDIMENSION>(img.height);
  s.cinfo.input_components = img.channels;
  s.cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo, quality, TRUE);
  jpeg_start_compress(&s.cinfo, TRUE);
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.row(static_cast<int>(s.cinfo.next_scanline)));
    jpeg_write_scanlines(&s.cinfo, &row, 1);
  }
  jpeg_finish_compress(&s.cinfo);
  return true;
}

}  // namespace

struct JpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  jpeg_progress_mgr progress{};
  FdSource src{};
  UniqueFd fd;
  ~State() { jpeg_destroy_decompress(&cinfo); }  // safe on a zeroed struct
};

namespace {

bool readHeader(JpegDecoder::State& s) {
  installErrors(s.err, reinterpret_cast<j_common_ptr>(&s.cinfo));
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.progress.progress_monitor = scanLimit;
  s.cinfo.progress = &s.progress;
  s.src.fd = s.fd.get();
  s.src.pub.init_source = initSource;
  s.src.pub.fill_input_buffer = fillInput;
  s.src.pub.skip_input_data = skipInput;
  s.src.pub.resync_to_restart = jpeg_resync_to_restart;
  s.src.pub.term_source = termSource;
  s.cinfo.src = &s.src.pub;
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

bool decodeScaled(JpegDecoder::State& s, int m, Image* out) {
  if (setjmp(s.err.jump)) return false;
  s.cinfo.scale_num = static_cast<unsigned>(m);
  s.cinfo.scale_denom = 8;
  switch (s.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: s.cinfo.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: s.cinfo.out_color_space = JCS_CMYK; break;
    default: s.cinfo.out_color_space = JCS_RGB; break;
  }
  jpeg_start_decompress(&s.cinfo);
  out->width = static_cast<int>(s.cinfo.output_width);
  out->height = static_cast<int>(s.cinfo.output_height);
  out->channels = s.cinfo.output_components;
  out->pix.resize(static_cast<size_t>(out->width) * out->height * out->channels);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    JSAMPROW rows[16];
    int n = std::min<int>(16, static_cast<int>(s.cinfo.output_height - s.cinfo.output_scanline));
    for (int i = 0; i < n; i++) rows[i] = out->row(static_cast<int>(s.cinfo.output_scanline) + i);
    jpeg_read_scanlines(&s.cinfo, rows, static_cast<JDIMENSION>(n));
  }
  return true;  // no jpeg_finish_decompress: whatever follows the picture is not needed
}

// CMYK to RGB. Adobe applications store CMYK inverted (255 = no ink); others store it plainly.
Image cmykToRgb(const Image& in, bool inverted) {
  Image out{in.width, in.height, 3, ByteVec(static_cast<size_t>(in.width) * in.height * 3)};
  const uint8_t* p = in.pix.data();
  uint8_t* q = out.pix.data();
  for (size_t i = 0, n = static_cast<size_t>(in.width) * in.height; i < n; i++, p += 4, q += 3) {
    int k = inverted ? p[3] : 255 - p[3];
    for (int c = 0; c < 3; c++) {
      int v = inverted ? p[c] : 255 - p[c];
      q[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
  return out;
}

}  // namespace

JpegDecoder::JpegDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;
JpegDecoder::~JpegDecoder() = default;

Result<JpegDecoder> JpegDecoder::Open(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  auto s = std::make_unique<State>();
  s->fd = std::move(*fd);
  if (!readHeader(*s)) return Fail(Error::New(s->err.msg));
  return JpegDecoder(std::move(s));
}

int JpegDecoder::width() const { return static_cast<int>(s_->cinfo.image_width); }
int JpegDecoder::height() const { return static_cast<int>(s_->cinfo.image_height); }

int ChooseDctScale(int src_w, int src_h, int want_w, int want_h) {
  int64_t sw = std::max(src_w, 1), sh = std::max(src_h, 1);
  int64_t ww = std::clamp<int64_t>(want_w, 1, sw), wh = std::clamp<int64_t>(want_h, 1, sh);
  for (int m = 1; m < 8; m++) {
    if ((sw * m + 7) / 8 >= ww && (sh * m + 7) / 8 >= wh) return m;
  }
  return 8;
}

Result<Image> JpegDecoder::DecodeAtLeast(int min_w, int min_h) {
  if (static_cast<int64_t>(width()) * height() > kMaxDecodePixels) return Fail(errJpegTooLarge);
  Image img;
  if (!decodeScaled(*s_, ChooseDctScale(width(), height(), min_w, min_h), &img)) {
    return Fail(Error::New(s_->err.msg));
  }
  if (img.channels == 4) return cmykToRgb(img, s_->cinfo.saw_Adobe_marker);
  return img;
}

Result<ByteVec> EncodeJpeg(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 || (img.channels != 1 && img.channels != 3) ||
      img.pix.size() < static_cast<size_t>(img.width) * img.height * img.channels) {
    return Fail(errJpegBadImage);
  }
  auto s = std::make_unique<EncodeState>();
  if (!encode(*s, img, quality)) return Fail(Error::New(s->err.msg));
  return ByteVec(s->dest.buf, s->dest.buf + s->dest.size);
}

}  // namespace vok
