#include "engine/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdio.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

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
    if (options.targetSize > kMaxTargetSize) return errorTargetSizeTooLarge;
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

Result<int64_t> getFileSize(const std::string& path) { return FileSize(path); }

Status doCompress(const std::string& format, const std::string& targetFormat,
                  const std::string& inputPath, const std::string& outputPath,
                  const CompressOptions& options, const Commit& commit) {
  auto in = AbsolutePath(inputPath);
  if (!in) return Fail(in.error());
  auto absOut = AbsolutePath(outputPath);
  if (!absOut) return Fail(absOut.error());
  const std::string out = replacedFile(*in, *absOut);
  auto names = tempNames(*in, out);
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
  if (err && err->text().starts_with("exit status ") &&
      shortOfSpace(DirOf(names->renamedOutputPath), inputSize ? *inputSize : 1)) {
    err = Error::New(err->text() + " (no space left on device)");
  }

  // Finishing steps, on every path: the input's second name goes first.
  if (auto r = unnameInput(names->renamedInputPath); !r) {
    LogError("rename error %v", r.error());
    if (!err) err = r.error();
  }
  if (!err) {
    if (auto c = checkResult(names->renamedOutputPath, resultFormat); !c) err = c.error();
  }
  // Measured before anything is replaced: a result that is not smaller never touches the
  // user's path.
  if (!err) {
    if (auto size = FileSize(names->renamedOutputPath); !size) {
      err = size.error();
    } else {
      if (commit.resultSize) *commit.resultSize = *size;
      if (commit.sizeLimit >= 0 && *size >= commit.sizeLimit) err = ErrorCompressLarger;
    }
  }
  if (!err) {
    if (auto m = copyMode(*in, names->renamedOutputPath); !m) err = m.error();
  }
  if (!err) copyOwner(*in, names->renamedOutputPath);
  // The result is on disk before its name replaces anything, and the rename is on disk before
  // the caller goes on (a power cut must not leave an empty file where a photo was).
  if (!err) {
    if (auto f = syncFile(names->renamedOutputPath); !f) err = f.error();
  }
  if (!err && commit.beforeReplace) {
    if (auto b = commit.beforeReplace(names->renamedOutputPath, out); !b) err = b.error();
  }
  if (!err) {
    if (auto r = renameFile(names->renamedOutputPath, out); !r) {
      LogError("rename error %v", r.error());
      err = r.error();
    } else {
      (void)SyncDir(DirOf(out));
    }
  }
  if (err) {
    ::unlink(names->renamedOutputPath.c_str());
    return Fail(*err);
  }
  if (commit.resultFile) *commit.resultFile = out;
  return {};
}

namespace {

// The files held by runs under way (FileRunLock), by key.
Mutex runFilesMu;
CondVar runFilesFreed;
std::set<std::string> runFiles GUARDED_BY(runFilesMu);

std::string idKey(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The keys of one path: its file's identity when it exists, and its name in its directory.
void addKeys(const std::string& path, std::vector<std::string>& keys) {
  auto abs = AbsolutePath(path);
  const std::string p = abs ? cleanPath(*abs) : cleanPath(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) keys.push_back("f" + idKey(st));
  struct stat dir {};
  if (::stat(pathDir(p).c_str(), &dir) == 0) {
    keys.push_back("n" + idKey(dir) + "/" + pathBase(p));
  } else {
    keys.push_back("p" + p);
  }
}

}  // namespace

FileRunLock::FileRunLock(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!p.empty()) addKeys(p, keys_);
  }
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  MutexLock lock(runFilesMu);
  for (;;) {
    bool busy = false;
    for (const auto& k : keys_) busy = busy || runFiles.contains(k);
    if (!busy) break;
    runFilesFreed.Wait(runFilesMu);
  }
  runFiles.insert(keys_.begin(), keys_.end());
}

FileRunLock::~FileRunLock() {
  MutexLock lock(runFilesMu);
  for (const auto& k : keys_) runFiles.erase(k);
  runFilesFreed.NotifyAll();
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
  FileRunLock run({path, outputPath});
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
