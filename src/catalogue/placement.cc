#include "catalogue/placement.h"

#include <sys/stat.h>

#include "engine/temp_names.h"

namespace vok {
namespace {

// Whether `a` and `b` name the same directory: the same clean path, or the same directory
// under another spelling (a symbolic link, a bind mount).
bool sameDirectory(const std::string& a, const std::string& b) {
  if (cleanPath(a) == cleanPath(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Placement Placement::Plan(const std::string& path, const CompressOptions& options) {
  Placement p;
  p.path = path;
  // A format that is not a target format is refused by the run; here it places like the input.
  p.format = ParseTargetFormat(options.format).value_or(TargetFormat::Same);
  p.outputDir = options.output_dir;
  const std::string& dir = options.output_dir;
  p.replacing = dir.empty() || sameDirectory(dir, pathDir(path));
  p.outputPath = p.replacing ? path : pathJoin(dir, pathBase(path));
  if (IsWebp(p.format)) p.outputPath += ".webp";
  return p;
}

}  // namespace vok
