// JPEG decoding with the libjpeg API of libjpeg-turbo. libjpeg reports fatal errors by calling
// error_exit, which must not return; it longjmps back here. Everything between setjmp and the
// libjpeg calls is plain C data, so no destructor is ever skipped, and the longjmp never
// leaves this file.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "base/strfmt.h"
#include "format/codecs.h"

namespace vok::codec {
namespace {

// More scans than any real progressive file has; a crafted file with thousands of tiny scans
// would otherwise cost a full pass over the picture each.
constexpr int kMaxScans = 1000;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void OutputMessage(j_common_ptr) {}  // warnings (e.g. a truncated scan) are not printed

void Progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
    longjmp(err->jump, 1);
  }
}

// Owns the decompressor; destroyed on every path, including after a longjmp.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  jpeg_progress_mgr progress{};
  Decompressor() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.output_message = OutputMessage;
    progress.progress_monitor = Progress;
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

// Adobe CMYK files store inverted ink values; others store them plainly.
void CmykToRgb(const uint8_t* in, uint8_t* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

enum class Outcome { Ok, Failed, TooLarge, NoImage };

// Runs the libjpeg calls; the only function that a longjmp returns to. `cmyk_row` holds one
// CMYK row when the output needs conversion.
Outcome Run(Decompressor& d, std::span<const uint8_t> data, Image& img, ByteVec& cmyk_row) {
  j_decompress_ptr cinfo = &d.cinfo;
  if (setjmp(d.err.jump)) return Outcome::Failed;
  jpeg_create_decompress(cinfo);
  cinfo->progress = &d.progress;
  jpeg_mem_src(cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return Outcome::NoImage;
  if (!DecodableSize(cinfo->image_width, cinfo->image_height)) return Outcome::TooLarge;
  bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cinfo->jpeg_color_space == JCS_GRAYSCALE) {
    cinfo->out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  }
  jpeg_start_decompress(cinfo);
  img.width = static_cast<int>(cinfo->output_width);
  img.height = static_cast<int>(cinfo->output_height);
  img.channels = cmyk ? 3 : cinfo->output_components;
  img.pix.resize(size_t{cinfo->output_width} * cinfo->output_height * img.channels);
  if (cmyk) cmyk_row.resize(size_t{cinfo->output_width} * 4);
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* dst = img.row(static_cast<int>(cinfo->output_scanline));
    JSAMPROW row = cmyk ? cmyk_row.data() : dst;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return Outcome::Failed;
    if (cmyk) CmykToRgb(cmyk_row.data(), dst, cinfo->output_width, cinfo->saw_Adobe_marker);
  }
  jpeg_abort_decompress(cinfo);  // the rest of the file (EOI, trailing bytes) is not needed
  return Outcome::Ok;
}

}  // namespace

Result<Image> DecodeJPEG(std::span<const uint8_t> data) {
  Decompressor d;
  Image img;
  ByteVec cmyk_row;
  switch (Run(d, data, img, cmyk_row)) {
    case Outcome::Ok: return img;
    case Outcome::TooLarge: return Fail(ErrImageTooLarge);
    case Outcome::NoImage: return Fail(Error::New("jpeg: no image in file"));
    case Outcome::Failed: break;
  }
  return Fail(Error::New(Sprintf("jpeg: %v", static_cast<const char*>(d.err.message))));
}

}  // namespace vok::codec
