#include "engine/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/settings.h"
#include "base/strfmt.h"

extern char** environ;

namespace vok {
namespace {

// A started child, leader of its own process group; the destructor kills what is left of the
// group and reaps the child if Wait() was not reached (no zombie, no stray process on any path).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) {
      KillGroup();
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child has ended; it is not reaped, so its id (and the group's) stays taken
  // and KillGroup cannot reach an unrelated process.
  bool Ended() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
      if (errno != EINTR) return true;  // nothing to wait for: treat as ended
    }
  }

  // Ends every process of the group (the child and whatever it started and left behind).
  void KillGroup() { ::kill(-pid_, SIGKILL); }

  // The wait status, or the errno of waitpid.
  Result<int> Wait() {
    reaped_ = true;
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) return status;
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts `path` (looked up on PATH unless `exact`) with `argv`, the three descriptors as its
// standard streams and nothing else of the server open, in `dir` when it is not empty. The
// child leads a process group of its own, so the run can end every process the tool started,
// and it is killed when the thread that started it ends: a killed server leaves no encoder
// behind writing into the user's folders after the next start has cleaned them up.
//
// vfork: the child runs on the parent's memory until exec and only makes system calls; an exec
// error comes back through a close-on-exec pipe (which also works where a sanitizer turns the
// vfork into a fork).
// ioprio_set(2) values (linux/ioprio.h is not in every libc's headers): the idle class, which
// gets the disk only when nobody else asks for it.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioIdle = kIoprioClassIdle << kIoprioClassShift;

Result<pid_t> Spawn(const std::string& path, bool exact, char* const* argv, const std::string& dir,
                    std::array<int, 3> stdio) {
  auto report = MakePipe();
  if (!report) return Fail(report.error());
  const pid_t parent = ::getpid();
  const int reportFd = report->second.get();
  const char* file = path.c_str();
  pid_t pid = ::vfork();
  if (pid == 0) {
    int err = 0;
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // Background priority, set on the child alone (both calls name the calling task): the
    // server's threads keep theirs. Best effort: a refusal leaves the tool at normal priority.
    if (err == 0) {
      (void)::setpriority(PRIO_PROCESS, 0, kToolNice);
      (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioIdle);
    }
    // The parent may have died before the death signal was armed.
    if (err == 0 && ::getppid() != parent) ::_exit(127);
    for (int target = 0; err == 0 && target < 3; ++target) {
      int from = stdio[target];
      // dup2 onto itself keeps close-on-exec: clear it instead.
      int r = from == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from, target);
      if (r < 0) err = errno;
    }
    // Everything above the standard streams goes, the report pipe included (it is close-on-exec
    // and must stay open until the exec, so it is closed by the exec, not here).
    if (err == 0 && reportFd > 3) ::syscall(SYS_close_range, 3, reportFd - 1, 0);
    if (err == 0) ::syscall(SYS_close_range, reportFd + 1, ~0U, 0);
    if (err == 0 && !dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
    if (err == 0) {
      if (exact) {
        ::execve(file, argv, environ);
      } else {
        ::execvpe(file, argv, environ);
      }
      err = errno;
    }
    ssize_t ignored = ::write(reportFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork/exec " + path));
  report->second.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report->first.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::FromErrno(err, "fork/exec " + path));
  }
  return pid;
}

// Reads what `fd` holds into `buf`; resets `fd` at end of file or on a read error. With
// `nonblocking` set it stops at the first empty read instead.
void ReadSome(UniqueFd& fd, ByteVec& buf, bool nonblocking) {
  uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got > 0) {
      buf.insert(buf.end(), chunk, chunk + got);
      if (!nonblocking) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    fd.reset();  // end of file (or a broken pipe): this stream is done
    return;
  }
}

// How a run ended, as far as waiting goes.
enum class RunEnd { kEnded, kTimedOut, kCancelled };

// How often a run that can be cancelled looks at its token while it waits.
constexpr std::chrono::milliseconds kCancelSlice{50};

// Reads both pipes while the child runs, until the child ends or the limit passes; neither pipe
// can fill up while the other waits. The child's end is watched through a pidfd (a slice-wise
// check where the kernel has none), not through the pipes: a background child of the tool that
// inherited them must not keep the call waiting. Once the child has ended, what it wrote is all
// in the pipes and is read without blocking.
Result<RunEnd> Drain(Child& child, std::chrono::milliseconds limit, const CancelToken* cancel,
                     UniqueFd& out_fd,
                     UniqueFd& err_fd, ByteVec& out, ByteVec& err) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  UniqueFd* fds[2] = {&out_fd, &err_fd};
  ByteVec* bufs[2] = {&out, &err};
  RunEnd end = RunEnd::kEnded;
  for (;;) {
    if (child.Ended()) break;
    if (cancel != nullptr && cancel->Cancelled()) {
      end = RunEnd::kCancelled;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      end = RunEnd::kTimedOut;
      break;
    }
    pollfd p[3];
    nfds_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      p[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    if (pidfd.valid()) {
      p[n] = {pidfd.get(), POLLIN, 0};
      which[n++] = 2;
    }
    // Without a pidfd the end is checked every few milliseconds.
    auto slice = pidfd.valid() ? left : std::min(left, std::chrono::milliseconds(10));
    if (cancel != nullptr) slice = std::min(slice, kCancelSlice);
    int wait_ms = static_cast<int>(std::min<int64_t>(slice.count() + 1, 1 << 30));
    if (::poll(p, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0 || which[k] == 2) continue;
      ReadSome(*fds[which[k]], *bufs[which[k]], /*nonblocking=*/false);
    }
  }
  // The child has ended (or is about to be killed): take what the pipes hold right now, then
  // end the rest of its group.
  child.KillGroup();
  for (int i = 0; i < 2; ++i) {
    if (!fds[i]->valid()) continue;
    int fl = ::fcntl(fds[i]->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fds[i]->get(), F_SETFL, fl | O_NONBLOCK);
    ReadSome(*fds[i], *bufs[i], /*nonblocking=*/true);
  }
  return end;
}

std::string EndDescription(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %v", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = ::sigdescr_np(sig);
    std::string text = d ? d : Sprintf("signal %v", sig);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return Sprintf("unknown wait status %v", status);
}

std::string AsText(const ByteVec& b) { return std::string(b.begin(), b.end()); }

// Each part of the ERROR line is cut to this many bytes of the captured text (its whole length
// noted) and escaped, so a tool that prints its picture on a stream cannot flood the log.
constexpr size_t kLogFieldCap = 1024;

// Cut only: the logger escapes what it writes.
std::string LogField(std::string_view text) { return LogCut(text, kLogFieldCap); }

void LogFailedRun(const std::string& path, const Error& err, const ByteVec& out,
                  const ByteVec& errb) {
  auto view = [](const ByteVec& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // The fields go whole: the logger cuts each to its field length and notes the whole length
  // (a cut here first would leave it only the cut's length to note).
  LogErrorFields({{"std", std::string(view(out))}, {"err", std::string(view(errb))}},
                 "[cmd] %s: %s", path, LogField(err.text()));
}

ToolResult Failed(const std::string& path, Error err, const ByteVec& out, const ByteVec& errb,
                  ToolEnd end) {
  LogFailedRun(path, err, out, errb);
  return ToolResult{{}, std::move(err), end};
}

// The calling thread's innermost ToolRunScope, or null outside any.
thread_local const ToolRunScope::State* currentRun = nullptr;

const ToolSettings kNoSettings;

}  // namespace

const Error errorToolCancelled = Error::Fixed("cancelled");

std::chrono::milliseconds ToolTimeout(const ToolTimeoutRule& rule, int64_t inputBytes) {
  const int64_t mib = inputBytes <= 0 ? 0 : (inputBytes + (1 << 20) - 1) >> 20;
  const int64_t base = rule.base.count();
  const int64_t per = rule.perMiB.count();
  const int64_t cap = kMaxToolTimeout.count();
  int64_t ms = base;
  if (per > 0 && mib > (cap - base) / per) return kMaxToolTimeout;
  ms += per * mib;
  return std::chrono::milliseconds(std::min(ms, cap));
}

ToolRunScope::ToolRunScope(const ToolSettings& settings, int64_t inputBytes,
                           const CancelToken* cancel)
    : saved_(currentRun),
      state_{&settings, ToolTimeout(settings.timeout, std::max<int64_t>(inputBytes, 0)), cancel} {
  currentRun = &state_;
}
ToolRunScope::~ToolRunScope() { currentRun = saved_; }

namespace {

ToolRunScope::State runState() {
  if (currentRun != nullptr) return *currentRun;
  return {&kNoSettings, ToolTimeout(kDefaultToolTimeoutRule, kDefaultToolInputBytes), nullptr};
}

std::string toolPathIn(const std::string& binDir, const std::string& name) {
  if (binDir.empty()) return name;
  std::filesystem::path p = std::filesystem::path(binDir) / name;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

void LowerThreadPriority() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kToolNice);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioIdle);
}

std::string ToolPath(const std::string& name) { return toolPathIn(runState().settings->binDir, name); }

ToolResult Execute(const std::string& name, const std::vector<std::string>& args) {
  const ToolRunScope::State run = runState();
  const std::string& binDir = run.settings->binDir;
  const std::string path = toolPathIn(binDir, name);
  if (run.cancel != nullptr && run.cancel->Cancelled()) {
    return ToolResult{{}, errorToolCancelled, ToolEnd::NotStarted};
  }
  const ByteVec none;
  auto start_failed = [&](const Error& e) { return Failed(path, e, none, none, ToolEnd::NotStarted); };

  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return start_failed(Error::FromErrno(errno, "open /dev/null"));
  auto out_pipe = MakePipe();
  if (!out_pipe) return start_failed(out_pipe.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return start_failed(err_pipe.error());
  // Whole encoded pictures come back on standard output: a larger pipe means fewer wake-ups.
  // Best effort; the default size works as well.
  ::fcntl(out_pipe->first.get(), F_SETPIPE_SZ, 1 << 20);

  std::string dir;
  if (!binDir.empty()) dir = std::filesystem::path(path).parent_path().string();

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto pid = Spawn(path, !binDir.empty(), argv.data(), dir,
                   {devnull.get(), out_pipe->second.get(), err_pipe->second.get()});
  if (!pid) return start_failed(pid.error());
  Child child(*pid);

  // Only the child may hold the write ends, or the reads below would never see end of file.
  out_pipe->second.reset();
  err_pipe->second.reset();
  devnull.reset();

  const auto limit = run.limit;
  ByteVec out, errb;
  auto drained = Drain(child, limit, run.cancel, out_pipe->first, err_pipe->first, out, errb);
  out_pipe->first.reset();
  err_pipe->first.reset();
  if (!drained) child.KillGroup();
  auto status = child.Wait();
  if (!drained) return Failed(path, drained.error(), out, errb, ToolEnd::Stopped);
  if (!status) return Failed(path, status.error(), out, errb, ToolEnd::Stopped);
  if (*drained == RunEnd::kCancelled) return ToolResult{{}, errorToolCancelled, ToolEnd::Stopped};
  if (*drained == RunEnd::kTimedOut) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", static_cast<double>(limit.count()) / 1000);
    return Failed(path, Error::New(Sprintf("timed out after %s s", secs)), out, errb,
                  ToolEnd::Stopped);
  }

  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    if (errb.empty()) return ToolResult{std::move(out), std::nullopt, ToolEnd::Exited};
    Error e = Error::New(AsText(errb));
    LogFailedRun(path, e, out, errb);
    return ToolResult{std::move(out), std::move(e), ToolEnd::Exited};
  }
  std::string text = EndDescription(*status);
  if (!errb.empty()) text = Sprintf("%s|%s", text, AsText(errb));
  return Failed(path, Error::New(std::move(text)), out, errb,
                WIFEXITED(*status) ? ToolEnd::Exited : ToolEnd::Stopped);
}

std::optional<Error> resumeInWarningList(const ToolResult& run,
                                         std::span<const std::string_view> warningWhitelist) {
  const std::optional<Error>& err = run.err;
  if (!err || run.end != ToolEnd::Exited) return err;
  for (std::string_view w : warningWhitelist) {
    if (err->text().find(w) != std::string::npos) return std::nullopt;
  }
  return err;
}

}  // namespace vok
