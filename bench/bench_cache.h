// A cache context for a benchmark: its journal and catalogue in `dir` (created), the tools of
// `binDir`. Exits the benchmark when the catalogue cannot be opened.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/journal.h"
#include "catalogue/catalogue.h"
#include "engine/exec.h"
#include "engine/temp_names.h"
#include "task/cache_context.h"

namespace vok::bench {

class BenchCache {
 public:
  BenchCache(const std::string& dir, const std::string& binDir)
      : journal_(pathJoin(dir, "journal")) {
    auto c = Catalogue::Open(CatalogueFile(dir));
    if (!c) {
      std::fprintf(stderr, "catalogue: %s\n", c.error().text().c_str());
      std::exit(1);
    }
    catalogue_ = std::move(*c);
    context_ = std::make_unique<CacheContext>(dir, journal_, *catalogue_, ToolSettings{binDir});
  }
  CacheContext& operator*() { return *context_; }
  CacheContext* operator->() { return context_.get(); }

 private:
  Journal journal_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<CacheContext> context_;
};

}  // namespace vok::bench
