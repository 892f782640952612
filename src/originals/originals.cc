/*
 * Turns the command line into a Command (ParseArgs), then Run checks that the cache directory and
 * its catalogue file exist, claims the directory, replays the journal, opens and repairs the
 * catalogue, and hands it to List, Verify or Restore. Restore gathers entries by path (or all of
 * them), orders them newest first without duplicates, and for each one either skips it, refuses
 * it, or reattaches it and calls TaskImage::Restore. Every path written to an output line goes
 * through Field, so that each tab-separated line stays one record.
 */
#include "originals/originals.h"

#include "base/flag_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/file.h"
#include "base/journal.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/temp_names.h"
#include "task/kept_copies.h"
#include "task/task_image.h"

namespace vok::originals {
namespace {

const char* const kProgram = "vok-originals";

// "-" for an empty field, else the escaped text.
std::string FieldOr(const std::string& text) { return text.empty() ? "-" : Field(text); }

// The absolute, cleaned form of a path as the user gave it (catalogue paths are stored so).
std::string Absolute(const std::string& path) {
  // An empty path stands for the working directory; if AbsolutePath fails, the given path is
  // cleaned as it stands.
  auto abs = AbsolutePath(path.empty() ? "." : path);
  return cleanPath(abs ? *abs : path);
}

// Where the copies of an entry are, in words: what the user can take by hand.
// A copy that is not there is said to be missing, never to be kept.
std::string KeptWhere(const CatalogueEntry& e) {
  // Parts are joined with "; ", e.g. a kept backup and a missing occupant copy give "the original
  // is kept at B; the copy of the file it replaced at O (C) is missing".
  std::vector<std::string> parts;
  auto there = [](const std::string& p) {
    struct stat st {};
    // lstat, so a symbolic link counts as there even when its target is not.
    return ::lstat(p.c_str(), &st) == 0;
  };
  if (!e.backup.empty()) {
    parts.push_back(there(e.backup) ? "the original is kept at " + Field(e.backup)
                                    : "the copy of the original at " + Field(e.backup) + " is missing");
  } else if (!e.replacing) {
    parts.push_back("the original stays at " + Field(e.path));
  }
  if (!e.occupant.empty()) {
    parts.push_back(there(e.occupant) ? "the file it replaced at " + Field(e.outputPath) +
                                            " is kept at " + Field(e.occupant)
                                      : "the copy of the file it replaced at " +
                                            Field(e.outputPath) + " (" + Field(e.occupant) +
                                            ") is missing");
  }
  // Reached when the entry was replacing but recorded neither a backup nor an occupant.
  if (parts.empty()) return "no copy is kept";
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "; ") + p;
  return s;
}

// Why the entry cannot be restored without putting something the user has now at risk; ""
// when it can.
std::string Refusal(const CatalogueEntry& e) {
  // Compressed and Gone give "", so Restore goes on to reattach them; Restore skips Gone entries
  // under --all before this is asked.
  switch (StateOf(e)) {
    case EntryState::Unfinished:
      return "unfinished: the compression did not finish and its files changed since";
    case EntryState::Changed:
      // Tested before `replacing` so that a new file standing at the original's name gets the more
      // specific message.
      if (OriginalNameTaken(e)) {
        return "changed since: another file stands at " + Field(e.path) + " now; nothing was touched";
      }
      if (e.replacing) {
        return "changed since: " + Field(e.resultFile) +
               " is no longer the file the compression left; nothing was touched";
      }
      return "changed since: " + Field(e.path) + " or " + Field(e.resultFile) +
             " is no longer as the compression left it; nothing was touched";
    case EntryState::Compressed:
    case EntryState::Gone:
      break;
  }
  return "";
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Usage() {
  return "Usage: vok-originals [-cacheDir DIR] COMMAND\n"
         "The originals kept by the image compressor, while the app is not running.\n"
         "\n"
         "Commands:\n"
         "  list              every catalogue entry: path, original size, result size, time (UTC),\n"
         "                    state, where the original is kept, the result, the replaced file's copy\n"
         "  restore PATH...   the newest entry of each file, every entry below each folder\n"
         "  restore --all     every entry\n"
         "  verify            every kept copy is there with its recorded size and CRC-32\n"
         "\n"
         "Flags:\n"
         "  -cacheDir string\n"
         "    \tthe server's cache directory (default: the working directory)\n"
         "\n"
         "Exit status: 0 done, 1 something not done, 2 usage error or the cache directory in use.\n";
}

ArgParse ParseArgs(const std::vector<std::string>& args) {
  ArgParse r;
  // Each error sets status 2 and puts the error line followed by the usage on stderr_text; `r` is
  // returned as it stands then.
  auto fail = [&](const std::string& line) {
    r.exit_code = kExitUsage;
    r.stderr_text = std::string(kProgram) + ": " + line + "\n" + Usage();
    return r;
  };
  // The last -cacheDir given wins; returning no message accepts every value, including "" for the
  // working directory.
  FlagScan scan = ScanFlags(args, {"cacheDir"}, [&](const std::string&, const std::string& value) {
    r.cmd.cacheDir = value;
    return std::optional<std::string>();
  });
  // Help is tested before errors, so "-h list" prints the usage and exits 0.
  if (scan.help) {
    r.exit_code = kExitOk;
    r.stdout_text = Usage();
    return r;
  }
  if (scan.error) return fail(*scan.error);
  size_t i = scan.next;
  if (i >= args.size()) return fail("no command given");
  r.cmd.name = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  if (r.cmd.name == "list" || r.cmd.name == "verify") {
    if (!rest.empty()) return fail(r.cmd.name + " takes no arguments: " + rest[0]);
    return r;
  }
  if (r.cmd.name != "restore") return fail("unknown command: " + r.cmd.name);
  // Only the first "--" ends the options: "restore -- --all" gives the path "--all". A lone "-" is
  // one character long, so it is taken as a path.
  bool options = true;
  for (const auto& a : rest) {
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--all" || a == "-all")) {
      r.cmd.all = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      return fail("unknown option of restore: " + a);
    } else {
      r.cmd.paths.push_back(a);
    }
  }
  if (r.cmd.all && !r.cmd.paths.empty()) return fail("restore takes paths or --all, not both");
  if (!r.cmd.all && r.cmd.paths.empty()) return fail("restore needs a path or --all");
  return r;
}

// Backslash is doubled as well, so an escaped tab (backslash, t) cannot be mistaken for a path
// that holds a backslash followed by t.
std::string Field(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        s += "\\\\";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      default:
        s += c;
    }
  }
  return s;
}

std::string IsoTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time gmtime_r cannot convert is shown as "-".
  if (::gmtime_r(&t, &tm) == nullptr) return "-";
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// With a catalogue that cannot be read, what is left to go by: the backups' own names, each
// the path of the original it was taken from. Nothing is written or deleted.
void ListFoundBackups(const std::string& dir, std::ostream& out, std::ostream& err) {
  // Columns: the original's path as taken from the backup's name, the absolute path of the copy,
  // and its size in bytes.
  const std::string backups = pathJoin(dir, "backup");
  err << kProgram << ": the catalogue is left as it is; the originals below are kept in "
      << Absolute(backups) << ", each under the name of the path it was taken from (copy one "
      << "back by hand once you have checked the file at that path)\n";
  out << "original path\tkept at\tsize\n";
  for (const auto& b : NamedBackups(backups)) {
    out << Field(b.original) << "\t" << Field(Absolute(b.copy)) << "\t" << b.size << "\n";
  }
}

int List(Catalogue& cat, std::ostream& out, std::ostream& err) {
  // Under("") gives every entry in the catalogue.
  auto entries = cat.Under("");
  if (!entries) {
    err << kProgram << ": " << entries.error().text() << "\n";
    return kExitFailed;
  }
  out << "path\toriginal size\tresult size\ttime\tstate\toriginal kept at\tresult\t"
         "replaced file kept at\n";
  int64_t originalBytes = 0, resultBytes = 0, copies = 0, copyBytes = 0;
  for (const auto& e : *entries) {
    // The original column is the backup if there is one, else the path when nothing was replaced,
    // else "" (shown as "-").
    const std::string original = !e.backup.empty() ? e.backup : !e.replacing ? e.path : "";
    out << Field(e.path) << '\t' << e.originalSize << '\t' << e.result.size << '\t'
        << IsoTime(e.time) << '\t' << EntryStateName(StateOf(e)) << '\t' << FieldOr(original)
        << '\t' << FieldOr(e.outputPath) << '\t' << FieldOr(e.occupant) << '\n';
    originalBytes += e.originalSize;
    resultBytes += e.result.size;
    // A backup and an occupant copy count as two copies; four entries with one 10-byte backup each
    // give "4 copies, 40 bytes".
    if (!e.backup.empty()) {
      ++copies;
      copyBytes += e.backupSize;
    }
    if (!e.occupant.empty()) {
      ++copies;
      copyBytes += e.occupantSize;
    }
  }
  // The total row keeps the eight columns: "-" for the time, the entry count in the state column,
  // the copies in the original column, "-" for the last two.
  out << "total\t" << originalBytes << '\t' << resultBytes << "\t-\t" << entries->size()
      << (entries->size() == 1 ? " entry" : " entries") << '\t' << copies
      << (copies == 1 ? " copy, " : " copies, ") << copyBytes << " bytes\t-\t-\n";
  return kExitOk;
}

int Verify(Catalogue& cat, std::ostream& out, std::ostream& err) {
  auto entries = cat.Under("");
  if (!entries) {
    err << kProgram << ": " << entries.error().text() << "\n";
    return kExitFailed;
  }
  int64_t checked = 0, bad = 0;
  auto check = [&](const CatalogueEntry& e, const std::string& copy, uint32_t crc, int64_t size,
                   const char* what) {
    // An empty name means no copy of that kind and is not counted.
    if (copy.empty()) return;
    ++checked;
    const std::string of = std::string(what) + " of " + Field(e.path);
    struct stat st {};
    // Only ENOENT counts as MISSING; any other stat error falls through to CheckFile and is
    // reported by it.
    if (::stat(copy.c_str(), &st) != 0 && errno == ENOENT) {
      ++bad;
      out << "MISSING\t" << Field(copy) << '\t' << of << '\n';
      return;
    }
    auto c = CheckFile(copy);
    if (!c) {
      ++bad;
      out << "UNREADABLE\t" << Field(copy) << '\t' << of << ": " << Field(c.error().text())
          << '\n';
      return;
    }
    // The CRC catches a change that keeps the size, such as one byte altered.
    if (c->size != size || c->crc != crc) {
      ++bad;
      char sums[120];
      std::snprintf(sums, sizeof sums, "%lld bytes, CRC-32 %08x (recorded: %lld bytes, %08x)",
                    static_cast<long long>(c->size), c->crc, static_cast<long long>(size), crc);
      out << "DAMAGED\t" << Field(copy) << '\t' << of << ": " << sums << '\n';
    }
  };
  // Each entry can give up to two checks, so `checked` counts copies, not entries.
  for (const auto& e : *entries) {
    check(e, e.backup, e.backupCrc, e.backupSize, "the original");
    check(e, e.occupant, e.occupantCrc, e.occupantSize, "the replaced file");
  }
  out << "verified " << checked << (checked == 1 ? " copy" : " copies") << " of "
      << entries->size() << (entries->size() == 1 ? " entry" : " entries") << ": ";
  if (bad == 0) {
    out << "all whole\n";
    return kExitOk;
  }
  out << bad << " bad\n";
  return kExitFailed;
}

int Restore(CacheContext& cache, const std::vector<std::string>& paths, bool all,
            std::ostream& out, std::ostream& err) {
  Catalogue& cat = cache.catalogue();
  int status = kExitOk;
  std::vector<CatalogueEntry> chosen;
  // ParseArgs never gives `all` with paths, so with `all` this is the whole selection.
  if (all) {
    auto entries = cat.Under("");
    if (!entries) {
      err << kProgram << ": " << entries.error().text() << "\n";
      return kExitFailed;
    }
    chosen = std::move(*entries);
  }
  for (const auto& given : paths) {
    const std::string p = Absolute(given);
    auto entries = cat.Under(p);
    if (!entries) {
      err << kProgram << ": " << entries.error().text() << "\n";
      return kExitFailed;
    }
    // No entry below p: p may be the name the result took, e.g. "w.jpg.webp" finds the entry of
    // "w.jpg" through its result file.
    if (entries->empty()) {
      // The name a result took (another folder, a WebP beside the original): its newest entry.
      auto every = cat.Under("");
      if (!every) {
        err << kProgram << ": " << every.error().text() << "\n";
        return kExitFailed;
      }
      const CatalogueEntry* newest = nullptr;
      for (const auto& e : *every) {
        // A larger id is a newer entry, so the largest matching id is kept.
        if ((e.outputPath == p || e.resultFile == p) && (newest == nullptr || e.id > newest->id)) {
          newest = &e;
        }
      }
      if (newest != nullptr) {
        chosen.push_back(*newest);
        continue;
      }
      err << kProgram << ": nothing in the catalogue at " << Field(p) << "\n";
      status = kExitFailed;
      continue;
    }
    // A file: its newest entry. A folder (or a name that is no file now and has entries below
    // it): every entry below it.
    const CatalogueEntry* newest = nullptr;
    for (const auto& e : *entries) {
      if (e.path == p && (newest == nullptr || e.id > newest->id)) newest = &e;
    }
    // A path with its own entry that is not a folder now (even one that is gone) takes only its
    // newest entry; otherwise every entry below it is taken.
    if (newest != nullptr && !IsDir(p)) {
      chosen.push_back(*newest);
    } else {
      chosen.insert(chosen.end(), entries->begin(), entries->end());
    }
  }
  // Newest first, each entry once: later compressions are undone before earlier ones.
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  // unique only removes neighbours; the sort by id puts equal ids together. Duplicates come from
  // naming a folder and a file inside it.
  chosen.erase(std::unique(chosen.begin(), chosen.end(),
                           [](const auto& a, const auto& b) { return a.id == b.id; }),
               chosen.end());
  int restored = 0, refused = 0, failed = 0, skipped = 0;
  for (const auto& e : chosen) {
    // --all never writes an original where its result is gone: the drive may be unplugged or
    // the folder renamed, and the result may come back. By name it is the user's call.
    if (all && e.committed && StateOf(e) == EntryState::Gone) {
      ++skipped;
      out << "skipped\t" << Field(e.path) << "\tthe result " << Field(e.resultFile)
          << " is gone (is the drive mounted? was the folder renamed?); restore it by name to "
             "write the original back there\t"
          << KeptWhere(e) << '\n';
      continue;
    }
    // Files that no longer agree with the entry are left alone: writing the original back
    // could overwrite something the user made since. The copies stay where they are.
    std::string why = Refusal(e);
    std::shared_ptr<TaskImage> img;
    if (why.empty()) {
      // allowGone lets a result that was deleted be restored by name; a null image means the files
      // no longer match the entry.
      img = TaskImage::Reattach(e, e.path, /*allowGone=*/true);
      if (!img) {
        why = "changed since: the files no longer agree with the catalogue; nothing was touched";
      }
    }
    if (!img) {
      ++refused;
      out << "not restored\t" << Field(e.path) << '\t' << why << '\t' << KeptWhere(e) << '\n';
      continue;
    }
    // Restore can itself refuse, e.g. for a damaged backup or a folder that is gone; this is
    // counted as failed, not as not restored.
    if (auto r = img->Restore(cache); !r) {
      ++failed;
      out << "failed\t" << Field(e.path) << '\t' << Field(r.error().text()) << '\t'
          << KeptWhere(e) << '\n';
      continue;
    }
    ++restored;
    out << "restored\t" << Field(e.path) << '\n';
  }
  // `status` may already be 1 from a path that matched nothing.
  if (refused + failed + skipped > 0) status = kExitFailed;
  // The count is of the entries after duplicates were removed.
  out << "restored " << restored << " of " << chosen.size();
  if (skipped > 0) out << "; " << skipped << " skipped (result gone)";
  if (refused > 0) out << "; " << refused << " not restored (their copies are kept)";
  if (failed > 0) out << "; " << failed << " failed";
  out << "\n";
  return status;
}

int Run(const Command& cmd, std::ostream& out, std::ostream& err) {
  const std::string dir = cmd.cacheDir;
  const std::string shown = Absolute(dir);
  // Never made here: a cache directory that is not there holds no catalogue.
  if (!IsDir(dir.empty() ? "." : dir)) {
    err << kProgram << ": no catalogue in " << shown << "\n";
    return kExitFailed;
  }
  auto claimed = ClaimCacheDir(dir);
  if (!claimed) {
    // In use gets its own status (2), apart from the other failures (1).
    if (claimed.error().Is(errorCacheDirInUse)) {
      err << kProgram << ": cache directory " << shown
          << " is in use by a running server; quit the app first\n";
      return kExitInUse;
    }
    err << kProgram << ": cache directory " << shown << ": " << claimed.error().text() << "\n";
    return kExitFailed;
  }
  const std::string file = CatalogueFile(dir);
  struct stat st {};
  // Checked before Catalogue::Open, so a cache directory without a catalogue is left empty.
  if (::stat(file.c_str(), &st) != 0) {
    err << kProgram << ": no catalogue in " << shown << "\n";
    return kExitFailed;
  }
  // The server's start-up repair: the temporary names a crash left, then the catalogue's
  // unfinished entries.
  Journal journal(pathJoin(dir, "journal"));
  // The journal is replayed before the catalogue is opened, the same order as the server's
  // start-up.
  journal.Recover();
  auto cat = Catalogue::Open(file);
  if (!cat) {
    err << kProgram << ": " << cat.error().text() << "\n";
    // Whatever the command, an unreadable catalogue lists the named backups on `out` and exits 1,
    // leaving the file untouched.
    ListFoundBackups(dir, out, err);
    return kExitFailed;
  }
  (*cat)->Repair();
  CacheContext cache(dir, journal, **cat, ToolSettings{});
  if (cmd.name == "list") return List(**cat, out, err);
  if (cmd.name == "verify") return Verify(**cat, out, err);
  if (cmd.name == "restore") return Restore(cache, cmd.paths, cmd.all, out, err);
  // ParseArgs gives only the three names, but Run still answers any other name with status 2.
  err << kProgram << ": unknown command: " << cmd.name << "\n";
  return kExitUsage;
}

}  // namespace vok::originals
