/*
 * Tests the EXIF thumbnail reader. ExifThumbnailBytes runs on payloads built by MakeExifPayload,
 * in both byte orders and with one field broken per case, each case expecting its own error text.
 * GetThumbnail runs on a file that exiftool gave a thumbnail, and on a synthetic stream whose EXIF
 * segment sits behind a chosen number of comment segments.
 */
#include "thumb/exif_thumb.h"

#include <gtest/gtest.h>

#include "thumb/test_util.h"

namespace vok {
namespace {

using testing::ExifLayout;
using testing::MakeExifPayload;

TEST(ExifThumbnailBytes, ValidPayloadsGiveTheThumbnail) {
  // ExifThumbnailBytes copies these bytes without looking at them; the markers only make them look
  // like a JPEG.
  const ByteVec thumb = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD9};
  for (bool big : {false, true}) {
    ExifLayout s;
    s.big_endian = big;
    s.thumb = thumb;
    auto got = ExifThumbnailBytes(MakeExifPayload(s));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, thumb) << (big ? "MM" : "II");
  }
}

TEST(ExifThumbnailBytes, InvalidPayloadsGiveTheirError) {
  auto variant = [](auto edit) {
    ExifLayout s;
    edit(s);
    return MakeExifPayload(s);
  };
  // Byte 4 lies inside the six-byte EXIF header; byte 6 is the first byte-order letter of the TIFF
  // data.
  ByteVec no_header = MakeExifPayload({});
  no_header[4] = 'X';
  ByteVec not_tiff = MakeExifPayload({});
  not_tiff[6] = 'X';
  ByteVec ifd1_outside = MakeExifPayload({});
  // Six header bytes, eight TIFF header bytes, IFD0's 2-byte count and its one 12-byte entry lead
  // to the IFD1 link; 0xFFF0 points far past this small payload.
  ifd1_outside[6 + 8 + 2 + 12] = 0xF0;  // IFD1 offset, little-endian low byte
  ifd1_outside[6 + 8 + 2 + 12 + 1] = 0xFF;
  // An empty payload fails the header check before any TIFF read. "short tiff" has three TIFF
  // bytes, under the eight needed. In "wraps 32 bits", offset + length wraps to 0x10 in 32 bits,
  // but the offset alone already exceeds the size.
  struct Case {
    const char* name;
    ByteVec payload;
    const char* error;
  } cases[] = {
      {"empty", {}, "exif: segment does not start with the EXIF header"},
      {"no header", no_header, "exif: segment does not start with the EXIF header"},
      {"not tiff", not_tiff, "exif: TIFF header invalid"},
      {"short tiff", ByteVec{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42}, "exif: TIFF header invalid"},
      {"ifd1 outside", ifd1_outside, "exif: directory outside the EXIF data"},
      {"no ifd1", variant([](ExifLayout& s) { s.with_ifd1 = false; }), "exif: no IFD1"},
      {"no offset", variant([](ExifLayout& s) { s.with_offset = false; }), "exif: thumbnail offset or length tag missing"},
      {"no length", variant([](ExifLayout& s) { s.with_length = false; }), "exif: thumbnail offset or length tag missing"},
      {"short type", variant([](ExifLayout& s) { s.tag_type = 3; }), "exif: thumbnail tag is not one LONG"},
      {"offset beyond", variant([](ExifLayout& s) { s.offset = 5000; }), "exif: thumbnail outside the EXIF data"},
      {"length beyond", variant([](ExifLayout& s) { s.length = 5; }), "exif: thumbnail outside the EXIF data"},
      {"wraps 32 bits", variant([](ExifLayout& s) { s.offset = 0xFFFFFFF0; s.length = 0x20; }),
       "exif: thumbnail outside the EXIF data"},
      {"zero length", variant([](ExifLayout& s) { s.length = 0; }), "exif: thumbnail outside the EXIF data"},
  };
  for (const Case& c : cases) {
    auto got = ExifThumbnailBytes(c.payload);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

TEST(GetThumbnail, ReadsWhatExiftoolEmbedded) {
  testing::TempDir dir;
  // Needs convert and exiftool on the PATH. The XMP title gives the file a second APP1 segment, so
  // GetThumbnail must pick the EXIF one by its key.
  ASSERT_TRUE(testing::Sh("convert -size 160x120 gradient:red-blue " + (dir / "t.jpg") +
                          " && convert -size 400x300 xc:gray " + (dir / "a.jpg") + " && exiftool -q -overwrite_original "
                          "'-ThumbnailImage<=" + (dir / "t.jpg") + "' -XMP:Title=x " + (dir / "a.jpg") +
                          " && exiftool -b -ThumbnailImage " + (dir / "a.jpg") + " > " + (dir / "want.jpg")));
  auto want = ReadFile(dir / "want.jpg");
  ASSERT_TRUE(want && !want->empty());
  auto fd = OpenRead(dir / "a.jpg");
  ASSERT_TRUE(fd);
  // The expected bytes come from exiftool's own extraction, which checks the offset arithmetic
  // against an independent reader.
  auto got = GetThumbnail(FileReader(std::move(*fd)));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *want);

  auto plain = OpenRead(dir / "t.jpg");  // no EXIF at all
  ASSERT_TRUE(plain);
  auto none = GetThumbnail(FileReader(std::move(*plain)));
  ASSERT_FALSE(none);
  // With no EXIF segment, the loop meets the first scan and gives errorNoExif.
  EXPECT_EQ(none.error().text(), "exif: no EXIF segment");
}

// Segment by segment, one payload held at a time, within the header reader's bound.
TEST(GetThumbnail, LooksAtABoundedNumberOfSegments) {
  const ByteVec thumb = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  ExifLayout layout;
  layout.thumb = thumb;
  const ByteVec exif = MakeExifPayload(layout);
  // Each comment is an empty COM segment. With 100 comments the EXIF segment lies well inside the
  // bound; with kMaxJpegSegments + 1 it lies past the last segment looked at.
  for (int comments : {100, kMaxJpegSegments + 1}) {
    ByteVec file = {0xFF, 0xD8};
    for (int i = 0; i < comments; ++i) file.insert(file.end(), {0xFF, 0xFE, 0x00, 0x02});
    file = testing::InsertApp1(file, exif);  // after SOI ...
    // InsertApp1 puts the segment right after SOI; its four marker and length bytes plus the
    // payload are cut out and appended behind the comments.
    ByteVec moved(file.begin() + 2, file.begin() + 2 + 4 + static_cast<ptrdiff_t>(exif.size()));
    file.erase(file.begin() + 2, file.begin() + 2 + static_cast<ptrdiff_t>(moved.size()));
    file.insert(file.end(), moved.begin(), moved.end());  // ... moved behind the comments
    // A scan marker closes the segments, so the 100-comment stream ends after the EXIF segment is
    // found.
    file.insert(file.end(), {0xFF, 0xDA, 0x00, 0x02});
    auto got = GetThumbnail(MemoryReader(file));
    if (comments == 100) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, thumb);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "exif: no EXIF segment among the first 4096");
    }
  }
}

}  // namespace
}  // namespace vok
