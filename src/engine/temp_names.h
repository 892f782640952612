// File names of one pipeline run: a random version-4 UUID names the input while the encoder
// reads it and the encoder's output until it is moved to its place. Also the path helpers the
// pipeline needs (Go-style Dir/Base/Ext on '/'-separated paths).
#pragma once

#include <string>

#include "base/error.h"

namespace vok {

// A fresh random version-4 UUID in canonical form: 36 characters, lower-case hexadecimal in
// groups of 8-4-4-4-12 joined by "-". Fails only when the system has no randomness to give.
Result<std::string> NewUUID();

// `path` resolved against the working directory when it is relative; unchanged when absolute
// or empty. Only the working directory is read; no symbolic link is followed.
Result<std::string> AbsolutePath(const std::string& path);

// `path` lexically cleaned: no doubled separators, no "." or ".." elements, no trailing
// separator (but the root itself); "." for an empty path.
std::string cleanPath(const std::string& path);
// The last element of `path` (trailing slashes ignored); "." for an empty path.
std::string pathBase(const std::string& path);
// Everything before the last element, without the trailing slash; "." when there is none.
std::string pathDir(const std::string& path);
// The text from the last "." of the last element, letter case kept; "" when there is none.
std::string pathExt(const std::string& path);
// `dir` and `name` joined with one "/" and cleaned; an empty `dir` gives `name` alone.
std::string pathJoin(const std::string& dir, const std::string& name);

struct TempNames {
  std::string uuid;               // the run's UUID: every temporary name starts with it
  std::string filename;           // <uuid><extension of the input>
  std::string renamedInputPath;   // directory of the input / filename
  std::string renamedOutputPath;  // directory of the output / filename + ".out"
};
// Derives the temporary names of a run; paths are expected in absolute form.
Result<TempNames> tempNames(const std::string& input_path, const std::string& output_path);

}  // namespace vok
