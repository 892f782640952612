#include "engine/encode.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "engine/errors.h"
#include "engine/exec.h"
#include "engine/score_search.h"
#include "engine/target_size.h"
#include "engine/temp_names.h"
#include "engine/tools.h"
#include "format/detect.h"

namespace vok {
namespace {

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
std::optional<Error> compressTargetSize(const std::string& format, TargetFormat target,
                                        const TempNames& names,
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
  if (IsWebp(target)) {
    resultFormat = "webp";
    return search(CompressWebpTargetSize(format, target == TargetFormat::WebpLossless));
  }
  if (format == "jpg") return search(jpegStrategy);
  if (format == "png") return search(pngStrategy);
  return search(gifStrategy);
}

// Runs the encoder the options and the format call for; `resultFormat` receives the format
// the result must have.
std::optional<Error> runEncoder(const std::string& format, TargetFormat target,
                                const TempNames& names, const CompressOptions& options,
                                std::string& resultFormat, std::optional<ResultScore>& score) {
  const std::string& in = names.renamedInputPath;
  const std::string& out = names.renamedOutputPath;
  resultFormat = format;
  if (options.targetSize > 0) {
    if (!IsCompressibleFormat(format)) return errorFormatNotSupported;
    if (options.targetSize > kMaxTargetSize) return errorTargetSizeTooLarge;
    return compressTargetSize(format, target, names, options, resultFormat);
  }
  if (options.targetScore > 0 && ScoreSearchApplies(format, target)) {
    if (IsWebp(target)) resultFormat = "webp";
    auto r = CompressTargetScore(format, target, in, out, options.targetScore);
    if (!r) return r.error();
    score = *r;
    return std::nullopt;
  }
  if (IsWebp(target)) {
    resultFormat = "webp";
    return CompressWebp(in, out, target == TargetFormat::WebpLossless).err;
  }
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

// The result takes the owner and group of the user's file where the process may give them (a
// process of the file's own user can give its groups only; EPERM is not an error).
void copyOwner(const std::string& from, const std::string& to) {
  struct stat src {}, dst {};
  if (::stat(from.c_str(), &src) != 0 || ::stat(to.c_str(), &dst) != 0) return;
  if (src.st_uid == dst.st_uid && src.st_gid == dst.st_gid) return;
  if (::chown(to.c_str(), src.st_uid, src.st_gid) == 0) return;
  if (errno != EPERM) LogWarn("cannot give %v the owner of %v: %v", to, from, std::strerror(errno));
  // At least the group, where the owner cannot be given.
  if (src.st_gid != dst.st_gid) (void)::chown(to.c_str(), static_cast<uid_t>(-1), src.st_gid);
}

// The file the result replaces: `out` itself, or, when the run is in place (`out` is the
// input's own name) on a symbolic link, the file the link leads to, so the link stays a link.
// A link at any other output name is a name like any other: the result replaces the link, never
// the file it leads to (which may be the input itself, with no backup of it).
std::string replacedFile(const std::string& in, const std::string& out) {
  if (cleanPath(in) != cleanPath(out)) return out;
  struct stat ls {};
  if (::lstat(out.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return out;
  char* real = ::realpath(out.c_str(), nullptr);
  if (real == nullptr) return out;
  std::string target(real);
  ::free(real);
  return target;
}

// Whether the file system of `dir` has less room left than `need` bytes. A tool that fails on
// a full disk says so in its own words, if at all ("failed writing image"); the run's error
// then says it plainly too.
bool shortOfSpace(const std::string& dir, int64_t need) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return false;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize) < need;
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

Status EncodedResult::Place() {
  if (temp_.empty()) return Fail(errorEmptyResult);
  if (::rename(temp_.c_str(), replaces_.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + temp_ + " " + replaces_);
    LogError("rename error %v", err);
    Drop();
    return Fail(std::move(err));
  }
  temp_.clear();
  (void)SyncDir(DirOf(replaces_));
  record_.Done();
  return {};
}

Status EncodedResult::PlaceIfFree() {
  if (temp_.empty()) return Fail(errorEmptyResult);
  int rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, replaces_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
    // No such rename here: a second name made where none exists, then the first one removed.
    rc = ::link(temp_.c_str(), replaces_.c_str());
    if (rc == 0) ::unlink(temp_.c_str());
  }
  if (rc != 0) {
    Error err = Error::FromErrno(errno, "rename " + temp_ + " " + replaces_);
    Drop();
    return Fail(std::move(err));
  }
  temp_.clear();
  (void)SyncDir(DirOf(replaces_));
  record_.Done();
  return {};
}

void EncodedResult::Drop() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  record_.Done();
}

Result<EncodedResult> Encode(const EngineContext& ctx, const std::string& format,
                             TargetFormat target, const std::string& inputPath,
                             const std::string& outputPath, const CompressOptions& options,
                             const CancelToken* cancel) {
  auto in = AbsolutePath(inputPath);
  if (!in) return Fail(in.error());
  auto absOut = AbsolutePath(outputPath);
  if (!absOut) return Fail(absOut.error());
  EncodedResult result;
  result.replaces_ = replacedFile(*in, *absOut);
  auto names = tempNames(*in, result.replaces_);
  if (!names) return Fail(names.error());

  // Every tool run of this compression gets a time limit sized by the input, and ends early
  // when the run is cancelled.
  auto inputSize = FileSize(*in);
  ToolRunScope tools(ctx.tools, inputSize ? *inputSize : kDefaultToolInputBytes, cancel);

  // Every name of the run starts with its UUID: the input's second name and the target-size
  // side files beside the input, the encoder's output and the tools' own temporary files beside
  // the output. They are in the journal before any exists.
  auto record = ctx.journal.Record({.scratch = {{DirOf(names->renamedInputPath), names->uuid},
                                                {DirOf(names->renamedOutputPath), names->uuid}}});
  if (!record) {
    LogError("journal error %v", record.error());
    return Fail(record.error());
  }
  result.record_ = std::move(*record);

  if (auto r = nameInput(*in, names->renamedInputPath); !r) {
    LogError("rename error %v", r.error());
    return Fail(errorRenameFilename);
  }
  LogInfo("doCompress Option: %v", String(options));

  std::string resultFormat;
  std::optional<Error> err = runEncoder(format, target, *names, options, resultFormat, result.score_);
  if (err && err->text().starts_with("exit status ") &&
      shortOfSpace(DirOf(names->renamedOutputPath), inputSize ? *inputSize : 1)) {
    err = Error::New(err->text() + " (no space left on device)");
  }

  // Finishing steps, on every path: the input's second name goes first.
  if (auto r = unnameInput(names->renamedInputPath); !r) {
    LogError("rename error %v", r.error());
    if (!err) err = r.error();
  }
  const std::string& tmp = names->renamedOutputPath;
  if (!err) {
    if (auto c = checkResult(tmp, resultFormat); !c) err = c.error();
  }
  if (!err) {
    if (auto size = FileSize(tmp); !size) {
      err = size.error();
    } else {
      result.size_ = *size;
    }
  }
  if (!err) {
    if (auto m = copyMode(*in, tmp); !m) err = m.error();
  }
  if (!err) copyOwner(*in, tmp);
  // The result is on disk before its name can replace anything (a power cut must not leave an
  // empty file where a photo was).
  if (!err) {
    if (auto f = syncFile(tmp); !f) err = f.error();
  }
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(*err);
  }
  result.temp_ = tmp;
  return result;
}

}  // namespace vok
