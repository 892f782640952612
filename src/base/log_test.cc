/*
 * Checks FormatLogLine byte for byte, and checks that outside text in log lines and console output
 * is escaped and cut. It also checks that messages below the set level are dropped. Output is
 * caught by swapping a plain function in through SetLogSink and restoring standard output
 * afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(LogLine, Format) {
  // Each case gives the whole expected line: the colour code, the level name right-aligned in six
  // columns, the seconds as at least four digits (12345 keeps all five), and the message padded to
  // 25 columns.
  struct Case {
    Level level;
    int64_t secs;
    std::string msg;
    LogFields fields;
    std::string want;
  } cases[] = {
      {Level::Info, 3, "Server Starting...", {},
       "\x1b[34m  INFO\x1b[0m[0003] Server Starting...       \n"},
      {Level::Warn, 12345, "a message longer than twenty-five", {},
       "\x1b[33m  WARN\x1b[0m[12345] a message longer than twenty-five\n"},
      {Level::Error, 0, "[cmd] x: y", {{"std", "out"}, {"err", "bad"}},
       "\x1b[31m ERROR\x1b[0m[0000] [cmd] x: y                \x1b[31merr\x1b[0m=bad "
       "\x1b[31mstd\x1b[0m=out\n"},
      {Level::Debug, 1, "d", {}, "\x1b[37m DEBUG\x1b[0m[0001] d                        \n"},
      {Level::Fatal, 1, "listen tcp", {}, "\x1b[31m FATAL\x1b[0m[0001] listen tcp               \n"},
  };
  // The third case passes std before err, but the line shows err first because FormatLogLine sorts
  // fields by name.
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.level, c.secs, c.msg, c.fields), c.want);
}

// Paths, file names and client texts reach the log through messages, fields and console lines:
// none of their line breaks or terminal escapes is written raw, so no line can be forged.
TEST(LogLine, OutsideTextIsEscaped) {
  // forged holds a line break and terminal escapes; shown is the same text with each of them
  // written as its backslash escape.
  const std::string forged = "x\n[HTTP] 2026/01/01 - 00:00:00 | 200 | forged \x1b[31mRED\x1b[0m.jpg";
  const std::string shown = "x\\n[HTTP] 2026/01/01 - 00:00:00 | 200 | forged \\x1b[31mRED\\x1b[0m.jpg";
  EXPECT_EQ(FormatLogLine(Level::Warn, 1, "thumbnail " + forged + " bad", {}),
            "\x1b[33m  WARN\x1b[0m[0001] thumbnail " + shown + " bad\n");
  // The input backslash is doubled, so in the output a backslash always starts an escape written
  // by the logger.
  EXPECT_EQ(FormatLogLine(Level::Error, 1, "[cmd] t: x", {{"err", "a\r\nb\\"}}),
            "\x1b[31m ERROR\x1b[0m[0001] [cmd] t: x                \x1b[31merr\x1b[0m=a\\r\\nb\\\\\n");
  std::string out;
  {
    // A sink is a plain function pointer and cannot capture, so a local struct's static member
    // with a function-local static string collects the text.
    struct Sink {
      static void Write(std::string_view s) { Text().append(s); }
      static std::string& Text() {
        static std::string t;
        return t;
      }
    };
    // The static string keeps its contents if the test runs again, so it is emptied first.
    Sink::Text().clear();
    SetLogSink(Sink::Write);
    ConsoleWrite("[HTTP] 404 \"/image/1/original\" | error: open " + forged + "\n");
    Println("Remove %v", forged);
    SetLogSink(nullptr);
    out = Sink::Text();
  }
  EXPECT_EQ(out, "[HTTP] 404 \"/image/1/original\" | error: open " + shown + "\nRemove " + shown +
                     "\n");
}

// Text from outside is cut at a stated length, and the cut says how long the text was: a Host
// header of 65,000 bytes of 0xff once made one log line of 260 KB.
TEST(LogLine, LongTextIsCutAndMarked) {
  // Each 0xff byte escapes to four characters, so uncut this would be 260,000 characters.
  const std::string ff(65000, '\xff');
  struct Case {
    const char* name;
    std::string line;
    // Four times the cap leaves room for the head, colour codes, padding and the cut marker.
    size_t most;  // the longest the line may be
  } cases[] = {
      {"message", FormatLogLine(Level::Info, 1, "image: " + ff, {}), 4 * kMaxLogMessage + 64},
      {"field", FormatLogLine(Level::Info, 1, "m", {{"host", ff}}), 4 * kMaxLogField + 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(c.line.size(), c.most);
    EXPECT_NE(c.line.find("bytes)"), std::string::npos);
    EXPECT_EQ(c.line.back(), '\n');
  }
  std::string out;
  {
    struct Sink {
      static void Write(std::string_view s) { Text().append(s); }
      static std::string& Text() {
        static std::string t;
        return t;
      }
    };
    Sink::Text().clear();
    SetLogSink(Sink::Write);
    ConsoleWrite("403 host not allowed: " + ff + "\n");
    SetLogSink(nullptr);
    out = Sink::Text();
  }
  EXPECT_LE(out.size(), 4 * kMaxConsoleLine + 64);
  // 65022 is the 22 bytes of the prefix plus 65000; ConsoleWrite takes the line end off before
  // cutting, so it is not counted.
  EXPECT_NE(out.find("...(65022 bytes)"), std::string::npos) << out.substr(out.size() - 40);
  EXPECT_EQ(out.back(), '\n');
}

// Capture reaches the test's string through this pointer, which must be set before SetLogSink
// installs Capture.
std::string* captured;
void Capture(std::string_view s) { captured->append(s); }

TEST(Logger, DropsBelowLevel) {
  std::string out;
  captured = &out;
  SetLogSink(Capture);
  // LogDebug checks the level before calling Sprintf, so the hidden message is never formatted.
  SetLogLevel(Level::Info);
  LogDebug("hidden %v", 1);
  LogInfo("shown %v", 2);
  SetLogLevel(Level::Debug);
  LogDebug("now %v", 3);
  // Both defaults are restored so that later tests log to stdout at INFO.
  SetLogLevel(Level::Info);
  SetLogSink(nullptr);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown 2"), std::string::npos);
  EXPECT_NE(out.find("now 3"), std::string::npos);
}

}  // namespace
}  // namespace vok
