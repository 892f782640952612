// The one place that starts external processes: the encoders of the tool directory.
//
// A tool runs by path (BinDir joined with its name; an empty BinDir means a lookup on PATH)
// with an argument vector and no shell, in BinDir as its working directory, with /dev/null as
// standard input. Standard output and standard error are drained together until both close,
// so a tool that writes a lot to either stream never blocks; the child is always reaped.
//
// Thread-safe: every call owns its own child, pipes and buffers; BinDir is read without a lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace vok {

// The outcome of one tool run: the bytes it wrote to standard output, and an error (absent on
// success). The bytes are empty unless the tool exited with status 0.
struct ToolResult {
  ByteVec bytes;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// The path a tool name runs from: BinDir joined with `name` (absolute, resolved against the
// working directory, because the tool itself runs inside BinDir), or the bare name when BinDir
// is empty.
std::string ToolPath(const std::string& name);

// Runs the tool and waits for it, without a time limit. Error texts:
//   exit status N[|stderr]      non-zero exit (stderr appended when not empty)
//   signal: killed[|stderr]     ended by a signal
//   <stderr>                    exit status 0 but standard error not empty
//   fork/exec <path>: <reason>  the tool could not be started
// Every failing run logs one ERROR line "[cmd] <path>: <error>" with the fields "std" and "err"
// holding the captured streams; each of the three texts is cut to 1 KiB (its whole length noted)
// and escaped where it is not printable UTF-8 (LogSafeText). The returned error is whole.
ToolResult Execute(const std::string& name, const std::vector<std::string>& args);

// Clears `err` when its text contains any of `warningWhitelist` as a plain substring;
// otherwise returns it unchanged.
std::optional<Error> resumeInWarningList(std::optional<Error> err,
                                         std::span<const std::string_view> warningWhitelist);

}  // namespace vok
