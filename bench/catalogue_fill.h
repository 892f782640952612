// Fills a backup catalogue for the Include benchmarks: one committed entry per regular file
// below a folder, each the file as it is now (a result made in place), so that an Include of the
// folder re-attaches every file.
#pragma once

#include <string>

#include "base/error.h"

namespace vok::bench {

// The number of entries written.
Result<size_t> FillCatalogue(const std::string& root, const std::string& cacheDir);

}  // namespace vok::bench
