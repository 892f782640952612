// One compression of one image as a job: a snapshot of what was asked (the options and where the
// result goes), taken once when the work is taken from the queue, and run as named steps:
//
//   claim, plan, back up, encode, check, score, keep the occupant, record, replace, commit,
//   publish.
//
// "score" measures the result against the original (SSIMULACRA 2.1, engine/result_score.h);
// under the options' floor (or target score) the result is undone as a larger one is.
//
// Crash order (what a power cut or a kill at any point leaves):
//   - every temporary name (the encoder's, a copy on its way) is in the journal before it
//     exists, and start-up removes what a crash left of them;
//   - the copies (backup, occupant) are complete and flushed before anything of the user's is
//     replaced;
//   - the catalogue entry naming them is written and flushed (uncommitted) before the result
//     takes its name ("record" before "replace"): after a crash either the result has its name
//     and the entry finds the original, or nothing was replaced and start-up drops the entry;
//   - the entry is committed once the rename is on disk ("commit"); the image shows the result
//     only after that ("publish").
// Until "replace" the job can be ended (Restore, Remove): its encoder is stopped and it is undone
// as a failed run is, nothing of it kept. From "replace" on it runs to its end.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "catalogue/placement.h"
#include "engine/options.h"
#include "engine/result_score.h"
#include "task/cache_context.h"
#include "task/task_image.h"

namespace vok {

struct CompressJob {
  std::shared_ptr<TaskImage> image;
  std::shared_ptr<const CompressOptions> options;  // never null
  Placement placement;

  // The job of `image` under the options that queued it (none: the defaults).
  static CompressJob Take(std::shared_ptr<TaskImage> image);
};

// What a successful run reports: the result's size and its score.
struct CompressOutcome {
  int64_t size = 0;
  ResultScore score;
};

// Runs `job`. `control` lets Restore and Remove end it; it is finished on every way out.
Result<CompressOutcome> RunCompressJob(CacheContext& cache, const CompressJob& job,
                               std::shared_ptr<RunControl> control);

}  // namespace vok

namespace vok {

// The job of `image` under its current options, run at once on the calling thread (tests, and
// callers with no queue).
Result<int64_t> CompressImage(CacheContext& cache, std::shared_ptr<TaskImage> image);

}  // namespace vok
