// The one place that starts external processes: the encoders of the tool directory.
//
// A tool runs by path (BinDir joined with its name; an empty BinDir means a lookup on PATH)
// with an argument vector and no shell, in BinDir as its working directory, with /dev/null as
// standard input, as the leader of a process group of its own. Standard output and standard
// error are drained together while the tool runs, so a tool that writes a lot to either stream
// never blocks. The run ends when the tool itself ends, not when its pipes close: whatever is
// left of its process group then (a background child still holding the pipes) is killed.
// A tool that runs past its time limit is killed with its whole group. The child is always
// reaped.
//
// Thread-safe: every call owns its own child, pipes and buffers; BinDir is read without a lock;
// the time-limit rule is read atomically and the limit scope is per thread.
#pragma once

#include <chrono>
#include <cstdint>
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

// The time limit of one tool run on an input of `inputBytes`: far above any normal run, so
// that only a hung tool meets it. The rule is base + perMiB for every started MiB of input,
// at most kMaxToolTimeout; by default 2 minutes + 1 minute per MiB (a 10 MiB photo: 12
// minutes, where the encoders take seconds).
std::chrono::milliseconds ToolTimeout(int64_t inputBytes);
inline constexpr std::chrono::milliseconds kMaxToolTimeout = std::chrono::hours(1);

struct ToolTimeoutRule {
  std::chrono::milliseconds base;
  std::chrono::milliseconds perMiB;
};
// Replaces the process-wide rule of ToolTimeout and returns the previous one (tests make it
// short, so that a hung fake tool costs them a fraction of a second).
ToolTimeoutRule SetToolTimeoutRule(ToolTimeoutRule rule);

// Within its lifetime, tool runs of the calling thread use ToolTimeout(inputBytes) as their
// limit (the pipeline opens one per run, sized by the file it compresses). Without a scope a
// run gets ToolTimeout(kDefaultToolInputBytes). Scopes nest; the innermost wins.
inline constexpr int64_t kDefaultToolInputBytes = int64_t{8} << 20;
class ToolTimeoutScope {
 public:
  explicit ToolTimeoutScope(int64_t inputBytes);
  ~ToolTimeoutScope();
  ToolTimeoutScope(const ToolTimeoutScope&) = delete;
  ToolTimeoutScope& operator=(const ToolTimeoutScope&) = delete;

 private:
  int64_t saved_;
};

// Every tool runs in the background: at nice kToolNice (relative to nothing: the value is set,
// not added) and in the idle I/O class, so that the UI's requests and the user's other programs
// come first. Both are set in the child between fork and exec; the server keeps its priority.
inline constexpr int kToolNice = 10;

// Runs the tool and waits for it, at most for the limit of the thread's ToolTimeoutScope.
// Error texts:
//   exit status N[|stderr]      non-zero exit (stderr appended when not empty)
//   signal: killed[|stderr]     ended by a signal
//   timed out after S s         killed with its process group at the time limit; standard
//                               error is not appended, so no tolerated warning text can clear
//                               a run that was cut off (it is in the log line)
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
