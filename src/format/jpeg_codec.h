// The process's one JPEG codec over libjpeg-turbo: a decoder that reads from memory or from a
// file, optionally scaling while it decodes (the DCT scaling M/8, M = 1..8), and an in-memory
// encoder. Every decode shares one error path and one set of bounds:
//   - the segments ahead of the frame header are first walked by the bounded header reader
//     (fill-byte runs and segment count, see decode.h);
//   - pictures over kMaxDecodePixels are refused from the header, before any allocation;
//   - libjpeg's own working memory (the coefficient buffer of a progressive or multi-scan file)
//     is capped at kMaxJpegMemory;
//   - the entropy-decoding work, counted as the blocks each scan covers plus a fixed cost per
//     scan, is capped at kMaxJpegWork, so cost cannot grow with scans x blocks.
// libjpeg's setjmp/longjmp error handling stays inside jpeg_codec.cc; callers see error values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"

namespace vok {

// libjpeg's working memory per decode. A progressive picture of the preview limit (26 MP) needs
// at most 157 MiB of coefficients even without chroma subsampling.
inline constexpr long kMaxJpegMemory = 256L << 20;
// Entropy-decoding work per decode, in 8x8 blocks (a scan costs the blocks of its components
// plus kJpegScanCost). libjpeg spends 25 to 50 ns on a block in a scan, so this is about half a
// second to a second. A 26 MP progressive photograph with libjpeg's usual 10 scans costs 3.3 M
// (4:2:0) to 5.7 M (4:4:4); a crafted file with thousands of scans stops here.
inline constexpr int64_t kMaxJpegWork = 20'000'000;
inline constexpr int64_t kJpegScanCost = 1024;

// A decode that would exceed kMaxJpegWork ("jpeg: too much decoding work").
extern const Error errorJpegTooMuchWork;
// A decode that would need more than kMaxJpegMemory ("jpeg: decoding needs too much memory").
extern const Error errorJpegTooMuchMemory;

// One JPEG opened for decoding, its header already read. Move-only; the libjpeg state and the
// file are released by the destructor on every path. Not shared between threads.
class JpegDecoder {
 public:
  // Opens `path` and reads the JPEG header: the open error, a header reader error (decode.h), or
  // "jpeg: <libjpeg's reason>".
  static Result<JpegDecoder> Open(const std::string& path);
  // The same over bytes in memory, which must outlive the decoder.
  static Result<JpegDecoder> OpenMemory(std::span<const uint8_t> data);

  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;
  ~JpegDecoder();

  int width() const;
  int height() const;

  // Decodes once at scale m/8 (m clamped to 1..8), giving RGB (3 channels) or grey (1). CMYK
  // and YCCK pictures come back as RGB (Adobe's inverted CMYK recognised by its marker).
  // Errors: errorImageTooLarge, errorJpegTooMuchWork, errorJpegTooMuchMemory, "jpeg: <reason>".
  Result<Image> Decode(int m = 8);
  // Decode at the smallest scale whose output is at least min_w x min_h (ChooseDctScale).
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
