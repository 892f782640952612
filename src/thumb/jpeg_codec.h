// The libjpeg layer under the JPEG scaler: a file decoder that scales while it decodes (the DCT
// scaling of libjpeg-turbo, M/8 for M = 1..8) and an in-memory encoder. All of libjpeg's
// setjmp/longjmp error handling stays inside jpeg_codec.cc; callers only see error values.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"

namespace vok {

// One JPEG file opened for decoding, its header already read. Move-only; the libjpeg state and
// the file are released by the destructor on every path. Not shared between threads.
class JpegDecoder {
 public:
  // Opens `path` and reads the JPEG header. The error carries libjpeg's or the system's reason.
  static Result<JpegDecoder> Open(const std::string& path);

  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;
  ~JpegDecoder();

  int width() const;
  int height() const;

  // Decodes once at the smallest scale M/8 whose output is at least min_w x min_h (both clamped
  // to 1..source size), giving RGB (3 channels) or grey (1 channel). CMYK and YCCK files come
  // back as RGB. Refuses sources over kMaxDecodePixels before allocating anything.
  Result<Image> DecodeAtLeast(int min_w, int min_h);

  struct State;

 private:
  explicit JpegDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Smallest M in 1..8 such that ceil(src * M / 8) >= want on both sides (want clamped to src).
int ChooseDctScale(int src_w, int src_h, int want_w, int want_h);

// Baseline JPEG of `img` (1 or 3 channels) at `quality` (clamped to 1..100 by libjpeg),
// with libjpeg's default header (JFIF APP0) and 4:2:0 chroma.
Result<ByteVec> EncodeJpeg(const Image& img, int quality);

}  // namespace vok
