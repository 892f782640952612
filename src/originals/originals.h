// vok-originals: the user's originals from the catalogue of backups while the app is not
// running. It lists what the catalogue holds, restores files, folders or everything, and
// verifies that every kept copy is whole.
//
// It owns the cache directory as the server does (ClaimCacheDir), so it refuses to run while a
// server holds it, and it does the server's start-up repair (journal, catalogue) before
// anything else. It never creates a cache directory or a catalogue.
//
// Output: results on the given stream (standard output), one tab-separated line each; paths are
// written with "\\", "\t", "\n" and "\r" escaped so that a line is always one record. Logs go
// to standard error.
//
// Exit statuses: 0 done; 1 something was not done (a copy missing or damaged, an entry not
// restored, no catalogue, a failure); 2 a usage error or the cache directory in use.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "task/cache_context.h"

namespace vok::originals {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInUse = 2;

struct Command {
  std::string cacheDir;            // "" is the working directory
  std::string name;                // "list", "restore" or "verify"
  std::vector<std::string> paths;  // restore: files or folders
  bool all = false;                // restore --all
};

struct ArgParse {
  Command cmd;
  // -1 to go on; otherwise the process exits with this status after printing the texts.
  int exit_code = -1;
  std::string stdout_text;  // the usage after -h / --help
  std::string stderr_text;  // an error line and the usage
};

// Flags come before the command, in the server's forms: -cacheDir DIR, -cacheDir=DIR (one or
// two dashes), -h / -help. After "restore": paths, or --all; "--" ends its options.
ArgParse ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// One field of an output line: "\\", tab, line feed and carriage return escaped.
std::string Field(const std::string& text);
// Seconds since the epoch as UTC in ISO 8601: "2026-12-17T04:52:00Z".
std::string IsoTime(int64_t seconds);

// The commands on an open catalogue; each returns the exit status. `out` gets the results,
// `err` the errors that are not about one entry.
int List(Catalogue& cat, std::ostream& out, std::ostream& err);
int Verify(Catalogue& cat, std::ostream& out, std::ostream& err);
// Restores the entries `paths` name (absolute or relative to the working directory), or every
// entry with `all`, newest first, on the cache directory of `cache` (whose catalogue the
// entries leave as they are restored, and whose journal records the copies' temporary names).
int Restore(CacheContext& cache, const std::vector<std::string>& paths, bool all,
            std::ostream& out, std::ostream& err);

// The whole program after the arguments: claims the cache directory, repairs what a crash left
// (journal, catalogue), and runs the command on a cache context of its own. Errors go to `err` prefixed "vok-originals: ".
int Run(const Command& cmd, std::ostream& out, std::ostream& err);

}  // namespace vok::originals
