/*
 * Tests the EXIF thumbnail strip and the TIFF directory parsing beneath it. Small payloads built
 * by ExifPayload, in either byte order, check the exact cut and the in-place rewrite of IFD0's
 * link. They also check each case in which a segment must stay byte for byte as it was, with the
 * error text where one is returned. Files made by convert and exiftool, and EXIF laid out block by
 * block through the fixtures, check that exiftool still reads the same tags without new warnings,
 * and that nothing is cut while IFD0 points past IFD1.
 */
#include "format/exif_strip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/test_support.h"
#include "format/decode.h"
#include "format/fixtures.h"
#include "format/jpeg_chunks.h"

namespace vok {
namespace {

using testing::Sh;

// Hand-built EXIF payloads: "Exif" 0 0, then 96 bytes of TIFF data, by default laid out as
//   0: header (byte order, 42, IFD0 offset)   8: IFD0, 2 entries, next = `next0`
//  38: 10 bytes of IFD0 values                48: IFD1, `count1` entries, next = `next1`
//  66: 30 bytes of thumbnail                  96: end
// Fields that would fall outside the data are left out.
struct Layout {
  // Selects the "MM" header and big-endian fields; otherwise "II" and little-endian.
  bool big = false;
  uint32_t ifd0 = 8;
  // The link stored in IFD0 is separate from the offset where IFD1's count and link are written,
  // so a case can point IFD0 somewhere other than the IFD1 that was built.
  uint32_t next0 = 48;
  uint32_t ifd1 = 48;
  uint16_t count1 = 1;
  uint32_t next1 = 0;
  uint16_t magic = 42;
};
// kNext0Field is 34: IFD0 starts at 8, and its 2-byte count and 2 entries of 12 bytes come before
// the next-directory field.
constexpr uint32_t kIFD1 = 48, kTiffSize = 96, kNext0Field = 8 + 2 + 24;

ByteVec ExifPayload(const Layout& l) {
  // Entries stay zero, so each has tag 0 and type 0; TypeSize gives 0 for that type, and the
  // reference walk finds nothing beyond IFD1.
  ByteVec t(kTiffSize, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    // A field that would cross the 96 bytes is dropped. For example, IFD1's link when count1 is 4
    // would start at 48 + 2 + 48 = 98.
    if (at + 2 > t.size()) return;
    // Little-endian puts the high byte at at + 1; big-endian puts it at at.
    t[at + (l.big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    t[at + (l.big ? 1 : 0)] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    if (at + 4 > t.size()) return;
    // Big-endian puts the high 16 bits first; little-endian puts them at at + 2.
    put16(at + (l.big ? 0 : 2), static_cast<uint16_t>(v >> 16));
    put16(at + (l.big ? 2 : 0), static_cast<uint16_t>(v));
  };
  t[0] = t[1] = l.big ? 'M' : 'I';
  put16(2, l.magic);
  put32(4, l.ifd0);
  // IFD1's fields are written before IFD0's, so where the two overlap, IFD0's count and link are
  // what remain.
  put16(l.ifd1, l.count1);
  put32(l.ifd1 + 2 + 12 * size_t{l.count1}, l.next1);
  put16(l.ifd0, 2);
  put32(l.ifd0 + 2 + 24, l.next0);
  // The 6-byte "Exif" 0 0 header goes in front of the TIFF data, giving 102 bytes in all.
  ByteVec p(6 + t.size());
  std::memcpy(p.data(), "Exif\0\0", 6);
  std::memcpy(p.data() + 6, t.data(), t.size());
  return p;
}

JPGChunkPtr App1Segment(ByteVec payload) {
  auto c = std::make_shared<JPGChunk>();
  c->SetType(0xE1);
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(c->SetData(std::move(payload)));
  return c;
}

uint32_t Next0Field(const JPGChunk& c, bool big) {
  // 6 header bytes plus kNext0Field puts IFD0's link at offset 40 of the payload, read here in the
  // given byte order.
  const uint8_t* p = c.data.data() + 6 + kNext0Field;
  return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3])
             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | p[1] << 8 | p[0]);
}

TEST(StripThumbnail, CutsAtIFD1) {
  for (bool big : {false, true}) {
    JPGChunks list;
    // Trace: IFD0's link is 48, so the payload keeps 6 + 48 = 54 bytes.
    list.Chunks = {App1Segment(ExifPayload({.big = big}))};
    ByteVec before = list.Chunks[0]->data;
    testing::ConsoleCapture console;
    ASSERT_TRUE(list.StripThumbnail());
    const JPGChunk& seg = *list.Chunks[0];
    EXPECT_EQ(seg.data.size(), kIFD1 + 6);
    // The length field counts itself: 54 + 2 = 56, stored as {0, 56}.
    EXPECT_EQ(seg.length, (ByteVec{0, kIFD1 + 8}));
    EXPECT_EQ(Next0Field(seg, big), 0u);
    // Length() is 4 more than the payload: 102 gives 106 before the strip and 54 gives 58 after
    // it.
    EXPECT_EQ(console.text(), "get exif 106\nget exif after 58\n");
    // Everything ahead of IFD0's next-directory field is untouched.
    EXPECT_TRUE(std::equal(seg.data.begin(), seg.data.begin() + 6 + kNext0Field, before.begin()));
  }
}

TEST(StripThumbnail, LeavesSegmentUncut) {
  // 13 bytes: the 6-byte header and 7 bytes of TIFF data, one short of the 8 that parseTiff
  // requires.
  ByteVec seven = ExifPayload({});
  seven.resize(6 + 7);
  struct Case {
    const char* name;
    ByteVec payload;
    std::string error;  // empty: no error
  } cases[] = {
      {"single directory", ExifPayload({.next0 = 0}), ""},
      {"IFD1 past the data", ExifPayload({.next0 = kTiffSize - 8 + 1}), ""},
      {"directory links to itself", ExifPayload({.next0 = 8}), ""},
      {"7 bytes of TIFF data", seven, "tiff length < 8"},
      {"payload shorter than the EXIF header", {'E', 'x', 'i', 'f', 0}, "tiff length < 8"},
      {"magic 43", ExifPayload({.big = true, .magic = 43}), "not tiffBuf"},
      {"IFD0 offset beyond the data", ExifPayload({.ifd0 = 97}),
       "exif: IFD0 offset 97 beyond the tiff data (96 bytes)"},
      {"IFD1 entries run past the data", ExifPayload({.count1 = 4}),
       "exif: directory of 4 entries needs 54 bytes, 48 left"},
      {"IFD1 inside IFD0", ExifPayload({.next0 = 20}), "exif: IFD1 at offset 20 lies inside IFD0 (8 to 38)"},
      {"IFD1 ahead of IFD0", ExifPayload({.ifd0 = kIFD1, .next0 = 8, .ifd1 = 8}),
       "exif: IFD1 at offset 8 lies inside IFD0 (48 to 78)"},
  };
  // Traces: a link of 89 exceeds the 88 bytes from IFD0 to the end, so parseIFD sets it to 0. A
  // link of 8 is already in parseTiff's visited set, so the chain stops after IFD0. Both leave a
  // single directory and no error. A link of 20, or of 8 with IFD0 at 48, fails because the cut is
  // below IFD0's end, which is 8 + 30 = 38 or 48 + 30 = 78.
  for (const auto& c : cases) {
    JPGChunks list;
    list.Chunks = {App1Segment(c.payload)};
    ByteVec before = list.Chunks[0]->Bytes();
    testing::ConsoleCapture console;
    auto s = list.StripThumbnail();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
    }
    // Whether the strip succeeds or fails, the segment's bytes must be unchanged, IFD0's link
    // included.
    EXPECT_EQ(list.Chunks[0]->Bytes(), before) << c.name;
    // Only the first Println appears, since every case leaves the loop before the "after" line.
    EXPECT_EQ(console.text(), "get exif " + std::to_string(before.size()) + "\n") << c.name;
  }
  // The short-header failure must be the fixed errorTiffTooShort itself, not just an error with
  // the same text.
  EXPECT_TRUE(parseTiff(std::span(seven).subspan(6)).error().Is(errorTiffTooShort));
}

TEST(StripThumbnail, OnlyExifSegmentsAndAllOfThem) {
  // The key is not "Exif", so StripThumbnail skips this segment.
  ByteVec xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', 0};
  ByteVec other = ExifPayload({});
  // Index 3 turns "Exif" into "ExiF"; the key comparison is exact, so this segment is skipped too.
  other[3] = 'F';  // key "ExiF"
  JPGChunks list;
  // An Exif segment that follows skipped ones is still stripped, here in the other byte order.
  list.Chunks = {App1Segment(ExifPayload({})), App1Segment(xmp), App1Segment(other),
                 App1Segment(ExifPayload({.big = true}))};
  testing::ConsoleCapture console;
  ASSERT_TRUE(list.StripThumbnail());
  EXPECT_EQ(list.Chunks[0]->data.size(), kIFD1 + 6);
  EXPECT_EQ(list.Chunks[1]->data, xmp);
  EXPECT_EQ(list.Chunks[2]->data, other);
  EXPECT_EQ(list.Chunks[3]->data.size(), kIFD1 + 6);
  EXPECT_EQ(console.text(), "get exif 106\nget exif after 58\nget exif 106\nget exif after 58\n");
}

TEST(ParseTiff, ChainAndInPlaceWrites) {
  // IFD1's link of 8 points back at IFD0, which parseTiff's visited set already holds.
  ByteVec payload = ExifPayload({.big = true, .next1 = 8});  // IFD1 links back to IFD0
  std::span<uint8_t> tiff = std::span(payload).subspan(6);
  auto t = parseTiff(tiff);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Order, ByteOrder::BigEndian);
  ASSERT_EQ(t->Ifds.size(), 2u);  // the loop ends the walk
  EXPECT_EQ(t->Ifds[0].TagCount, 2);
  // 2 entries * 12 + 2 = 26.
  EXPECT_EQ(t->Ifds[0].EndPosition, 26);
  EXPECT_EQ(t->Ifds[0].NextIfdOffset, kIFD1);
  EXPECT_EQ(t->Ifds[0].raw.data(), tiff.data() + 8);
  EXPECT_EQ(t->Ifds[1].raw.data(), tiff.data() + kIFD1);
  // The write goes through IFD0's raw span into the payload itself, big-endian here.
  ASSERT_TRUE(t->Ifds[0].SetNextIfdOffset(0x01020304));
  EXPECT_EQ(ByteVec(tiff.begin() + kNext0Field, tiff.begin() + kNext0Field + 4), (ByteVec{1, 2, 3, 4}));
  // nextIFD has no loop check of its own, so following IFD1's link gives IFD0 again.
  auto next = nextIFD(tiff, t->Ifds[1], t->Order);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->raw.data(), tiff.data() + 8);
}

// Camera-like files made by exiftool, checked after stripping by exiftool and by our parser.
TEST(StripThumbnail, ExiftoolAgrees) {
  testing::TempDir dir;
  ASSERT_TRUE(Sh("convert -size 640x480 plasma:fractal pic.jpg && "
                 "convert -size 160x120 plasma:fractal thumb.jpg", dir.path()));
  for (const char* order : {"MM", "II"}) {
    SCOPED_TRACE(order);
    std::string name = std::string(order) + ".jpg";
    // exiftool adds tags, XMP and a thumbnail in the given byte order, so the file has an IFD1 to
    // strip.
    auto made = Sh("cp pic.jpg " + name + " && exiftool -q -overwrite_original -ExifByteOrder=" +
                       order + " -Make=Canon -Model='EOS 5D' -Artist=Me "
                       "-DateTimeOriginal='2020:01:02 03:04:05' -XMP-dc:Title=t "
                       "'-ThumbnailImage<=thumb.jpg' " + name, dir.path());
    ASSERT_TRUE(made) << made.error().text();
    auto has = Sh("exiftool -s -s -s -ThumbnailLength " + name, dir.path());
    ASSERT_TRUE(has && !has->empty()) << "fixture without a thumbnail";
    ByteVec file = *ReadFile(dir / name);
    auto c = ParseJPGChunks(file);
    ASSERT_TRUE(c);
    // XMP is removed first so that -XMP:all below prints nothing.
    c->StripXMP();
    testing::ConsoleCapture console;
    ASSERT_TRUE(c->StripThumbnail());
    auto out = c->Bytes();
    ASSERT_TRUE(out);
    ASSERT_TRUE(WriteFile(dir / "out.jpg", *out));

    // -s -s -s prints bare values, so only the four IFD0 and EXIF values should appear, with no
    // thumbnail, IFD1 or XMP line.
    auto tags = Sh("exiftool -a -s -s -s -m -Make -Model -Artist -DateTimeOriginal "
                   "-ThumbnailImage -IFD1:all -XMP:all out.jpg", dir.path());
    ASSERT_TRUE(tags) << tags.error().text();
    EXPECT_EQ(*tags, "Canon\nEOS 5D\nMe\n2020:01:02 03:04:05\n");
    auto warnings = Sh("exiftool -s -s -s -Warning out.jpg", dir.path());
    ASSERT_TRUE(warnings);
    EXPECT_EQ(*warnings, "");

    // Our own parser must now see a single directory, in the byte order exiftool wrote.
    auto again = ParseJPGChunks(*out);
    ASSERT_TRUE(again);
    auto exif = again->GetExif();
    ASSERT_TRUE(exif);
    auto tiff = parseTiff(std::span(exif->data).subspan(6));
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->Ifds.size(), 1u);
    EXPECT_EQ(tiff->Order, std::string(order) == "MM" ? ByteOrder::BigEndian : ByteOrder::LittleEndian);
    // The picture itself is untouched.
    auto picIn = openImage(dir / name), picOut = openImage(dir / "out.jpg");
    ASSERT_TRUE(picIn && picOut);
    EXPECT_EQ(picIn->pix, picOut->pix);
    EXPECT_TRUE(console.text().starts_with("get exif ")) << console.text();
  }
}

// Camera-like EXIF built by hand in both byte orders and in layouts that real writers use: the
// usual one (IFD1 and its thumbnail last) is cut; where anything IFD0 or its sub-directories
// point to lies after IFD1, the segment stays whole. exiftool's -validate must report nothing
// after the strip that it did not report before, and the tags must still read.
TEST(StripThumbnail, NeverCutsWhatIFD0StillPointsTo) {
  using fixtures::TiffBlock;
  using B = TiffBlock;
  testing::TempDir dir;
  ASSERT_TRUE(Sh("convert -size 64x48 plasma:fractal -quality 80 pic.jpg && "
                 "convert -size 16x12 xc:green thumb.jpg", dir.path()));
  const ByteVec pic = *ReadFile(dir / "pic.jpg"), thumb = *ReadFile(dir / "thumb.jpg");
  // The type 5 entries need 8 bytes per value by TypeSize, more than the 4 an entry holds, so the
  // walk has to check where their values are stored.
  fixtures::TiffLayout base;
  base.ifd0 = {{0x010F, 2, {}, "Canon"}, {0x0110, 2, {}, "EOS 5D"}, {0x0112, 3, {1}, ""},
               {0x011A, 5, {72, 1}, ""}, {0x011B, 5, {72, 1}, ""}, {0x0128, 3, {2}, ""},
               {0x0213, 3, {1}, ""}};
  base.exif = {{0x9000, 7, {}, "0232"}, {0x9003, 2, {}, "2020:01:02 03:04:05"},
               {0x9101, 7, {}, std::string("\1\2\3\0", 4)}, {0xA000, 7, {}, "0100"},
               {0xA001, 3, {1}, ""}, {0xA002, 4, {64}, ""}, {0xA003, 4, {48}, ""}};
  base.gps = {{0x0000, 1, {}, std::string("\2\3\0\0", 4)}, {0x0001, 2, {}, "N"},
              {0x0002, 5, {48, 1, 30, 1, 0, 1}, ""}};
  base.thumbnail = thumb;
  // order lists the blocks in file order, and cut says whether the strip shortens the file; only
  // the layout with IFD1 and the thumbnail last is cut.
  struct Case {
    const char* name;
    std::vector<TiffBlock> order;
    bool cut;
  } cases[] = {
      {"usual: IFD1 and thumbnail last",
       {B::IFD0, B::IFD0Values, B::Exif, B::ExifValues, B::GPS, B::GPSValues, B::IFD1, B::Thumbnail},
       true},
      {"IFD0's values after the thumbnail",
       {B::IFD0, B::Exif, B::ExifValues, B::GPS, B::GPSValues, B::IFD1, B::Thumbnail, B::IFD0Values},
       false},
      {"EXIF directory after IFD1",
       {B::IFD0, B::IFD0Values, B::GPS, B::GPSValues, B::IFD1, B::Thumbnail, B::Exif, B::ExifValues},
       false},
      {"EXIF values after the thumbnail",
       {B::IFD0, B::IFD0Values, B::Exif, B::GPS, B::GPSValues, B::IFD1, B::Thumbnail, B::ExifValues},
       false},
      {"everything after IFD1",
       {B::IFD0, B::IFD1, B::Thumbnail, B::IFD0Values, B::Exif, B::ExifValues, B::GPS, B::GPSValues},
       false},
  };
  // Collects exiftool's -validate warnings as lines, without its summary, so they can be compared
  // with the input's.
  auto warnings = [&](const std::string& name) {
    auto out = Sh("exiftool -validate -a -s -s -s -Warning " + name, dir.path());
    EXPECT_TRUE(out) << out.error().text();
    std::vector<std::string> lines;
    std::string line;
    // If exiftool failed, the EXPECT above reports it and no lines are returned.
    for (char ch : out ? *out : "") {
      if (ch != '\n') { line += ch; continue; }
      // -validate adds its summary ("OK", "2 Warnings") to the warnings themselves.
      if (line != "OK" && !line.ends_with(" Warning") && !line.ends_with(" Warnings")) {
        lines.push_back(line);
      }
      line.clear();
    }
    return lines;
  };
  // Raised so that the "not cut" LogDebug line checked below is printed; it is set back to Info at
  // the end.
  SetLogLevel(Level::Debug);
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      fixtures::TiffLayout layout = base;
      layout.big = big;
      layout.order = c.order;
      ByteVec file = fixtures::WithExif(pic, fixtures::BuildTiff(layout));
      ASSERT_TRUE(WriteFile(dir / "in.jpg", file));
      auto list = ParseJPGChunks(file);
      ASSERT_TRUE(list);
      // The EXIF segment's bytes before the strip, compared with the segment afterwards in the
      // uncut cases.
      ByteVec segment = list->GetExif()->Bytes();
      testing::ConsoleCapture console;
      ASSERT_TRUE(list->StripThumbnail());
      auto out = list->Bytes();
      ASSERT_TRUE(out);
      ASSERT_TRUE(WriteFile(dir / "out.jpg", *out));
      // A cut drops IFD1 and the thumbnail, so the file must shrink.
      if (c.cut) {
        EXPECT_LT(out->size(), file.size());
      } else {
        EXPECT_EQ(list->GetExif()->Bytes(), segment);
        // Uncut means the whole file is written back byte for byte.
        EXPECT_EQ(*out, file);
        EXPECT_NE(console.text().find("exif: not cut: IFD0 refers to offset"), std::string::npos)
            << console.text();
      }
      // Make, numeric Orientation, an EXIF date and a GPS tag must read in every layout, whether
      // cut or not.
      auto tags = Sh("exiftool -s -s -s -Make -Orientation# -DateTimeOriginal -GPSLatitudeRef "
                     "out.jpg", dir.path());
      ASSERT_TRUE(tags) << tags.error().text();
      EXPECT_EQ(*tags, "Canon\n1\n2020:01:02 03:04:05\nNorth\n");
      // Warnings already present in the input are allowed; only ones that first appear after the
      // strip fail.
      std::vector<std::string> before = warnings("in.jpg");
      for (const std::string& w : warnings("out.jpg")) {
        EXPECT_NE(std::find(before.begin(), before.end(), w), before.end()) << "new warning: " << w;
      }
    }
  }
  SetLogLevel(Level::Info);
}

// Camera-like files written by exiftool in both byte orders, with GPS, interoperability and
// text tags besides the thumbnail: after the strip exiftool reads every tag it read before except
// IFD1's, and -validate reports nothing new.
TEST(StripThumbnail, ExiftoolCorpusValidates) {
  testing::TempDir dir;
  ASSERT_TRUE(Sh("convert -size 320x240 plasma:fractal pic.jpg && "
                 "convert -size 160x120 plasma:fractal thumb.jpg", dir.path()));
  // The three tag sets cover IFD0 and EXIF basics; GPS, interoperability and exposure values; and
  // long text tags whose values lie outside their entries.
  const char* tagSets[] = {
      "-Make=Nikon -Model=D850 -Orientation#=6 -DateTimeOriginal='2021:05:06 07:08:09'",
      "-Make=Canon -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E "
      "-GPSAltitude=35 -InteropIndex=R98 -ExposureTime=1/250 -FNumber=5.6 -ISO=400",
      "-Software=vok -Artist='A. Person' -Copyright='(c) 2024' -UserComment='long comment text' "
      "-ImageDescription='a description that is longer than four bytes' -LensModel='50mm f/1.8'",
  };
  // exiftool's lines, sorted, without the -validate summary and (dropIFD1) without IFD1's tags.
  auto lines = [](const std::string& text, bool dropIFD1) {
    std::vector<std::string> out;
    std::string line;
    for (char ch : text) {
      if (ch != '\n') { line += ch; continue; }
      // IFD1 lines and the ThumbnailImage line are expected to disappear, so dropIFD1 removes them
      // from both sides.
      bool ifd1 = line.starts_with("[IFD1]") || line.find("ThumbnailImage") != std::string::npos;
      // -validate adds a summary line in the [ExifTool] group.
      bool summary = line.starts_with("[ExifTool]") && line.find("Validate") != std::string::npos;
      if (!summary && !(dropIFD1 && ifd1)) out.push_back(line);
      line.clear();
    }
    // Sorted so that the comparison does not depend on the order in which exiftool prints.
    std::sort(out.begin(), out.end());
    return out;
  };
  // -G1 prefixes each line with its group, which is how IFD1's lines are recognised.
  const char* kRead = "exiftool -validate -a -G1 -s -EXIF:all -Warning ";
  for (const char* order : {"MM", "II"}) {
    for (const char* tags : tagSets) {
      SCOPED_TRACE(std::string(order) + " " + tags);
      auto made = Sh(std::string("cp pic.jpg in.jpg && exiftool -q -overwrite_original -ExifByteOrder=") +
                         order + " " + tags + " '-ThumbnailImage<=thumb.jpg' in.jpg", dir.path());
      ASSERT_TRUE(made) << made.error().text();
      auto chunks = ParseJPGChunks(*ReadFile(dir / "in.jpg"));
      ASSERT_TRUE(chunks);
      testing::ConsoleCapture console;
      // StripThumbnail's Println lines go into the capture.
      ASSERT_TRUE(chunks->StripThumbnail());
      ASSERT_TRUE(WriteFile(dir / "out.jpg", *chunks->Bytes()));
      auto before = Sh(kRead + std::string("in.jpg"), dir.path());
      auto after = Sh(kRead + std::string("out.jpg"), dir.path());
      ASSERT_TRUE(before && after);
      // Without IFD1 in the input, the comparison below would not exercise a cut.
      EXPECT_NE(before->find("[IFD1]"), std::string::npos) << "fixture without IFD1";
      EXPECT_EQ(after->find("[IFD1]"), std::string::npos) << *after;
      auto isWarning = [](const std::string& l) { return l.find(" Warning ") != std::string::npos; };
      std::vector<std::string> tagsBefore, tagsAfter, warnBefore;
      for (const auto& l : lines(*before, true)) (isWarning(l) ? warnBefore : tagsBefore).push_back(l);
      for (const auto& l : lines(*after, true)) {
        if (!isWarning(l)) {
          tagsAfter.push_back(l);
        } else {
          // Each warning after the strip must appear word for word among the input's warnings.
          EXPECT_NE(std::find(warnBefore.begin(), warnBefore.end(), l), warnBefore.end()) << "new: " << l;
        }
      }
      // Apart from IFD1, every tag line, value included, must be the same.
      EXPECT_EQ(tagsAfter, tagsBefore);
    }
  }
}

}  // namespace
}  // namespace vok
