// Wrappers around the external encoders of the tool directory. Each builds its tool's exact
// command line, runs it through Execute and tells harmless warnings from failures. Stateless
// and thread-safe. Every path reaches a tool in absolute form (the tools run inside BinDir).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "engine/exec.h"

namespace vok {

// Quality of the plain JPEG recompression.
inline constexpr int DefaultCjpegQuality = 67;

// CompressWebp on anything but a JPEG, PNG or GIF.
extern const Error errorWebpUnsupportedFormat;  // "unsupported format for webp compressions"

// Options of one gifsicle run.
struct GifOption {
  std::string OutputPath;  // empty: the GIF comes back as the result bytes
  int64_t Width = 0;       // resize only when Width and Height are both > 0
  int64_t Height = 0;
};

// pngquant-mod into outputPath (exit status 99: the input bytes are copied there instead), the
// input's colour chunks and eXIf put back into the quantised file where it lacks them, then
// advdef (input carries sRGB, gAMA or iCCP, or another chunk carried over) or advpng on
// outputPath. The bytes are the recompressor's standard output, not image data.
// Whether the quantised PNG of `input` is recompressed by advdef (which keeps ancillary chunks)
// rather than advpng (which drops them): a colour profile or other colour chunks to keep.
bool PngRecompressKeepsChunks(std::span<const uint8_t> input);
ToolResult CompressPng(const std::string& fullPath, const std::string& outputPath);
// The same with pngquant's quality range "--quality=<quality>" ("10-98" for CompressPng): the
// quality search of a target score passes "10-<q>", or "100-100" for a lossless result when
// nothing less reaches the score.
ToolResult CompressPngQuality(const std::string& fullPath, const std::string& outputPath,
                              const std::string& quality);
// Its two steps, for a search that scores many quantised attempts and recompresses only the
// one it keeps (the recompression is lossless): pngquant-mod with its exit status 99 and the
// chunks carried over, then advdef or advpng chosen by the input at `fullPath`.
ToolResult QuantizePng(const std::string& fullPath, const std::string& outputPath,
                       const std::string& quality);
ToolResult RecompressPng(const std::string& fullPath, const std::string& outputPath);

// Chroma subsampling of a JPEG result: full colour resolution ("-sample 1x1", the plain
// recompression's) or half in both directions ("-sample 2x2").
enum class JpegChroma { k444, k420 };

// mozjpeg's predefined quantisation table the plain recompression uses ("-quant-table 3",
// N. Robidoux's); the target-score search may take another of its tables 0..8.
inline constexpr int DefaultCjpegQuantTable = 3;

// cjpeg-mod at `quality`; returns the finished JPEG (XMP and EXIF thumbnail removed).
// Writes no file.
ToolResult DoCjpeg(const std::string& fullPath, int quality, JpegChroma chroma = JpegChroma::k444,
                   int quantTable = DefaultCjpegQuantTable);

// DoCjpeg at DefaultCjpegQuality, written to outputPath.
ToolResult Cjpeg(const std::string& fullPath, const std::string& outputPath);

// gifsicle; `option` may be null. Without an OutputPath the GIF is the result bytes.
ToolResult DoGifsicle(const std::string& fullPath, const GifOption* option);

// cwebp (JPEG, PNG; EXIF and ICC profile kept) or gif2webp (GIF) into outputPath.
// `quality` >= 0 passes "-q <quality>" to cwebp (lossy, JPEG or PNG input); -1 leaves cwebp's
// own default, as the plain conversion does; `method` >= 0 passes "-m <method>" (cwebp's effort,
// 0..6; its default is 4).
ToolResult CompressWebp(const std::string& inputPath, const std::string& outputPath,
                        bool lossless, int quality = -1, int method = -1);

}  // namespace vok
