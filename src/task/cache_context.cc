#include "task/cache_context.h"

#include "engine/temp_names.h"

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
  auto cat = Catalogue::Open(CatalogueFile(dir));
  if (!cat) return Fail(cat.error());
  c.catalogue = std::move(*cat);
  c.catalogue->Repair();
  c.context = std::make_unique<CacheContext>(dir, *c.journal, *c.catalogue, std::move(tools));
  return c;
}

}  // namespace vok
