/*
 * Builds each hostile file in memory, byte by byte. Put16, Put32, Marker and PngChunk write
 * big-endian fields and segments, while GIF fields are written low byte first. FlatProgressiveJpeg
 * writes its own quantisation and Huffman tables, then entropy-coded scans through BitWriter and
 * EndOfBandRuns. BlackPng and WithZtxt take their compressed data from DeflateZeros, which feeds
 * zlib one zeroed 1 MiB buffer repeatedly. Corpus combines these generators, together with
 * EncodeJpeg's output from PlainJpeg, into named files with a one-line description each.
 */
#include "hostile_files.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "format/decode.h"
#include "format/jpeg_codec.h"

namespace vok::hostile {
namespace {

// Only the low 16 bits of v are written, high byte first.
void Put16(ByteVec& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(ByteVec& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

void Append(ByteVec& out, const ByteVec& more) { out.insert(out.end(), more.begin(), more.end()); }

// Entropy-coded bits, most significant first, with FF bytes stuffed (FF 00).
class BitWriter {
 public:
  explicit BitWriter(ByteVec& out) : out_(out) {}
  // Appends the low n bits of `bits`, most significant first, and emits a byte each time eight
  // have gathered.
  void Put(uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((bits >> i) & 1));
      if (++count_ == 8) Emit();
    }
  }
  void Flush() {  // pad the last byte with 1 bits
    while (count_ != 0) Put(1, 1);
  }

 private:
  void Emit() {
    out_.push_back(acc_);
    // An FF in entropy-coded data would read as a marker, so a 00 follows it.
    if (acc_ == 0xFF) out_.push_back(0);
    acc_ = 0;
    count_ = 0;
  }
  ByteVec& out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// All blocks of an AC scan are zero: end-of-band runs EOBn (symbol n << 4, n extra bits) cover
// them, 32767 blocks at most per symbol. The AC table codes EOB0 .. EOB14 with 4 bits each, in
// symbol order (canonical codes 0000 .. 1110).
void EndOfBandRuns(BitWriter& bw, int64_t blocks) {
  while (blocks > 0) {
    // EOB14 with its 14 extra bits covers runs of 2^14 up to 2^15 - 1, hence the 32767 cap.
    int64_t run = std::min<int64_t>(blocks, 32767);
    int n = 0;
    while ((int64_t{2} << n) <= run) ++n;
    bw.Put(static_cast<uint32_t>(n), 4);
    // The extra bits hold run - 2^n: a run of 5000 is symbol 12 followed by 904 in 12 bits.
    if (n > 0) bw.Put(static_cast<uint32_t>(run - (int64_t{1} << n)), n);
    blocks -= run;
  }
}

void Marker(ByteVec& out, uint8_t code, const ByteVec& payload) {
  out.push_back(0xFF);
  out.push_back(code);
  // The segment length counts its own two bytes but not the FF and code bytes.
  Put16(out, static_cast<uint32_t>(payload.size() + 2));
  Append(out, payload);
}

}  // namespace

ByteVec FlatProgressiveJpeg(int w, int h, bool colour, int scans) {
  const int comps = colour ? 3 : 1;
  ByteVec out = {0xFF, 0xD8};
  // Leading byte 0 selects 8-bit precision and table 0, followed by 64 entries of 1.
  Marker(out, 0xDB, [] {  // one quantisation table of ones
    ByteVec p = {0};
    p.resize(65, 1);
    return p;
  }());
  ByteVec sof = {8};
  Put16(sof, static_cast<uint32_t>(h));
  Put16(sof, static_cast<uint32_t>(w));
  sof.push_back(static_cast<uint8_t>(comps));
  for (int c = 0; c < comps; ++c) {
    sof.push_back(static_cast<uint8_t>(c + 1));
    // 0x22 gives the first colour component 2x2 sampling while the others stay 1x1, so chroma is
    // at half resolution.
    sof.push_back(colour && c == 0 ? 0x22 : 0x11);
    sof.push_back(0);
  }
  Marker(out, 0xC2, sof);
  // Class 0 (DC), id 0; the count for length 1 is 1, lengths 2 to 16 get 0, and the one symbol is
  // category 0.
  ByteVec dht = {0x00, 1};  // DC table 0: one code of 1 bit, for difference category 0
  dht.resize(dht.size() + 15, 0);
  dht.push_back(0);
  // 0x10 is class 1 (AC), id 0.
  dht.push_back(0x10);  // AC table 0: 15 codes of 4 bits, EOB0 .. EOB14
  for (int len = 1; len <= 16; ++len) dht.push_back(len == 4 ? 15 : 0);
  for (int n = 0; n < 15; ++n) dht.push_back(static_cast<uint8_t>(n << 4));
  Marker(out, 0xC4, dht);

  // Blocks of 8x8, rounded up per side: grey 16384 x 16384 has 2048 x 2048 = 4,194,304 blocks, and
  // the chroma of colour 4096 x 4096 has 256 x 256.
  auto blocksOf = [&](int c) {
    const int div = colour && c > 0 ? 2 : 1;  // chroma at half resolution
    return int64_t{(w / div + 7) / 8} * ((h / div + 7) / 8);
  };
  auto scan = [&](int c, int ss, int se, int ah, int al) {
    // One component per scan; 0x00 picks DC table 0 and AC table 0.
    Marker(out, 0xDA, {1, static_cast<uint8_t>(c + 1), 0x00, static_cast<uint8_t>(ss),
                       static_cast<uint8_t>(se), static_cast<uint8_t>(ah << 4 | al)});
    BitWriter bw(out);
    if (ss == 0) {
      // With only category 0 coded, each block is the single 1-bit code 0 with no extra bits.
      for (int64_t b = 0; b < blocksOf(c); ++b) bw.Put(0, 1);  // every DC difference is 0
    } else {
      EndOfBandRuns(bw, blocksOf(c));
    }
    bw.Flush();
  };
  int made = 0;
  for (int c = 0; c < comps && made < scans; ++c, ++made) scan(c, 0, 0, 0, 0);
  // al = 10 is each coefficient's first scan (ah 0); later passes refine with ah = al + 1. That
  // gives 1 + 11 x 63 = 694 scans for grey and 3 + 11 x 63 x 3 = 2082 for colour.
  for (int al = 10; al >= 0 && made < scans; --al) {
    const int ah = al == 10 ? 0 : al + 1;
    for (int c = 0; c < comps && made < scans; ++c) {
      for (int k = 1; k <= 63 && made < scans; ++k, ++made) scan(c, k, k, ah, al);
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

ByteVec PlainJpeg(int w, int h) {
  Image img{w, h, 3, ByteVec(size_t(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 3 * x;
      // std::max(1, w - 1) keeps a width of 1 from dividing by zero.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
    }
  }
  auto jpeg = EncodeJpeg(img, 85);
  return jpeg ? *jpeg : ByteVec{};
}

ByteVec WithExifThumbnail(const ByteVec& jpeg, const ByteVec& thumbnail, bool makeAfter) {
  // Big-endian TIFF: header, IFD0 linking to IFD1 (with Make, whose text follows the thumbnail,
  // when makeAfter), IFD1 with three entries, the thumbnail.
  ByteVec tiff = {'M', 'M', 0, 42};
  Put32(tiff, 8);
  // Offsets count from the TIFF header: IFD0 at 8 is a 2-byte count, one 12-byte entry when
  // makeAfter, and a 4-byte next pointer. So IFD1 lands at 26 (or 14), and thumbAt = ifd1 + 42 is
  // 68 (or 56).
  const uint32_t ifd1 = makeAfter ? 8 + 2 + 12 + 4 : 8 + 2 + 4;
  const uint32_t thumbAt = ifd1 + 2 + 3 * 12 + 4;
  Put16(tiff, makeAfter ? 1 : 0);
  if (makeAfter) {
    Put16(tiff, 0x010F);  // Make, ASCII, 6 bytes, after the thumbnail
    Put16(tiff, 2);
    Put32(tiff, 6);
    // Six bytes exceed the 4-byte value field, so the text is stored by offset, just past the
    // thumbnail.
    Put32(tiff, thumbAt + static_cast<uint32_t>(thumbnail.size()));
  }
  Put32(tiff, ifd1);  // next: IFD1
  Put16(tiff, 3);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    Put16(tiff, tag);
    Put16(tiff, type);
    Put32(tiff, 1);
    // A SHORT value sits in the first two bytes of the 4-byte field, followed by zero padding.
    if (type == 3) {
      Put16(tiff, value);
      Put16(tiff, 0);
    } else {
      Put32(tiff, value);
    }
  };
  entry(0x0103, 3, 6);  // Compression: JPEG
  entry(0x0201, 4, thumbAt);
  entry(0x0202, 4, static_cast<uint32_t>(thumbnail.size()));
  // Next-IFD offset 0 ends the chain, so the thumbnail begins exactly at thumbAt.
  Put32(tiff, 0);
  Append(tiff, thumbnail);
  if (makeAfter) tiff.insert(tiff.end(), {'C', 'a', 'n', 'o', 'n', 0});
  ByteVec out = {0xFF, 0xD8};
  ByteVec payload = {'E', 'x', 'i', 'f', 0, 0};
  Append(payload, tiff);
  Marker(out, 0xE1, payload);
  // Skips the JPEG's own SOI, since one was already written ahead of the APP1 segment.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

namespace {

ByteVec PngChunk(const char* type, const ByteVec& data) {
  ByteVec out;
  Put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type, type + 4);
  Append(out, data);
  // The CRC covers type and data but not the length, hence starting 4 bytes in.
  uLong crc = crc32(0L, out.data() + 4, static_cast<uInt>(out.size() - 4));
  Put32(out, static_cast<uint32_t>(crc));
  return out;
}

// zlib stream of `size` zero bytes (or of rows of zeros each led by filter byte 0), made in
// pieces so that the uncompressed data is never held whole.
ByteVec DeflateZeros(uint64_t size) {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  // `in` stays all zeros and is fed again for every piece, so memory stays near 1 MiB plus the
  // compressed output.
  ByteVec in(1 << 20, 0), out;
  ByteVec buf(1 << 16);
  uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    // Size 0 takes nothing and finishes at once, producing an empty stream.
    const uInt take = static_cast<uInt>(std::min<uint64_t>(left, in.size()));
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = take;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

ByteVec BlackPng(int w, int h) {
  ByteVec out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ByteVec ihdr;
  Put32(ihdr, static_cast<uint32_t>(w));
  Put32(ihdr, static_cast<uint32_t>(h));
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace all 0.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Append(out, PngChunk("IHDR", ihdr));
  // Each row: filter byte 0 and 3 * w zero samples; all zeros, so one stream of zeros.
  Append(out, PngChunk("IDAT", DeflateZeros(uint64_t(h) * (1 + 3 * uint64_t(w)))));
  Append(out, PngChunk("IEND", {}));
  return out;
}

ByteVec WithZtxt(const ByteVec& png, uint64_t inflated) {
  ByteVec data = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};  // keyword, 0, method 0 (deflate)
  Append(data, DeflateZeros(inflated));
  // 8 + 25 is the signature plus the IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
  ByteVec out(png.begin(), png.begin() + 8 + 25);  // signature and IHDR
  Append(out, PngChunk("zTXt", data));
  out.insert(out.end(), png.begin() + 8 + 25, png.end());
  return out;
}

ByteVec ManyFrameGif(int w, int h, int frames) {
  ByteVec out = {'G', 'I', 'F', '8', '9', 'a'};
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(static_cast<uint8_t>(w >> 8));
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(static_cast<uint8_t>(h >> 8));
  // 0x80 marks a global table whose size field 0 means 2 entries; background and aspect are 0.
  out.insert(out.end(), {0x80, 0, 0});                 // global table of 2 colours
  out.insert(out.end(), {0, 0, 0, 255, 255, 255});
  for (int f = 0; f < frames; ++f) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0, 1, 0, 0, 0});  // graphic control: 1/100 s
    // Frames step across the screen row by row, wrapping: on a 1000-wide screen, frame 1000 lands
    // at (0, 1).
    const int x = f % std::max(1, w), y = (f / std::max(1, w)) % std::max(1, h);
    // Image descriptor: 1 x 1 at x, y, with no local table and no interlace.
    out.insert(out.end(), {0x2C, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
                           static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8), 1, 0, 1, 0, 0});
    // LZW minimum code size 2, one 2-byte sub-block, then the 0 terminator.
    out.insert(out.end(), {2, 2, 0x44, 0x01, 0});  // LZW: clear, index 0, end
  }
  out.push_back(0x3B);
  return out;
}

std::vector<File> Corpus(bool small) {
  std::vector<File> files;
  auto add = [&](std::string name, std::string what, ByteVec bytes) {
    files.push_back({std::move(name), std::move(what), std::move(bytes)});
  };
  const ByteVec photo = PlainJpeg(640, 480);
  const uint64_t mb = small ? 1 : 20;

  ByteVec fill = {0xFF, 0xD8};
  // The total is mb MiB minus 14 bytes, so the small version stays under 1 MiB.
  fill.resize(2 + (mb << 20) - 16, 0xFF);
  add("fill.jpg", "FF D8 and " + std::to_string(mb) + " MB of fill bytes FF", fill);

  const int64_t comments = small ? 200'000 : 5'000'000;
  ByteVec com = {0xFF, 0xD8};
  // Each COM segment has length 2 and no content; 5,000,000 of them take 20 MB.
  for (int64_t i = 0; i < comments; ++i) com.insert(com.end(), {0xFF, 0xFE, 0x00, 0x02});
  com.insert(com.end(), photo.begin() + 2, photo.end());
  add("comments.jpg", std::to_string(comments) + " empty COM segments, then a 640x480 JPEG", com);

  add("scans-16384.jpg", "16384x16384 progressive grey, 694 scans",
      FlatProgressiveJpeg(16384, 16384, false, 694));
  add("scans-4096.jpg", "4096x4096 progressive colour, 2082 scans (preview-sized)",
      FlatProgressiveJpeg(4096, 4096, true, 2082));
  ByteVec small_photo = PlainJpeg(100, 100);
  add("exif-thumb-scans.jpg", "100x100 JPEG, EXIF thumbnail 2048x2048 with 900 scans",
      WithExifThumbnail(small_photo, FlatProgressiveJpeg(2048, 2048, true, 900)));

  add("exif-values-after.jpg", "640x480 JPEG whose IFD0 value lies after the EXIF thumbnail",
      WithExifThumbnail(photo, FlatProgressiveJpeg(160, 120, true, 3), true));

  add("huge.png", "16384x16384 PNG (RGB, black)", BlackPng(16384, 16384));
  add("ztxt.png", small ? "640x480 PNG with a zTXt inflating to 256 MB"
                        : "640x480 PNG with a zTXt inflating to 1 GB",
      WithZtxt(BlackPng(640, 480), small ? 256ull << 20 : 1ull << 30));
  add("frames.gif", "1000x1000 GIF with 10,000 frames", ManyFrameGif(1000, 1000, 10000));

  const ByteVec png = BlackPng(640, 480), gif = ManyFrameGif(64, 64, 3);
  const ByteVec progressive = FlatProgressiveJpeg(640, 480, true, 40);
  auto half = [](const ByteVec& b) { return ByteVec(b.begin(), b.begin() + b.size() / 2); };
  add("cut.jpg", "640x480 baseline JPEG cut in half", half(photo));
  add("cut-progressive.jpg", "640x480 progressive JPEG cut in half", half(progressive));
  // The first 100 bytes end inside the header segments, before any scan data.
  add("cut-header.jpg", "JPEG cut inside its segments", ByteVec(photo.begin(), photo.begin() + 100));
  add("cut.png", "640x480 PNG cut in half", half(png));
  add("cut.gif", "GIF cut in half", half(gif));
  return files;
}

}  // namespace vok::hostile
