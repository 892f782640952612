/*
 * Tests for the chunk parser, the colour-profile walk and the colour-chunk copy, on PNGs built by
 * PNG() from fixture chunk bytes, plus two files made by ImageMagick through the shell. The parser
 * cases check that fields are views into the caller's bytes and that every chunk that does not fit
 * fails with errorPngChunkLength. The walk cases cover truncated files and chunks after IEND. The
 * copy cases check where chunks are inserted and what is counted, and the header refusals.
 */
#include "format/png_chunk.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "format/fixtures.h"

namespace vok {
namespace {

using fixtures::PNGChunkBytes;

// PNG() prepends these eight bytes, so the first chunk starts at offset 8, where the walk and the
// chunk listing begin.
const ByteVec kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

ByteVec PNG(std::initializer_list<ByteVec> chunks) {
  ByteVec out = kSignature;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(ParsePNGChunk, ViewsInPlace) {
  ByteVec raw = PNGChunkBytes("gAMA", {0, 0, 0xB1, 0x8F});
  raw.push_back(0x42);  // bytes after the chunk are ignored
  auto c = ParsePNGChunk(raw);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Length(), 4u);
  EXPECT_EQ(c->TypeName(), "gAMA");
  // Data sits after the 4-byte length and the 4-byte type, and the CRC after 4 data bytes: 8 + 4 =
  // 12.
  EXPECT_EQ(c->data.data(), raw.data() + 8);  // a view, not a copy
  EXPECT_EQ(c->crc.data(), raw.data() + 12);
  EXPECT_EQ(c->crc.size(), 4u);
  EXPECT_FALSE(c->dirty);
}

TEST(ParsePNGChunk, ChunkThatDoesNotFit) {
  ByteVec whole = PNGChunkBytes("IDAT", ByteVec(10, 7));
  // With 32-bit arithmetic, 0xFFFFFFFF + 12 wraps to 11, below the 12 bytes given, and would pass;
  // the 64-bit sum keeps it at 4294967307, so it fails.
  ByteVec huge = {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0};  // must not wrap
  // The three inputs are one byte short of the CRC, an oversized length, and fewer than the 12
  // bytes of overhead.
  for (const ByteVec& raw : {ByteVec(whole.begin(), whole.end() - 1), huge, ByteVec{0, 0, 0}}) {
    auto c = ParsePNGChunk(raw);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(errorPngChunkLength));
    EXPECT_EQ(c.error().text(), "LEN ERROR");
  }
}

TEST(PNGExistColorProfile, Walk) {
  ByteVec ihdr = PNGChunkBytes("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  ByteVec idat = PNGChunkBytes("IDAT", ByteVec(40, 1));
  ByteVec iend = PNGChunkBytes("IEND", {});
  ByteVec gama = PNGChunkBytes("gAMA", {0, 0, 0xB1, 0x8F});
  ByteVec srgb = PNGChunkBytes("sRGB", {0});
  ByteVec iccp = PNGChunkBytes("iCCP", {'x', 0, 0, 1, 2});
  ByteVec cut = PNG({ihdr, idat});
  // Dropping 10 bytes leaves IDAT (40 data + 12 overhead) unparseable, and the walk stops there.
  // The "sRGB after a cut" case shows that nothing past that point is searched.
  cut.resize(cut.size() - 10);
  struct Case {
    const char* name;
    ByteVec blob;
    bool want;
  } cases[] = {
      {"gAMA", PNG({ihdr, gama, idat, iend}), true},
      {"iCCP", PNG({ihdr, iccp, idat, iend}), true},
      {"plain", PNG({ihdr, idat, iend}), false},
      {"sRGB after IEND", PNG({ihdr, idat, iend, srgb}), true},
      {"cut inside IDAT", cut, false},
      {"sRGB after a cut", [&] { ByteVec b = cut; b.insert(b.end(), srgb.begin(), srgb.end()); return b; }(), false},
      {"empty", {}, false},
      {"9 bytes", ByteVec(9, 0), false},
      {"signature only", kSignature, false},
  };
  // For "9 bytes" the loop never runs, since pos 8 is not below 9 - 1 = 8. For "signature only", 8
  // is not below 7.
  for (const auto& c : cases) EXPECT_EQ(PNGExistColorProfile(c.blob), c.want) << c.name;
}

TEST(PNGExistColorProfile, RealFiles) {
  testing::TempDir dir;
  // ImageMagick writes gAMA/cHRM for its sRGB pictures unless told to leave them out.
  ASSERT_TRUE(testing::Sh("convert -size 8x8 gradient:red-blue with.png && "
                          "convert -size 8x8 gradient:red-blue -define png:exclude-chunks=all "
                          "without.png", dir.path()));
  auto with = ReadFile(dir / "with.png");
  auto without = ReadFile(dir / "without.png");
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(PNGExistColorProfile(*with));
  EXPECT_FALSE(PNGExistColorProfile(*without));
}

TEST(CopyPNGColorChunks, InsertsWhatTheResultLacks) {
  ByteVec ihdr = PNGChunkBytes("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 3, 0, 0, 0});
  ByteVec plte = PNGChunkBytes("PLTE", {1, 2, 3});
  ByteVec idat = PNGChunkBytes("IDAT", ByteVec(20, 1));
  ByteVec iend = PNGChunkBytes("IEND", {});
  ByteVec iccp = PNGChunkBytes("iCCP", {'p', 0, 0, 1, 2, 3});
  ByteVec srgb = PNGChunkBytes("sRGB", {0});
  ByteVec gama = PNGChunkBytes("gAMA", {0, 0, 0xB1, 0x8F});
  ByteVec gama2 = PNGChunkBytes("gAMA", {0, 1, 0, 0});
  ByteVec chrm = PNGChunkBytes("cHRM", ByteVec(32, 9));
  ByteVec exif = PNGChunkBytes("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8});
  ByteVec text = PNGChunkBytes("tEXt", {'k', 0, 'v'});
  ByteVec badcrc = chrm;
  badcrc.back() ^= 1;
  // A palette image (colour type 3 at IHDR data byte 9) with PLTE and no colour chunks, shaped
  // like a quantiser's output.
  ByteVec quantised = PNG({ihdr, plte, idat, iend});
  struct Case {
    const char* name;
    ByteVec source, result, want;
    // In the first case this is 4, because tEXt is not a colour chunk. In the second it is 1: cHRM
    // goes right after IHDR, ahead of the result's own gAMA.
    int added;
  } cases[] = {
      {"all five kinds, in the source's order, after IHDR",
       PNG({ihdr, iccp, chrm, gama, text, exif, idat, iend}), quantised,
       PNG({ihdr, iccp, chrm, gama, exif, plte, idat, iend}), 4},
      {"only what the result lacks", PNG({ihdr, gama, chrm, idat, iend}),
       PNG({ihdr, gama, plte, idat, iend}), PNG({ihdr, chrm, gama, plte, idat, iend}), 1},
      {"sRGB in the result excludes iCCP", PNG({ihdr, iccp, gama, idat, iend}),
       PNG({ihdr, srgb, plte, idat, iend}), PNG({ihdr, gama, srgb, plte, idat, iend}), 1},
      {"the first of each type", PNG({ihdr, gama, gama2, idat, iend}), quantised,
       PNG({ihdr, gama, plte, idat, iend}), 1},
      {"after IDAT or with a bad CRC: not taken", PNG({ihdr, badcrc, idat, exif, iend}), quantised,
       quantised, 0},
      {"source without chunks", PNG({ihdr, idat, iend}), quantised, quantised, 0},
      {"source not a PNG", ByteVec{1, 2, 3}, quantised, quantised, 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 shows that *added is written even when nothing is inserted.
    int added = -1;
    auto got = CopyPNGColorChunks(c.source, c.result, &added);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(added, c.added) << c.name;
  }
  EXPECT_TRUE(PNGHasColorChunks(PNG({ihdr, exif, idat, iend})));
  // The chunk listing stops at the first IDAT, so an eXIf after it is never seen.
  EXPECT_FALSE(PNGHasColorChunks(PNG({ihdr, idat, exif, iend})));  // after IDAT it counts not
  // Empty input and 40 zero bytes lack the signature, and the middle PNG puts PLTE before IHDR.
  // All three fail the header check before the source is read.
  for (const ByteVec& result : {ByteVec{}, PNG({plte, ihdr, idat}), ByteVec(40, 0)}) {
    auto got = CopyPNGColorChunks(PNG({ihdr, gama, idat}), result);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errorPngNoHeader));
  }
}

}  // namespace
}  // namespace vok
