// The process logger: one coloured text line per message on standard output, written whole
// under one lock so lines never interleave. FATAL exits the process with status 1.
//
//   \e[34m  INFO\e[0m[0003] message padded to 25 cols \e[34mfield\e[0m=value
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strfmt.h"

namespace vok {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

// Named fields of a line; written in ascending order of their names.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// What one line may carry from outside, in input bytes: a message is cut after kMaxLogMessage,
// each field's value after kMaxLogField, a console line (ConsoleWrite) after kMaxConsoleLine. A
// cut is marked "...(N bytes)" with the whole length. Escaping writes up to four characters for
// one byte ("\xff"), so a line is at most four times these plus the marker.
inline constexpr size_t kMaxLogMessage = 4096;
inline constexpr size_t kMaxLogField = 1024;
inline constexpr size_t kMaxConsoleLine = 4096;

// The whole line (with its line end) for a message; pure, for tests and for Logger.
std::string FormatLogLine(Level level, int64_t seconds, std::string_view msg, LogFields fields);

// Level below which messages are dropped; INFO at start, DEBUG when vok_debug is set.
void SetLogLevel(Level level);
Level LogLevel();

// Writes one message at `level` (if not below the current level). Thread-safe.
void LogWrite(Level level, std::string_view msg, LogFields fields = {});
[[noreturn]] void LogFatalAndExit(std::string_view msg);

// Writes text as it is to standard output under the logger's lock (diagnostic console lines),
// escaped and cut at kMaxConsoleLine; a line end at its end stays.
void ConsoleWrite(std::string_view text);

// Redirects everything the logger and ConsoleWrite print to `sink` (tests); nullptr restores stdout.
using LogSink = void (*)(std::string_view text);
void SetLogSink(LogSink sink);

template <class... A>
void LogDebug(std::string_view fmt, const A&... a) {
  if (LogLevel() <= Level::Debug) LogWrite(Level::Debug, Sprintf(fmt, a...));
}
template <class... A>
void LogInfo(std::string_view fmt, const A&... a) { LogWrite(Level::Info, Sprintf(fmt, a...)); }
template <class... A>
void LogWarn(std::string_view fmt, const A&... a) { LogWrite(Level::Warn, Sprintf(fmt, a...)); }
template <class... A>
void LogError(std::string_view fmt, const A&... a) { LogWrite(Level::Error, Sprintf(fmt, a...)); }
template <class... A>
void LogErrorFields(LogFields fields, std::string_view fmt, const A&... a) {
  LogWrite(Level::Error, Sprintf(fmt, a...), std::move(fields));
}
template <class... A>
[[noreturn]] void LogFatal(std::string_view fmt, const A&... a) { LogFatalAndExit(Sprintf(fmt, a...)); }

// Prints Sprintf(fmt, a...) followed by a line end to standard output.
template <class... A>
void Println(std::string_view fmt, const A&... a) { ConsoleWrite(Sprintf(fmt, a...) + "\n"); }

}  // namespace vok
