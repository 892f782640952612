// JPEG post-processing throughput: parse + StripXMP + StripThumbnail + Bytes of a camera-like
// JPEG of about 10 MB (made here: a noisy 4000x3000 picture, an EXIF segment with IFD0, an
// EXIF sub-directory and an IFD1 thumbnail, a main and an extended XMP segment), against a
// plain memcpy of the same bytes in the same run. The segment model copies no picture data
// beyond the one copy into the output, so it should stay within a small factor of memcpy.
//
//   format_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base/log.h"
#include "format/jpeg_chunks.h"

namespace {

using vok::ByteVec;

ByteVec EncodeJPEG(int w, int h, int noise, int quality, uint32_t seed) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      int n = noise ? int(rng() % noise) - noise / 2 : 0;
      p[0] = uint8_t(std::clamp(x * 255 / w + n, 0, 255));
      p[1] = uint8_t(std::clamp(y * 255 / h + n, 0, 255));
      p[2] = uint8_t(std::clamp(128 + n, 0, 255));
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = &rgb[size_t(y) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  ByteVec jpg(out, out + size);
  std::free(out);
  return jpg;
}

void Put16(ByteVec& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(ByteVec& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }
void Entry(ByteVec& b, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  Put16(b, tag), Put16(b, type), Put32(b, count), Put32(b, value);
}

// Little-endian EXIF payload: IFD0 (Make, Model, ExifIFD), its values and the EXIF
// sub-directory, then IFD1 with the thumbnail right after it, the way cameras lay it out.
ByteVec ExifPayload(const ByteVec& thumb) {
  ByteVec t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const uint32_t ifd0 = 8, values = ifd0 + 2 + 3 * 12 + 4, exifIfd = values + 16;
  const uint32_t ifd1 = exifIfd + 2 + 12 + 4, thumbAt = ifd1 + 2 + 2 * 12 + 4;
  Put16(t, 3);
  Entry(t, 0x010F, 2, 6, values);       // Make
  Entry(t, 0x0110, 2, 10, values + 6);  // Model
  Entry(t, 0x8769, 4, 1, exifIfd);      // ExifIFD
  Put32(t, ifd1);
  const char text[] = "Canon\0EOS 5D IV";
  t.insert(t.end(), text, text + 16);
  Put16(t, 1);
  Entry(t, 0x8827, 3, 1, 100);  // ISO
  Put32(t, 0);
  Put16(t, 2);
  Entry(t, 0x0201, 4, 1, thumbAt);  // JPEGInterchangeFormat
  Entry(t, 0x0202, 4, 1, uint32_t(thumb.size()));
  Put32(t, 0);
  t.insert(t.end(), thumb.begin(), thumb.end());
  ByteVec p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

ByteVec Segment(uint8_t code, const ByteVec& payload) {
  ByteVec s = {0xFF, code, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

ByteVec CameraLikeJPEG() {
  ByteVec pic = EncodeJPEG(4000, 3000, 140, 95, 1);
  ByteVec thumb = EncodeJPEG(160, 120, 40, 90, 2);
  std::string xmpText = "http://ns.adobe.com/xap/1.0/";
  ByteVec xmp(xmpText.begin(), xmpText.end());
  xmp.push_back(0);
  xmp.resize(8000, ' ');
  std::string extText = "http://ns.adobe.com/xmp/extension/";
  ByteVec ext(extText.begin(), extText.end());
  ext.push_back(0);
  ext.resize(60000, 'x');
  ByteVec head = {0xFF, 0xD8};
  for (const ByteVec& s : {Segment(0xE1, ExifPayload(thumb)), Segment(0xE1, xmp), Segment(0xE1, ext)}) {
    head.insert(head.end(), s.begin(), s.end());
  }
  // Drop the encoder's SOI and JFIF APP0 (2 + 18 bytes); keep everything from its DQT on.
  head.insert(head.end(), pic.begin() + 20, pic.end());
  return head;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double TimeSeconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  vok::SetLogSink([](std::string_view) {});  // the "get exif" lines
  auto blob = std::make_shared<const ByteVec>(CameraLikeJPEG());
  const double mb = double(blob->size()) / 1e6;

  // One checked run: the thumbnail and both XMP segments go, the picture stays.
  size_t outSize = 0;
  {
    auto c = vok::ParseJPGChunksFromReader(vok::MemoryReader(blob));
    if (!c) return std::fprintf(stderr, "parse: %s\n", c.error().text().c_str()), 1;
    c->StripXMP();
    if (auto s = c->StripThumbnail(); !s) return std::fprintf(stderr, "strip: %s\n", s.error().text().c_str()), 1;
    auto out = c->Bytes();
    if (!out) return 1;
    outSize = out->size();
  }

  // Each method runs its iterations back to back; the figures are medians.
  ByteVec warm(blob->size());
  size_t sink = 0;
  auto run = [&](auto&& f) {
    std::vector<double> t;
    for (int i = 0; i < iterations; ++i) t.push_back(TimeSeconds([&] { sink += f(i); }));
    return Median(t);
  };
  double copy = run([&](int i) {
    std::memcpy(warm.data(), blob->data(), blob->size());
    return warm[i % warm.size()];
  });
  double fresh = run([&](int i) {
    ByteVec v(blob->begin(), blob->end());
    return v[i % v.size()];
  });
  double model = run([&](int i) {
    auto c = vok::ParseJPGChunksFromReader(vok::MemoryReader(blob));
    c->StripXMP();
    (void)c->StripThumbnail();
    auto out = c->Bytes();
    return (*out)[i % out->size()];
  });
  std::printf("input %.2f MB, output %.2f MB (%zu bytes removed), %d iterations, medians:\n", mb,
              double(outSize) / 1e6, blob->size() - outSize, iterations);
  std::printf("  %-38s %9.1f MB/s %8.3f ms\n", "memcpy into a warm buffer", mb / copy, copy * 1e3);
  std::printf("  %-38s %9.1f MB/s %8.3f ms\n", "copy into a new vector", mb / fresh, fresh * 1e3);
  std::printf("  %-38s %9.1f MB/s %8.3f ms\n", "parse+StripXMP+StripThumbnail+Bytes", mb / model,
              model * 1e3);
  std::printf("ratio segment model / memcpy: %.2fx (vs a copy into a new vector: %.2fx)\n",
              model / copy, model / fresh);
  return sink == 0x7FFFFFFF ? 2 : 0;  // keeps the copies alive
}
