#include "engine/exec.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/settings.h"
#include "engine/fake_tools.h"

namespace vok {
namespace {

using testing::ConsoleCapture;
using testing::FakeToolDir;
using testing::LogMute;

std::string Text(const ByteVec& b) { return std::string(b.begin(), b.end()); }

TEST(Execute, EndsOfARun) {
  struct Case {
    const char* body;
    std::string want_out;
    std::string want_err;  // empty: success
  } cases[] = {
      {"printf hello", "hello", ""},
      {"printf out; printf 'Corrupt JPEG data: 1 extraneous bytes' >&2", "out",
       "Corrupt JPEG data: 1 extraneous bytes"},
      {"printf out; printf boom >&2; exit 3", "", "exit status 3|boom"},
      {"printf out; exit 99", "", "exit status 99"},
      {"printf out; kill -KILL $$", "", "signal: killed"},
      {"printf out; printf dying >&2; kill -SEGV $$", "", "signal: segmentation fault|dying"},
  };
  FakeToolDir bin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bin.Add("tool", c.body);
    ConsoleCapture log;
    ToolResult r = Execute("tool", {});
    EXPECT_EQ(Text(r.bytes), c.want_out);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.ok()) << r.err->text();
      EXPECT_EQ(log.text(), "");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->text(), c.want_err);
    // One ERROR line naming the tool's full path, with both streams as fields.
    EXPECT_NE(log.text().find("ERROR"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("[cmd] " + bin.path() + "/tool: " + c.want_err), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("err\x1b[0m="), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("std\x1b[0m=out"), std::string::npos) << log.text();
  }
}

TEST(Execute, ToolSeesOnlyItsThreeStandardStreams) {
  // A descriptor the server holds without O_CLOEXEC (a listening socket opened by a library)
  // must not reach the encoder, or a killed server's port stays bound by a running tool.
  // Far above the low numbers: the tool's own first descriptor (ls's directory) is 3.
  int leaked = ::fcntl(STDOUT_FILENO, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  FakeToolDir bin;
  bin.Add("tool", "ls /proc/self/fd");
  ToolResult r = Execute("tool", {});
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.err->text();
  // ls itself opens one directory descriptor: 0, 1, 2 and that one.
  std::string listing = Text(r.bytes);
  EXPECT_EQ(listing.find(std::to_string(leaked) + "\n"), std::string::npos) << listing;
  EXPECT_LE(std::count(listing.begin(), listing.end(), '\n'), 4) << listing;
}

// A tool that prints its picture and a long diagnostic: the ERROR line stays one line of
// bounded length, every captured text cut to 1 KiB with its whole length noted, binary escaped.
TEST(Execute, ErrorLineIsBoundedAndPrintable) {
  FakeToolDir bin;
  bin.Add("tool",
          "head -c 9300 /dev/urandom; printf '\\377\\330\\n'; "
          "head -c 5000 /dev/zero | tr '\\0' 'e' >&2; exit 2");
  ConsoleCapture log;
  ToolResult r = Execute("tool", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text().size(), std::string("exit status 2|").size() + 5000);  // kept whole
  const std::string& line = log.text();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_LT(line.size(), 3 * 4 * 1024u);  // three capped texts, each at most 4 bytes per byte
  EXPECT_NE(line.find("...(9303 bytes)"), std::string::npos);
  EXPECT_NE(line.find("...(5000 bytes)"), std::string::npos);
  EXPECT_NE(line.find("...(5014 bytes)"), std::string::npos);  // the error text in the message
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u == '\n' || u == 0x1b || (u >= 0x20 && u != 0x7f)) << int{u};
  }
}

TEST(Execute, StartFailures) {
  FakeToolDir bin;
  bin.Add("plain-file", "exit 0", /*executable=*/false);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"cjpeg-mod", "fork/exec " + bin.path() + "/cjpeg-mod: no such file or directory"},
      {"plain-file", "fork/exec " + bin.path() + "/plain-file: permission denied"},
  };
  for (const auto& c : cases) {
    ConsoleCapture log;
    ToolResult r = Execute(c.name, {"x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->text(), c.want);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_NE(log.text().find("[cmd] " + bin.path() + "/" + c.name + ": " + c.want),
              std::string::npos)
        << log.text();
  }
}

TEST(Execute, ArgumentsDirectoryAndInput) {
  FakeToolDir bin;
  // `cat` returns at once only when standard input is already at its end.
  bin.Add("tool", "pwd; cat; readlink /proc/$$/fd/0");
  std::vector<std::string> args = {"-o", "a b", "", "$HOME", "--", "*", "-"};
  ToolResult r = Execute("tool", args);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(Text(r.bytes), bin.path() + "\n/dev/null\n");
  auto calls = bin.Calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], args);
}

TEST(Execute, EmptyBinDirSearchesPathAndKeepsWorkingDirectory) {
  FakeToolDir bin;
  bin.Add("vok-fake-on-path", "pwd");
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  ToolSettings onPath;  // no tool directory
  ToolRunScope scope(onPath, 0);
  ToolResult r = Execute("vok-fake-on-path", {"x"});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(Text(r.bytes), std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(bin.Calls("vok-fake-on-path").size(), 1u);
}

TEST(Execute, RelativeBinDirRunsTheToolFromThatDirectory) {
  FakeToolDir bin;
  bin.Add("tool", "pwd");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(bin.path()).parent_path());
  ToolSettings relative{std::filesystem::path(bin.path()).filename().string()};
  ToolRunScope scope(relative, 0);
  ToolResult r = Execute("tool", {});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(Text(r.bytes), bin.path() + "\n");
}

// A tool that fills one stream while the runner might be waiting on the other must not block.
TEST(Execute, DrainsLargeOutputOnBothStreams) {
  FakeToolDir bin;
  const char* bodies[] = {
      "head -c 9000000 /dev/zero >&2; head -c 11000000 /dev/zero",
      "head -c 11000000 /dev/zero; head -c 9000000 /dev/zero >&2",
      "head -c 9000000 /dev/zero >&2 & head -c 11000000 /dev/zero; wait",
  };
  LogMute mute;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    bin.Add("tool", body);
    ToolResult r = Execute("tool", {});
    EXPECT_EQ(r.bytes.size(), 11000000u);
    ASSERT_FALSE(r.ok());  // exit 0 with text on standard error
    EXPECT_EQ(r.err->text().size(), 9000000u);
  }
}

// The time-limit rule: generous, growing with the input, capped.
TEST(ToolTimeout, GrowsWithTheInputAndIsCapped) {
  using std::chrono::minutes;
  struct Case {
    int64_t bytes;
    std::chrono::milliseconds want;
  } cases[] = {
      {-1, minutes(2)},        {0, minutes(2)},          {1, minutes(3)},
      {1 << 20, minutes(3)},   {(1 << 20) + 1, minutes(4)}, {int64_t{10} << 20, minutes(12)},
      {int64_t{1} << 40, kMaxToolTimeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolTimeout(kDefaultToolTimeoutRule, c.bytes), c.want) << c.bytes;
  }
}

// True once the process `pid` is gone (or only a zombie left to its new parent).
bool GoneSoon(const std::string& pid_file) {
  std::string pid = testing::MustSh("cat " + testing::Quote(pid_file));
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty()) return false;
  for (int i = 0; i < 500; ++i) {
    auto stat = testing::Sh("cat /proc/" + pid + "/stat 2>/dev/null");
    if (!stat || stat->empty() || stat->find(") Z ") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// A run ends with the tool itself: a background child holding the pipes does not keep the call
// waiting, a hung tool is killed at its limit with everything it started, and nothing of the
// tool's process group outlives the call.
TEST(Execute, EndsWithTheToolAndItsGroup) {
  using std::chrono::milliseconds;
  const ToolTimeoutRule rule{milliseconds(300), milliseconds(1000)};
  struct Case {
    const char* name;
    const char* body;  // "$1" is the file that receives the pid to watch
    int64_t input_bytes;
    std::string want_out, want_err;  // want_err empty: success
  } cases[] = {
      {"background child keeps the pipes", "sleep 30 & echo $! > \"$1\"; printf out", 0, "out", ""},
      {"hung tool", "echo $$ > \"$1\"; printf partial; printf why >&2; sleep 30", 0, "",
       "timed out after 0.3 s"},
      {"hung tool with a background child", "sleep 30 & echo $! > \"$1\"; sleep 30", 0, "",
       "timed out after 0.3 s"},
      {"limit grows with the input", "echo $$ > \"$1\"; sleep 30", 1 << 20, "",
       "timed out after 1.3 s"},
      {"tool that ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; sleep 30", 0, "",
       "timed out after 0.3 s"},
  };
  FakeToolDir bin;
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bin.Add("tool", c.body);
    const std::string pid_file = dir / "pid";
    ConsoleCapture log;
    ToolSettings settings = bin.settings();
    settings.timeout = rule;
    ToolRunScope scope(settings, c.input_bytes);
    ToolResult r = Execute("tool", {pid_file});
    EXPECT_EQ(Text(r.bytes), c.want_out);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.ok()) << r.err->text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->text(), c.want_err);
      EXPECT_NE(log.text().find("[cmd] " + bin.path() + "/tool: " + c.want_err), std::string::npos)
          << log.text();
    }
    EXPECT_TRUE(GoneSoon(pid_file));
  }
  // A scope opened without a size gets the default input size.
  EXPECT_EQ(ToolTimeout(rule, kDefaultToolInputBytes), milliseconds(300 + 8 * 1000));
}

// A server killed in the middle of a run takes its encoder with it: a tool left running would
// go on writing into the user's folder after the next start had cleaned it up.
TEST(Execute, ToolEndsWithAKilledServer) {
  FakeToolDir bin;
  testing::TempDir dir;
  const std::string pid_file = dir / "pid";
  bin.Add("tool", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 30");
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    Execute("tool", {pid_file});
    ::_exit(0);
  }
  for (int i = 0; i < 500 && ::access(pid_file.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  EXPECT_TRUE(GoneSoon(pid_file));
}

// The tool runs in the background (nice and idle I/O class); the calling thread keeps its
// priority. The tool reads both from the kernel about itself.
TEST(Execute, ToolRunsAtBackgroundPriority) {
  FakeToolDir bin;
  bin.Add("tool", "cut -d' ' -f19 /proc/$$/stat; ionice -p $$");
  const int before = ::getpriority(PRIO_PROCESS, 0);
  ToolResult r = Execute("tool", {});
  ASSERT_TRUE(r.ok()) << r.err->text();
  EXPECT_EQ(Text(r.bytes), std::to_string(kToolNice) + "\nidle\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

TEST(ResumeInWarningList, ClearsOnlyListedTexts) {
  const std::string_view list[] = {"too many colors", "huge GIF, conserving memory"};
  struct Case {
    std::optional<Error> err;
    ToolEnd end;
    bool cleared;
  } cases[] = {
      {std::nullopt, ToolEnd::Exited, true},
      {Error::New("gifsicle: warning: too many colors, using local colormaps"), ToolEnd::Exited, true},
      {Error::New("exit status 1|huge GIF, conserving memory"), ToolEnd::Exited, true},
      {Error::New("exit status 1|read error"), ToolEnd::Exited, false},
      {Error::New("Too Many Colors"), ToolEnd::Exited, false},
      // Killed, timed out, cancelled or never started: the listed text in its stderr does not
      // clear it, whatever the text says.
      {Error::New("signal: killed|too many colors"), ToolEnd::Stopped, false},
      {Error::New("timed out after 120 s|too many colors"), ToolEnd::Stopped, false},
      {Error::New("too many colors"), ToolEnd::Stopped, false},
      {Error::New("fork/exec /bin/too many colors: no such file or directory"), ToolEnd::NotStarted, false},
      {Error::New("too many colors"), ToolEnd::NotRun, false},
  };
  for (const auto& c : cases) {
    auto got = resumeInWarningList(ToolResult{{}, c.err, c.end}, list);
    EXPECT_EQ(!got.has_value(), c.cleared) << (c.err ? c.err->text() : "none");
    if (got) {
      EXPECT_TRUE(got->Is(*c.err));
    }
  }
  EXPECT_TRUE(resumeInWarningList(ToolResult{{}, Error::New("x"), ToolEnd::Exited}, {}).has_value());
}

}  // namespace
}  // namespace vok
