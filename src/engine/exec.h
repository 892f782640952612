// The one place that starts external processes: the encoders of the tool directory.
//
// A tool runs by path (the tool directory joined with its name; none means a lookup on PATH)
// with an argument vector and no shell, in the tool directory as its working directory, with /dev/null as
// standard input, as the leader of a process group of its own. Standard output and standard
// error are drained together while the tool runs, so a tool that writes a lot to either stream
// never blocks. The run ends when the tool itself ends, not when its pipes close: whatever is
// left of its process group then (a background child still holding the pipes) is killed.
// A tool that runs past its time limit is killed with its whole group. The child is always
// reaped.
//
// Thread-safe: every call owns its own child, pipes and buffers; the settings of a run come
// from the calling thread's ToolRunScope.
#pragma once

#include <atomic>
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
// How a tool run ended, as the runner saw it (never read back from the error's text).
enum class ToolEnd {
  Exited,      // the tool exited by itself (status 0, or the status in the error)
  Stopped,     // killed: by a signal, at its time limit, or because its run was cancelled
  NotStarted,  // the tool could not be started
  NotRun,      // not a tool's outcome (a wrapper's own check failed)
};

struct ToolResult {
  ByteVec bytes;
  std::optional<Error> err;
  ToolEnd end = ToolEnd::NotRun;

  bool ok() const { return !err.has_value(); }
};

struct ToolTimeoutRule {
  std::chrono::milliseconds base;
  std::chrono::milliseconds perMiB;
};
// By default 2 minutes + 1 minute per started MiB of input (a 10 MiB photo: 12 minutes, where
// the encoders take seconds).
inline constexpr ToolTimeoutRule kDefaultToolTimeoutRule{std::chrono::minutes(2),
                                                         std::chrono::minutes(1)};
inline constexpr std::chrono::milliseconds kMaxToolTimeout = std::chrono::hours(1);

// The time limit of one tool run on an input of `inputBytes` under `rule`: far above any
// normal run, so that only a hung tool meets it. base + perMiB for every started MiB of input,
// at most kMaxToolTimeout.
std::chrono::milliseconds ToolTimeout(const ToolTimeoutRule& rule, int64_t inputBytes);

// Where the tools are and how long they may run: made once from the flags at start-up and
// passed with the cache context (tests make their own, short limits included).
struct ToolSettings {
  std::string binDir;  // empty: a lookup on PATH
  ToolTimeoutRule timeout = kDefaultToolTimeoutRule;
};

// Asked to stop: a run that is no longer wanted (its image restored or removed meanwhile).
// Set from any thread; the tool under way is killed within about 50 ms and no other starts.
class CancelToken {
 public:
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The tool runs of one compression on the calling thread, for the lifetime of the scope: the
// engine opens one per encode (base on the context's settings, the limit sized by the file it
// compresses, the run's cancel token). Outside any scope a tool runs from PATH with the default
// limit for kDefaultToolInputBytes and cannot be cancelled. Scopes nest; the innermost wins.
inline constexpr int64_t kDefaultToolInputBytes = int64_t{8} << 20;
class ToolRunScope {
 public:
  ToolRunScope(const ToolSettings& settings, int64_t inputBytes,
               const CancelToken* cancel = nullptr);
  ~ToolRunScope();
  ToolRunScope(const ToolRunScope&) = delete;
  ToolRunScope& operator=(const ToolRunScope&) = delete;

  struct State {
    const ToolSettings* settings;
    std::chrono::milliseconds limit;
    const CancelToken* cancel;
  };

 private:
  const State* saved_;
  State state_;
};

// The path a tool name runs from: the scope's binDir joined with `name` (absolute, resolved
// against the working directory, because the tool itself runs inside that folder), or the bare
// name when binDir is empty.
std::string ToolPath(const std::string& name);

// Every tool runs in the background: at nice kToolNice (relative to nothing: the value is set,
// not added) and in the idle I/O class, so that the UI's requests and the user's other programs
// come first. Both are set in the child between fork and exec; the server keeps its priority.
inline constexpr int kToolNice = 10;

// Puts the calling thread (only it: Linux keeps a nice value and an I/O class per thread) at
// the tools' priority: a worker's own copies and checks go behind the UI's requests too.
void LowerThreadPriority();

// Runs the tool and waits for it, at most for the limit of the thread's ToolRunScope; a
// cancelled scope kills it (or never starts it).
// Error texts:
//   exit status N[|stderr]      non-zero exit (stderr appended when not empty)
//   signal: killed[|stderr]     ended by a signal
//   timed out after S s         killed with its process group at the time limit; standard
//                               error is not appended, so no tolerated warning text can clear
//                               a run that was cut off (it is in the log line)
//   <stderr>                    exit status 0 but standard error not empty
//   fork/exec <path>: <reason>  the tool could not be started
//   cancelled                   the scope's run was cancelled (errorToolCancelled)
// Every failing run logs one ERROR line "[cmd] <path>: <error>" with the fields "std" and "err"
// holding the captured streams; each of the three texts is cut to 1 KiB (its whole length noted)
// and escaped where it is not printable UTF-8 (LogSafeText). The returned error is whole.
extern const Error errorToolCancelled;  // "cancelled"
ToolResult Execute(const std::string& name, const std::vector<std::string>& args);

// The run's error, cleared when the tool exited by itself and the error's text (its standard
// error) contains any of `warningWhitelist` as a plain substring. A tool that was stopped or
// never started cannot have finished its output, whatever its standard error said before: its
// error is never cleared.
std::optional<Error> resumeInWarningList(const ToolResult& run,
                                         std::span<const std::string_view> warningWhitelist);

}  // namespace vok
