// The final message of an Include call, encoded straight from the new images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "task/task_image.h"
#include "task/walk.h"

namespace vok {

// The bytes of an IncludeProgressResponse with `included`, `sampleName` (valid UTF-8 already),
// done set, and one TaskImageInfo per image: its id, its path (made valid UTF-8), its original
// size and its compressed size (0 unless it is compressed). Byte for byte what protobuf makes of
// the same message (fields in number order, zero values left out), without building a message
// object per image: for 100,000 images the message objects and their serialization took some
// 40 ms, the direct encoding a few.
// `unwalked`: the request's paths that could not be walked, with the reason (field 5, after
// the images).
std::string EncodeIncludeDone(uint64_t included, std::string_view sampleName,
                              const std::vector<std::shared_ptr<TaskImage>>& images,
                              const std::vector<PathProblem>& unwalked = {});

}  // namespace vok
