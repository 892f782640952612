#include "engine/exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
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
  int leaked = ::dup(STDOUT_FILENO);
  ASSERT_GE(leaked, 3);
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
  BinDir = "";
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
  BinDir = std::filesystem::path(bin.path()).filename().string();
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

TEST(ResumeInWarningList, ClearsOnlyListedTexts) {
  const std::string_view list[] = {"too many colors", "huge GIF, conserving memory"};
  struct Case {
    std::optional<Error> err;
    bool cleared;
  } cases[] = {
      {std::nullopt, true},
      {Error::New("gifsicle: warning: too many colors, using local colormaps"), true},
      {Error::New("exit status 1|huge GIF, conserving memory"), true},
      {Error::New("exit status 1|read error"), false},
      {Error::New("Too Many Colors"), false},
  };
  for (const auto& c : cases) {
    auto got = resumeInWarningList(c.err, list);
    EXPECT_EQ(!got.has_value(), c.cleared) << (c.err ? c.err->text() : "none");
    if (got) {
      EXPECT_TRUE(got->Is(*c.err));
    }
  }
  EXPECT_TRUE(resumeInWarningList(Error::New("x"), {}).has_value());
}

}  // namespace
}  // namespace vok
