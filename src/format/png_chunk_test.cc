#include "format/png_chunk.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "format/fixtures.h"

namespace vok {
namespace {

using fixtures::PNGChunkBytes;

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
  EXPECT_EQ(c->data.data(), raw.data() + 8);  // a view, not a copy
  EXPECT_EQ(c->crc.data(), raw.data() + 12);
  EXPECT_EQ(c->crc.size(), 4u);
  EXPECT_FALSE(c->dirty);
}

TEST(ParsePNGChunk, ChunkThatDoesNotFit) {
  ByteVec whole = PNGChunkBytes("IDAT", ByteVec(10, 7));
  ByteVec huge = {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0};  // must not wrap
  for (const ByteVec& raw : {ByteVec(whole.begin(), whole.end() - 1), huge, ByteVec{0, 0, 0}}) {
    auto c = ParsePNGChunk(raw);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrPNGChunkLength));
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

}  // namespace
}  // namespace vok
