/*
 * Implements the shared test helpers. TempDir makes a directory with mkdtemp and removes it
 * together with its contents. ListDir gives sorted entry names. ConsoleCapture and LogMute swap
 * the logger's sink for their lifetime; capture writes through a global pointer guarded by a
 * mutex. Sh runs a command through popen and turns a failed start, a signal or a non-zero exit
 * status into an Error, and MustSh turns that error into a non-fatal test failure.
 */
#include "base/test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/strfmt.h"

namespace vok::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* tmp = ::getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in the buffer in place, so tmpl then holds the real name. An unset
  // or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vok-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << Error::FromErrno(errno, "mkdtemp " + tmpl).text();
  }
  std::error_code ec;
  // If the path cannot be made absolute, the name as built is kept.
  path_ = fs::absolute(tmpl, ec).string();
  if (ec) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made a directory read-only; give write access back first.
  for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
    if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List() const { return ListDir(path_); }

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable directory sets ec, so the loop never runs and the list is empty.
  for (auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::mutex g_capture_mu;
// Points at the live ConsoleCapture's text_; null when no capture is active, and then messages are
// dropped.
std::string* g_capture = nullptr;

void CaptureSink(std::string_view s) {
  std::lock_guard lock(g_capture_mu);
  if (g_capture) g_capture->append(s);
}

void DropSink(std::string_view) {}
}  // namespace

ConsoleCapture::ConsoleCapture() {
  {
    std::lock_guard lock(g_capture_mu);
    g_capture = &text_;
  }
  // The pointer is set before the sink is installed, so the first message routed to the sink is
  // kept.
  SetLogSink(CaptureSink);
}

ConsoleCapture::~ConsoleCapture() {
  // The sink is replaced first and the pointer is then cleared under the lock. A message already
  // inside CaptureSink either appends to text_ while it still exists or finds the pointer null.
  SetLogSink(nullptr);
  std::lock_guard lock(g_capture_mu);
  g_capture = nullptr;
}

LogMute::LogMute() { SetLogSink(DropSink); }
LogMute::~LogMute() { SetLogSink(nullptr); }

std::string Quote(const std::string& s) {
  std::string q = "'";
  // Each ' closes the quote, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result<std::string> Sh(const std::string& cmd, const std::string& dir) {
  // Joined with &&, so if cd fails the command does not run and the exit status is non-zero.
  std::string full = dir.empty() ? cmd : "cd " + Quote(dir) + " && " + cmd;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return Fail(Error::FromErrno(errno, "cannot start command: " + cmd));
  std::string out;
  char buf[1 << 16];
  // The output is read to end of file before pclose waits for the child.
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (status == -1) return Fail(Error::FromErrno(errno, "cannot run command: " + cmd));
  if (!WIFEXITED(status)) {
    return Fail(Error::New(Sprintf("command killed by signal %v: %v", WTERMSIG(status), cmd)));
  }
  if (WEXITSTATUS(status) != 0) {
    return Fail(Error::New(Sprintf("command failed (exit status %v): %v", WEXITSTATUS(status), cmd)));
  }
  return out;
}

std::string MustSh(const std::string& cmd) {
  auto out = Sh(cmd);
  if (!out) {
    ADD_FAILURE() << out.error().text();
    return "";
  }
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return *out;
}

}  // namespace vok::testing
