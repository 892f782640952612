#include "base/log.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(LogLine, Format) {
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
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.level, c.secs, c.msg, c.fields), c.want);
}

std::string* captured;
void Capture(std::string_view s) { captured->append(s); }

TEST(Logger, DropsBelowLevel) {
  std::string out;
  captured = &out;
  SetLogSink(Capture);
  SetLogLevel(Level::Info);
  LogDebug("hidden %v", 1);
  LogInfo("shown %v", 2);
  SetLogLevel(Level::Debug);
  LogDebug("now %v", 3);
  SetLogLevel(Level::Info);
  SetLogSink(nullptr);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown 2"), std::string::npos);
  EXPECT_NE(out.find("now 3"), std::string::npos);
}

}  // namespace
}  // namespace vok
