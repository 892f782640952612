/*
 * Holds the out-of-line members of the image indexes: PathIndex reads a path here, where the image
 * type is complete, and IdIndex keeps a sorted array whose erased entries stay as null slots until
 * compaction.
 */
#include "task/image_index.h"

#include "task/task_image.h"

namespace vok {

std::string_view PathIndex::PathOf(const TaskImage* img) { return img->Path; }

void IdIndex::Insert(std::shared_ptr<TaskImage> img) {
  const uint64_t id = img->ID;
  if (entries_.empty() || entries_.back().id < id) {
    entries_.push_back({id, std::move(img)});
    ++live_;
    return;
  }
  // Out of order (not the registry's way): put in its place, or back in its removed slot.
  auto at = entries_.begin() + (lowerBound(id) - entries_.cbegin());
  if (at != entries_.end() && at->id == id) {
    // Counts the image only when its slot was empty; replacing a live image leaves the count
    // unchanged.
    if (!at->img) ++live_;
    at->img = std::move(img);
    return;
  }
  entries_.insert(at, Entry{id, std::move(img)});
  ++live_;
}

const std::shared_ptr<TaskImage>* IdIndex::Find(uint64_t id) const {
  auto it = lowerBound(id);
  if (it == entries_.end() || it->id != id || !it->img) return nullptr;
  return &it->img;
}

void IdIndex::Erase(uint64_t id) {
  auto it = entries_.begin() + (lowerBound(id) - entries_.cbegin());
  if (it == entries_.end() || it->id != id || !it->img) return;
  it->img.reset();
  --live_;
  const size_t removed = entries_.size() - live_;
  // Compacts only when removed entries outnumber live ones and number at least 64, e.g. 65 removed
  // against 64 live.
  if (removed <= live_ || removed < 64) return;
  std::erase_if(entries_, [](const Entry& e) { return !e.img; });
  entries_.shrink_to_fit();
}

}  // namespace vok
