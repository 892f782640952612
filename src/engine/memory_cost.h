// The estimated peak memory of one compression, from the picture's header and the encoders the
// run will start: the admission of the workers adds these up against the memory budget.
#pragma once

#include <cstdint>
#include <string>

#include "engine/options.h"

namespace vok {

// Bytes per pixel at the peak of one run of each encoder and of the in-process work; the
// figures and how they were measured are in memory_cost.cc.
struct EncoderCost {
  const char* tool;
  double bytesPerPixel;
};
inline constexpr int64_t kRunOverheadBytes = int64_t{16} << 20;

// The peak of compressing a `width` x `height` picture whose decoder is `decoder` ("jpeg",
// "png", "gif") with `options`: the largest of its encoder runs (they run one after another),
// plus the target-size search or resize held in the server while an attempt runs, plus a
// fixed overhead per run.
int64_t EstimateCompressMemory(const std::string& decoder, int64_t width, int64_t height,
                               const CompressOptions& options);

// The same from the file's header (nothing is decoded). An unreadable header gives the fixed
// overhead alone: such a run fails before any encoder starts.
int64_t EstimateCompressMemoryOf(const std::string& path, const CompressOptions& options);

}  // namespace vok
