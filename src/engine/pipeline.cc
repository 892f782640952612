#include "engine/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/journal.h"
#include "base/log.h"
#include "engine/errors.h"
#include "engine/exec.h"
#include "engine/target_size.h"
#include "engine/temp_names.h"
#include "engine/tools.h"
#include "format/detect.h"

namespace vok {
namespace {

bool isCompressible(const std::string& format) {
  return format == "jpg" || format == "png" || format == "gif";
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename " + from + " " + to));
  }
  return {};
}

// A second name for the input while the encoder runs, so the user's file stays at its own path
// for the whole run and no tool can touch it: a hard link, or where the file system has none
// (or refuses one) a working copy.
Status nameInput(const std::string& in, const std::string& tmp) {
  if (!pipelineHardLinksDisabled.load()) {
    if (::link(in.c_str(), tmp.c_str()) == 0) return {};
    // Only a file system without links (or one that refuses them here) gets the copy; any
    // other reason (a missing input, a full directory) is the run's error.
    if (errno != EPERM && errno != EXDEV && errno != EOPNOTSUPP && errno != EMLINK &&
        errno != ENOSYS) {
      return Fail(Error::FromErrno(errno, "link " + in + " " + tmp));
    }
  }
  return CopyToNewFile(in, tmp);
}

// Undoes nameInput: the second name or the working copy goes. A tool that removed its input
// removed only that name: nothing is missing.
Status unnameInput(const std::string& tmp) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + tmp));
  }
  return {};
}

// The target-size search on the run's temporary names, with the strategy of `format`. A WebP
// target format is honoured: the search then produces WebP (`resultFormat`).
std::optional<Error> compressTargetSize(const std::string& format,
                                        const std::string& targetFormat, const TempNames& names,
                                        const CompressOptions& options,
                                        std::string& resultFormat) {
  static const CompressJPEGTargetSize jpegStrategy;
  static const CompressPNGTargetSize pngStrategy;
  static const CompressGifTargetSize gifStrategy;
  const TargetSizeRequest req = targetSizeRequest(options, format);
  auto search = [&](const ICompress& strategy) {
    return CompressTargetSize(names.renamedInputPath, names.renamedOutputPath,
                              req.targetFileSize, req.tolerance, &req.option, strategy)
        .err;
  };
  if (targetFormat == "webp_lossy" || targetFormat == "webp_lossless") {
    resultFormat = "webp";
    return search(CompressWebpTargetSize(format, targetFormat == "webp_lossless"));
  }
  if (format == "jpg") return search(jpegStrategy);
  if (format == "png") return search(pngStrategy);
  return search(gifStrategy);
}

// Runs the encoder the options and the format call for; `resultFormat` receives the format
// the result must have.
std::optional<Error> runEncoder(const std::string& format, const std::string& targetFormat,
                                const TempNames& names, const CompressOptions& options,
                                std::string& resultFormat) {
  const std::string& in = names.renamedInputPath;
  const std::string& out = names.renamedOutputPath;
  resultFormat = format;
  if (options.targetSize > 0) {
    if (!isCompressible(format)) return errorFormatNotSupported;
    return compressTargetSize(format, targetFormat, names, options, resultFormat);
  }
  if (targetFormat == "webp_lossless" || targetFormat == "webp_lossy") {
    resultFormat = "webp";
    return CompressWebp(in, out, targetFormat == "webp_lossless").err;
  }
  if (!targetFormat.empty()) return errorFormatNotSupported;
  if (format == "jpg") return Cjpeg(in, out).err;
  if (format == "png") return CompressPng(in, out).err;
  if (format == "gif") {
    GifOption option{.OutputPath = out};
    return DoGifsicle(in, &option).err;
  }
  return errorFormatNotSupported;
}

// The leading bytes match `format`: detection's own rule for "jpg", "png" and "gif"; WebP,
// which detection does not name, by its RIFF container.
bool hasSignature(const uint8_t* b, size_t n, const std::string& format) {
  if (format == "webp") {
    return n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
  }
  return DetectBytesFormat({b, n}) == format;
}

// A tool may report success (or a tolerated warning) without leaving a usable file; such a
// result must never take the place of the user's image.
Status checkResult(const std::string& path, const std::string& format) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(errorEmptyResult);
  uint8_t head[12];
  auto n = PreadFull(fd->get(), head, 0);
  if (!n || *n == 0) return Fail(errorEmptyResult);
  if (!hasSignature(head, *n, format)) return Fail(errorResultNotImage);
  return {};
}

// The result takes the permission bits of the user's file: an encoder creates its output with
// its own mode (0644 under the usual mask), which would make a private photo readable by all.
Status copyMode(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + from));
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) {
    return Fail(Error::FromErrno(errno, "chmod " + to));
  }
  return {};
}

// Flushes the file's bytes to disk before its name replaces anything.
Status syncFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  if (::fsync(fd->get()) != 0) return Fail(Error::FromErrno(errno, "sync " + path));
  return {};
}

}  // namespace

std::atomic<bool> pipelineHardLinksDisabled{false};

Result<int64_t> getFileSize(const std::string& path) { return FileSize(path); }

Status doCompress(const std::string& format, const std::string& targetFormat,
                  const std::string& inputPath, const std::string& outputPath,
                  const CompressOptions& options) {
  auto in = AbsolutePath(inputPath);
  if (!in) return Fail(in.error());
  auto out = AbsolutePath(outputPath);
  if (!out) return Fail(out.error());
  auto names = tempNames(*in, *out);
  if (!names) return Fail(names.error());

  // Every tool run of this compression gets a time limit sized by the input.
  auto inputSize = FileSize(*in);
  ToolTimeoutScope timeLimit(inputSize ? *inputSize : kDefaultToolInputBytes);

  // Every name of the run starts with its UUID: the input's second name and the target-size
  // side files beside the input, the encoder's output and the tools' own temporary files beside
  // the output. They are in the journal before any exists.
  auto record = JournalRecordActive({.scratch = {{DirOf(names->renamedInputPath), names->uuid},
                                                 {DirOf(names->renamedOutputPath), names->uuid}}});
  if (!record) {
    LogError("journal error %v", record.error());
    return Fail(record.error());
  }

  if (auto r = nameInput(*in, names->renamedInputPath); !r) {
    LogError("rename error %v", r.error());
    return Fail(errorRenameFilename);
  }
  LogInfo("doCompress Option: %v", String(options));

  std::string resultFormat;
  std::optional<Error> err = runEncoder(format, targetFormat, *names, options, resultFormat);

  // Finishing steps, on every path: the input's second name goes first.
  if (auto r = unnameInput(names->renamedInputPath); !r) {
    LogError("rename error %v", r.error());
    if (!err) err = r.error();
  }
  if (!err) {
    if (auto c = checkResult(names->renamedOutputPath, resultFormat); !c) err = c.error();
  }
  if (!err) {
    if (auto m = copyMode(*in, names->renamedOutputPath); !m) err = m.error();
  }
  // The result is on disk before its name replaces anything, and the rename is on disk before
  // the caller goes on (a power cut must not leave an empty file where a photo was).
  if (!err) {
    if (auto f = syncFile(names->renamedOutputPath); !f) err = f.error();
  }
  if (!err) {
    if (auto r = renameFile(names->renamedOutputPath, *out); !r) {
      LogError("rename error %v", r.error());
      err = r.error();
    } else {
      (void)SyncDir(DirOf(*out));
    }
  }
  if (err) {
    ::unlink(names->renamedOutputPath.c_str());
    return Fail(*err);
  }
  return {};
}

CompressSyncResult CompressSync(const std::string& path, const CompressOptions& options) {
  CompressSyncResult r;
  auto format = DetectFileFormat(path);
  if (!format) {
    r.err = format.error();
    return r;
  }
  r.format = *format;
  if (!isCompressible(r.format)) {
    r.err = errorFormatNotSupported;
    return r;
  }
  std::string outputPath = pathJoin(options.output_dir, pathBase(path));
  // The options' format is not used here: the file keeps its format.
  if (auto st = doCompress(r.format, "", path, outputPath, options); !st) {
    r.outputPath = outputPath;
    r.err = st.error();
    return r;
  }
  r.outputPath = outputPath;
  auto size = getFileSize(outputPath);
  if (!size) {
    r.err = size.error();
    return r;
  }
  r.size = *size;
  return r;
}

}  // namespace vok
