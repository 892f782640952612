// The registry's indexes of its images (manager.h), built for size: 100,000 registered images
// are held at a time, and each costs what its entries in these take.
//   TagTable  a multimap from 32-bit tags (hashes) to pointers, in two flat arrays: 12 bytes a
//             slot, where a node-based map takes about 40 with its bucket.
//   KeyIndex  images by the tags of their files' keys (two entries per image).
//   PathIndex images by their Path, the path stored once, in the image.
//   IdIndex   images by id, in ascending id order, holding the registry's references.
// None is thread-safe: the owner's lock guards them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vok {

class TaskImage;

// Open addressing with linear probing over any number of slots (a tag's home is its mixed value
// scaled to the table, so the table grows by half rather than doubling), at most four fifths
// full. Deletion shifts the entries behind back into place, so no tombstones pile up. A tag is
// only a candidate: the caller checks what the pointer leads to.
template <class T>
class TagTable {
 public:
  void Insert(uint32_t tag, T* p) {
    if ((size_ + 1) * 5 > cap_ * 4) grow(std::max<size_t>(16, cap_ + cap_ / 2));
    size_t i = home(tag);
    while (ptrs_[i] != nullptr) i = next(i);
    tags_[i] = tag;
    ptrs_[i] = p;
    ++size_;
  }
  // Takes out the entry of `p` under `tag`, if there is one.
  void Erase(uint32_t tag, const T* p) {
    if (cap_ == 0) return;
    size_t i = home(tag);
    for (; ptrs_[i] != nullptr; i = next(i)) {
      if (tags_[i] == tag && ptrs_[i] == p) break;
    }
    if (ptrs_[i] == nullptr) return;
    // Backward shift: an entry behind moves into the hole unless its home lies after the hole.
    for (size_t j = next(i); ptrs_[j] != nullptr; j = next(j)) {
      if (distance(home(tags_[j]), j) >= distance(i, j)) {
        tags_[i] = tags_[j];
        ptrs_[i] = ptrs_[j];
        i = j;
      }
    }
    ptrs_[i] = nullptr;
    --size_;
  }
  // The first entry under `tag` that `match` accepts; null when none does.
  template <class F>
  T* Find(uint32_t tag, F match) const {
    if (cap_ == 0) return nullptr;
    for (size_t i = home(tag); ptrs_[i] != nullptr; i = next(i)) {
      if (tags_[i] == tag && match(ptrs_[i])) return ptrs_[i];
    }
    return nullptr;
  }
  // Room for `n` entries without growing (by half at least, as inserts would: a reserve per
  // batch of a walk must not rebuild the table for every batch).
  void Reserve(size_t n) {
    const size_t cap = (n * 5 + 3) / 4;
    if (cap > cap_) grow(std::max({size_t{16}, cap, cap_ + cap_ / 2}));
  }
  size_t size() const { return size_; }

 private:
  size_t home(uint32_t tag) const {
    // The multiply spreads tags that differ only in their low bits.
    const uint32_t mixed = tag * 0x9E3779B1u;
    return static_cast<size_t>((static_cast<uint64_t>(mixed) * cap_) >> 32);
  }
  size_t next(size_t i) const { return i + 1 == cap_ ? 0 : i + 1; }
  // How many steps from slot `from` forward to slot `to`.
  size_t distance(size_t from, size_t to) const { return to >= from ? to - from : to + cap_ - from; }
  void grow(size_t cap) {
    std::unique_ptr<uint32_t[]> tags(new uint32_t[cap]);
    std::unique_ptr<T*[]> ptrs(new T*[cap]());
    tags.swap(tags_);
    ptrs.swap(ptrs_);
    const size_t old = cap_;
    cap_ = cap;
    for (size_t k = 0; k < old; ++k) {
      if (ptrs[k] == nullptr) continue;
      size_t i = home(tags[k]);
      while (ptrs_[i] != nullptr) i = next(i);
      tags_[i] = tags[k];
      ptrs_[i] = ptrs[k];
    }
  }

  std::unique_ptr<uint32_t[]> tags_;  // a slot's tag, meaningful where its pointer is set
  std::unique_ptr<T*[]> ptrs_;        // null: the slot is empty
  size_t cap_ = 0;
  size_t size_ = 0;
};

// The 32-bit tag of a 64-bit key hash.
inline uint32_t KeyTag(uint64_t key) {
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
}

// Images under the tags of their files' keys; a hit is a candidate for the caller to check.
using KeyIndex = TagTable<TaskImage>;

// Images by their Path. `PathOf` reads an image's path (the image type is incomplete here).
class PathIndex {
 public:
  TaskImage* Find(std::string_view path) const {
    return table_.Find(Tag(path), [&](TaskImage* img) { return PathOf(img) == path; });
  }
  // False (nothing added) when an image of that path is there.
  bool Insert(TaskImage* img) {
    const uint32_t tag = Tag(PathOf(img));
    if (table_.Find(tag, [&](TaskImage* o) { return PathOf(o) == PathOf(img); })) return false;
    table_.Insert(tag, img);
    return true;
  }
  void Erase(TaskImage* img) { table_.Erase(Tag(PathOf(img)), img); }
  void Reserve(size_t n) { table_.Reserve(n); }
  size_t size() const { return table_.size(); }

 private:
  static std::string_view PathOf(const TaskImage* img);
  static uint32_t Tag(std::string_view path) {
    return KeyTag(std::hash<std::string_view>{}(path));
  }
  TagTable<TaskImage> table_;
};

// The registered images by id, holding the registry's references: one array in ascending id
// order (ids are given in that order, so an image is appended), 24 bytes an image. A removed
// image leaves its id behind, without its reference, until removed ones outnumber the rest; then
// the array is compacted.
class IdIndex {
 public:
  void Insert(std::shared_ptr<TaskImage> img);
  // The image of `id`; null when none is registered.
  const std::shared_ptr<TaskImage>* Find(uint64_t id) const;
  // Drops the reference of `id`'s image, if registered.
  void Erase(uint64_t id);
  // Room for `n` images (doubling at least, as appends would; room not used is never touched).
  void Reserve(size_t n) {
    const size_t need = n + (entries_.size() - live_);
    if (need > entries_.capacity()) entries_.reserve(std::max(need, 2 * entries_.capacity()));
  }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Calls `f` with each image, in ascending id order.
  template <class F>
  void ForEach(F f) const {
    for (const Entry& e : entries_) {
      if (e.img) f(e.img);
    }
  }

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<TaskImage> img;  // null: removed
  };
  std::vector<Entry>::const_iterator lowerBound(uint64_t id) const {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const Entry& e, uint64_t v) { return e.id < v; });
  }
  std::vector<Entry> entries_;  // ascending ids
  size_t live_ = 0;             // entries with an image
};

}  // namespace vok
