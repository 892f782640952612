#include "task/cache_context.h"

#include "engine/temp_names.h"
#include "task/kept_copies.h"

namespace vok {

std::string CacheContext::backupDir() const { return pathJoin(dir_, "backup"); }
std::string CacheContext::occupantDir() const { return pathJoin(dir_, "backup/occupied"); }
std::string CacheContext::thumbnailDir() const { return pathJoin(dir_, "thumbnail"); }

Result<OpenedCache> OpenCacheDir(const std::string& dir, ToolSettings tools) {
  OpenedCache c;
  // The claim comes first, so the repairs below never meet a live process's work.
  auto claimed = ClaimCacheDir(dir);
  if (!claimed) return Fail(claimed.error());
  c.claim = std::move(*claimed);
  c.journal = std::make_unique<Journal>(pathJoin(dir, "journal"));
  c.journal->Recover();
  // What a crash left unfinished is settled after the journal's repair took the temporary names
  // away.
  // A catalogue that cannot be opened (damaged, unreadable) is left as it is for a repair or a
  // salvage: the process goes on without one, and refuses what would need an entry.
  auto cat = Catalogue::Open(CatalogueFile(dir));
  if (cat) {
    c.catalogue = std::move(*cat);
    c.catalogue->Repair();
  } else {
    c.catalogue = Catalogue::Unavailable(cat.error());
  }
  c.context = std::make_unique<CacheContext>(dir, *c.journal, *c.catalogue, std::move(tools));
  ClearUnlistedBackups(*c.context);
  return c;
}

}  // namespace vok
