#include "task/compress_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/file.h"
#include "base/kill_point.h"
#include "base/log.h"
#include "engine/encode.h"
#include "engine/errors.h"
#include "engine/run_locks.h"
#include "format/detect.h"
#include "task/kept_copies.h"

namespace vok {

CompressJob CompressJob::Take(std::shared_ptr<TaskImage> image) {
  CompressJob job;
  job.options = image->Option();
  if (!job.options) job.options = std::make_shared<const CompressOptions>();
  job.placement = Placement::Plan(image->Path, *job.options);
  job.image = std::move(image);
  return job;
}

// The steps of one run, each a method; the run's own files and records are members, so that
// `undo` knows what to take back.
class CompressJobRun {
 public:
  CompressJobRun(CacheContext& cache, const CompressJob& job, std::shared_ptr<RunControl> control)
      : cache_(cache), img_(*job.image), job_(job), p_(job.placement), control_(std::move(control)) {}

  Result<CompressOutcome> Run() {
    if (auto r = img_.claim(control_); !r) {
      control_->Finish();
      return Fail(r.error());
    }
    Status st;
    {
      // The image's files are this run's until it ends (a restore, CompressSync wait).
      FileRunLock files(cache_.runLocks(), {img_.Path, p_.outputPath});
      st = plan();
      if (st) st = backUp();
      if (st) st = encode();
      if (st) st = check();
      if (st) st = score();
      if (st) st = keepOccupant();
      if (st) st = record();
      if (st) st = stillWanted();
      if (st) st = replace();
      if (st) commit();
      if (!st) keepLargerInFreeOutput(st.error());
      if (!st) undo();
    }
    if (!st) {
      img_.release(control_.get(), nullptr, largerSize_);
      return Fail(st.error());
    }
    publish();
    return CompressOutcome{size_, score_};
  }

 private:
  // The format, the original's size (the result must be smaller than the file it would replace,
  // as that file is now), and the link a WebP in place takes the name of.
  Status plan() {
    if (!ParseTargetFormat(job_.options->format)) return Fail(errorFormatNotSupported);
    if (auto c = CheckScoreOptions(*job_.options); !c) return c;
    auto format = DetectFileFormat(img_.Path);
    if (!format) return Fail(format.error());
    if (!IsCompressibleFormat(*format)) return Fail(errorFormatNotSupported);
    format_ = *format;
    auto size = FileSize(img_.Path);
    if (!size) return Fail(size.error());
    originalSize_ = *size;
    if (p_.replacing && p_.ownName()) {
      char text[4096];
      ssize_t n = ::readlink(img_.Path.c_str(), text, sizeof text);
      if (n > 0 && static_cast<size_t>(n) < sizeof text) p_.linkText.assign(text, static_cast<size_t>(n));
    }
    return {};
  }

  // In place, the original is copied to the cache before the encoder runs; with no catalogue
  // to list the copy, nothing is replaced.
  Status backUp() {
    if (!p_.replacing) return {};
    if (!cache_.catalogue().Available()) return Fail(errorCatalogueUnavailable);
    auto b = BackupOriginal(cache_, img_.Path);
    if (!b) return Fail(b.error());
    backup_ = *b;
    return {};
  }

  // The encoder's result, checked, under its temporary name: nothing of the user's replaced.
  Status encode() {
    auto r = Encode(cache_.engine(), format_, p_.format, img_.Path, p_.writeTo(), *job_.options,
                    &control_->cancel);
    if (!r) return Fail(cancelledOr(r.error()));
    result_.emplace(std::move(*r));
    return {};
  }

  // A result that is not smaller than the original never takes a name.
  Status check() {
    size_ = result_->size();
    if (size_ >= originalSize_) {
      largerSize_ = size_;
      return Fail(ErrorCompressLarger);
    }
    return {};
  }

  // A result that is not smaller, made for another folder where its name is free, stays there
  // (the original is untouched; the user asked for a file there). The image is not compressed
  // and the run still reports COMPRESS_LARGER. A name that holds a file keeps it as it is.
  void keepLargerInFreeOutput(const Error& why) {
    if (!why.Is(ErrorCompressLarger) || p_.replacing || !result_) return;
    if (auto r = result_->PlaceIfFree(); !r) {
      LogDebug("the larger result for %v is not kept: %v", img_.Path, r.error());
      return;
    }
    LogInfo("[task] the larger result for %v is kept at %v (its name was free)", img_.Path,
            result_->replaces());
  }

  // The result's score against the original, which is still in its place (the search may have
  // measured it already); a result under the floor is undone as a larger one is.
  Status score() {
    if (result_->searchScore()) {
      score_ = *result_->searchScore();
    } else {
      auto s = ScoreRun(img_.Path, format_, result_->tempPath(), *job_.options,
                        p_.format == TargetFormat::WebpLossless);
      if (!s) return Fail(s.error());
      score_ = *s;
    }
    return JudgeScore(score_, *job_.options);
  }

  // A file at the result's own name is the user's: copied to the cache before it is replaced.
  Status keepOccupant() {
    if (!p_.ownName()) return {};
    if (!cache_.catalogue().Available()) {
      // A file at the output name would be replaced with no entry listing its copy.
      struct stat st {};
      if (::lstat(p_.outputPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return Fail(errorCatalogueUnavailable);
      }
      return {};
    }
    auto o = BackupOccupant(cache_, img_.Path, p_.outputPath);
    if (!o) return Fail(o.error());
    occupant_ = *o;
    return {};
  }

  // The catalogue entry of what is about to be replaced, on disk before anything is.
  Status record() {
    // Into another folder whose name was free, with no catalogue: nothing of the user's is
    // replaced, so the result goes without an entry (it is not found again after a restart).
    if (!cache_.catalogue().Available() && !p_.replacing && occupant_.empty()) return {};
    CatalogueEntry e;
    Placement placed = p_;
    placed.resultFile = result_->replaces();
    e.setPlacement(placed);
    struct stat st {};
    if (::stat(result_->tempPath().c_str(), &st) != 0) {
      return Fail(Error::FromErrno(errno, "stat " + result_->tempPath()));
    }
    e.result = FileIdentity::Of(st);
    if (::stat(img_.Path.c_str(), &st) == 0) e.original = FileIdentity::Of(st);
    // The result's bytes, so that it is known again at another path or on another device.
    auto written = CheckFile(result_->tempPath());
    if (!written) return Fail(written.error());
    e.resultCrc = written->crc;
    e.originalSize = originalSize_;
    e.backup = backup_;
    e.occupant = occupant_;
    // What verifying a copy later compares it with.
    auto check = [](const std::string& copy, uint32_t& crc, int64_t& size) -> Status {
      if (copy.empty()) return {};
      auto c = CheckFile(copy);
      if (!c) return Fail(c.error());
      crc = c->crc;
      size = c->size;
      return {};
    };
    if (auto r = check(e.backup, e.backupCrc, e.backupSize); !r) return r;
    if (auto r = check(e.occupant, e.occupantCrc, e.occupantSize); !r) return r;
    recorded_ = e;
    auto id = cache_.catalogue().Add(e);
    if (!id) {
      // Not written (read-only, damaged, a full disk): nothing may be replaced without it.
      if (!id.error().Is(errorCatalogueUnavailable)) {
        LogError("the catalogue cannot be written, so %v is left as it is: %v", img_.Path, id.error());
      }
      return Fail(errorCatalogueUnavailable);
    }
    catalogueId_ = *id;
    return {};
  }

  // The last point at which a Restore or Remove ends the run.
  Status stillWanted() {
    if (control_->cancel.Cancelled()) return Fail(errorCompressCancelled);
    return {};
  }

  // The result takes its name (in place: the original's file, whatever spelling the output
  // folder had, so a linked image keeps its link).
  Status replace() {
    p_.resultFile = result_->replaces();
    if (auto r = result_->Place(); !r) return r;
    struct stat st {};
    if (::stat(p_.resultFile.c_str(), &st) == 0) {
      resultId_ = FileIdentity::Of(st);
      p_.resultDev = resultId_.dev;
      p_.resultIno = resultId_.ino;
    }
    return {};
  }

  // A WebP in place: the original lives on only as the backup, its name goes. Then the entry is
  // committed with the identities the files have now (left uncommitted by a crash, it is settled
  // by the next start-up).
  void commit() {
    if (p_.replacing && p_.ownName()) {
      KillPoint("webp-in-place-before-removal");
      (void)RemoveFile(img_.Path);
    }
    if (catalogueId_ == 0) return;
    FileIdentity original;
    struct stat o {};
    if (!p_.replacing && ::stat(img_.Path.c_str(), &o) == 0) original = FileIdentity::Of(o);
    if (auto r = cache_.catalogue().Commit(catalogueId_, resultId_, original); !r) {
      LogWarn("%v", r.error());
    }
  }

  void publish() {
    auto s = std::make_shared<CompressedState>();
    s->placement = p_;
    s->backup = backup_;
    s->occupant = occupant_;
    s->catalogueId = catalogueId_;
    s->result = resultId_;
    if (!backup_.empty()) {
      s->backupSize = recorded_.backupSize;
      s->backupCrc = recorded_.backupCrc;
    }
    if (!occupant_.empty()) {
      s->occupantSize = recorded_.occupantSize;
      s->occupantCrc = recorded_.occupantCrc;
    }
    img_.release(control_.get(), std::move(s), size_);
  }

  // A failed or ended run: `Path` and the output name hold what they held, so nothing made for
  // the run is needed.
  void undo() {
    if (result_) result_->Drop();
    if (catalogueId_ != 0) {
      if (auto d = cache_.catalogue().Remove(catalogueId_); !d) LogWarn("%v", d.error());
    }
    if (!occupant_.empty()) (void)RemoveFile(occupant_);
    if (!backup_.empty()) (void)RemoveFile(backup_);
  }

  Error cancelledOr(const Error& e) const {
    return control_->cancel.Cancelled() ? errorCompressCancelled : e;
  }

  CacheContext& cache_;
  TaskImage& img_;
  const CompressJob& job_;
  Placement p_;
  std::shared_ptr<RunControl> control_;
  std::string format_;
  int64_t originalSize_ = 0;
  std::string backup_;
  std::string occupant_;
  std::optional<EncodedResult> result_;
  int64_t size_ = 0;
  int64_t largerSize_ = 0;
  ResultScore score_;
  int64_t catalogueId_ = 0;
  CatalogueEntry recorded_;  // as record() wrote it: the copies' sizes and checksums
  FileIdentity resultId_;
};

Result<CompressOutcome> RunCompressJob(CacheContext& cache, const CompressJob& job,
                               std::shared_ptr<RunControl> control) {
  return CompressJobRun(cache, job, std::move(control)).Run();
}

}  // namespace vok

namespace vok {

Result<int64_t> CompressImage(CacheContext& cache, std::shared_ptr<TaskImage> image) {
  auto r = RunCompressJob(cache, CompressJob::Take(std::move(image)), std::make_shared<RunControl>());
  if (!r) return Fail(r.error());
  return r->size;
}

}  // namespace vok
