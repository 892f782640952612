#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vok {
namespace {

const auto kStart = std::chrono::steady_clock::now();

struct LevelStyle {
  const char* name;
  int colour;
};
constexpr LevelStyle kStyles[] = {
    {"DEBUG", 37}, {"INFO", 34}, {"WARN", 33}, {"ERROR", 31}, {"FATAL", 31}};

std::atomic<Level> g_level{Level::Info};
std::atomic<LogSink> g_sink{nullptr};
std::mutex g_write_mu;  // guards the line writer (stdout or the sink)

void WriteLocked(std::string_view text) {
  std::lock_guard lock(g_write_mu);
  if (LogSink sink = g_sink.load()) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string FormatLogLine(Level level, int64_t seconds, std::string_view msg, LogFields fields) {
  const LevelStyle& st = kStyles[static_cast<int>(level)];
  std::string colour = "\x1b[" + std::to_string(st.colour) + "m";
  char head[64];
  std::snprintf(head, sizeof head, "%s%6s\x1b[0m[%04lld] ", colour.c_str(), st.name,
                static_cast<long long>(seconds));
  std::string line = head;
  // Messages and fields carry paths, file names and texts from outside (a file may be named
  // "x\n[HTTP] ..." or hold terminal escapes): each is escaped here, so no line break or escape
  // sequence of theirs reaches the log raw and a line cannot be forged.
  const std::string text = LogSafeText(msg, kMaxLogMessage);
  line += text;
  if (text.size() < 25) line.append(25 - text.size(), ' ');
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += colour;
    line += k;
    line += "\x1b[0m=";
    line += LogSafeText(v, kMaxLogField);
  }
  line += '\n';
  return line;
}

void SetLogLevel(Level level) { g_level.store(level); }
Level LogLevel() { return g_level.load(); }
void SetLogSink(LogSink sink) { g_sink.store(sink); }

void LogWrite(Level level, std::string_view msg, LogFields fields) {
  if (level < g_level.load()) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               kStart).count();
  WriteLocked(FormatLogLine(level, secs, msg, std::move(fields)));
}

void LogFatalAndExit(std::string_view msg) {
  LogWrite(Level::Fatal, msg);
  std::fflush(stdout);
  std::_Exit(1);
}

void ConsoleWrite(std::string_view text) {
  // The same escaping as log lines (the request log line holds paths and error texts); only the
  // line end of the text stays as it is.
  bool line_end = !text.empty() && text.back() == '\n';
  if (line_end) text.remove_suffix(1);
  std::string safe = LogSafeText(text, kMaxConsoleLine);
  if (line_end) safe += '\n';
  WriteLocked(safe);
}

}  // namespace vok
