#include "task/image_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "task/task_image.h"

namespace vok {
namespace {

// Stand-ins for images: only their addresses are stored.
TaskImage* Img(uintptr_t n) { return reinterpret_cast<TaskImage*>(n * 16); }

std::vector<uintptr_t> Under(const KeyIndex& idx, uint32_t tag) {
  std::vector<uintptr_t> out;
  idx.Find(tag, [&](TaskImage* p) {
    out.push_back(reinterpret_cast<uintptr_t>(p) / 16);
    return false;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Against a std::multimap through random inserts and erases, across many growths, with tags that
// crowd few homes (long runs of probing, erases from their middle, runs that wrap around the
// table's end) and tags repeated (several images under one).
TEST(KeyIndex, AgreesWithAMultimapThroughInsertsAndErases) {
  for (uint32_t spread : {64u, 100000u}) {
    KeyIndex idx;
    std::multimap<uint32_t, uintptr_t> ref;
    std::mt19937_64 rng(7);
    uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t tag = static_cast<uint32_t>(rng() % spread);
      if (ref.empty() || rng() % 3 != 0) {
        idx.Insert(tag, Img(next));
        ref.emplace(tag, next++);
      } else {
        auto it = std::next(ref.begin(), static_cast<long>(rng() % ref.size()));
        idx.Erase(it->first, Img(it->second));
        ref.erase(it);
      }
    }
    ASSERT_EQ(idx.size(), ref.size());
    for (const auto& [tag, img] : ref) {
      std::vector<uintptr_t> want;
      for (auto [it, end] = ref.equal_range(tag); it != end; ++it) want.push_back(it->second);
      std::sort(want.begin(), want.end());
      ASSERT_EQ(Under(idx, tag), want) << tag;
    }
    // An entry that is not there: nothing changes.
    idx.Erase(3, Img(next + 100));
    EXPECT_EQ(idx.size(), ref.size());
  }
}

TEST(KeyIndex, FindStopsAtTheFirstMatch) {
  KeyIndex idx;
  for (uintptr_t i = 1; i <= 5; ++i) idx.Insert(42, Img(i));
  int calls = 0;
  EXPECT_NE(idx.Find(42, [&](TaskImage*) { return ++calls == 2; }), nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(idx.Find(43, [](TaskImage*) { return true; }), nullptr);
  EXPECT_EQ(KeyIndex().Find(42, [](TaskImage*) { return true; }), nullptr);
}

// Paths that share a tag's home, and an image erased between others: each path finds its own
// image, a second image of a path is not taken, an erased one is gone.
TEST(PathIndex, FindsEachImageByItsPathOnly) {
  PathIndex idx;
  std::vector<std::shared_ptr<TaskImage>> imgs;
  for (int i = 0; i < 300; ++i) imgs.push_back(NewTaskImage("/p/" + std::to_string(i), 1));
  for (auto& img : imgs) ASSERT_TRUE(idx.Insert(img.get()));
  auto twin = NewTaskImage("/p/7", 1);
  EXPECT_FALSE(idx.Insert(twin.get()));
  for (int i = 0; i < 300; i += 3) idx.Erase(imgs[i].get());
  idx.Erase(twin.get());  // never in: nothing changes
  EXPECT_EQ(idx.size(), 200u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(idx.Find("/p/" + std::to_string(i)), i % 3 == 0 ? nullptr : imgs[i].get()) << i;
  }
  EXPECT_EQ(idx.Find("/p/"), nullptr);
}

// Against a std::map through inserts (mostly in id order, some out of it) and erases, across
// compactions; the index holds the only reference to an erased image until erased.
TEST(IdIndex, AgreesWithAMapAndDropsErasedImages) {
  IdIndex idx;
  std::map<uint64_t, std::weak_ptr<TaskImage>> ref;
  std::vector<std::shared_ptr<TaskImage>> late;  // made early, registered out of order
  std::mt19937_64 rng(11);
  for (int step = 0; step < 5000; ++step) {
    const auto r = rng() % 10;
    if (r < 6 || ref.empty()) {
      auto img = NewTaskImage("/i", 1);
      if (r == 0) {
        late.push_back(img);
        continue;
      }
      ref[img->ID] = img;
      idx.Insert(std::move(img));
    } else if (r == 6 && !late.empty()) {
      ref[late.back()->ID] = late.back();
      idx.Insert(std::move(late.back()));
      late.pop_back();
    } else {
      auto it = std::next(ref.begin(), static_cast<long>(rng() % ref.size()));
      idx.Erase(it->first);
      EXPECT_TRUE(it->second.expired());
      ref.erase(it);
    }
  }
  ASSERT_EQ(idx.size(), ref.size());
  std::vector<uint64_t> order;
  idx.ForEach([&](const std::shared_ptr<TaskImage>& img) { order.push_back(img->ID); });
  std::vector<uint64_t> want;
  for (const auto& [id, img] : ref) want.push_back(id);
  EXPECT_EQ(order, want);
  for (uint64_t id = 1; id <= want.back() + 1; ++id) {
    const auto* found = idx.Find(id);
    EXPECT_EQ(found != nullptr, ref.count(id) == 1) << id;
    if (found) {
      EXPECT_EQ((*found)->ID, id);
    }
  }
}

}  // namespace
}  // namespace vok
