#include "task/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace vok {
namespace {

// Stand-ins for images: only their addresses are stored.
TaskImage* Img(uintptr_t n) { return reinterpret_cast<TaskImage*>(n * 16); }

std::vector<uintptr_t> Under(const KeyIndex& idx, uint64_t key) {
  std::vector<uintptr_t> out;
  idx.Any(key, [&](TaskImage* p) {
    out.push_back(reinterpret_cast<uintptr_t>(p) / 16);
    return false;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Against a std::multimap through random inserts and erases, with keys that crowd few homes
// (long runs of probing, erases from their middle) and keys repeated (several images under one).
TEST(KeyIndex, AgreesWithAMultimapThroughInsertsAndErases) {
  KeyIndex idx;
  std::multimap<uint64_t, uintptr_t> ref;
  std::mt19937_64 rng(7);
  uintptr_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = rng() % 64;  // many repeats
    if (ref.empty() || rng() % 3 != 0) {
      idx.Insert(key, Img(next));
      ref.emplace(key, next++);
    } else {
      auto it = std::next(ref.begin(), static_cast<long>(rng() % ref.size()));
      idx.Erase(it->first, Img(it->second));
      ref.erase(it);
    }
  }
  ASSERT_EQ(idx.size(), ref.size());
  for (uint64_t key = 0; key < 64; ++key) {
    std::vector<uintptr_t> want;
    for (auto [it, end] = ref.equal_range(key); it != end; ++it) want.push_back(it->second);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Under(idx, key), want) << key;
  }
  // An entry that is not there: nothing changes.
  idx.Erase(3, Img(next + 100));
  EXPECT_EQ(idx.size(), ref.size());
}

TEST(KeyIndex, AnyStopsAtTheFirstMatch) {
  KeyIndex idx;
  for (uintptr_t i = 1; i <= 5; ++i) idx.Insert(42, Img(i));
  int calls = 0;
  EXPECT_TRUE(idx.Any(42, [&](TaskImage*) { return ++calls == 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(idx.Any(43, [](TaskImage*) { return true; }));
  EXPECT_FALSE(KeyIndex().Any(42, [](TaskImage*) { return true; }));
}

}  // namespace
}  // namespace vok
