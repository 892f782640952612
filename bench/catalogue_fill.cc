/*
 * Opens the catalogue in `cacheDir`, turns each regular file below `root` into one committed entry
 * whose path, output path and result file are the file itself, then writes them all with one
 * AddCommitted call and returns how many.
 */
#include "catalogue_fill.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "catalogue/catalogue.h"

namespace vok::bench {

Result<size_t> FillCatalogue(const std::string& root, const std::string& cacheDir) {
  auto cat = Catalogue::Open(CatalogueFile(cacheDir));
  if (!cat) return Fail(cat.error());
  std::vector<CatalogueEntry> entries;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    struct stat st {};
    // Any stat failure returns before AddCommitted, so nothing is written.
    if (::stat(f.path().c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + f.path().string()));
    CatalogueEntry e;
    e.path = e.outputPath = e.resultFile = f.path().string();
    e.replacing = true;
    e.result = FileIdentity::Of(st);
    e.originalSize = st.st_size + 1;
    e.backup = cacheDir + "/backup/" + std::to_string(entries.size());
    entries.push_back(std::move(e));
  }
  if (auto r = (*cat)->AddCommitted(entries); !r) return Fail(r.error());
  return entries.size();
}

}  // namespace vok::bench
