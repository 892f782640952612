/*
 * Tests jpgResizePreserveExif on fixtures built once per suite. These are a plain plasma JPEG, a
 * copy that exiftool tags with orientation 6, a Make and an XMP title, a PNG stored under a .jpg
 * name, and a plain JPEG with an EXIF APP1 placed behind an XMP APP1. The checks cover the
 * output's segment order, that only the source's EXIF payload survives, the size after clamping,
 * the file mode and pass-through when there is no EXIF. They also check that failures write
 * nothing and pass their errors on unchanged.
 */
#include "engine/jpeg_resize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "format/jpeg_chunks.h"
#include "thumb/jpeg_scale.h"
#include "thumb/test_util.h"

namespace vok {
namespace {

using testing::MustSh;
using testing::TempDir;

// The namespace that opens an XMP APP1 payload; finding it anywhere in the bytes means XMP got
// through.
const std::string kXmpNs = "http://ns.adobe.com/xap/1.0/";

// Empty when parsing fails or there is no EXIF segment; callers assert the expected payload is
// non-empty, so empty never matches by accident.
ByteVec exifPayload(const ByteVec& jpeg) {
  auto chunks = ParseJPGChunks(jpeg);
  if (!chunks) return {};
  JPGChunkPtr exif = chunks->GetExif();
  return exif ? exif->Data() : ByteVec{};
}

bool contains(const ByteVec& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class JpegResizeTest : public ::testing::Test {
 protected:
  // Made once for the whole suite; the tests only read these files and write into their own
  // TempDirs.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path();
    // The png: prefix makes convert write PNG despite the .jpg name, so opening succeeds and the
    // scaler is what rejects it.
    ASSERT_TRUE(testing::Sh("cd " + d + " && convert -size 320x240 plasma:fractal plain.jpg && cp plain.jpg camera.jpg"
                            " && exiftool -q -overwrite_original -Orientation#=6 -Make=Vok -XMP:Title=hello camera.jpg"
                            " && convert -size 8x8 xc:red png:png.jpg"));
    // XMP first, EXIF second.
    auto plain = ReadFile(*dir_ / "plain.jpg");
    auto camera = ReadFile(*dir_ / "camera.jpg");
    ASSERT_TRUE(plain && camera);
    // Namespace, NUL separator, then a minimal packet: enough for the parser to see an XMP APP1.
    ByteVec xmp(kXmpNs.begin(), kXmpNs.end());
    xmp.push_back(0);
    for (char c : std::string("<x:xmpmeta/>")) xmp.push_back(static_cast<uint8_t>(c));
    // The EXIF payload comes from the tagged copy, so the orientation check of 6 holds for this
    // file too.
    ByteVec exif_later = testing::InsertApp1(testing::InsertApp1(*plain, exifPayload(*camera)), xmp);
    ASSERT_TRUE(WriteFile(*dir_ / "xmp-first.jpg", exif_later));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};
TempDir* JpegResizeTest::dir_ = nullptr;

TEST_F(JpegResizeTest, CarriesExactlyTheExifSegment) {
  auto src = ReadFile(path("camera.jpg"));
  ASSERT_TRUE(src);
  // The exact EXIF payload bytes that the output's single APP1 must equal.
  const ByteVec want = exifPayload(*src);
  ASSERT_FALSE(want.empty());
  // The source does carry XMP, so its absence from the output is meaningful.
  ASSERT_TRUE(contains(*src, kXmpNs));

  struct Case {
    const char* file;
    int w, h, ew, eh;
  } cases[] = {
      {"camera.jpg", 160, 120, 160, 120},
      {"camera.jpg", 1000, 50, 320, 50},   // clamped, aspect not kept, EXIF still there
      {"xmp-first.jpg", 100, 100, 100, 100},  // EXIF found behind an XMP APP1
  };
  for (const Case& c : cases) {
    TempDir out;
    // Each case gets a fresh directory, so the file read back is this call's.
    auto got = jpgResizePreserveExif(path(c.file), out / "o.jpg", c.w, c.h);
    ASSERT_TRUE(got) << c.file << ": " << got.error().text();
    auto file = ReadFile(out / "o.jpg");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, *got);

    auto chunks = ParseJPGChunks(*got);
    ASSERT_TRUE(chunks);
    // SOI, then the carried EXIF APP1, then the scaler's own segments.
    ASSERT_GE(chunks->Chunks.size(), 3u);
    EXPECT_EQ(chunks->Chunks[0]->Type(), 0xD8);
    EXPECT_EQ(chunks->Chunks[1]->Type(), 0xE1);
    EXPECT_EQ(chunks->Chunks[1]->Data(), want) << c.file;
    EXPECT_EQ(chunks->Chunks[2]->Type(), 0xE0);  // the scaler's JFIF header follows
    // Counts APP1 segments: the carried EXIF must be the only one.
    int app1 = 0;
    for (const auto& ch : chunks->Chunks) app1 += ch->Type() == 0xE1;
    EXPECT_EQ(app1, 1) << c.file;
    EXPECT_FALSE(contains(*got, kXmpNs)) << c.file;

    auto info = testing::ReadJpegInfo(*got);
    EXPECT_EQ(info.width, c.ew);
    EXPECT_EQ(info.height, c.eh);
    // For the 1000x50 case, the width clamps to the source's 320 and the height of 50 stays;
    // orientation 6 is kept as is, with no rotation.
    EXPECT_EQ(MustSh("exiftool -s3 -n -Orientation " + (out / "o.jpg")), "6") << c.file;
    EXPECT_EQ(MustSh("exiftool -s3 -XMP:all " + (out / "o.jpg")), "") << c.file;
  }
  struct stat st {};
  TempDir out;
  ASSERT_TRUE(jpgResizePreserveExif(path("camera.jpg"), out / "m.jpg", 10, 10));
  ASSERT_EQ(::stat((out / "m.jpg").c_str(), &st), 0);
  // Created with mode 0666, masked by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~testing::Umask());
}

TEST_F(JpegResizeTest, WithoutExifTheScalerOutputAsItIs) {
  TempDir out;
  auto got = jpgResizePreserveExif(path("plain.jpg"), out / "o.jpg", 100, 80);
  ASSERT_TRUE(got);
  auto direct = Resize(path("plain.jpg"), "", 100, 80);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*got, *direct);
  EXPECT_EQ(*ReadFile(out / "o.jpg"), *direct);

  // The directory must still hold only the earlier o.jpg.
  auto mem = jpgResizePreserveExif(path("camera.jpg"), "", 100, 80);  // no output: no file
  ASSERT_TRUE(mem);
  EXPECT_TRUE(std::filesystem::exists(out / "o.jpg"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
}

TEST_F(JpegResizeTest, FailuresWriteNothing) {
  TempDir out;
  // The file opens, so the error is the scaler's.
  auto png = jpgResizePreserveExif(path("png.jpg"), out / "o.jpg", 10, 10);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().text(), "Epeg could not open image " + path("png.jpg"));
  // Opening fails first, before the scaler runs.
  auto missing = jpgResizePreserveExif(path("missing.jpg"), out / "o.jpg", 10, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("missing.jpg") + ": no such file or directory");
  // Neither failure left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  // The scale succeeds; only the write fails, because the parent directories do not exist.
  auto unwritable = jpgResizePreserveExif(path("camera.jpg"), out / "no/dir/o.jpg", 10, 10);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().text(), "open " + (out / "no/dir/o.jpg") + ": no such file or directory");
}

}  // namespace
}  // namespace vok
