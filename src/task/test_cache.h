// Test harness of the task layer: a cache context of its own in a temporary folder (journal,
// catalogue, run locks), with the tool settings a test gives (a FakeToolDir's, or the real
// tool directory's).
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/test_support.h"
#include "catalogue/catalogue.h"
#include "engine/exec.h"
#include "task/cache_context.h"

namespace vok::testing {

class TestCache {
 public:
  explicit TestCache(ToolSettings tools = {}) : tools_(std::move(tools)), journal_(dir_ / "journal") {
    Reopen();
  }
  // As a new process would find it: the catalogue opened again (its index read from disk) and a
  // new context on it. Contexts and registries made before are gone with it.
  void Reopen() {
    context_.reset();
    catalogue_.reset();
    auto c = Catalogue::Open(CatalogueFile(dir_.path()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (c) catalogue_ = std::move(*c);
    context_ = std::make_unique<CacheContext>(dir_.path(), journal_, *catalogue_, tools_);
  }
  CacheContext& operator*() { return *context_; }
  CacheContext* operator->() { return context_.get(); }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  Journal& journal() { return journal_; }
  Catalogue& catalogue() { return *catalogue_; }

 private:
  TempDir dir_;
  ToolSettings tools_;
  Journal journal_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<CacheContext> context_;
};

}  // namespace vok::testing
