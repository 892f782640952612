/*
 * Runs the external encoders for PNG, JPEG, GIF and WebP output and post-processes what they
 * produce. Each wrapper resolves its paths with AbsolutePath, builds the argument list, and calls
 * Execute. It then replaces the error with what resumeInWarningList makes of it against that
 * tool's known warning texts. PNG work has two steps on the same outputPath: QuantizePng must
 * write the file (and restore its colour chunks) before RecompressPng reworks it in place. DoCjpeg
 * returns the cleaned JPEG bytes, and Cjpeg writes them.
 */
#include "engine/tools.h"

#include <string_view>

#include "base/file.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "engine/temp_names.h"
#include "format/detect.h"
#include "format/jpeg_chunks.h"
#include "format/png_chunk.h"

namespace vok {

// Returned by CompressWebp when the detected format is none of gif, jpg or png.
const Error errorWebpUnsupportedFormat = Error::Fixed("unsupported format for webp compressions");

namespace {

// Known warning texts per tool, handed to resumeInWarningList with each tool's result.
constexpr std::string_view kCjpegWarnings[] = {"Corrupt JPEG data"};
constexpr std::string_view kGifsicleWarnings[] = {
    "too many colors", "huge GIF, conserving memory", "trailing garbage after GIF ignored"};
constexpr std::string_view kWebpWarnings[] = {"bytes"};

// A result with no bytes and the given error.
ToolResult FailWith(Error e) { return ToolResult{{}, std::move(e)}; }

// pngquant-mod does no colour management: it drops the colour chunks (and eXIf) without
// converting the pixels, so a tagged picture would change colour. The input's chunks go back
// into the quantised file, pixels untouched, before the recompressor runs.
Status restoreColorChunks(std::span<const uint8_t> input, const std::string& outputPath) {
  // Without colour chunks in the input, the output file is neither read nor rewritten.
  if (!PNGHasColorChunks(input)) return {};
  auto quantised = ReadFile(outputPath);
  if (!quantised) return Fail(quantised.error());
  int added = 0;
  // added counts the chunks actually inserted; zero means nothing is missing, so the file is left
  // as pngquant wrote it.
  auto merged = CopyPNGColorChunks(input, *quantised, &added);
  if (!merged) return Fail(merged.error());
  if (added == 0) return {};
  LogDebug("CompressPng: %v colour chunks carried over into %v", added, outputPath);
  return WriteFile(outputPath, *merged);
}

}  // namespace

// Either check alone is enough to select advdef.
bool PngRecompressKeepsChunks(std::span<const uint8_t> input) {
  return PNGExistColorProfile(input) || PNGHasColorChunks(input);
}

ToolResult CompressPng(const std::string& fullPath, const std::string& outputPath) {
  return CompressPngQuality(fullPath, outputPath, "10-98");
}

ToolResult CompressPngQuality(const std::string& fullPath, const std::string& outputPath,
                              const std::string& quality) {
  // Recompression runs only after quantisation has succeeded and written outputPath.
  ToolResult q = QuantizePng(fullPath, outputPath, quality);
  if (!q.ok()) return q;
  return RecompressPng(fullPath, outputPath);
}

ToolResult QuantizePng(const std::string& fullPath, const std::string& outputPath,
                       const std::string& quality) {
  auto in = AbsolutePath(fullPath);
  if (!in) return FailWith(in.error());
  auto out = AbsolutePath(outputPath);
  if (!out) return FailWith(out.error());
  // The original bytes are read before pngquant runs; they are needed for the status-99 copy and
  // for restoring chunks.
  auto input = ReadFile(*in);
  if (!input) return FailWith(input.error());

  ToolResult q = Execute("pngquant-mod", {*in, "--output=" + *out, "--quality=" + quality, "-f"});
  if (!q.ok()) {
    // 99: pngquant declines to produce a result (quality out of range); keep the input as is.
    if (q.err->text().find("status 99") == std::string::npos) return q;
    // outputPath receives the untouched input, so the following recompression still has a file to
    // work on.
    if (auto w = WriteFile(*out, *input); !w) return FailWith(w.error());
    return ToolResult{};
  }
  // Chunks are restored before returning, so RecompressPng sees the merged file.
  if (auto st = restoreColorChunks(*input, *out); !st) return FailWith(st.error());
  return q;
}

ToolResult RecompressPng(const std::string& fullPath, const std::string& outputPath) {
  auto in = AbsolutePath(fullPath);
  if (!in) return FailWith(in.error());
  auto out = AbsolutePath(outputPath);
  if (!out) return FailWith(out.error());
  auto input = ReadFile(*in);
  if (!input) return FailWith(input.error());
  // advpng drops every ancillary chunk; advdef keeps them. The colour chunks that the choice
  // names, and the others carried over above (cHRM, eXIf), all need advdef.
  const char* recompressor = PngRecompressKeepsChunks(*input) ? "advdef" : "advpng";
  return Execute(recompressor, {"-z", "-3", *out});
}

// The chroma choice maps k420 to "2x2" and everything else to "1x1"; quality and table are
// formatted as decimal text.
ToolResult DoCjpeg(const std::string& fullPath, int quality, JpegChroma chroma, int quantTable) {
  auto in = AbsolutePath(fullPath);
  if (!in) return FailWith(in.error());
  ToolResult r = Execute("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality",
                                       Sprintf("%v", quality), "-sample",
                                       chroma == JpegChroma::k420 ? "2x2" : "1x1", "-quant-table",
                                       Sprintf("%v", quantTable), *in});
  // The error is replaced before the ok check, so the check sees resumeInWarningList's verdict.
  r.err = resumeInWarningList(r, kCjpegWarnings);
  if (!r.ok()) return r;

  auto chunks = ParseJPGChunks(r.bytes);
  // If the output cannot be parsed, the raw encoder bytes are still returned along with the error.
  if (!chunks) return ToolResult{std::move(r.bytes), chunks.error()};
  chunks->StripXMP();
  // A failed thumbnail removal only prints a warning; the JPEG is still returned.
  if (auto st = chunks->StripThumbnail(); !st) {
    Println("warning: DoCjpeg StripThumbnail err: %v", st.error());
  }
  auto bytes = chunks->Bytes();
  if (!bytes) return FailWith(bytes.error());
  return ToolResult{std::move(*bytes), std::nullopt};
}

ToolResult Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  // Uses the default quality with the default arguments: 4:4:4 chroma and table 3.
  ToolResult r = DoCjpeg(fullPath, DefaultCjpegQuality);
  if (!r.ok()) {
    Println("DoCjpeg %s err: %s", outputPath, *r.err);
    return r;
  }
  auto out = AbsolutePath(outputPath);
  // An AbsolutePath failure is turned into the write status, so both failures share the logging
  // below.
  Status w = out ? WriteFile(*out, r.bytes) : Status(Fail(out.error()));
  if (!w) {
    Println("WriteFile %s err: %s", outputPath, w.error());
    // r keeps its bytes even when the write fails; only the error is set.
    r.err = w.error();
  }
  return r;
}

ToolResult DoGifsicle(const std::string& fullPath, const GifOption* option) {
  auto in = AbsolutePath(fullPath);
  if (!in) return FailWith(in.error());
  // -O5 and --lossy=30 are always passed; the options only add output and size arguments.
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option) {
    if (!option->OutputPath.empty()) {
      auto out = AbsolutePath(option->OutputPath);
      if (!out) return FailWith(out.error());
      args.push_back("-o");
      args.push_back(*out);
    }
    // If either dimension is zero or negative, no resize argument is passed.
    if (option->Width > 0 && option->Height > 0) {
      args.push_back(Sprintf("--resize=%vx%v", option->Width, option->Height));
    }
  }
  args.push_back(*in);
  ToolResult r = Execute("gifsicle", args);
  r.err = resumeInWarningList(r, kGifsicleWarnings);
  return r;
}

ToolResult CompressWebp(const std::string& inputPath, const std::string& outputPath,
                        bool lossless, int quality, int method) {
  auto in = AbsolutePath(inputPath);
  if (!in) return FailWith(in.error());
  auto out = AbsolutePath(outputPath);
  if (!out) return FailWith(out.error());
  auto format = DetectFileFormat(*in);
  if (!format) return FailWith(format.error());

  std::vector<std::string> args;
  const char* tool = nullptr;
  if (*format == "gif") {
    tool = "gif2webp";
    // GIF input is lossless unless lossless is false; quality and method are never passed to
    // gif2webp.
    if (!lossless) args.push_back("-lossy");
  } else if (*format == "jpg" || *format == "png") {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
    // quality and method are passed only in lossy mode and only when non-negative.
    if (!lossless && quality >= 0) {
      args.push_back("-q");
      args.push_back(Sprintf("%v", quality));
    }
    if (!lossless && method >= 0) {
      args.push_back("-m");
      args.push_back(Sprintf("%v", method));
    }
    // cwebp copies no metadata unless asked: without EXIF a rotated photo shows sideways, without
    // the ICC profile a tagged picture changes colour. XMP is dropped, as for JPEG results.
    args.push_back("-metadata");
    args.push_back("exif,icc");
  } else {
    return FailWith(errorWebpUnsupportedFormat);
  }
  // The output comes first, then "--" ends the options, then the input comes last.
  for (const std::string& a : {std::string("-o"), *out, std::string("--"), *in}) args.push_back(a);
  ToolResult r = Execute(tool, args);
  r.err = resumeInWarningList(r, kWebpWarnings);
  return r;
}

}  // namespace vok
