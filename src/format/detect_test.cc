/*
 * Checks format detection at both levels: DetectBytesFormat on byte sequences in memory, including
 * ones shorter than a signature, and DetectFileFormat on files made by ImageMagick's convert or
 * written by the test. A missing file must fail with the open error, and that error must also be
 * logged as a warning.
 */
#include "format/detect.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/file.h"
#include "base/test_support.h"

namespace vok {
namespace {

TEST(DetectBytesFormat, LeadingBytes) {
  struct Case {
    ByteVec bytes;
    std::string want;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, "jpg"},
      {{0xFF, 0xD8, 0xFF}, "jpg"},  // 2 bytes suffice for "jpg"
      {{0xFF, 0xD8}, "jpg"},
      {{'B', 'M', 0x36, 0x00}, "bmp"},
      {{0x89, 'P', 'N', 'G'}, "png"},  // the rest of the signature is not needed
      {{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, "png"},
      {{'G', 'I', 'F', '8', '7', 'a'}, "gif"},
      {{'G', 'I', 'F', '8', '9', 'a'}, "gif"},
      {{0x89, 'P', 'N'}, ""},  // too short for the 4-byte signature
      {{'G', 'I', 'F'}, ""},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, ""},
      {{'I', 'I', 42, 0}, ""},  // TIFF
      {{0xFF}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The input bytes are printed on failure because the cases carry no name.
    EXPECT_EQ(DetectBytesFormat(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

TEST(DetectFileFormat, Files) {
  testing::TempDir dir;
  // The images are made inside the temporary directory, where the loop below finds them as dir /
  // name.
  ASSERT_TRUE(testing::Sh("convert -size 4x4 xc:red a.jpg && convert -size 4x4 xc:red a.png && "
                          "convert -size 4x4 xc:red a.gif && convert -size 4x4 xc:red a.bmp && "
                          "convert -size 4x4 xc:red a.webp", dir.path()));
  struct Case {
    std::string name;
    // When set, these bytes are written before detection, which gives files shorter than the 4
    // bytes DetectFileFormat reads.
    std::optional<ByteVec> bytes;  // written by the test; otherwise made by convert above
    std::string want;
  } cases[] = {
      {"a.jpg", {}, "jpg"},   {"a.png", {}, "png"}, {"a.gif", {}, "gif"},
      {"a.bmp", {}, "bmp"},   {"a.webp", {}, ""},
      {"short.jpg", ByteVec{0xFF, 0xD8, 0xFF}, ""},  // fewer than 4 bytes: no name, no error
      {"two.bmp", ByteVec{'B', 'M'}, ""},
      {"empty", ByteVec{}, ""},
  };
  // A file holding 0xFF 0xD8 0xFF gives "" although DetectBytesFormat names the same 3 bytes
  // "jpg": a read of fewer than 4 bytes returns before any classification.
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    if (c.bytes) {
      ASSERT_TRUE(WriteFile(path, *c.bytes));
    }
    auto got = DetectFileFormat(path);
    // Short and empty files must still succeed, with an empty name.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DetectFileFormat, MissingFileWarnsAndFails) {
  testing::TempDir dir;
  std::string log;
  Result<std::string> got;
  {
    testing::ConsoleCapture capture;
    got = DetectFileFormat(dir / "missing.png");
    log = capture.text();
  }
  ASSERT_FALSE(got);
  // The expected error is the open failure naming the path, and the log must carry that same text
  // after the warning prefix.
  std::string want = "open " + (dir / "missing.png") + ": no such file or directory";
  EXPECT_EQ(got.error().text(), want);
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("!!!DetectFileFormat " + want), std::string::npos) << log;
}

}  // namespace
}  // namespace vok
