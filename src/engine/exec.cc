#include "engine/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "base/settings.h"
#include "base/strfmt.h"

extern char** environ;

namespace vok {
namespace {

// posix_spawn file actions, destroyed on every path.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// A started child; the destructor reaps it if Wait() was not reached (no zombie on any path).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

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

// Reads both pipes until each reports end of file; neither can fill up while the other waits.
Status Drain(UniqueFd& out_fd, UniqueFd& err_fd, ByteVec& out, ByteVec& err) {
  UniqueFd* fds[2] = {&out_fd, &err_fd};
  ByteVec* bufs[2] = {&out, &err};
  uint8_t chunk[1 << 16];
  while (out_fd.valid() || err_fd.valid()) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      p[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
      if (got > 0) {
        bufs[i]->insert(bufs[i]->end(), chunk, chunk + got);
      } else if (got == 0 || errno != EINTR) {
        fds[i]->reset();  // end of file (or a broken pipe): this stream is done
      }
    }
  }
  return {};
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

std::string LogField(std::string_view text) { return LogSafeText(text, kLogFieldCap); }

void LogFailedRun(const std::string& path, const Error& err, const ByteVec& out,
                  const ByteVec& errb) {
  auto view = [](const ByteVec& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  LogErrorFields({{"std", LogField(view(out))}, {"err", LogField(view(errb))}}, "[cmd] %s: %s",
                 path, LogField(err.text()));
}

ToolResult Failed(const std::string& path, Error err, const ByteVec& out, const ByteVec& errb) {
  LogFailedRun(path, err, out, errb);
  return ToolResult{{}, std::move(err)};
}

}  // namespace

std::string ToolPath(const std::string& name) {
  if (BinDir.empty()) return name;
  std::filesystem::path p = std::filesystem::path(BinDir) / name;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

ToolResult Execute(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = ToolPath(name);
  const ByteVec none;
  auto start_failed = [&](const Error& e) { return Failed(path, e, none, none); };

  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return start_failed(Error::FromErrno(errno, "open /dev/null"));
  auto out_pipe = MakePipe();
  if (!out_pipe) return start_failed(out_pipe.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return start_failed(err_pipe.error());
  // Whole encoded pictures come back on standard output: a larger pipe means fewer wake-ups.
  // Best effort; the default size works as well.
  ::fcntl(out_pipe->first.get(), F_SETPIPE_SZ, 1 << 20);

  FileActions fa;
  if (!fa.ok()) return start_failed(Error::FromErrno(ENOMEM, "fork/exec " + path));
  posix_spawn_file_actions_adddup2(fa.get(), devnull.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(fa.get(), out_pipe->second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(fa.get(), err_pipe->second.get(), STDERR_FILENO);
  // Nothing of the server reaches a tool beyond its three standard streams: descriptors that
  // some library opened without O_CLOEXEC (the listening socket, connections) would otherwise
  // outlive a killed server inside a running encoder and keep its port bound.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
  std::string dir;
  if (!BinDir.empty()) {
    dir = std::filesystem::path(path).parent_path().string();
    posix_spawn_file_actions_addchdir_np(fa.get(), dir.c_str());
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = BinDir.empty()
               ? ::posix_spawnp(&pid, path.c_str(), fa.get(), nullptr, argv.data(), environ)
               : ::posix_spawn(&pid, path.c_str(), fa.get(), nullptr, argv.data(), environ);
  if (rc != 0) return start_failed(Error::FromErrno(rc, "fork/exec " + path));
  Child child(pid);

  // Only the child may hold the write ends, or the reads below would never see end of file.
  out_pipe->second.reset();
  err_pipe->second.reset();
  devnull.reset();

  ByteVec out, errb;
  Status drained = Drain(out_pipe->first, err_pipe->first, out, errb);
  out_pipe->first.reset();
  err_pipe->first.reset();
  auto status = child.Wait();
  if (!drained) return Failed(path, drained.error(), out, errb);
  if (!status) return Failed(path, status.error(), out, errb);

  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    if (errb.empty()) return ToolResult{std::move(out), std::nullopt};
    Error e = Error::New(AsText(errb));
    LogFailedRun(path, e, out, errb);
    return ToolResult{std::move(out), std::move(e)};
  }
  std::string text = EndDescription(*status);
  if (!errb.empty()) text = Sprintf("%s|%s", text, AsText(errb));
  return Failed(path, Error::New(std::move(text)), out, errb);
}

std::optional<Error> resumeInWarningList(std::optional<Error> err,
                                         std::span<const std::string_view> warningWhitelist) {
  if (!err) return err;
  for (std::string_view w : warningWhitelist) {
    if (err->text().find(w) != std::string::npos) return std::nullopt;
  }
  return err;
}

}  // namespace vok
