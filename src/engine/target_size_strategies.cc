// The four strategies of the target-size search (declared in target_size.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/log.h"
#include "engine/errors.h"
#include "engine/jpeg_resize.h"
#include "engine/pipeline.h"
#include "engine/target_size.h"
#include "engine/tools.h"
#include "format/decode.h"
#include "thumb/resample.h"
#include "thumb/thumbnail.h"

namespace vok {
namespace {

// The quality search stops when the next step would be smaller than this.
constexpr float kMinQualityStep = 2;

// Both sides must be positive. A null option, or one with a side of 0 (for example 10 x 0), counts
// as free dimensions, so the normal compression encodes at the source size.
bool fixedDimensions(const CompressOption* o) {
  return o != nullptr && o->targetWidth > 0 && o->targetHeight > 0;
}

// Narrows by clamping to [0, INT_MAX] rather than wrapping. A negative value becomes 0 and
// 3,000,000,000 becomes 2147483647.
int toInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

// The unlink result is not checked. Callers use this to clear files that may or may not exist.
void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// A result with no bytes. `fileWritten` is true where the failed step may already have written to
// the output path, as in the PNG resize.
SearchResult failed(Error e, bool fileWritten = false) { return SearchResult{{}, fileWritten, e}; }

// Keeps or drops the file an attempt left at `attempt`: kept, it replaces `output` and becomes
// the held result; dropped, it is removed.
SettleAttempt settleFile(const std::string& attempt, const std::string& output) {
  // Both paths are captured by value, so the callback stays usable after the strategy's locals are
  // gone. Keeping means renaming the attempt over `output`; dropping means deleting the attempt.
  return [attempt, output](bool keep) -> Status {
    if (!keep) {
      removeFile(attempt);
      return {};
    }
    // If the rename fails, the attempt file is removed so no side file is left. The error carries
    // errno and both paths.
    if (::rename(attempt.c_str(), output.c_str()) != 0) {
      Error e = Error::FromErrno(errno, "rename " + attempt + " " + output);
      removeFile(attempt);
      return Fail(e);
    }
    return {};
  };
}

// A PNG source decoded on its first use and kept for the rest of one search, so every attempt
// resamples from memory instead of decoding the file again. Belongs to one search.
class DecodedPng {
 public:
  // Only the path is stored; nothing is decoded until the first writeScaled call.
  explicit DecodedPng(std::string input) : input_(std::move(input)) {}

  // The picture resampled to w x h (Mitchell-Netravali) and written to `path` as PNG. A side of
  // 0 follows the other with the source's aspect ratio; both 0 keep the source size.
  Status writeScaled(const std::string& path, int64_t w, int64_t h) {
    // A failed decode leaves `img_` empty, so the next call tries to decode again.
    if (!img_) {
      auto img = openImage(input_);
      if (!img) return Fail(img.error());
      img_ = std::move(*img);
    }
    const Image& src = *img_;
    if (w == 0 && h == 0) {
      w = src.width;
      h = src.height;
    } else if (w == 0) {
      // Rounds to the nearest pixel, with a floor of 1. For a 4000 x 3000 source and h = 1364:
      // (5,456,000 + 1500) / 3000 = 1819.
      w = std::max<int64_t>(1, (h * src.width + src.height / 2) / src.height);
    } else if (h == 0) {
      h = std::max<int64_t>(1, (w * src.height + src.width / 2) / src.width);
    }
    // Each side is checked against the limit before the narrowing casts passed to Resample.
    if (w > kMaxDecodePixels || h > kMaxDecodePixels) return Fail(errorImageTooLarge);
    ByteVec png;
    {
      // The scaled image lives only in this block; only the encoded bytes outlive it.
      auto scaled = Resample(src, static_cast<int>(w), static_cast<int>(h));
      if (!scaled) return Fail(scaled.error());
      auto bytes = PNGImageToBytes(*scaled);
      if (!bytes) return Fail(bytes.error());
      png = std::move(*bytes);
    }
    return WriteFile(path, png);
  }

 private:
  std::string input_;
  std::optional<Image> img_;
};

}  // namespace

// --- JPEG ---

SearchResult CompressJPEGTargetSize::tryNormalCompress(const std::string& input,
                                                       const std::string& output,
                                                       const CompressOption* option) const {
  // The scaled picture is left at `output` and encoded from there at initQuality. The result
  // travels as bytes, so fileWritten stays false even though `output` now holds that intermediate.
  if (fixedDimensions(option)) {
    auto scaled = jpgResizePreserveExif(input, output, toInt(option->targetWidth),
                                        toInt(option->targetHeight));
    if (!scaled) return failed(scaled.error());
    ToolResult c = DoCjpeg(output, static_cast<int>(option->initQuality));
    return SearchResult{std::move(c.bytes), false, c.err};
  }
  // Free dimensions: the source is encoded once at the default quality, with no scaling.
  ToolResult c = DoCjpeg(input, DefaultCjpegQuality);
  return SearchResult{std::move(c.bytes), false, c.err};
}

SearchResult CompressJPEGTargetSize::findBestQuality(const std::string& input,
                                                     int64_t targetFileSize,
                                                     int64_t tolerantSize, float min,
                                                     float max) const {
  // Bisects quality between min and max. `held` is always the latest result that was not too big.
  // Tracing 20..100 with every result too big gives mids 60, 40, 30, 25 and 22.5 (cast to 22). The
  // next mid, 21.25, is within 2 of min, so the loop stops with nothing held.
  int64_t maxSize = 0;  // the latest too-big size
  ByteVec held;
  bool haveHeld = false;
  std::optional<Error> err;
  for (;;) {
    const float mid = (min + max) * 0.5f;
    // The next step would move quality by less than kMinQualityStep. Ending with no result at or
    // below the window is the not-found error.
    if (mid - min < kMinQualityStep) {
      if (!haveHeld) err = errorTargetSizeBinarySearchNotFound;
      break;
    }
    ToolResult c = DoCjpeg(input, static_cast<int>(mid));
    if (!c.ok()) {
      err = c.err;
      break;
    }
    const auto size = static_cast<int64_t>(c.bytes.size());
    Println("n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v", size, targetFileSize,
            tolerantSize, formatShortest(mid), formatShortest(min), formatShortest(max));
    // A too-big size lowers max and is recorded for the error text. Any earlier smaller result
    // stays held.
    if (tooBig(size, targetFileSize, tolerantSize)) {
      maxSize = size;
      max = mid;
      continue;
    }
    held = std::move(c.bytes);
    haveHeld = true;
    // A result inside the window ends the search. A too-small one is held as a fallback while min
    // rises toward higher quality.
    if (!tooSmall(size, targetFileSize, tolerantSize)) break;
    min = mid;
  }
  // The latest too-big size is appended only if some attempt was too big, giving texts such as
  // "exit status 3|broken,2000000".
  if (err && maxSize >= 1) err = errorWithSize(*err, maxSize);
  return SearchResult{std::move(held), false, err};
}

PredictScale CompressJPEGTargetSize::sizeModel() const { return predictScaleJPEG; }

SearchResult CompressJPEGTargetSize::findBestSizeWith(const std::string& input,
                                                      const std::string& output,
                                                      int64_t targetFileSize,
                                                      int64_t tolerantSize,
                                                      PredictScale predictScale) const {
  // The side file is derived from the input name, so parallel searches on different inputs in one
  // folder never share it.
  const std::string side = input + "try.jpg";
  ChangeSize attempt = [&](int64_t w, int64_t h) -> SizeAttempt {
    if (auto scaled = jpgResizePreserveExif(input, side, toInt(w), toInt(h)); !scaled) {
      // A failed write may have left part of the file behind, so the side file is removed here.
      removeFile(side);  // a failed write may have left part of it
      return SizeAttempt{{}, 0, scaled.error()};
    }
    ToolResult c = DoCjpeg(side, DefaultCjpegQuality);
    // The side file is removed after every encode, successful or not, so none survives the search.
    removeFile(side);
    const auto size = static_cast<int64_t>(c.bytes.size());
    return SizeAttempt{std::move(c.bytes), size, c.err};
  };
  SearchResult r =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, attempt, predictScale);
  // The JPEG result lives in `r.out`; nothing has been written to the output path.
  r.fileWritten = false;
  return r;
}

// --- PNG ---

SearchResult CompressPNGTargetSize::tryNormalCompress(const std::string& input,
                                                      const std::string& output,
                                                      const CompressOption* option) const {
  // After a resize into `output`, the recompressor works on `output` in place instead of on the
  // source.
  const std::string* from = &input;
  if (fixedDimensions(option)) {
    auto img =
        ResizePNG(input, output, toInt(option->targetWidth), toInt(option->targetHeight));
    // ResizePNG may already have written `output`, so the failure reports the file as written.
    if (!img) return failed(img.error(), true);
    from = &output;
  }
  // The recompressor's standard output is a report, not the picture: the result is the file.
  ToolResult c = CompressPng(*from, output);
  return SearchResult{{}, true, c.err};
}

PredictScale CompressPNGTargetSize::sizeModel() const { return predictScalePNG; }

SearchResult CompressPNGTargetSize::findBestSizeWith(const std::string& input,
                                                     const std::string& output,
                                                     int64_t targetFileSize,
                                                     int64_t tolerantSize,
                                                     PredictScale predictScale) const {
  // The attempt file sits next to `output`, so settleFile renames it within one directory.
  const std::string file = output + "try.png";
  // One decoder serves every attempt by reference, so the source is decoded at most once per
  // search, even if the input file disappears later.
  DecodedPng source(input);
  ChangeSize attempt = [&](int64_t w, int64_t h) -> SizeAttempt {
    std::optional<Error> err;
    // Every failure branch falls through to remove the attempt file. Success leaves it for
    // settleFile to keep or drop.
    if (auto st = source.writeScaled(file, w, h); !st) {
      err = st.error();
    } else if (ToolResult c = CompressPng(file, file); !c.ok()) {
      err = c.err;
    } else if (auto size = getFileSize(file); !size) {
      err = size.error();
    } else {
      return SizeAttempt{{}, *size, {}};
    }
    removeFile(file);
    return SizeAttempt{{}, 0, err};
  };
  SearchResult r = targetSizePredictSearch(input, targetFileSize, tolerantSize, attempt,
                                           predictScale, settleFile(file, output));
  // A kept result reaches `output` by rename, so the result carries no bytes and reports the file
  // as written.
  r.out.clear();
  r.fileWritten = true;
  return r;
}

// --- GIF ---

SearchResult CompressGifTargetSize::tryNormalCompress(const std::string& input,
                                                      const std::string& output,
                                                      const CompressOption* option) const {
  // With fixed dimensions gifsicle writes straight to `output`; otherwise the result is its
  // standard output.
  if (fixedDimensions(option)) {
    GifOption g{.OutputPath = output, .Width = option->targetWidth, .Height = option->targetHeight};
    ToolResult c = DoGifsicle(input, &g);
    return SearchResult{{}, true, c.err};
  }
  ToolResult c = DoGifsicle(input, nullptr);
  return SearchResult{std::move(c.bytes), false, c.err};
}

PredictScale CompressGifTargetSize::sizeModel() const { return predictScaleGif; }

SearchResult CompressGifTargetSize::findBestSizeWith(const std::string& input,
                                                     const std::string& output,
                                                     int64_t targetFileSize,
                                                     int64_t tolerantSize,
                                                     PredictScale predictScale) const {
  ChangeSize attempt = [&](int64_t w, int64_t h) -> SizeAttempt {
    // An empty OutputPath makes the attempt come back as bytes on standard output, so a GIF search
    // leaves no files.
    GifOption g{.OutputPath = "", .Width = w, .Height = h};
    ToolResult c = DoGifsicle(input, &g);
    // A failed run counts as size 0, whatever bytes it produced.
    const int64_t size = c.ok() ? static_cast<int64_t>(c.bytes.size()) : 0;
    return SizeAttempt{std::move(c.bytes), size, c.err};
  };
  SearchResult r =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, attempt, predictScale);
  r.fileWritten = false;
  return r;
}

// --- WebP conversion ---

namespace {

// Every format other than png and gif, jpg included, uses the JPEG model.
PredictScale modelOf(const std::string& format) {
  if (format == "png") return predictScalePNG;
  if (format == "gif") return predictScaleGif;
  return predictScaleJPEG;
}

// The picture at `input` scaled to w x h in its own format into `side`.
Status scaleSource(const std::string& format, const std::string& input, DecodedPng* png,
                   const std::string& side, int64_t w, int64_t h) {
  // Uses the search's shared decoder when one is given. Otherwise a local one decodes just for
  // this call and is dropped on return.
  if (format == "png") {
    DecodedPng once(input);
    return (png ? png : &once)->writeScaled(side, w, h);
  }
  if (format == "gif") {
    GifOption g{.OutputPath = side, .Width = w, .Height = h};
    ToolResult c = DoGifsicle(input, &g);
    if (!c.ok()) return Fail(*c.err);
    return {};
  }
  if (format == "jpg") {
    auto scaled = jpgResizePreserveExif(input, side, toInt(w), toInt(h));
    if (!scaled) return Fail(scaled.error());
    return {};
  }
  // Only the three formats above are scaled; anything else fails before any conversion.
  return Fail(errorFormatNotSupported);
}

// Scales `input` into `side`, converts that to WebP at `webp` and removes `side`.
Status scaledWebp(const std::string& format, bool lossless, const std::string& input,
                  DecodedPng* png, const std::string& side, const std::string& webp, int64_t w,
                  int64_t h) {
  // The side file is removed whether scaling or conversion failed. The WebP file is left for the
  // caller.
  Status st = scaleSource(format, input, png, side, w, h);
  if (st) {
    if (ToolResult c = CompressWebp(side, webp, lossless); !c.ok()) st = Fail(*c.err);
  }
  removeFile(side);
  return st;
}

}  // namespace

SearchResult CompressWebpTargetSize::tryNormalCompress(const std::string& input,
                                                       const std::string& output,
                                                       const CompressOption* option) const {
  if (fixedDimensions(option)) {
    // Fixed dimensions go through a side file named from the input and the source format. The WebP
    // lands at `output`, which is reported as written even on failure.
    Status st = scaledWebp(sourceFormat_, lossless_, input, nullptr, input + "try." + sourceFormat_,
                           output, option->targetWidth, option->targetHeight);
    return SearchResult{{}, true, st ? std::nullopt : std::optional<Error>(st.error())};
  }
  // Free dimensions convert the source to WebP directly, with no scaling step.
  ToolResult c = CompressWebp(input, output, lossless_);
  return SearchResult{{}, true, c.err};
}

PredictScale CompressWebpTargetSize::sizeModel() const { return modelOf(sourceFormat_); }

SearchResult CompressWebpTargetSize::findBestSizeWith(const std::string& input,
                                                      const std::string& output,
                                                      int64_t targetFileSize,
                                                      int64_t tolerantSize,
                                                      PredictScale predictScale) const {
  // The source-format side file sits next to the input and the WebP attempt next to the output.
  // Both names are derived from the run's own paths.
  const std::string side = input + "try." + sourceFormat_;
  const std::string file = output + "try.webp";
  // Built for every source format, but only the png branch of scaleSource uses it, so other
  // formats never decode it.
  DecodedPng png(input);
  ChangeSize attempt = [&](int64_t w, int64_t h) -> SizeAttempt {
    std::optional<Error> err;
    if (auto st = scaledWebp(sourceFormat_, lossless_, input, &png, side, file, w, h); !st) {
      err = st.error();
    } else if (auto size = getFileSize(file); !size) {
      err = size.error();
    } else {
      return SizeAttempt{{}, *size, {}};
    }
    removeFile(file);
    return SizeAttempt{{}, 0, err};
  };
  SearchResult r = targetSizePredictSearch(input, targetFileSize, tolerantSize, attempt,
                                           predictScale, settleFile(file, output));
  r.out.clear();
  // The kept attempt was renamed onto `output`, so the result reports the file as written and
  // carries no bytes.
  r.fileWritten = true;
  return r;
}

}  // namespace vok
