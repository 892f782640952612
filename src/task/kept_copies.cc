#include "task/kept_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "engine/temp_names.h"
#include "task/cache_name.h"

namespace vok {
namespace {

// Renames `from` to `to` only when `to` does not exist yet.
bool renameNoReplace(const std::string& from, const std::string& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  return false;
}

// A backup file at `target` that this run did not make is left from an earlier run of the
// process (backups outlive it, the registry does not). A copy the catalogue lists belongs to an
// earlier compression and is kept under another name. Any other copy whose bytes differ from the
// file about to be backed up may be the only copy of a true original (the file at `path` being
// an earlier result), so it is moved aside too instead of being overwritten.
Status keepEarlierBackup(CacheContext& cache, const std::string& path, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "stat " + target));
  }
  auto held = cache.catalogue().Holds(target);
  if (!held) return Fail(held.error());
  if (!*held) {
    auto same = SameBytes(path, target);
    if (!same) return Fail(same.error());
    if (*same) return {};  // overwriting it with the same bytes loses nothing
  }
  auto aside = MoveAside(target);
  if (!aside) return Fail(aside.error());
  if (*held) {
    if (auto r = cache.catalogue().Renamed(target, *aside); !r) return Fail(r.error());
  }
  LogInfo("kept an earlier backup of %v that differs from it as %v", path, *aside);
  return {};
}

}  // namespace

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + path));
  return {};
}

Result<std::string> MoveAside(const std::string& target) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string dir = DirOf(target);
  const std::string base = target.substr(dir.size() + (dir == "/" ? 0 : 1));
  for (const std::string& prefix : {base + ".", std::string()}) {
    for (int n = 0; n < 1000; ++n) {
      std::string aside = pathJoin(dir, prefix + "earlier-" + stamp +
                                            (n == 0 ? std::string() : "-" + std::to_string(n)));
      int err = 0;
      if (renameNoReplace(target, aside, err)) {
        (void)SyncDir(dir);
        return aside;
      }
      if (err == EEXIST) continue;
      if (err == ENAMETOOLONG) break;
      return Fail(Error::FromErrno(err, "rename " + target + " " + aside));
    }
  }
  return Fail(Error::FromErrno(EEXIST, "rename " + target));
}

std::vector<NamedBackup> NamedBackups(const std::string& backupDir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(backupDir.c_str())) {
    while (const dirent* ent = ::readdir(d)) {
      if (ent->d_type == DT_REG || ent->d_type == DT_UNKNOWN) names.emplace_back(ent->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<NamedBackup> out;
  for (const auto& name : names) {
    auto original = pathOfCacheName(name);
    if (!original) continue;  // set aside under another name
    std::string copy = pathJoin(backupDir, name);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::move(*original), std::move(copy), st.st_size});
  }
  return out;
}

int ClearUnlistedBackups(CacheContext& cache) {
  if (!cache.catalogue().Available()) return 0;
  int removed = 0;
  for (const auto& b : NamedBackups(cache.backupDir())) {
    auto held = cache.catalogue().Holds(b.copy);
    if (!held || *held) continue;
    auto same = SameBytes(b.original, b.copy);
    if (same && *same && RemoveFile(b.copy)) {
      ++removed;
      LogInfo("removed a backup of %v that no entry lists: the file holds the same bytes",
              b.original);
      continue;
    }
    LogWarn("kept a backup of %v that no entry lists, as %v: the file differs from it or is gone",
            b.original, b.copy);
  }
  return removed;
}

Result<std::string> BackupOriginal(CacheContext& cache, const std::string& path) {
  const std::string dir = cache.backupDir();
  if (auto r = MkdirAll(dir, 0777); !r) return Fail(r.error());
  const std::string target = pathJoin(dir, cacheName(path));
  if (auto r = keepEarlierBackup(cache, path, target); !r) return Fail(r.error());
  if (auto r = CopyFile(cache.journal(), path, target); !r) return Fail(r.error());
  return target;
}

Result<std::string> BackupOccupant(CacheContext& cache, const std::string& path,
                                   const std::string& outputPath) {
  struct stat st {};
  if (::lstat(outputPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::FromErrno(errno, "stat " + outputPath));
  }
  // Only a file can be replaced by the result's name; anything else makes the rename fail.
  if (S_ISDIR(st.st_mode)) return std::string();
  const std::string dir = cache.occupantDir();
  if (auto r = MkdirAll(dir, 0777); !r) return Fail(r.error());
  const std::string target = pathJoin(dir, cacheName(path));
  if (auto r = keepEarlierBackup(cache, outputPath, target); !r) return Fail(r.error());
  if (auto r = CopyFile(cache.journal(), outputPath, target); !r) return Fail(r.error());
  LogInfo("%v holds a file this image did not write: backed up as %v", outputPath, target);
  return target;
}

}  // namespace vok
