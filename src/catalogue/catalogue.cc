/*
 * Keeps a SQLite record of compressions: each entry holds an original, its result, and optional
 * backup and occupant copies with sizes and CRCs. Open creates or migrates the table, then loads
 * two in-memory multimaps from the committed rows: one keyed by the inode a directory walk meets,
 * one by size and modification time for results that may move. Add inserts an uncommitted row;
 * Commit, Follow and Remove change rows and keep the maps in step. Repair settles rows left
 * uncommitted. Every method that touches the database or the maps holds mu_. A catalogue from
 * Unavailable has a null db_ and reports errorCatalogueUnavailable.
 */
#include "catalogue/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/file.h"
#include "base/log.h"
#include "engine/temp_names.h"

namespace vok {
namespace {


// A null handle here means sqlite3_open_v2 could not allocate one.
Error sqlError(sqlite3* db, const std::string& what) {
  return Error::New("catalogue " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement, finalized on every path.
class Stmt {
 public:
  // A failed prepare leaves s_ null; callers check ok() before binding or stepping.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  // A statement prepared once and kept: reset (and its bindings cleared) at the end instead.
  explicit Stmt(sqlite3_stmt* kept) : s_(kept), kept_(true) {}
  // A kept statement is reset rather than finalized so it can run again, and its bindings are
  // cleared so an old id cannot carry into the next use.
  ~Stmt() {
    if (kept_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    } else {
      sqlite3_finalize(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  void bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may die right after the call. The
    // explicit size keeps embedded NUL bytes.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  // A NULL column gives an empty string. The length comes from column_bytes, so text is not cut at
  // an embedded NUL.
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool kept_ = false;
};

// readEntry reads columns by position in this order, so a new column must be added here and in
// readEntry at the same place.
constexpr const char* kColumns =
    "id, path, replacing, format, output_dir, output_path, result_file, link_text, "
    "result_dev, result_ino, result_size, result_mtime, result_ctime, "
    "original_dev, original_ino, original_size, original_mtime, original_ctime, "
    "original_bytes, backup, backup_crc, backup_size, occupant, occupant_crc, occupant_size, "
    "created, committed, result_crc";

// `dir`: the cache directory, which the copies' names are relative to.
CatalogueEntry readEntry(const Stmt& s, const std::string& dir) {
  CatalogueEntry e;
  // c advances once per column. The identity lambda takes five columns (dev, ino, size, mtime,
  // ctime), first for the result and then for the original, following kColumns.
  int c = 0;
  e.id = s.i64(c++);
  e.path = s.text(c++);
  e.replacing = s.i64(c++) != 0;
  e.format = s.text(c++);
  e.outputDir = s.text(c++);
  e.outputPath = s.text(c++);
  e.resultFile = s.text(c++);
  e.linkText = s.text(c++);
  auto identity = [&](FileIdentity& f) {
    f.dev = static_cast<uint64_t>(s.i64(c++));
    f.ino = static_cast<uint64_t>(s.i64(c++));
    f.size = s.i64(c++);
    f.mtimeNs = s.i64(c++);
    f.ctimeNs = s.i64(c++);
  };
  identity(e.result);
  identity(e.original);
  e.originalSize = s.i64(c++);
  e.backup = s.text(c++);
  e.backupCrc = static_cast<uint32_t>(s.i64(c++));
  e.backupSize = s.i64(c++);
  e.occupant = s.text(c++);
  e.occupantCrc = static_cast<uint32_t>(s.i64(c++));
  e.occupantSize = s.i64(c++);
  e.time = s.i64(c++);
  e.committed = s.i64(c++) != 0;
  // -1 means no content check was recorded; that is the default for rows added by the migration in
  // Open.
  e.resultCrc = s.i64(c++);
  // Copies stored relative to the cache directory are made absolute again; an empty name means
  // there is no copy.
  for (std::string* copy : {&e.backup, &e.occupant}) {
    if (!copy->empty() && !copy->starts_with('/')) *copy = pathJoin(dir, *copy);
  }
  return e;
}

// The file an Include walk meets for a committed entry: the result where it took the
// original's name, the original where the result has a name of its own. None for a WebP made in
// place (its original's name is gone).
std::optional<std::pair<uint64_t, uint64_t>> walkedInode(const CatalogueEntry& e) {
  if (!e.committed) return std::nullopt;
  // The original kept its own name, so a walk meets the original's inode.
  if (!e.replacing) return std::make_pair(e.original.dev, e.original.ino);
  if (e.ownName()) return std::nullopt;  // a WebP in place: the walk never meets its original
  return std::make_pair(e.result.dev, e.result.ino);
}

// An entry whose result may be found again by its bytes: committed, in place under the
// original's own name in its own folder (no link, no WebP), with its content check recorded.
bool movable(const CatalogueEntry& e) {
  // resultCrc >= 0 excludes entries with no recorded check (-1), which could not be matched by
  // bytes.
  return e.committed && e.replacing && !e.ownName() && e.outputDir.empty() && e.linkText.empty() &&
         e.resultFile == e.path && e.resultCrc >= 0;
}

// The [from, to) range of paths below `dir`, for "path = dir OR path >= from AND path < to".
std::pair<std::string, std::string> below(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Every absolute path starts with '/', which sorts before '0', so ["/", "0") holds them all. For
  // "/a/b/", the range is ["/a/b/", "/a/b0"): "/a/b/c" is inside, "/a/bc" is not ('c' > '0'), and
  // "/a/b-x" is not ('-' < '/').
  if (dir == "/") return {"/", "0"};
  return {dir + "/", dir + "0"};  // '0' follows '/'
}

bool sameIdentity(const FileIdentity& want, const struct stat& st, bool withCtime) {
  FileIdentity now = FileIdentity::Of(st);
  // Copying the wanted ctime into the current one makes the comparison ignore the change time.
  if (!withCtime) now.ctimeNs = want.ctimeNs;
  return now == want;
}

}  // namespace

// Compared by identity with Is, not by its text.
const Error errorCatalogueUnavailable = Error::Fixed("CATALOGUE_UNAVAILABLE");

const char* EntryStateName(EntryState s) {
  switch (s) {
    case EntryState::Compressed:
      return "compressed";
    case EntryState::Gone:
      return "result gone";
    case EntryState::Changed:
      return "changed since";
    case EntryState::Unfinished:
      return "unfinished";
  }
  // Reached only for a value outside the enum's cases.
  return "?";
}

bool OriginalNameTaken(const CatalogueEntry& e) {
  struct stat st {};
  // lstat, so even a symbolic link at the original's name counts as taken.
  return e.replacing && e.ownName() && ::lstat(e.path.c_str(), &st) == 0;
}

EntryState StateOf(const CatalogueEntry& e) {
  if (!e.committed) return EntryState::Unfinished;
  if (OriginalNameTaken(e)) return EntryState::Changed;
  struct stat st {};
  if (::stat(e.resultFile.c_str(), &st) != 0) {
    // A missing result is Gone; any other stat failure, such as a denied permission, counts as
    // Changed.
    return errno == ENOENT ? EntryState::Gone : EntryState::Changed;
  }
  // The same file with the same size and modification time: a change of mode or owner, a
  // rename and back (which change only the change time) leave it the result.
  if (!S_ISREG(st.st_mode) || !sameIdentity(e.result, st, false)) return EntryState::Changed;
  if (!e.replacing) {
    // The original stays at its own name: it must still be the file that was compressed.
    struct stat o {};
    if (::stat(e.path.c_str(), &o) != 0 || !sameIdentity(e.original, o, false)) {
      return EntryState::Changed;
    }
  }
  return EntryState::Compressed;
}

Result<FileCheck> CheckFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  FileCheck c;
  // crc32 with Z_NULL returns the initial value that the running CRC starts from.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    // size ends as the total number of bytes read, which is the file's length at the time of
    // reading.
    c.size += n;
  }
  c.crc = static_cast<uint32_t>(crc);
  return c;
}

std::string CatalogueFile(const std::string& cacheDir) {
  // An empty cacheDir gives a name relative to the working directory, and a trailing slash is not
  // doubled.
  if (cacheDir.empty()) return "catalogue.db";
  return cacheDir.back() == '/' ? cacheDir + "catalogue.db" : cacheDir + "/catalogue.db";
}

CacheUsage MeasureBackups(const std::string& cacheDir) {
  CacheUsage u;
  std::vector<std::string> dirs{cacheDir.empty() ? std::string("backup")
                                                 : cacheDir + (cacheDir.back() == '/' ? "" : "/") + "backup"};
  // Walks the tree with an explicit stack instead of recursion. A directory that cannot be opened
  // is skipped, and its files count toward nothing.
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Not following links means a symbolic link is neither descended into nor counted, being
      // neither a directory nor a regular file.
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(dir + "/" + name);
      } else if (S_ISREG(st.st_mode)) {
        ++u.files;
        u.bytes += st.st_size;
      }
    }
    ::closedir(d);
  }
  return u;
}

Placement CatalogueEntry::placement() const {
  Placement p;
  p.path = path;
  // A format name that does not parse becomes TargetFormat::Same.
  p.format = ParseTargetFormat(format).value_or(TargetFormat::Same);
  p.outputDir = outputDir;
  p.replacing = replacing;
  p.outputPath = outputPath;
  p.resultFile = resultFile;
  p.linkText = linkText;
  // Only the result's dev and ino go into the placement. setPlacement writes none of the result's
  // identity back.
  p.resultDev = result.dev;
  p.resultIno = result.ino;
  return p;
}

void CatalogueEntry::setPlacement(const Placement& p) {
  path = p.path;
  format = std::string(TargetFormatName(p.format));
  outputDir = p.outputDir;
  replacing = p.replacing;
  outputPath = p.outputPath;
  resultFile = p.resultFile;
  linkText = p.linkText;
}

Result<std::unique_ptr<Catalogue>> Catalogue::Open(const std::string& file) {
  // The parent directory is made first, so SQLite can create the file.
  if (auto r = MkdirAll(DirOf(file), 0777); !r) return Fail(r.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqlError(db, "open " + file);
    // SQLite can return a handle even when open fails, and that handle must be closed.
    sqlite3_close(db);
    return Fail(err);
  }
  // Until it is known to be whole, closing it must not write to it (a checkpoint on close
  // would write a damaged file's pages back from its write-ahead log).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Copies below the cache directory are recorded relative to it, so that the directory can be
  // moved; the rest of the entry names the user's files as they are, absolute.
  auto dir = AbsolutePath(DirOf(file));
  // If the path cannot be made absolute, the directory is used as given.
  std::unique_ptr<Catalogue> c(new Catalogue(db, dir ? cleanPath(*dir) : DirOf(file)));
  // exec, hasColumn and loadIndex run here with mu_ held, just as they do under the public
  // methods.
  MutexLock lock(c->mu_);
  // WAL with full synchronous commits: an entry is on disk when Add returns.
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=FULL",
           "PRAGMA busy_timeout=5000",
           // Include looks up an entry per file it re-attaches: the file is read through a
           // mapping and a page cache large enough for a big catalogue, not a read per page.
           "PRAGMA mmap_size=1073741824",
           "PRAGMA cache_size=-65536",
           "CREATE TABLE IF NOT EXISTS entries ("
           " id INTEGER PRIMARY KEY, path TEXT NOT NULL, replacing INTEGER NOT NULL,"
           " format TEXT NOT NULL, output_dir TEXT NOT NULL, output_path TEXT NOT NULL,"
           " result_file TEXT NOT NULL, link_text TEXT NOT NULL,"
           " result_dev INTEGER NOT NULL, result_ino INTEGER NOT NULL,"
           " result_size INTEGER NOT NULL, result_mtime INTEGER NOT NULL,"
           " result_ctime INTEGER NOT NULL,"
           " original_dev INTEGER NOT NULL, original_ino INTEGER NOT NULL,"
           " original_size INTEGER NOT NULL, original_mtime INTEGER NOT NULL,"
           " original_ctime INTEGER NOT NULL, original_bytes INTEGER NOT NULL,"
           " backup TEXT NOT NULL, backup_crc INTEGER NOT NULL, backup_size INTEGER NOT NULL,"
           " occupant TEXT NOT NULL, occupant_crc INTEGER NOT NULL,"
           " occupant_size INTEGER NOT NULL, created INTEGER NOT NULL,"
           " committed INTEGER NOT NULL, result_crc INTEGER NOT NULL DEFAULT -1)",
           "CREATE INDEX IF NOT EXISTS entries_path ON entries(path)",
           "CREATE INDEX IF NOT EXISTS entries_backup ON entries(backup)",
           "CREATE INDEX IF NOT EXISTS entries_occupant ON entries(occupant)",
       }) {
    // On any early return, the unique_ptr destroys the Catalogue, which closes the database while
    // checkpoint-on-close is still off.
    if (auto r = c->exec(sql); !r) return Fail(r.error());
  }
  // A catalogue written before results had a content check gains the column (-1: none).
  if (auto has = c->hasColumn("result_crc"); !has) {
    return Fail(has.error());
  } else if (!*has) {
    if (auto r = c->exec("ALTER TABLE entries ADD COLUMN result_crc INTEGER NOT NULL DEFAULT -1"); !r) {
      return Fail(r.error());
    }
  }
  // Checkpoint-on-close is turned back on only after the schema and every committed row have been
  // read without error.
  if (auto r = c->loadIndex(); !r) return Fail(r.error());
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return c;
}

// Turns a copy's path into the form written to the database. A relative path is first made
// absolute from the working directory. The prefix ends in '/', so with dir_ "/cache",
// "/cache/backup/x" is stored as "backup/x", while "/cachex/y" stays absolute.
std::string Catalogue::stored(const std::string& copy) const {
  if (copy.empty()) return copy;
  std::string full = copy;
  if (!full.starts_with('/')) {
    auto abs = AbsolutePath(copy);
    if (abs) full = cleanPath(*abs);
  }
  const std::string prefix = dir_ + (dir_.ends_with('/') ? "" : "/");
  return full.starts_with(prefix) ? full.substr(prefix.size()) : full;
}

std::unique_ptr<Catalogue> Catalogue::Unavailable(Error why) {
  // With a null db_, each method that reaches the database returns errorCatalogueUnavailable,
  // Repair returns 0, and the Find methods return nothing because their maps stay empty.
  return std::unique_ptr<Catalogue>(new Catalogue(nullptr, "", std::move(why)));
}

Catalogue::~Catalogue() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return;
  // get_ is finalized before the close, since it belongs to this connection; finalizing a null
  // statement does nothing.
  sqlite3_finalize(get_);
  sqlite3_close(db_);
}

Status Catalogue::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message from sqlite3_exec is preferred and freed once it has been copied.
    Error err = Error::New(std::string("catalogue: ") + (msg ? msg : sqlite3_errmsg(db_)));
    sqlite3_free(msg);
    return Fail(err);
  }
  return {};
}

Result<bool> Catalogue::hasColumn(const char* name) {
  Stmt s(db_, "SELECT name FROM pragma_table_info('entries')");
  if (!s.ok()) return Fail(sqlError(db_, "open"));
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (s.text(0) == name) return true;
  }
  if (rc != SQLITE_DONE) return Fail(sqlError(db_, "open"));
  return false;
}

void Catalogue::indexEntry(const CatalogueEntry& e) {
  if (auto k = walkedInode(e)) {
    InodeKey key{k->first, k->second};
    // byInode_ holds one id per key among possibly many. inodeOf_ maps the id back to its key, so
    // unindex finds the entry without a scan.
    byInode_.emplace(key, e.id);
    inodeOf_[e.id] = key;
  }
  if (movable(e)) {
    // The content index reuses the InodeKey pair type, with size and modification time in place of
    // dev and ino; FindByContent builds its key the same way.
    InodeKey key{static_cast<uint64_t>(e.result.size), static_cast<uint64_t>(e.result.mtimeNs)};
    byContent_.emplace(key, e.id);
    contentOf_[e.id] = key;
  }
}

void Catalogue::unindex(int64_t id) {
  // Runs for both indexes, and does nothing for one that never held this id.
  for (auto [keys, index] : {std::pair{&inodeOf_, &byInode_}, std::pair{&contentOf_, &byContent_}}) {
    auto it = keys->find(id);
    if (it == keys->end()) continue;
    for (auto [i, end] = index->equal_range(it->second); i != end; ++i) {
      if (i->second == id) {
        index->erase(i);
        // Only this id's entry is removed, and the loop stops because erase invalidates i.
        break;
      }
    }
    keys->erase(it);
  }
}

Status Catalogue::loadIndex() {
  // Only committed rows enter the maps. An entry from Add is indexed first in Commit.
  Stmt s(db_, (std::string("SELECT ") + kColumns + " FROM entries WHERE committed = 1").c_str());
  if (!s.ok()) return Fail(sqlError(db_, "index"));
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) indexEntry(readEntry(s, dir_));
  if (rc != SQLITE_DONE) return Fail(sqlError(db_, "index"));
  return {};
}

Result<int64_t> Catalogue::insert(const CatalogueEntry& e, bool committed) {
  // The 27 placeholders follow the column list one to one, in the order the binds below use.
  Stmt s(db_,
         "INSERT INTO entries (path, replacing, format, output_dir, output_path, result_file,"
         " link_text, result_dev, result_ino, result_size, result_mtime, result_ctime,"
         " original_dev, original_ino, original_size, original_mtime, original_ctime,"
         " original_bytes, backup, backup_crc, backup_size, occupant, occupant_crc,"
         " occupant_size, created, committed, result_crc)"
         " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!s.ok()) return Fail(sqlError(db_, "add"));
  int i = 1;
  s.bind(i++, e.path);
  s.bind(i++, int64_t(e.replacing));
  s.bind(i++, e.format);
  s.bind(i++, e.outputDir);
  s.bind(i++, e.outputPath);
  s.bind(i++, e.resultFile);
  s.bind(i++, e.linkText);
  for (const FileIdentity* f : {&e.result, &e.original}) {
    s.bind(i++, int64_t(f->dev));
    s.bind(i++, int64_t(f->ino));
    s.bind(i++, f->size);
    s.bind(i++, f->mtimeNs);
    s.bind(i++, f->ctimeNs);
  }
  s.bind(i++, e.originalSize);
  // Copies under the cache directory are written relative to it; see stored.
  s.bind(i++, stored(e.backup));
  // The CRC is written as a non-negative int64 and cast back to uint32 by readEntry.
  s.bind(i++, int64_t(e.backupCrc));
  s.bind(i++, e.backupSize);
  s.bind(i++, stored(e.occupant));
  s.bind(i++, int64_t(e.occupantCrc));
  s.bind(i++, e.occupantSize);
  // A time of 0 means the current time.
  s.bind(i++, e.time != 0 ? e.time : int64_t(std::time(nullptr)));
  s.bind(i++, int64_t(committed));
  s.bind(i++, e.resultCrc);
  if (s.step() != SQLITE_DONE) return Fail(sqlError(db_, "add"));
  // The rowid is read on the same connection under mu_, so it is this insert's id.
  return sqlite3_last_insert_rowid(db_);
}

Result<int64_t> Catalogue::Add(const CatalogueEntry& e) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  return insert(e, false);
}

Status Catalogue::AddCommitted(const std::vector<CatalogueEntry>& entries) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // IMMEDIATE takes the write lock at the start, so the whole batch lands in one transaction or
  // not at all.
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  for (const auto& e : entries) {
    auto id = insert(e, true);
    if (!id) {
      (void)exec("ROLLBACK");
      return Fail(id.error());
    }
    CatalogueEntry copy = e;
    copy.id = *id;
    copy.committed = true;
    // Each entry is indexed under the id it was given, before COMMIT.
    indexEntry(copy);
  }
  if (auto r = exec("COMMIT"); !r) {
    (void)exec("ROLLBACK");
    // The batch's rows are rolled back, so the inode maps are emptied and loaded again from the
    // rows on disk.
    byInode_.clear();
    inodeOf_.clear();
    (void)loadIndex();
    return r;
  }
  return {};
}

Status Catalogue::Commit(int64_t id, const FileIdentity& result, const FileIdentity& original) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // Records the result's change time and the original's identity as they are at commit time.
  Stmt s(db_,
         "UPDATE entries SET committed = 1, result_ctime = ?, original_dev = ?,"
         " original_ino = ?, original_size = ?, original_mtime = ?, original_ctime = ?"
         " WHERE id = ?");
  if (!s.ok()) return Fail(sqlError(db_, "commit"));
  s.bind(1, result.ctimeNs);
  s.bind(2, int64_t(original.dev));
  s.bind(3, int64_t(original.ino));
  s.bind(4, original.size);
  s.bind(5, original.mtimeNs);
  s.bind(6, original.ctimeNs);
  s.bind(7, id);
  if (s.step() != SQLITE_DONE) return Fail(sqlError(db_, "commit"));
  // The row is read back so the maps reflect what was stored. query runs under the lock already
  // held.
  auto e = query(std::string("SELECT ") + kColumns + " FROM entries WHERE id = ?",
                 {std::to_string(id)});
  if (!e) return Fail(e.error());
  // The old keys go first, so an entry committed twice leaves no stale key. If the id does not
  // exist, nothing is indexed.
  unindex(id);
  for (const auto& entry : *e) indexEntry(entry);
  return {};
}

Status Catalogue::Remove(int64_t id) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  Stmt s(db_, "DELETE FROM entries WHERE id = ?");
  if (!s.ok()) return Fail(sqlError(db_, "remove"));
  s.bind(1, id);
  if (s.step() != SQLITE_DONE) return Fail(sqlError(db_, "remove"));
  unindex(id);
  return {};
}

Result<bool> Catalogue::Holds(const std::string& copy) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // Matches both the stored form and the path as given, so a row written either way is found. ?1
  // and ?2 are each bound once and used twice.
  Stmt s(db_, "SELECT 1 FROM entries WHERE backup IN (?1, ?2) OR occupant IN (?1, ?2) LIMIT 1");
  if (!s.ok()) return Fail(sqlError(db_, "lookup"));
  s.bind(1, stored(copy));
  s.bind(2, copy);
  int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqlError(db_, "lookup"));
}

Status Catalogue::Renamed(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // Either column may hold the copy, so both are rewritten, to the stored form of the new name.
  for (const char* sql : {"UPDATE entries SET backup = ?1 WHERE backup IN (?2, ?3)",
                          "UPDATE entries SET occupant = ?1 WHERE occupant IN (?2, ?3)"}) {
    Stmt s(db_, sql);
    if (!s.ok()) return Fail(sqlError(db_, "rename"));
    s.bind(1, stored(to));
    s.bind(2, stored(from));
    s.bind(3, from);
    if (s.step() != SQLITE_DONE) return Fail(sqlError(db_, "rename"));
  }
  return {};
}

Status Catalogue::SetCopies(int64_t id, const std::string& backup, const std::string& occupant) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // Changes only the names; the copies' sizes and CRCs stay as recorded.
  Stmt s(db_, "UPDATE entries SET backup = ?, occupant = ? WHERE id = ?");
  if (!s.ok()) return Fail(sqlError(db_, "update"));
  s.bind(1, stored(backup));
  s.bind(2, stored(occupant));
  s.bind(3, id);
  if (s.step() != SQLITE_DONE) return Fail(sqlError(db_, "update"));
  return {};
}

Result<std::vector<CatalogueEntry>> Catalogue::query(const std::string& sql,
                                                     const std::vector<std::string>& args) {
  Stmt s(db_, sql.c_str());
  if (!s.ok()) return Fail(sqlError(db_, "query"));
  // Every argument is bound as text. An integer column such as id applies numeric affinity to a
  // text like "42" before comparing.
  for (size_t i = 0; i < args.size(); ++i) s.bind(static_cast<int>(i + 1), args[i]);
  std::vector<CatalogueEntry> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(readEntry(s, dir_));
  if (rc != SQLITE_DONE) return Fail(sqlError(db_, "query"));
  return out;
}

Result<std::optional<CatalogueEntry>> Catalogue::Get(int64_t id) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // Prepared once as a persistent statement and kept until the destructor. Stmt(get_) resets it
  // after each use.
  if (get_ == nullptr) {
    const std::string sql = std::string("SELECT ") + kColumns + " FROM entries WHERE id = ?";
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &get_, nullptr) != SQLITE_OK) {
      // get_ is set back to null so the next call tries again.
      get_ = nullptr;
      return Fail(sqlError(db_, "get"));
    }
  }
  Stmt s(get_);
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<CatalogueEntry>(readEntry(s, dir_));
  if (rc == SQLITE_DONE) return std::optional<CatalogueEntry>();
  return Fail(sqlError(db_, "get"));
}

std::vector<int64_t> Catalogue::FindByInode(uint64_t dev, uint64_t ino) {
  MutexLock lock(mu_);
  std::vector<int64_t> ids;
  for (auto [i, end] = byInode_.equal_range({dev, ino}); i != end; ++i) ids.push_back(i->second);
  // Newest id first.
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

std::vector<int64_t> Catalogue::FindByContent(int64_t size, int64_t mtimeNs) {
  MutexLock lock(mu_);
  std::vector<int64_t> ids;
  const InodeKey key{static_cast<uint64_t>(size), static_cast<uint64_t>(mtimeNs)};
  for (auto [i, end] = byContent_.equal_range(key); i != end; ++i) ids.push_back(i->second);
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

Result<std::optional<CatalogueEntry>> Catalogue::Follow(int64_t id, const std::string& path,
                                                        const FileIdentity& now) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // Moves a committed entry to a new path: path, output_path and result_file all become that path,
  // and the result takes its new dev, ino and ctime. Size and mtime stay, since the bytes are the
  // same.
  Stmt s(db_,
         "UPDATE entries SET path = ?1, output_path = ?1, result_file = ?1, result_dev = ?2,"
         " result_ino = ?3, result_ctime = ?4 WHERE id = ?5 AND committed = 1");
  if (!s.ok()) return Fail(sqlError(db_, "follow"));
  s.bind(1, path);
  s.bind(2, int64_t(now.dev));
  s.bind(3, int64_t(now.ino));
  s.bind(4, now.ctimeNs);
  s.bind(5, id);
  if (s.step() != SQLITE_DONE) return Fail(sqlError(db_, "follow"));
  auto e = query(std::string("SELECT ") + kColumns + " FROM entries WHERE id = ?", {std::to_string(id)});
  if (!e) return Fail(e.error());
  unindex(id);
  // An unknown id yields no row. It stays unindexed, and the result is empty.
  if (e->empty()) return std::optional<CatalogueEntry>();
  indexEntry(e->front());
  return std::optional<CatalogueEntry>(std::move(e->front()));
}

Result<std::vector<CatalogueEntry>> Catalogue::Under(const std::string& dir) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  const std::string base = std::string("SELECT ") + kColumns + " FROM entries";
  // An empty dir or "/" selects every entry.
  if (dir.empty() || dir == "/") return query(base + " ORDER BY id", {});
  auto [from, to] = below(dir);
  std::string self = dir;
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  // path = self also selects an entry whose own path is dir, as when a file's path is passed.
  return query(base + " WHERE path = ? OR (path >= ? AND path < ?) ORDER BY id", {self, from, to});
}

Result<std::vector<CatalogueEntry>> Catalogue::OwnNamesUnder(const std::string& dir) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  // An empty dir means the whole tree.
  auto [from, to] = below(dir.empty() ? "/" : dir);
  // In place, with a name of its own: the WebP conversions.
  return query(std::string("SELECT ") + kColumns +
                   " FROM entries WHERE committed = 1 AND replacing = 1 AND " + kOwnNameSql +
                   " AND path >= ? AND path < ? ORDER BY id",
               {from, to});
}

Result<std::vector<CatalogueEntry>> Catalogue::Committed() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  return query(std::string("SELECT ") + kColumns + " FROM entries WHERE committed = 1 ORDER BY id", {});
}

const CatalogueEntry* CatalogueReader::Get(int64_t id) {
  // The first kOneByOne calls each read one row. The next call loads all committed entries in one
  // pass, and then answers from memory. If that load fails, all_ stays true and every later id
  // falls back to a single read.
  if (!all_ && ++gets_ > kOneByOne) {
    all_ = true;
    if (auto all = c_.Committed(); all) {
      committed_.reserve(all->size());
      for (auto& e : *all) committed_.emplace(e.id, std::move(e));
    } else {
      LogWarn("%v", all.error());
    }
  }
  if (all_) {
    auto it = committed_.find(id);
    if (it != committed_.end()) return &it->second;
    // Committed after the pass: read on its own.
  }
  auto e = c_.Get(id);
  if (!e) {
    LogWarn("%v", e.error());
    return nullptr;
  }
  // The returned pointer to one_ is overwritten by the next call that reads a single row.
  one_ = std::move(*e);
  return one_ ? &*one_ : nullptr;
}

int Catalogue::Repair() {
  // Uncommitted rows are collected under mu_, and the lock is released before the loop, since
  // Commit and Remove each take mu_.
  std::vector<CatalogueEntry> open;
  {
    MutexLock lock(mu_);
    if (db_ == nullptr) return 0;
    auto r = query(std::string("SELECT ") + kColumns + " FROM entries WHERE committed = 0", {});
    if (!r) {
      LogWarn("%v", r.error());
      return 0;
    }
    open = std::move(*r);
  }
  for (const auto& e : open) {
    struct stat st {};
    // The result is at its name with the recorded identity, change time aside, so the rename
    // happened before the crash.
    if (::stat(e.resultFile.c_str(), &st) == 0 && sameIdentity(e.result, st, false)) {
      // The result took its name before the crash. A WebP made in place whose original name
      // still holds the original (the backup's bytes, as recorded) is finished as the run would
      // have: the name goes, the original lives on in the backup. A file there with other bytes
      // is the user's and stays (the entry then says the name is taken).
      struct stat p {};
      if (e.replacing && e.ownName() && ::lstat(e.path.c_str(), &p) == 0 && !e.backup.empty()) {
        // Both hold the bytes recorded of the backup: the backup is whole and the name is the
        // original's (one read of each).
        auto recorded = [&](const std::string& file) {
          auto c = CheckFile(file);
          return c && c->size == e.backupSize && c->crc == e.backupCrc;
        };
        // Both files are checked against the size and CRC recorded for the backup. A read error
        // counts as a mismatch, and the name is then left alone.
        if (recorded(e.backup) && recorded(e.path)) {
          if (::unlink(e.path.c_str()) != 0) {
            LogWarn("catalogue: the compression of %v to WebP had finished but %v stays: %v", e.path,
                    e.path, Error::FromErrno(errno, "remove " + e.path));
          }
        }
      }
      struct stat o {};
      FileIdentity original = e.original;
      // A result with its own name leaves the original in place, so the original's identity is
      // taken from disk where it can be read.
      if (!e.replacing && ::stat(e.path.c_str(), &o) == 0) original = FileIdentity::Of(o);
      if (auto c = Commit(e.id, FileIdentity::Of(st), original); !c) {
        LogWarn("%v", c.error());
        continue;
      }
      LogInfo("catalogue: the compression of %v had finished; its entry is kept", e.path);
      continue;
    }
    // The result never took its name: a copy is needed no more where the file it copies is
    // still there with the same bytes.
    auto redundant = [](const std::string& copy, const std::string& of) {
      // No copy needs nothing kept. A comparison that fails counts as different, so the copy
      // stays.
      if (copy.empty()) return true;
      auto same = SameBytes(of, copy);
      return same && *same;
    };
    const bool backupDone = redundant(e.backup, e.path);
    const bool occupantDone = redundant(e.occupant, e.outputPath);
    if (!backupDone || !occupantDone) {
      LogWarn("catalogue: the compression of %v did not finish and its files changed since; "
              "its copies are kept (%v %v)", e.path, e.backup, e.occupant);
      continue;
    }
    // Failures to unlink are ignored; the row is removed either way.
    if (!e.backup.empty()) (void)::unlink(e.backup.c_str());
    if (!e.occupant.empty()) (void)::unlink(e.occupant.c_str());
    if (auto r = Remove(e.id); !r) {
      LogWarn("%v", r.error());
      continue;
    }
    LogInfo("catalogue: the compression of %v did not finish; its copies are removed", e.path);
  }
  // Counts every uncommitted entry found, whether it was finished, removed or kept.
  return static_cast<int>(open.size());
}

Result<Catalogue::Totals> Catalogue::Count() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Fail(errorCatalogueUnavailable);
  Stmt s(db_,
         "SELECT count(*), sum((backup != '') + (occupant != '')),"
         " sum(CASE WHEN backup != '' THEN backup_size ELSE 0 END"
         " + CASE WHEN occupant != '' THEN occupant_size ELSE 0 END) FROM entries");
  if (!s.ok() || s.step() != SQLITE_ROW) return Fail(sqlError(db_, "count"));
  return Totals{s.i64(0), s.i64(1), s.i64(2)};
}

}  // namespace vok
