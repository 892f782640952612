/*
 * Tests the JPEG segment parser by assembling byte streams from hand-made segments and checking
 * three things: the parsed chunk list, the head returned by Data(), and that Bytes() gives back
 * the input exactly, including everything after the first scan. Seg, Cat and Text build the
 * inputs, and Types reduces a parse to its marker codes. Further tests cover malformed and
 * truncated input, payload size limits, APP1 key/value views and insertion, XMP stripping, a
 * reader that fails inside the tail, and the segment-count bound. The file fixture makes its
 * images once per suite with convert, python3 and exiftool, so those tests need these tools
 * installed.
 */
#include "format/jpeg_chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "format/decode.h"
#include "format/fixtures.h"

namespace vok {
namespace {

using testing::Sh;

// Builds one marker segment as FF, code, a big-endian length, then the payload. For example, a
// 10-byte payload gives the bytes FF code 00 0C followed by the payload.
ByteVec Seg(uint8_t code, const ByteVec& payload) {
  ByteVec out = {0xFF, code};
  // The length field counts its own two bytes, so the written value is the payload size plus 2.
  fixtures::PutBE16(out, static_cast<uint32_t>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteVec Text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

const ByteVec kSOI = {0xFF, 0xD8}, kEOI = {0xFF, 0xD9};
const ByteVec kAPP0 = Seg(0xE0, Cat({Text("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}}));
const ByteVec kExif = Seg(0xE1, Cat({Text("Exif"), {0, 0}, Text("MM"), {0, 42, 0, 0, 0, 8}}));
const ByteVec kDQT = Seg(0xDB, ByteVec(65, 1));
const ByteVec kSOF = Seg(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
const ByteVec kDHT = Seg(0xC4, ByteVec(29, 0));
const ByteVec kSOS = Seg(0xDA, {1, 1, 0, 0, 63, 0});
// Entropy-coded bytes that hold a stuffed FF 00 and an FF D0 marker. Since the parse ends at SOS,
// these bytes belong to the tail and must come back unchanged from Bytes().
const ByteVec kScan = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78};

std::vector<uint8_t> Types(const JPGChunks& c) {
  std::vector<uint8_t> t;
  for (const auto& s : c.Chunks) t.push_back(s->Type());
  return t;
}

TEST(JPGChunks, ParsesUpToTheFirstScan) {
  ByteVec file = Cat({kSOI, kAPP0, kExif, kDQT, kSOF, kDHT, kSOS, kScan, kEOI, Text("trailer")});
  auto c = ParseJPGChunks(file);
  ASSERT_TRUE(c) << c.error().text();
  // The list stops at 0xDA: the scan data, EOI and "trailer" are not parsed as segments.
  EXPECT_EQ(Types(*c), (std::vector<uint8_t>{0xD8, 0xE0, 0xE1, 0xDB, 0xC0, 0xC4, 0xDA}));
  ByteVec head = Cat({kSOI, kAPP0, kExif, kDQT, kSOF, kDHT, kSOS});
  EXPECT_EQ(c->Data(), head);
  auto bytes = c->Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, file);
  auto again = c->Bytes();  // the tail is kept, not read twice
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, file);
  // Length() counts the marker and the length field too. For kExif that is 2 + 2 + 14 = 18, the
  // whole encoded segment.
  EXPECT_EQ(c->Chunks[2]->Length(), kExif.size());
  // SOI has no length field, so its length is just its two marker bytes.
  EXPECT_EQ(c->Chunks[0]->Length(), 2u);
}

TEST(JPGChunks, EdgesOfTheList) {
  ByteVec png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  // len0 and len1 declare lengths smaller than the two bytes the length field itself occupies.
  ByteVec len0 = {0xFF, 0xE2, 0x00, 0x00, 1, 2, 3};
  ByteVec len1 = {0xFF, 0xE2, 0x00, 0x01, 1, 2, 3};
  // 0x0020 is 32, minus the two length bytes, which gives the 30 payload bytes named in the
  // expected console message.
  ByteVec cut = {0xFF, 0xE1, 0x00, 0x20, 'E', 'x', 'i', 'f', 0};  // announces 30 bytes, has 5
  struct Case {
    const char* name;
    ByteVec file;
    size_t segments;
    std::string console;
  } cases[] = {
      {"not a JPEG", png, 0, ""},
      {"length 0", Cat({kSOI, kAPP0, len0}), 2, ""},
      {"length 1", Cat({kSOI, len1}), 1, ""},
      {"payload cut short", Cat({kSOI, kAPP0, cut}), 2, "data short, total 5, needed 30\n"},
      {"fill bytes", Cat({kSOI, {0xFF, 0xFF}, kAPP0, kSOS, kScan}), 1, ""},
      {"stuffed zero", Cat({kSOI, {0xFF, 0x00}}), 1, ""},
      {"one byte left", Cat({kSOI, kAPP0, {0xFF}}), 2, ""},
  };
  // Every case still parses successfully. The expected counts show where each parse stops: in
  // "fill bytes" only SOI is kept, so the APP0 and SOS after the FF FF land in the tail.
  for (const auto& c : cases) {
    testing::ConsoleCapture console;
    auto parsed = ParseJPGChunks(c.file);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
    EXPECT_EQ(parsed->Chunks.size(), c.segments) << c.name;
    EXPECT_EQ(console.text(), c.console) << c.name;
    // Bytes that start no segment stay in the tail: nothing is lost.
    auto bytes = parsed->Bytes();
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.file) << c.name;
  }
}

TEST(JPGChunks, EndOfDataAtASegmentBoundaryFails) {
  struct Case {
    ByteVec file;
    // A reference to a shared error value, matched with Is() rather than by its text.
    const Error& want;
  } cases[] = {
      {Cat({kSOI, kAPP0, kEOI}), errorEof},
      {ByteVec{}, errorEof},
      {Cat({kSOI, {0xFF, 0xE0, 0x00}}), errorUnexpectedEof},
      {Cat({kSOI, {0xFF, 0xE0}}), errorEof},
  };
  // Clean ends at a segment boundary (after APP0, on empty input, or right after a marker) give
  // errorEof. Input that ends inside the two length bytes gives errorUnexpectedEof.
  for (const auto& c : cases) {
    auto parsed = ParseJPGChunks(c.file);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.file);
    EXPECT_TRUE(parsed.error().Is(c.want)) << parsed.error().text();
  }
  EXPECT_EQ(ErrInvalidChunkStart.text(), "invalid chunk start");
}

TEST(JPGChunk, StringAndViews) {
  auto c = ParseJPGChunks(Cat({kSOI, kExif, Seg(0xE1, Text("no zero byte here at all")),
                               Seg(0xE2, Cat({Text("ICC_PROFILE"), {0, 1}})), kSOS, kScan}));
  ASSERT_TRUE(c);
  const auto& s = c->Chunks;
  // The String() format is marker, Length(), then payload bytes. SOI has no payload, so its list
  // is empty.
  EXPECT_EQ(s[0]->String(), "<FFD8 2 []>");
  EXPECT_EQ(s[1]->String(), "<FFE1 18 [69 120 105 102 0 0 77 77 0 42 0 0 0 8]>");
  // The payload is 24 bytes and Length() is 28, but only the first 20 bytes are listed.
  EXPECT_EQ(s[2]->String(),
            "<FFE1 28 [110 111 32 122 101 114 111 32 98 121 116 101 32 104 101 114 101 32 97 116]>");
  // App1 splits the payload at the first zero byte. For kExif the 14-byte payload becomes the key
  // "Exif", the zero, and a 9-byte value that begins with the second zero and then "MM".
  auto exif = s[1]->App1();
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif->Key, "Exif");
  EXPECT_EQ(exif->Value.size(), 9u);
  EXPECT_EQ(exif->Value[0], 0);
  EXPECT_EQ(exif->Value[1], 'M');
  // The offset of 5 is the 4 key bytes plus the zero separator.
  EXPECT_EQ(exif->Value.data(), s[1]->data.data() + 5);  // a view, not a copy
  EXPECT_FALSE(s[2]->App1());  // APP1 without a zero byte
  EXPECT_FALSE(s[3]->App1());  // not APP1
  EXPECT_EQ(c->GetExif(), s[1]);
  // chunk() rebuilds an encoded segment from the key and value, which must match the parsed
  // segment byte for byte.
  auto chunk = exif->chunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ((*chunk)->Bytes(), s[1]->Bytes());
}

TEST(JPGChunk, PayloadLimits) {
  JPGChunk c;
  c.SetType(0xE1);
  // 65533 payload bytes plus 2 is 65535, the largest value a 16-bit length field holds, stored as
  // FF FF. Length() then adds the 2 marker bytes to give 65537.
  ASSERT_TRUE(c.SetData(ByteVec(65533, 7)));
  EXPECT_EQ(c.length, (ByteVec{0xFF, 0xFF}));
  EXPECT_EQ(c.Length(), 65537u);
  auto refused = c.SetData(ByteVec(65534, 7));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errorPayloadTooLarge));
  EXPECT_EQ(c.data.size(), 65533u);  // unchanged
  // An empty payload clears the length field, so Bytes() is the marker alone.
  ASSERT_TRUE(c.SetData({}));
  EXPECT_TRUE(c.length.empty());
  EXPECT_EQ(c.Bytes(), (ByteVec{0xFF, 0xE1}));

  // An APP1 payload is key, zero and value: 4 + 1 + 65528 = 65533 fits. One more value byte would
  // need a length of 65536.
  ByteVec value(65533 - 5, 1);
  APP1 fits{"Exif", value};
  auto ok = fits.chunk();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Length(), 65537u);
  value.push_back(1);
  APP1 over{"Exif", value};
  auto bad = over.chunk();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errorPayloadTooLarge));
}

TEST(JPGChunks, SetFirstApp1) {
  ByteVec other = Seg(0xE1, Cat({Text("Other"), {0, 1, 2}}));
  auto src = ParseJPGChunks(Cat({kSOI, kExif, kSOS, kScan}));
  ASSERT_TRUE(src);
  auto view = src->GetExif()->App1();
  ASSERT_TRUE(view);
  struct Case {
    const char* name;
    ByteVec file;
    std::vector<uint8_t> want;
    int at;  // where the new segment lands
  } cases[] = {
      {"no APP1", Cat({kSOI, kAPP0, kDQT, kSOS, kScan}), {0xD8, 0xE1, 0xE0, 0xDB, 0xDA}, 1},
      {"after APP0", Cat({kSOI, kAPP0, other, kSOS, kScan}), {0xD8, 0xE0, 0xE1, 0xE1, 0xDA}, 2},
      {"APP1 first", Cat({other, kSOS, kScan}), {0xE1, 0xE1, 0xDA}, 1},
      {"APP1 without a view", Cat({kSOI, Seg(0xE1, Text("x")), kSOS, kScan}), {0xD8, 0xE1, 0xE1, 0xDA}, 1},
  };
  for (const auto& c : cases) {
    auto dst = ParseJPGChunks(c.file);
    ASSERT_TRUE(dst) << c.name;
    // Copies the shared pointers, so after the inserted segment is erased the list can be compared
    // for identity.
    auto before = dst->Chunks;
    ASSERT_TRUE(dst->SetFirstApp1(*view)) << c.name;
    EXPECT_EQ(Types(*dst), c.want) << c.name;
    // The inserted segment is a byte-for-byte copy of the source Exif segment, at the index each
    // case gives.
    EXPECT_EQ(dst->Chunks[c.at]->Bytes(), kExif) << c.name;
    dst->Chunks.erase(dst->Chunks.begin() + c.at);
    EXPECT_EQ(dst->Chunks, before) << c.name;  // nothing replaced
  }
  JPGChunks empty;
  auto s = empty.SetFirstApp1(*view);
  ASSERT_FALSE(s);
  // With no segments at all there is nothing to position the new APP1 against, so the call fails.
  EXPECT_TRUE(s.error().Is(errorNoSegments));
}

TEST(JPGChunks, StripXMPOnHandBuiltSegments) {
  ByteVec xmp = Seg(0xE1, Cat({Text("http://ns.adobe.com/xap/1.0/"), {0}, Text("<x:xmpmeta/>")}));
  ByteVec ext = Seg(0xE1, Cat({Text("http://ns.adobe.com/xmp/extension/"), {0}, Text("GUID")}));
  ByteVec noZero = Seg(0xE1, Text("http://ns.adobe.com/whatever"));
  ByteVec shortApp1 = Seg(0xE1, Text("http://ns.adobe"));  // under 20 bytes
  ByteVec app2 = Seg(0xE2, Text("http://ns.adobe.com/xap/1.0/"));
  auto c = ParseJPGChunks(Cat({kSOI, xmp, kAPP0, kExif, ext, noZero, shortApp1, app2, kSOS, kScan}));
  ASSERT_TRUE(c);
  c->StripXMP();
  auto data = c->Data();
  // The XMP, extended-XMP and zero-less namespace APP1 segments are removed. The 15-byte APP1, the
  // APP2 holding the same URI text, and the Exif segment are kept.
  EXPECT_EQ(data, Cat({kSOI, kAPP0, kExif, shortApp1, app2, kSOS}));
}

// Serves `data` but fails once, on the first read that starts at or after `failAt`.
class FailingReader : public SeekReader {
 public:
  FailingReader(ByteVec data, size_t failAt) : data_(std::move(data)), failAt_(failAt) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ >= failAt_ && !failed_) {
      failed_ = true;
      return Fail(Error::New("read: input/output error"));
    }
    // Before the failure, reads stop at failAt_, so the failing read starts exactly there. After
    // it, only the end of the data limits a read.
    size_t n = std::min({out.size(), data_.size() - pos_, failed_ ? out.size() : failAt_ - pos_});
    std::copy_n(data_.begin() + pos_, n, out.begin());
    pos_ += n;
    return n;
  }
  Status SeekRelative(int64_t delta) override {
    pos_ = static_cast<size_t>(static_cast<int64_t>(pos_) + delta);
    return {};
  }

 private:
  ByteVec data_;
  size_t failAt_, pos_ = 0;
  bool failed_ = false;
};

TEST(JPGChunks, TailReadErrorIsNeverASuccess) {
  ByteVec file = Cat({kSOI, kAPP0, kSOS, ByteVec(200000, 0x55), kEOI});
  // The failure point, head + 70000, falls inside the 200000-byte scan data. So the parse, which
  // stops at SOS, succeeds, and only the tail read in Bytes() fails.
  size_t head = Cat({kSOI, kAPP0, kSOS}).size();
  auto c = ParseJPGChunksFromReader(std::make_shared<FailingReader>(file, head + 70000));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Chunks.size(), 3u);
  EXPECT_FALSE(c->Bytes());
  EXPECT_FALSE(c->Bytes());  // part of the tail was consumed: a retry must not write a short file
}

class JPGChunksFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    // "word " times 16000 is 80000 bytes, more than the 65533-byte payload one segment can carry.
    // The XMP description therefore spreads over extended XMP segments, which StripXMPKeepsExif
    // counts.
    auto made = Sh("convert -size 320x240 plasma:fractal plain.jpg && "
                   "convert -size 320x240 plasma:fractal -interlace Plane progressive.jpg && "
                   "convert plain.jpg -colorspace CMYK cmyk.jpg && "
                   "python3 -c \"print('word ' * 16000)\" > long.txt && cp plain.jpg meta.jpg && "
                   "exiftool -q -overwrite_original -Make=Canon -Model=EOS -XMP-dc:Title=hello "
                   "'-XMP-dc:Description<=long.txt' meta.jpg", dir_->path());
    ASSERT_TRUE(made) << made.error().text();
  }
  static void TearDownTestSuite() { delete dir_; }
  static testing::TempDir* dir_;
};
testing::TempDir* JPGChunksFiles::dir_ = nullptr;

TEST_F(JPGChunksFiles, RoundTripFromMemoryAndFile) {
  for (const char* name : {"plain.jpg", "progressive.jpg", "cmyk.jpg", "meta.jpg"}) {
    std::string path = *dir_ / name;
    ByteVec file = *ReadFile(path);
    auto fd = OpenRead(path);
    ASSERT_TRUE(fd);
    // The same file is parsed through a reader and from memory. Both parses must agree on the head
    // and round-trip the whole file.
    auto fromFile = ParseJPGChunksFromReader(FileReader(std::move(*fd)));
    auto fromMem = ParseJPGChunks(file);
    ASSERT_TRUE(fromFile && fromMem) << name;
    EXPECT_EQ(fromMem->Chunks.back()->Type(), 0xDA) << name;
    EXPECT_EQ(fromFile->Data(), fromMem->Data()) << name;
    EXPECT_EQ(*fromFile->Bytes(), file) << name;
    EXPECT_EQ(*fromMem->Bytes(), file) << name;
    for (const auto& seg : fromMem->Chunks) {
      if (auto v = seg->App1()) {
        // Each APP1 that splits into a key and value must rebuild to exactly its original bytes.
        EXPECT_EQ((*v->chunk())->Bytes(), seg->Bytes()) << name;
      }
    }
  }
}

TEST_F(JPGChunksFiles, StripXMPKeepsExif) {
  ByteVec file = *ReadFile(*dir_ / "meta.jpg");
  auto c = ParseJPGChunks(file);
  ASSERT_TRUE(c);
  size_t before = c->Chunks.size();
  c->StripXMP();
  EXPECT_EQ(c->Chunks.size(), before - 3);  // main XMP and two extended XMP segments
  ASSERT_TRUE(c->GetExif());
  ASSERT_TRUE(WriteFile(*dir_ / "stripped.jpg", *c->Bytes()));
  // If no XMP tag survives, exiftool prints only the EXIF Make value.
  auto tags = Sh("exiftool -s -s -s -a -XMP:all -EXIF:Make stripped.jpg", dir_->path());
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, "Canon\n");
}

// Each segment holds its own buffers: a file of millions of empty segments ends the parse with
// an error at the header reader's bound instead of becoming millions of them.
TEST(JPGChunks, SegmentCountIsBounded) {
  // SOI, n empty comment segments and SOS make n + 2 segments. For kMaxJpegSegments - 2 that is
  // exactly the bound and is accepted; 10 more than the bound fails with errorJpegSegments.
  for (int n : {kMaxJpegSegments - 2, kMaxJpegSegments + 10}) {
    ByteVec b = {0xFF, 0xD8};
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0xFF, 0xFE, 0x00, 0x02});
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34});
    auto c = ParseJPGChunks(b);
    if (n < kMaxJpegSegments) {
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ(c->Chunks.size(), size_t(n) + 2);
      EXPECT_EQ(*c->Bytes(), b);
    } else {
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().Is(errorJpegSegments)) << c.error().text();
    }
  }
}

}  // namespace
}  // namespace vok
