// One Include call's registration of the files its walk finds, under the registry's lock.
//
// The rules: a path registered before is skipped; one file is one image (another spelling of a
// registered file is turned away); the new images get their ids in ascending byte order of their
// paths; a file that is, by the catalogue, the result an earlier process wrote comes back
// compressed; WebP results made in place below the roots (whose original names the walk cannot
// meet) join in path order.
//
// The speed: while the files come in strictly ascending byte order (the usual case: no name
// sorts before '/' where folders and files meet), each is registered as it comes; in that order
// it gets the id and the checks it would get after a sort, and the work is done while the walk
// waits for the kernel. A file out of that order takes back what was registered so far (and the
// files those registrations turned away): all are then sorted with the rest at the end.
#include <algorithm>
#include <optional>

#include "base/log.h"
#include "engine/temp_names.h"
#include "task/manager.h"

namespace vok {

class taskManager::Inclusion {
 public:
  Inclusion(taskManager& m, const std::vector<std::string>& roots)
      : m_(m), roots_(roots), reader_(m.cache_.catalogue()), wasEmpty_(m.id2image.empty()) {}

  // The calls below run inside Include, which holds the registry's lock for the whole
  // inclusion (the analysis cannot follow the lock through this object's reference).

  // The files of one batch of the walk, in walk order.
  void take(FoundBatch& batch) {
    m_.mu_.AssertHeld();
    if (inOrder_) m_.growIndexes(batch.size());
    for (auto& f : batch) {
      if (inOrder_ && !lastPath_.empty() && !(lastPath_ < f.Path)) {
        if (registeredBefore(f.Path)) continue;  // skipped as always: the order does not matter
        takeBack();
      }
      // With no image registered before, no path found can be registered already (those
      // registered as they came sort before it).
      if (!wasEmpty_ && m_.has(f.Path)) continue;
      Fresh fresh{std::move(f.Path), f.Size, std::move(f.Keys), f.Identity, std::nullopt};
      if (inOrder_) {
        takeInOrder(std::move(fresh));
      } else {
        fresh_.push_back(std::move(fresh));
      }
    }
  }

  // WebP results made in place below the roots, found by the catalogue (rare).
  void addOwnNames() {
    m_.mu_.AssertHeld();
    std::vector<Fresh> ownNames;
    for (const auto& root : roots_) {
      auto abs = AbsolutePath(root);
      if (!abs) continue;
      auto entries = m_.cache_.catalogue().OwnNamesUnder(cleanPath(*abs));
      if (!entries) {
        LogWarn("%v", entries.error());
        continue;
      }
      for (auto& e : *entries) {
        // A file at the original's name is the walk's to register (it is the user's now); the
        // result itself is checked when the image is made.
        if (m_.has(e.path) || OriginalNameTaken(e)) continue;
        auto keys = IdentifyImageFile(e.resultFile);
        if (!keys) continue;
        std::string path = e.path;
        const int64_t size = e.originalSize;
        ownNames.push_back({std::move(path), size, *keys, {}, std::move(e)});
      }
    }
    if (ownNames.empty()) return;
    if (inOrder_) takeBack();
    for (auto& o : ownNames) fresh_.push_back(std::move(o));
  }

  // The files not registered as they came, sorted and registered; returns every new image in
  // ascending byte order of their paths.
  std::vector<std::shared_ptr<TaskImage>> finish() {
    m_.mu_.AssertHeld();
    if (fresh_.empty()) return std::move(added_);
    // A path found twice is kept once, with its later metadata.
    std::stable_sort(fresh_.begin(), fresh_.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    auto last = std::unique(fresh_.rbegin(), fresh_.rend(),
                            [](const auto& a, const auto& b) { return a.path == b.path; });
    fresh_.erase(fresh_.begin(), last.base());
    added_.reserve(added_.size() + fresh_.size());
    m_.growIndexes(fresh_.size());
    for (auto& f : fresh_) {
      if (m_.hasFile(f.keys)) continue;
      std::shared_ptr<TaskImage> img;
      if (f.ownName) {
        // No file of that name exists: there is nothing to register but the result.
        img = TaskImage::Reattach(*f.ownName, f.path);
        if (!img) continue;
      } else {
        img = makeImage(f);
      }
      m_.registerImage(img, f.keys);
      added_.push_back(std::move(img));
    }
    return std::move(added_);
  }

 private:
  // A file not registered yet.
  struct Fresh {
    std::string path;
    int64_t size;
    FileKeys keys;
    FileIdentity seen;  // as the walk found it (none for an image taken back)
    // A WebP made in place, whose original name the walk cannot meet: its catalogue entry.
    std::optional<CatalogueEntry> ownName;
  };

  // Registered before this call (not by it).
  bool registeredBefore(const std::string& path) REQUIRES(m_.mu_) {
    const TaskImage* img = m_.path2image.Find(path);
    return img != nullptr && (added_.empty() || img->ID < added_.front()->ID);
  }

  void takeInOrder(Fresh f) REQUIRES(m_.mu_) {
    lastPath_ = f.path;
    // One file is one image: two would keep two backups of it, and restoring both would leave
    // the file with whichever came last, a compressed one.
    if (m_.hasFile(f.keys)) {
      turnedAway_.push_back(std::move(f));
      return;
    }
    auto img = makeImage(f);
    m_.registerImage(img, f.keys);
    added_.push_back(std::move(img));
    addedKeys_.push_back(f.keys);
  }

  // Leaves the in-order path: what was registered (and turned away) so far waits for the sort.
  void takeBack() REQUIRES(m_.mu_) {
    inOrder_ = false;
    for (size_t i = 0; i < added_.size(); ++i) {
      fresh_.push_back({added_[i]->Path, added_[i]->OriginalSize, std::move(addedKeys_[i]), {},
                        std::nullopt});
      m_.unregister(added_[i]);
    }
    added_.clear();
    addedKeys_.clear();
    for (auto& t : turnedAway_) fresh_.push_back(std::move(t));
    turnedAway_.clear();
  }

  // The image of a file: re-attached by the catalogue, or new (taking `f.path`).
  std::shared_ptr<TaskImage> makeImage(Fresh& f) REQUIRES(m_.mu_) {
    if (auto img = m_.reattach(reader_, f.path, f.keys, f.seen)) return img;
    return NewTaskImage(std::move(f.path), f.size);
  }

  taskManager& m_;
  const std::vector<std::string>& roots_;
  CatalogueReader reader_;
  const bool wasEmpty_;
  bool inOrder_ = true;
  std::string lastPath_;  // of the last file registered or turned away in order
  std::vector<Fresh> turnedAway_;  // in order, not registered: another path of a registered file
  std::vector<Fresh> fresh_;       // to be sorted and registered at the end
  std::vector<std::shared_ptr<TaskImage>> added_;
  std::vector<FileKeys> addedKeys_;  // the keys of added_ while registering in order
};

std::vector<std::shared_ptr<TaskImage>> taskManager::Include(Chan<std::vector<std::string>>* progress,
                                                             const std::vector<std::string>& paths,
                                                             std::vector<PathProblem>* unwalked) {
  // Every path is made absolute before anything is recorded of it: an image and its catalogue
  // entry name the file wherever the server or vok-originals runs from. (A path that cannot be
  // made absolute is walked as given, and fails there.)
  std::vector<std::string> roots;
  roots.reserve(paths.size());
  for (const auto& p : paths) {
    auto abs = p.empty() ? Result<std::string>(p) : AbsolutePath(p);
    roots.push_back(abs ? *abs : p);
  }
  MutexLock lock(mu_);
  Chan<FoundBatch> found;
  std::thread walker([&] {
    GrepImagesChan(found, roots, &cache_.journal(), unwalked);
    found.Close();
  });
  // On every way out (an exception included) the walk is stopped and joined.
  struct Join {
    Chan<FoundBatch>& ch;
    std::thread& t;
    ~Join() {
      ch.Close();
      if (t.joinable()) t.join();
    }
  } join{found, walker};
  Inclusion inclusion(*this, roots);
  while (auto batch = found.Recv()) {
    if (progress) {
      std::vector<std::string> names;
      names.reserve(batch->size());
      for (auto& f : *batch) names.push_back(std::move(f.Name));
      progress->Send(std::move(names));
    }
    inclusion.take(*batch);
  }
  inclusion.addOwnNames();
  return inclusion.finish();
}

}  // namespace vok
