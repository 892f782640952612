// The encoding of one file up to a checked result that has replaced nothing yet. The encoder is
// chosen by format and runs on temporary names beside the input and the output; the result is
// kept under its temporary name only when it is a non-empty file of the expected format, with
// the input's permission bits (and owner and group where the process may give them), flushed to
// disk. The caller then decides (the size it wants, the records it writes first) and places the
// result, or drops it.
//
// The user's file survives every failure under its own name: the encoder reads it through a
// hard link (a second name for the same file), or a working copy on a file system without
// links, so the file stays at its own path for the whole run and no tool can change or remove
// it. Every temporary name is recorded in the journal before it exists; the record goes when
// the result is placed or dropped. Every tool run gets a time limit from the input's size and
// stops early when the run is cancelled.
//
// Stateless and thread-safe: runs never share files because every run names its own temporary
// files with a random UUID.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/journal.h"
#include "engine/engine_context.h"
#include "engine/options.h"
#include "engine/result_score.h"

namespace vok {

// Set by tests only: behave as on a file system without hard links (the encoder reads a working
// copy of the input).
extern std::atomic<bool> pipelineHardLinksDisabled;

// A checked result under its temporary name, not placed yet. Move-only; a result that is
// neither placed nor dropped is dropped when it goes.
class EncodedResult {
 public:
  EncodedResult(EncodedResult&&) = default;
  EncodedResult& operator=(EncodedResult&&) = default;
  ~EncodedResult() { Drop(); }

  // The result's temporary name: the file that will take `replaces`, with the identity it will
  // have there.
  const std::string& tempPath() const { return temp_; }
  // The file the result replaces: the output path, or the file a link at the output path leads
  // to when the run is in place (the link stays a link).
  const std::string& replaces() const { return replaces_; }
  int64_t size() const { return size_; }
  // The score of the result when the encoding already measured it (a target-score search).
  const std::optional<ResultScore>& searchScore() const { return score_; }

  // Renames the result over `replaces()` and flushes the folder. On failure the result is
  // dropped and `replaces()` holds what it held.
  Status Place();
  // Gives the result the name `replaces()` only while no file stands there (checked and named
  // in one step by the kernel, or by a hard link where the file system cannot rename that way).
  // On failure, an occupied name included, the result is dropped and nothing else changes.
  Status PlaceIfFree();
  // Removes the temporary result; nothing of the run is left.
  void Drop();

 private:
  friend Result<EncodedResult> Encode(const EngineContext&, const std::string&, TargetFormat,
                                      const std::string&, const std::string&,
                                      const CompressOptions&, const CancelToken*);
  EncodedResult() = default;
  std::string temp_;
  std::string replaces_;
  int64_t size_ = 0;
  std::optional<ResultScore> score_;
  JournalRecord record_;
};

// Encodes `inputPath` (detected as `format`: "jpg", "png" or "gif") for `outputPath`, which may
// equal the input path. On return the input is back under its own name and `outputPath` holds
// what it held. Relative paths are resolved against the working directory before any tool sees
// them. Fails with errorToolCancelled once `cancel` is set.
Result<EncodedResult> Encode(const EngineContext& ctx, const std::string& format,
                             TargetFormat target, const std::string& inputPath,
                             const std::string& outputPath, const CompressOptions& options,
                             const CancelToken* cancel = nullptr);

}  // namespace vok
