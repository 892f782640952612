// Where one compression puts its result, and so what a restore must put back: fixed when the
// work is taken from the queue, kept while the image is compressed, stored whole with its
// catalogue entry. It owns the rule "does the result have a name of its own?".
#pragma once

#include <cstdint>
#include <string>

#include "engine/options.h"

namespace vok {

struct Placement {
  std::string path;  // the image's own path
  TargetFormat format = TargetFormat::Same;
  std::string outputDir;   // the output folder as it was asked for ("" in place)
  bool replacing = false;  // in place: the original is backed up, its file takes the result
                           // (or, for WebP, its name goes)
  std::string outputPath;  // the name the result takes
  // Known once the result has its name:
  std::string resultFile;  // the file that received it (`outputPath`, or a linked image's target)
  std::string linkText;    // a linked image converted to WebP in place: the link's text
  uint64_t resultDev = 0;
  uint64_t resultIno = 0;

  // The placement of `path` under `options`. In place (no output folder, or one that is the
  // image's own folder under any spelling: a link, a bind mount) the result's name is built from
  // `path` itself, so the same file always has the same name.
  static Placement Plan(const std::string& path, const CompressOptions& options);

  // The result has a name of its own (another folder, or the WebP name beside the original), so
  // a file may stand there that the run must keep; otherwise it replaces the original's file.
  bool ownName() const { return HasOwnName(replacing, format); }
  static bool HasOwnName(bool replacing, TargetFormat format) {
    return !replacing || IsWebp(format);
  }
  // The name the encoder's result is written for: its own name, or the original's.
  const std::string& writeTo() const { return ownName() ? outputPath : path; }
};

// The rule of Placement::HasOwnName over the catalogue's columns `replacing` and `format` (the
// wire spelling: "" for the input's own format).
inline constexpr const char* kOwnNameSql = "(replacing = 0 OR format != '')";

}  // namespace vok
