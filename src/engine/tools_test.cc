// The wrappers against fake tools: exact command lines, tolerated warnings, exit status 99,
// and the JPEG post-processing of the encoder's output.
#include "engine/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "engine/fake_tools.h"

namespace vok {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolDir;
using testing::MustRead;
using testing::MustWrite;
using testing::TempDir;
using Args = std::vector<std::string>;

std::string Text(const ByteVec& b) { return std::string(b.begin(), b.end()); }

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string len = {0, 0, static_cast<char>(data.size() >> 8), static_cast<char>(data.size())};
  return len + type + data + std::string(4, '\0');
}

// A PNG made of chunks only (the tools here are fakes, nothing decodes it).
std::string Png(bool colour_profile) {
  return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", std::string(13, '\0')) +
         (colour_profile ? PngChunk("gAMA", std::string("\0\0\xb1\x8f", 4)) : "") +
         PngChunk("IDAT", "xx") + PngChunk("IEND", "");
}

TEST(CompressPng, CommandLinesAndRecompressorChoice) {
  TempDir dir;
  FakeToolDir bin;
  bin.Add("pngquant-mod", "cp \"$1\" \"${2#--output=}\"");
  bin.Add("advpng", "");
  bin.Add("advdef", "");
  struct Case {
    bool profile;
    const char* recompressor;
  } cases[] = {{false, "advpng"}, {true, "advdef"}};
  for (const auto& c : cases) {
    std::string in = dir / (std::string("in-") + c.recompressor + ".png");
    std::string out = dir / (std::string("out-") + c.recompressor + ".png");
    MustWrite(in, Png(c.profile));
    ToolResult r = CompressPng(in, out);
    ASSERT_TRUE(r.ok()) << r.err->text();
    EXPECT_EQ(bin.Calls("pngquant-mod").back(),
              (Args{in, "--output=" + out, "--quality=10-98", "-f"}));
    ASSERT_EQ(bin.Calls(c.recompressor).size(), 1u);
    EXPECT_EQ(bin.Calls(c.recompressor)[0], (Args{"-z", "-3", out}));
  }
}

TEST(CompressPng, ExitStatus99CopiesTheInput) {
  TempDir dir;
  FakeToolDir bin;
  // The quantiser declines and leaves nothing; the recompressor must see the input's bytes.
  bin.Add("pngquant-mod", "echo 'quality too low' >&2; exit 99");
  bin.Add("advpng", "cmp -s \"$last\" '" + (dir / "in.png") + "' || { echo not a copy >&2; exit 1; }");
  // The choice follows the input, not the quantiser's result.
  MustWrite(dir / "in.png", Png(false));
  ToolResult r = CompressPng(dir / "in.png", dir / "out.png");
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(MustRead(dir / "out.png"), MustRead(dir / "in.png"));
  EXPECT_EQ(bin.Calls("advpng").size(), 1u);

  // Writing the copy fails: that error, and no recompressor run.
  r = CompressPng(dir / "in.png", dir / "missing/out.png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "open " + (dir / "missing/out.png") + ": no such file or directory");
  EXPECT_EQ(bin.Calls("advpng").size(), 1u);
}

// A chunk with its CRC, as a real PNG has it (colour chunks with a wrong CRC are not copied).
std::string CrcChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  std::string len = {0, 0, static_cast<char>(data.size() >> 8), static_cast<char>(data.size())};
  std::string c = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                   static_cast<char>(crc >> 8), static_cast<char>(crc)};
  return len + body + c;
}

// The quantiser drops the colour chunks and eXIf: they go back into its result, right after
// IHDR, before the recompressor, which is then advdef (advpng would drop them again).
TEST(CompressPng, PutsBackWhatTheQuantiserDropped) {
  TempDir dir;
  FakeToolDir bin;
  const std::string sig = "\x89PNG\r\n\x1a\n";
  const std::string ihdr = CrcChunk("IHDR", std::string(13, '\1'));
  const std::string gama = CrcChunk("gAMA", std::string("\0\0\xb1\x8f", 4));
  const std::string exif = CrcChunk("eXIf", std::string("MM\0*\0\0\0\x08", 8));
  const std::string iccp = CrcChunk("iCCP", std::string("p\0\0xyz", 6));
  const std::string data = CrcChunk("IDAT", "xx") + CrcChunk("IEND", "");
  const std::string quantised = ihdr + CrcChunk("PLTE", "abc") + CrcChunk("IDAT", "q") + CrcChunk("IEND", "");
  MustWrite(dir / "quantised.png", sig + quantised);
  bin.Add("pngquant-mod", "cp '" + (dir / "quantised.png") + "' \"${2#--output=}\"");
  bin.Add("advpng", "");
  bin.Add("advdef", "");
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the file the recompressor gets
    const char* recompressor;
  } cases[] = {
      {"profile, gamma, EXIF", sig + ihdr + iccp + gama + exif + data,
       sig + ihdr + iccp + gama + exif + quantised.substr(ihdr.size()), "advdef"},
      {"EXIF alone", sig + ihdr + exif + data, sig + ihdr + exif + quantised.substr(ihdr.size()),
       "advdef"},
      {"none", sig + ihdr + data, sig + quantised, "advpng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustWrite(dir / "in.png", c.input);
    size_t before = bin.Calls(c.recompressor).size();
    ToolResult r = CompressPng(dir / "in.png", dir / "out.png");
    ASSERT_TRUE(r.ok()) << r.err->text();
    EXPECT_EQ(Text(MustRead(dir / "out.png")), c.want);
    EXPECT_EQ(bin.Calls(c.recompressor).size(), before + 1);
  }
}

TEST(CompressPng, Failures) {
  TempDir dir;
  FakeToolDir bin;
  MustWrite(dir / "in.png", Png(true));
  struct Case {
    const char* pngquant;
    const char* advdef;
    std::string want;
  } cases[] = {
      {"echo broken >&2; exit 1", "", "exit status 1|broken\n"},
      // No warning is tolerated from the recompressors.
      {"cp \"$1\" \"${2#--output=}\"", "echo 'warning: odd chunk' >&2", "warning: odd chunk\n"},
  };
  for (const auto& c : cases) {
    bin.Add("pngquant-mod", c.pngquant);
    bin.Add("advdef", c.advdef);
    ToolResult r = CompressPng(dir / "in.png", dir / "out.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->text(), c.want);
  }
  EXPECT_EQ(bin.Calls("advdef").size(), 1u);  // not after the quantiser's failure
  EXPECT_EQ(CompressPng(dir / "none.png", dir / "out.png").err->text(),
            "open " + (dir / "none.png") + ": no such file or directory");
}

TEST(DoCjpeg, CommandLineAndMetadataStripping) {
  TempDir dir;
  FakeToolDir bin;
  testing::MakeCameraJpeg(dir / "in.jpg", 64, 48);
  // The fake "encoder" hands back its input, metadata and all, with a tolerated warning.
  bin.Add("cjpeg-mod", "cat \"$last\"; echo 'Corrupt JPEG data: 2 extraneous bytes' >&2");
  testing::LogMute mute;  // the runner logs the whole output with the tolerated warning
  ToolResult r = DoCjpeg(dir / "in.jpg", 42);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(bin.Calls("cjpeg-mod")[0], (Args{"-optimize", "-quant-baseline", "-quality", "42",
                                             "-sample", "1x1", "-quant-table", "3", dir / "in.jpg"}));
  // The target-score search's settings: another subsampling and quantisation table.
  ASSERT_TRUE(DoCjpeg(dir / "in.jpg", 58, JpegChroma::k420, 5).ok());
  EXPECT_EQ(bin.Calls("cjpeg-mod")[1], (Args{"-optimize", "-quant-baseline", "-quality", "58",
                                             "-sample", "2x2", "-quant-table", "5", dir / "in.jpg"}));
  MustWrite(dir / "out.jpg", Text(r.bytes));
  std::string tags = testing::MustSh("exiftool -a -G1 -s '" + (dir / "out.jpg") + "'");
  EXPECT_NE(tags.find("[IFD0]          Make"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("XMP"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("IFD1"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("ThumbnailImage"), std::string::npos) << tags;
}

TEST(DoCjpeg, ThumbnailStripFailureIsOnlyAWarning) {
  TempDir dir;
  FakeToolDir bin;
  // SOI, an EXIF segment whose TIFF data is 7 bytes, SOS, scan data, EOI.
  std::string exif = std::string("Exif\0\0", 6) + std::string("II*\0\x08\0\0", 7);
  std::string jpeg = std::string("\xFF\xD8\xFF\xE1\x00", 5) + static_cast<char>(exif.size() + 2) +
                     exif + std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) +
                     std::string("\x12\x34\xFF\xD9", 4);
  MustWrite(dir / "raw.jpg", jpeg);
  bin.Add("cjpeg-mod", "cat '" + (dir / "raw.jpg") + "'");
  ConsoleCapture log;
  ToolResult r = DoCjpeg(dir / "in.jpg", 67);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(Text(r.bytes), jpeg);
  EXPECT_NE(log.text().find("warning: DoCjpeg StripThumbnail err: tiff length < 8\n"),
            std::string::npos)
      << log.text();
}

TEST(DoCjpeg, Failures) {
  TempDir dir;
  FakeToolDir bin;
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {"echo 'Not a JPEG file' >&2; exit 1", "exit status 1|Not a JPEG file\n"},
      // A failure cleared by the tolerated text leaves no bytes: the parse refuses them.
      {"echo 'Corrupt JPEG data: premature end' >&2; exit 2", ""},
  };
  for (const auto& c : cases) {
    bin.Add("cjpeg-mod", c.body);
    ToolResult r = DoCjpeg(dir / "in.jpg", 67);
    ASSERT_FALSE(r.ok()) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.err->text(), c.want);
    }
  }
  // Cjpeg prints the failed write and returns its error.
  testing::MakeCameraJpeg(dir / "in.jpg", 32, 32);
  bin.Add("cjpeg-mod", "cat \"$last\"");
  ConsoleCapture log;
  ToolResult r = Cjpeg(dir / "in.jpg", dir / "missing/out.jpg");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "open " + (dir / "missing/out.jpg") + ": no such file or directory");
  EXPECT_NE(log.text().find(dir / "missing/out.jpg"), std::string::npos);
}

TEST(DoGifsicle, CommandLines) {
  FakeToolDir bin;
  bin.Add("gifsicle", "echo 'gifsicle: warning: too many colors, using local colormaps' >&2");
  struct Case {
    std::optional<GifOption> option;
    Args want;
  } cases[] = {
      {std::nullopt, {"-O5", "--lossy=30", "/i/a.gif"}},
      {GifOption{"/o/b.gif", 0, 0}, {"-O5", "--lossy=30", "-o", "/o/b.gif", "/i/a.gif"}},
      {GifOption{"/o/b.gif", 200, 100},
       {"-O5", "--lossy=30", "-o", "/o/b.gif", "--resize=200x100", "/i/a.gif"}},
      {GifOption{"", 200, 100}, {"-O5", "--lossy=30", "--resize=200x100", "/i/a.gif"}},
      {GifOption{"", 200, 0}, {"-O5", "--lossy=30", "/i/a.gif"}},
  };
  for (const auto& c : cases) {
    ToolResult r = DoGifsicle("/i/a.gif", c.option ? &*c.option : nullptr);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(bin.Calls("gifsicle").back(), c.want);
  }
}

TEST(CompressWebp, ToolChoiceAndCommandLines) {
  TempDir dir;
  FakeToolDir bin;
  bin.Add("cwebp", "echo 'Output: 1234 bytes' >&2");
  bin.Add("gif2webp", "");
  MustWrite(dir / "a.gif", "GIF89a....");
  MustWrite(dir / "-a.jpg", "\xFF\xD8\xFF\xE0");
  MustWrite(dir / "a.png", Png(false));
  std::string out = dir / "o.webp";
  struct Case {
    std::string in;
    bool lossless;
    const char* tool;
    Args want;
    int quality = -1, method = -1;
  } cases[] = {
      {"a.gif", true, "gif2webp", {"-o", out, "--", dir / "a.gif"}},
      {"a.gif", false, "gif2webp", {"-lossy", "-o", out, "--", dir / "a.gif"}},
      {"-a.jpg", false, "cwebp", {"-metadata", "exif,icc", "-o", out, "--", dir / "-a.jpg"}},
      {"a.png", true, "cwebp",
       {"-lossless", "-metadata", "exif,icc", "-o", out, "--", dir / "a.png"}},
      // The target-score search: a quality, and on its proxy an effort.
      {"-a.jpg", false, "cwebp",
       {"-q", "47", "-m", "2", "-metadata", "exif,icc", "-o", out, "--", dir / "-a.jpg"}, 47, 2},
      {"-a.jpg", false, "cwebp",
       {"-q", "47", "-metadata", "exif,icc", "-o", out, "--", dir / "-a.jpg"}, 47},
      {"a.png", true, "cwebp",
       {"-lossless", "-metadata", "exif,icc", "-o", out, "--", dir / "a.png"}, 47, 2},
  };
  // Relative paths reach the tool resolved against our working directory, never as options.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    ConsoleCapture log;
    ToolResult r = CompressWebp(c.in, "o.webp", c.lossless, c.quality, c.method);
    EXPECT_TRUE(r.ok()) << r.err->text();
    EXPECT_EQ(bin.Calls(c.tool).back(), c.want);
    // A tolerated warning has been logged all the same.
    if (std::string(c.tool) == "cwebp") {
      EXPECT_NE(log.text().find("1234 bytes"), std::string::npos);
    }
  }
  std::filesystem::current_path(cwd);

  MustWrite(dir / "a.bmp", "BM......");
  size_t runs = bin.Calls("cwebp").size() + bin.Calls("gif2webp").size();
  ToolResult r = CompressWebp(dir / "a.bmp", out, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(errorWebpUnsupportedFormat));
  EXPECT_EQ(bin.Calls("cwebp").size() + bin.Calls("gif2webp").size(), runs);
  EXPECT_EQ(CompressWebp(dir / "none.gif", out, false).err->text(),
            "open " + (dir / "none.gif") + ": no such file or directory");
}

}  // namespace
}  // namespace vok
