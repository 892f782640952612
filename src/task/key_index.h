// A multimap from 64-bit keys to images, held in one array (open addressing, linear probing):
// 16 bytes an entry and no node of its own, where a node-based map takes about 40 with its
// bucket. The registry keeps two entries per registered image in one (manager.h). Deletion
// shifts the entries behind back into place, so no tombstones pile up. Not thread-safe: the
// owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vok {

class TaskImage;

class KeyIndex {
 public:
  void Insert(uint64_t key, TaskImage* img) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(std::max<size_t>(16, slots_.size() * 2));
    size_t i = home(key);
    while (slots_[i].img != nullptr) i = (i + 1) & mask();
    slots_[i] = {key, img};
    ++size_;
  }
  // Takes out the entry of `img` under `key`, if there is one.
  void Erase(uint64_t key, const TaskImage* img) {
    if (slots_.empty()) return;
    size_t i = home(key);
    for (; slots_[i].img != nullptr; i = (i + 1) & mask()) {
      if (slots_[i].key == key && slots_[i].img == img) break;
    }
    if (slots_[i].img == nullptr) return;
    // Backward shift: an entry behind moves into the hole unless its home lies after the hole.
    for (size_t j = (i + 1) & mask(); slots_[j].img != nullptr; j = (j + 1) & mask()) {
      if (((j - home(slots_[j].key)) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    --size_;
  }
  // Calls `f` with each image under `key` until it returns true; returns whether one did.
  template <class F>
  bool Any(uint64_t key, F f) const {
    if (slots_.empty()) return false;
    for (size_t i = home(key); slots_[i].img != nullptr; i = (i + 1) & mask()) {
      if (slots_[i].key == key && f(slots_[i].img)) return true;
    }
    return false;
  }
  // Room for `n` entries without growing.
  void Reserve(size_t n) {
    size_t cap = 16;
    while (n * 4 > cap * 3) cap *= 2;
    if (cap > slots_.size()) grow(cap);
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t key = 0;
    TaskImage* img = nullptr;  // null: empty
  };
  size_t mask() const { return slots_.size() - 1; }
  // Keys are hashes already; the multiply spreads those that differ only in their high bits.
  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 7) & mask();
  }
  void grow(size_t cap) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.img == nullptr) continue;
      size_t i = home(s.key);
      while (slots_[i].img != nullptr) i = (i + 1) & mask();
      slots_[i] = s;
      ++size_;
    }
  }

  std::vector<Slot> slots_;  // a power of two long, at most three quarters full
  size_t size_ = 0;
};

}  // namespace vok
