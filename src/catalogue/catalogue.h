// The catalogue of what this back end did to the user's files, kept in the cache directory
// (catalogue.db, SQLite in WAL mode) so that it outlives the process: one entry per compression
// that wrote a result, with where the original and any file the result replaced are kept. It is
// what finds a backup; the backup's file name is only a name.
//
// Crash-safe order, the same as the journal's: an entry is written and flushed (synchronous
// commit) before the result takes the user's file name, with the identity the result will have
// there (`Add`); it is marked committed once the rename is on disk (`Commit`). An entry left
// uncommitted by a crash is settled at start-up (`Repair`): the result took its name (committed
// then) or it did not (the copies go where the user's files still hold the same bytes).
//
// Thread-safe: every call takes the catalogue's own lock `mu_`, a leaf held only around its
// SQLite statements and its in-memory index; it may be taken under the registry's and an
// image's lock, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "catalogue/placement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vok {

struct CatalogueEntry {
  int64_t id = 0;
  std::string path;        // the image's path as it was included
  bool replacing = false;  // in place: `backup` holds the original
  std::string format;      // the requested target format ("", "webp_lossy", "webp_lossless")
  std::string outputDir;   // the requested output folder ("" in place)
  std::string outputPath;  // the name the result took
  std::string resultFile;  // the file that received the result (a linked image's target)
  std::string linkText;    // a linked image converted to WebP in place: the link's text
  // The result as written, and (compressions into another name) the original at `path` as it
  // was after the run. Change times are taken once the result has its name (Commit).
  FileIdentity result;
  FileIdentity original;
  // The CRC-32 of the result's bytes as written (-1: not recorded, entries of older versions):
  // what re-attaches a result met at another path or on another device.
  int64_t resultCrc = -1;
  int64_t originalSize = 0;  // the original's size in bytes
  std::string backup;        // the original's copy ("" when the original stayed at `path`)
  uint32_t backupCrc = 0;
  int64_t backupSize = 0;
  std::string occupant;  // the copy of the file that stood at `outputPath` ("" when none)
  uint32_t occupantCrc = 0;
  int64_t occupantSize = 0;
  int64_t time = 0;  // when it was written, seconds since the epoch (UTC)
  bool committed = false;

  // The result has a name of its own (Placement's rule): another folder, or a WebP.
  bool ownName() const {
    return Placement::HasOwnName(replacing, ParseTargetFormat(format).value_or(TargetFormat::Same));
  }
  // The placement the entry stores, and the entry's fields from one.
  Placement placement() const;
  void setPlacement(const Placement& p);
};

// The CRC-32 and size of a file's bytes: what `verify` compares a kept copy against.
struct FileCheck {
  uint32_t crc = 0;
  int64_t size = 0;
};
Result<FileCheck> CheckFile(const std::string& path);

// What an entry says about the files now.
enum class EntryState {
  Compressed,  // the result is still what this back end wrote; restorable
  Gone,        // no file at the result's name; the original can be written back
  Changed,     // the file at the result's name is another one now (or, for a WebP made in
               // place, a file stands at the original's name again); the copies are kept
  Unfinished,  // the run did not finish (a crash before the rename, not settled yet)
};
const char* EntryStateName(EntryState s);
// Whether a WebP made in place has its original's name taken again: the file standing there is
// the user's now, and the original must not replace it.
bool OriginalNameTaken(const CatalogueEntry& e);
// Looks at the result's file (stat only).
EntryState StateOf(const CatalogueEntry& e);

// Every call of a catalogue that could not be opened fails with this error: nothing that needs
// an entry (a compression in place, a file replaced at an output name) can be done.
extern const Error errorCatalogueUnavailable;

class Catalogue {
 public:
  // Opens (creates) the catalogue file `file` and loads its index.
  static Result<std::unique_ptr<Catalogue>> Open(const std::string& file);
  // A catalogue that could not be opened (`why`): its file is left as it is, every call fails
  // with errorCatalogueUnavailable, and nothing is found in it.
  static std::unique_ptr<Catalogue> Unavailable(Error why);
  bool Available() const { return !why_.has_value(); }
  // Why it is unavailable ("" when it is available).
  std::string WhyUnavailable() const { return why_ ? why_->text() : std::string(); }
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Writes `e` uncommitted and flushed; returns its id.
  Result<int64_t> Add(const CatalogueEntry& e) EXCLUDES(mu_);
  // Entries whose results already have their names, written committed in one transaction (an
  // import of many at once; benchmarks fill a catalogue with it).
  Status AddCommitted(const std::vector<CatalogueEntry>& entries) EXCLUDES(mu_);
  // The result has its name: the change times are recorded and the entry joins the index.
  Status Commit(int64_t id, const FileIdentity& result, const FileIdentity& original) EXCLUDES(mu_);
  // The entry is done with (restored, or its copies deleted).
  Status Remove(int64_t id) EXCLUDES(mu_);
  // Whether an entry names the file `copy` as one of its copies (which must then be neither
  // overwritten nor deleted by another run).
  Result<bool> Holds(const std::string& copy) EXCLUDES(mu_);
  // A kept copy moved from `from` to `to` (set aside under another name).
  Status Renamed(const std::string& from, const std::string& to) EXCLUDES(mu_);
  // Points the entry's copies elsewhere ("" drops one); an entry with no copy left and nothing
  // at its result's name is removed.
  Status SetCopies(int64_t id, const std::string& backup, const std::string& occupant) EXCLUDES(mu_);

  Result<std::optional<CatalogueEntry>> Get(int64_t id) EXCLUDES(mu_);
  // Committed entries whose file the folder walk of Include meets at device `dev`, inode `ino`:
  // the result in place, the original of a compression into another name. Newest first.
  std::vector<int64_t> FindByInode(uint64_t dev, uint64_t ino) EXCLUDES(mu_);
  // Committed in-place entries whose result may have moved (or come back on another device) with
  // the same bytes: those with a recorded content check whose result had size `size` and
  // modification time `mtimeNs`. Newest first.
  std::vector<int64_t> FindByContent(int64_t size, int64_t mtimeNs) EXCLUDES(mu_);
  // The entry follows its result to `path`, the file now being `now` (same bytes, checked by the
  // caller): an image moved, its folder renamed, its drive back as another device. Returns the
  // entry as it now stands; none when no committed entry has that id.
  Result<std::optional<CatalogueEntry>> Follow(int64_t id, const std::string& path,
                                               const FileIdentity& now) EXCLUDES(mu_);
  // Entries whose path is `dir` or lies below it, in id order; "" or "/" gives all.
  Result<std::vector<CatalogueEntry>> Under(const std::string& dir) EXCLUDES(mu_);
  // Committed WebP-in-place entries below `dir` (their original names are gone, the walk does
  // not meet them).
  Result<std::vector<CatalogueEntry>> OwnNamesUnder(const std::string& dir) EXCLUDES(mu_);

  // Every committed entry, in id order.
  Result<std::vector<CatalogueEntry>> Committed() EXCLUDES(mu_);

  // Settles entries a crash left uncommitted; returns how many it handled, with one INFO line
  // each.
  int Repair() EXCLUDES(mu_);

  struct Totals {
    int64_t entries = 0;
    int64_t copies = 0;
    int64_t bytes = 0;
  };
  Result<Totals> Count() EXCLUDES(mu_);

 private:
  Catalogue(sqlite3* db, std::string dir, std::optional<Error> why = std::nullopt)
      : dir_(std::move(dir)), why_(std::move(why)), db_(db) {}
  // A copy's name as the catalogue stores it: relative to the cache directory when below it.
  std::string stored(const std::string& copy) const;
  Status exec(const char* sql) REQUIRES(mu_);
  Result<int64_t> insert(const CatalogueEntry& e, bool committed) REQUIRES(mu_);
  Status loadIndex() REQUIRES(mu_);
  Result<bool> hasColumn(const char* name) REQUIRES(mu_);
  void indexEntry(const CatalogueEntry& e) REQUIRES(mu_);
  void unindex(int64_t id) REQUIRES(mu_);
  Result<std::vector<CatalogueEntry>> query(const std::string& sql,
                                            const std::vector<std::string>& args) REQUIRES(mu_);

  const std::string dir_;  // the cache directory, absolute
  const std::optional<Error> why_;  // set on a catalogue that could not be opened
  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
  // Get's statement, prepared once: Include asks for an entry per file it re-attaches.
  sqlite3_stmt* get_ GUARDED_BY(mu_) = nullptr;
  struct InodeKey {
    uint64_t dev, ino;
    bool operator==(const InodeKey&) const = default;
  };
  struct InodeHash {
    size_t operator()(const InodeKey& k) const { return k.dev * 0x9e3779b97f4a7c15ULL ^ k.ino; }
  };
  std::unordered_multimap<InodeKey, int64_t, InodeHash> byInode_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, InodeKey> inodeOf_ GUARDED_BY(mu_);
  // The movable results by size and modification time (the same key shape: size, mtime).
  std::unordered_multimap<InodeKey, int64_t, InodeHash> byContent_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, InodeKey> contentOf_ GUARDED_BY(mu_);
};

// Entries read for many files in a row (one Include): the first few one at a time, then every
// committed entry in one pass over the catalogue, which costs less than a lookup per file once a
// large folder is included again. Not thread-safe: one per Include.
class CatalogueReader {
 public:
  explicit CatalogueReader(Catalogue& c) : c_(c) {}
  // The entry `id`; null when there is none (or it could not be read, with a WARN line). Valid
  // until the next call.
  const CatalogueEntry* Get(int64_t id);
  Catalogue& catalogue() { return c_; }
  // The entry `id` was changed since it was read: the next Get reads it again.
  void Forget(int64_t id) { committed_.erase(id); }

  static constexpr int kOneByOne = 64;

 private:
  Catalogue& c_;
  int gets_ = 0;
  bool all_ = false;
  std::optional<CatalogueEntry> one_;
  std::unordered_map<int64_t, CatalogueEntry> committed_;
};

// The files below the cache directory's "backup" folder (catalogued or kept aside) and their
// bytes.
struct CacheUsage {
  int64_t files = 0;
  int64_t bytes = 0;
};
CacheUsage MeasureBackups(const std::string& cacheDir);

// The catalogue file of the cache directory `cacheDir`.
std::string CatalogueFile(const std::string& cacheDir);

}  // namespace vok
