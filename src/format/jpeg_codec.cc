// libjpeg error handling: libjpeg reports a fatal error by calling error_exit, which must not
// return. We longjmp back to the one setjmp of the operation in progress. The functions that
// call setjmp (readHeader, decodeRows, encode) hold no C++ objects with destructors, and the
// callbacks that may raise an error hold none either, so no destructor is ever skipped; every
// resource lives in a heap State whose destructor runs in the normal way afterwards.
#include "format/jpeg_codec.h"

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

#include "format/codecs.h"

namespace vok {

const Error errorJpegTooMuchWork = Error::Fixed("jpeg: too much decoding work");
const Error errorJpegTooMuchMemory = Error::Fixed("jpeg: decoding needs too much memory");

namespace {

const Error errorJpegBadImage = Error::Fixed("jpeg: cannot encode an empty image");
const Error errorNotJpeg = Error::Fixed("jpeg: not a JPEG file");

constexpr size_t kInputBufSize = 64 * 1024;

// Why a longjmp happened, beyond libjpeg's own message.
enum class Stop { None, Work };

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
  Stop stop;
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
  e.stop = Stop::None;
}

// Counts the entropy-decoding work as each scan starts: the blocks of the components the scan
// covers, plus a fixed cost. libjpeg calls the monitor at every marker and every row of blocks.
struct WorkMeter {
  jpeg_progress_mgr pub;
  int scan = 0;
  int64_t work = 0;
};

void meterWork(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  auto* m = reinterpret_cast<WorkMeter*>(c->progress);
  if (d->input_scan_number == m->scan) return;
  m->scan = d->input_scan_number;
  int64_t blocks = kJpegScanCost;
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const jpeg_component_info* comp = d->cur_comp_info[i];
    if (comp) blocks += int64_t{comp->width_in_blocks} * comp->height_in_blocks;
  }
  m->work += blocks;
  if (m->work > kMaxJpegWork) {
    auto* e = reinterpret_cast<ErrorMgr*>(c->err);
    e->stop = Stop::Work;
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

// CMYK to RGB, one row. Adobe applications store CMYK inverted (255 = no ink); others plainly.
void cmykToRgb(const uint8_t* in, uint8_t* out, size_t width, bool inverted) {
  for (size_t x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

}  // namespace

struct JpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  WorkMeter meter{};
  FdSource src{};
  UniqueFd fd;
  std::span<const uint8_t> memory;
  ByteVec cmykRows;  // 16 CMYK rows, converted into the picture as they arrive
  ~State() { jpeg_destroy_decompress(&cinfo); }  // safe on a zeroed struct
};

namespace {

bool readHeader(JpegDecoder::State& s) {
  installErrors(s.err, reinterpret_cast<j_common_ptr>(&s.cinfo));
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.cinfo.mem->max_memory_to_use = kMaxJpegMemory;
  s.meter.pub.progress_monitor = meterWork;
  s.cinfo.progress = &s.meter.pub;
  if (s.fd.valid()) {
    s.src.fd = s.fd.get();
    s.src.pub.init_source = initSource;
    s.src.pub.fill_input_buffer = fillInput;
    s.src.pub.skip_input_data = skipInput;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = termSource;
    s.cinfo.src = &s.src.pub;
  } else {
    jpeg_mem_src(&s.cinfo, s.memory.data(), static_cast<unsigned long>(s.memory.size()));
  }
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

bool decodeRows(JpegDecoder::State& s, int m, Image* out) {
  if (setjmp(s.err.jump)) return false;
  s.cinfo.scale_num = static_cast<unsigned>(m);
  s.cinfo.scale_denom = 8;
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  if (s.cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    s.cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  }
  jpeg_start_decompress(&s.cinfo);
  out->width = static_cast<int>(s.cinfo.output_width);
  out->height = static_cast<int>(s.cinfo.output_height);
  out->channels = cmyk ? 3 : s.cinfo.output_components;
  out->pix.resize(static_cast<size_t>(out->width) * out->height * out->channels);
  const size_t cmykStride = size_t{s.cinfo.output_width} * 4;
  if (cmyk) s.cmykRows.resize(cmykStride * 16);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    const int first = static_cast<int>(s.cinfo.output_scanline);
    JSAMPROW rows[16];
    int n = std::min<int>(16, out->height - first);
    for (int i = 0; i < n; i++) rows[i] = cmyk ? s.cmykRows.data() + cmykStride * i : out->row(first + i);
    JDIMENSION got = jpeg_read_scanlines(&s.cinfo, rows, static_cast<JDIMENSION>(n));
    if (got == 0) ERREXIT(&s.cinfo, JERR_BAD_STATE);  // a source that cannot deliver more
    if (cmyk) {
      for (JDIMENSION i = 0; i < got; i++) {
        cmykToRgb(rows[i], out->row(first + static_cast<int>(i)), s.cinfo.output_width,
                  s.cinfo.saw_Adobe_marker);
      }
    }
  }
  jpeg_abort_decompress(&s.cinfo);  // the rest of the file (EOI, trailing bytes) is not needed
  return true;
}

Error decodeError(const JpegDecoder::State& s) {
  if (s.err.stop == Stop::Work) return errorJpegTooMuchWork;
  int code = s.err.pub.msg_code;
  if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY) return errorJpegTooMuchMemory;
  return Error::New(std::string("jpeg: ") + s.err.msg);
}

Result<JpegDecoder::State*> finishOpen(JpegDecoder::State& s, const Result<DecodeConfig>& header) {
  // The bounded header walk first: libjpeg itself would skip any number of fill bytes and
  // segments ahead of the frame header.
  if (!header) return Fail(header.error());
  if (header->format != "jpeg") return Fail(errorNotJpeg);
  if (!readHeader(s)) return Fail(decodeError(s));
  return &s;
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
  const int raw = s->fd.get();
  auto header = codec::ReadHeader([raw](uint64_t offset, std::span<uint8_t> out) {
    return PreadFull(raw, out, static_cast<int64_t>(offset));
  });
  if (auto ok = finishOpen(*s, header); !ok) return Fail(ok.error());
  return JpegDecoder(std::move(s));
}

Result<JpegDecoder> JpegDecoder::OpenMemory(std::span<const uint8_t> data) {
  auto s = std::make_unique<State>();
  s->memory = data;
  if (data.empty()) return Fail(errorNotJpeg);
  if (auto ok = finishOpen(*s, DecodeConfigBytes(data)); !ok) return Fail(ok.error());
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

Result<Image> JpegDecoder::Decode(int m) {
  if (!codec::DecodableSize(s_->cinfo.image_width, s_->cinfo.image_height)) {
    return Fail(errorImageTooLarge);
  }
  Image img;
  if (!decodeRows(*s_, std::clamp(m, 1, 8), &img)) return Fail(decodeError(*s_));
  return img;
}

Result<Image> JpegDecoder::DecodeAtLeast(int min_w, int min_h) {
  return Decode(ChooseDctScale(width(), height(), min_w, min_h));
}

Result<ByteVec> EncodeJpeg(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 || (img.channels != 1 && img.channels != 3) ||
      img.pix.size() < static_cast<size_t>(img.width) * img.height * img.channels) {
    return Fail(errorJpegBadImage);
  }
  auto s = std::make_unique<EncodeState>();
  if (!encode(*s, img, quality)) return Fail(Error::New(s->err.msg));
  return ByteVec(s->dest.buf, s->dest.buf + s->dest.size);
}

namespace codec {

Result<Image> DecodeJPEG(std::span<const uint8_t> data) {
  auto dec = JpegDecoder::OpenMemory(data);
  if (!dec) return Fail(dec.error());
  return dec->Decode();
}

}  // namespace codec
}  // namespace vok
