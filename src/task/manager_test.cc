// The registry, the waiting queue and the dispatcher with its workers, against fake encoders.
#include "task/manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/settings.h"
#include "engine/errors.h"
#include "engine/fake_tools.h"
#include "task/test_cache.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using testing::MustRead;
using testing::TempDir;
using testing::WorkingFakes;

void Touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  testing::MustWrite(p, "not decoded");
}

// Include with a consumer of the progress names, as the RPC layer does.
std::vector<std::shared_ptr<TaskImage>> IncludeAll(taskManager& m, std::vector<std::string> paths,
                                                   std::vector<std::string>* names = nullptr) {
  Chan<std::vector<std::string>> progress;
  std::vector<std::string> seen;
  std::thread consumer([&] {
    while (auto n = progress.Recv()) seen.insert(seen.end(), n->begin(), n->end());
  });
  auto added = m.Include(&progress, paths);
  progress.Close();
  consumer.join();
  if (names) *names = seen;
  return added;
}

std::vector<std::string> PathsOf(const std::vector<std::shared_ptr<TaskImage>>& imgs) {
  std::vector<std::string> out;
  for (const auto& i : imgs) out.push_back(i->Path);
  return out;
}

TEST(ImageQueue, OrderIdentityAndRemoval) {
  ImageQueue q;
  auto a = NewTaskImage("/a", 1), b = NewTaskImage("/b", 1), c = NewTaskImage("/c", 1);
  q.Append(a);
  q.Append(b);
  q.Append(a);  // already waiting: keeps its place
  q.Append(c);
  EXPECT_EQ(q.Length(), 3u);
  EXPECT_EQ(q.IndexOf(c.get()), 2);
  q.Remove(b.get());
  q.Remove(b.get());
  EXPECT_EQ(q.IndexOf(b.get()), -1);
  EXPECT_FALSE(q.Contains(b.get()));
  q.Remove(a.get());
  q.Append(a);  // queued again after a removal: at the tail, once
  EXPECT_EQ(q.Length(), 2u);
  EXPECT_EQ(q.IndexOf(a.get()), 1);
  EXPECT_EQ(q.Pop(), c);
  EXPECT_EQ(q.Pop(), a);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Length(), 0u);
}

// Removing and queueing again many times over keeps one entry per image and the order of the
// last queueing (the removed entries are dropped on the way, not served).
TEST(ImageQueue, ChurnKeepsOrderAndOneEntryEach) {
  ImageQueue q;
  std::vector<std::shared_ptr<TaskImage>> imgs;
  for (int i = 0; i < 50; ++i) imgs.push_back(NewTaskImage("/i" + std::to_string(i), 1));
  for (int round = 0; round < 20; ++round) {
    for (auto& img : imgs) {
      q.Remove(img.get());
      q.Append(img);
    }
  }
  q.Remove(imgs[0].get());
  q.Append(imgs[0]);
  ASSERT_EQ(q.Length(), imgs.size());
  for (size_t i = 1; i < imgs.size(); ++i) EXPECT_EQ(q.Pop(), imgs[i]);
  EXPECT_EQ(q.Pop(), imgs[0]);
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(Include, RegistersNewFilesInPathOrderAndReportsEveryName) {
  testing::TestCache cache_;
  taskManager m(*cache_, 1);
  TempDir d;
  for (const char* f : {"b.png", "a.jpg", "c/d.gif", "skip.txt"}) Touch(d / f);
  std::vector<std::string> names;
  auto added = IncludeAll(m, {d.path()}, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.png", "d.gif"}));
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(PathsOf(added), (std::vector<std::string>{d / "a.jpg", d / "b.png", d / "c/d.gif"}));
  EXPECT_EQ(added[1]->ID, added[0]->ID + 1);
  EXPECT_EQ(added[2]->ID, added[0]->ID + 2);
  EXPECT_EQ(added[0]->OriginalSize, 11);
  EXPECT_EQ(m.GetImage(added[1]->ID), added[1]);

  // Again, with a file of the folder named twice: every name reported, nothing new, no id used.
  added = IncludeAll(m, {d.path(), d / "a.jpg", d / "missing"}, &names);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.png", "d.gif", "a.jpg"}));
  Touch(d / "e.png");
  added = IncludeAll(m, {d / "e.png", d / "e.png"});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->ID, m.GetImage(added[0]->ID)->ID);
  EXPECT_EQ(m.Count(), 4u);
  EXPECT_TRUE(IncludeAll(m, {}).empty());
}

// One file under two spellings is one image, whichever spelling comes first and also when both
// come in one call (the first in byte order is kept). Two images of one file would keep two
// backups of it, and restoring both would leave the file with the later one: a compressed copy.
TEST(Include, OneFileUnderTwoSpellingsIsOneImage) {
  testing::TestCache cache_;
  struct Case {
    const char* name;
    std::string a, b;
    std::string keep;  // the path registered when both come in one call
  };
  TempDir d;
  Touch(d / "data/Pictures/2023/y.jpg");
  fs::create_directory_symlink(d / "data/Pictures", d / "Pictures");
  Touch(d / "real.jpg");
  fs::create_directories(d / "s");
  fs::create_symlink("../real.jpg", d / "s/link.jpg");
  Touch(d / "orig.png");
  fs::create_directories(d / "h");
  fs::create_hard_link(d / "orig.png", d / "h/hard.png");
  Touch(d / "odd/z.gif");
  const Case cases[] = {
      {"a link in the middle of the path", d / "data/Pictures/2023", d / "Pictures/2023",
       d / "Pictures/2023/y.jpg"},
      {"a link to the file", d / "real.jpg", d / "s", d / "real.jpg"},
      {"a hard link", d / "orig.png", d / "h/hard.png", d / "h/hard.png"},
      {"the folder under another spelling", d / "odd/z.gif", d / "odd/./z.gif", d / "odd/./z.gif"},
  };
  for (const auto& c : cases) {
    for (bool swap : {false, true}) {
      const std::string& first = swap ? c.b : c.a;
      const std::string& second = swap ? c.a : c.b;
      taskManager m(*cache_, 1);
      auto one = IncludeAll(m, {first});
      ASSERT_EQ(one.size(), 1u) << c.name;
      std::vector<std::string> names;
      EXPECT_TRUE(IncludeAll(m, {second}, &names).empty()) << c.name << " swap=" << swap;
      EXPECT_EQ(names.size(), 1u) << c.name;  // found and reported, not registered
      EXPECT_EQ(m.Count(), 1u) << c.name;
      // Once the first is removed, the other spelling is free to be included.
      m.Remove({one[0]->ID});
      EXPECT_EQ(IncludeAll(m, {second}).size(), 1u) << c.name;
    }
    taskManager m(*cache_, 1);
    auto both = IncludeAll(m, {c.a, c.b});
    ASSERT_EQ(both.size(), 1u) << c.name;
    EXPECT_EQ(both[0]->Path, c.keep) << c.name;
  }
}

// Files are registered as they come while the walk order is the byte order of their paths; a
// folder name with a byte below '/' ("b-c" after "b" in the walk, before "b/" in byte order)
// breaks that order late in the walk. The result is the same as for a tree walked out of order
// from the start: byte order, consecutive ids, one image per file (of two names of one file the
// first in byte order), every earlier registration of the call taken back from the registry,
// and an image registered before the call left alone.
TEST(Include, TheWalkLeavingPathOrderLateGivesTheSameImagesAsFromTheStart) {
  testing::TestCache cache_;
  TempDir d;
  for (const char* f : {"a/1.jpg", "a/2.jpg", "b/3.jpg", "b/4.jpg", "b-c/5.jpg"}) Touch(d / f);
  fs::create_hard_link(d / "b/4.jpg", d / "b-c/0.jpg");  // first in byte order, last in the walk
  fs::create_hard_link(d / "a/2.jpg", d / "a/2b.jpg");   // in walk order already
  taskManager m(*cache_, 1);
  ASSERT_EQ(IncludeAll(m, {d / "a/1.jpg"}).size(), 1u);  // registered before
  std::vector<std::string> names;
  auto added = IncludeAll(m, {d.path()}, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"1.jpg", "2.jpg", "2b.jpg", "3.jpg", "4.jpg", "0.jpg",
                                             "5.jpg"}));
  EXPECT_EQ(PathsOf(added), (std::vector<std::string>{d / "a/2.jpg", d / "b-c/0.jpg",
                                                      d / "b-c/5.jpg", d / "b/3.jpg"}));
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(added[i]->ID, added[0]->ID + i) << added[i]->Path;
    EXPECT_EQ(m.GetImage(added[i]->ID), added[i]) << added[i]->Path;
  }
  EXPECT_EQ(m.Count(), 5u);
  // Every path of the tree is known, under every name: nothing new.
  EXPECT_TRUE(IncludeAll(m, {d.path()}).empty());
  EXPECT_TRUE(IncludeAll(m, {d / "b/4.jpg", d / "a/2b.jpg"}).empty());
}

// The registry's knowledge of a file is checked against the disk: a file replaced at its path
// (an editor's save: a new inode) is still the image of its path, and a hard link that the
// replacement split off is a file of its own now.
TEST(Include, ReplacedFilesAreJudgedAsTheyAreNow) {
  testing::TestCache cache_;
  TempDir d;
  Touch(d / "p/a.jpg");
  fs::create_directory_symlink(d / "p", d / "q");
  fs::create_hard_link(d / "p/a.jpg", d / "h.jpg");
  taskManager m(*cache_, 1);
  ASSERT_EQ(IncludeAll(m, {d / "p/a.jpg"}).size(), 1u);
  testing::MustWrite(d / "new.jpg", "saved by an editor");
  fs::rename(d / "new.jpg", d / "p/a.jpg");
  EXPECT_TRUE(IncludeAll(m, {d / "q/a.jpg"}).empty());  // the same place
  EXPECT_EQ(IncludeAll(m, {d / "h.jpg"}).size(), 1u);  // the old inode, another file now
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
  }
  std::shared_ptr<TaskImage> Jpeg(taskManager& m, const std::string& name) {
    testing::MakeCameraJpeg(dir_ / name, 48, 32);
    auto added = IncludeAll(m, {dir_ / name});
    return added.empty() ? nullptr : added[0];
  }
  // Records the hook calls in order.
  struct Events {
    Mutex mu;
    std::vector<std::string> list GUARDED_BY(mu);
    void Add(std::string e) {
      MutexLock l(mu);
      list.push_back(std::move(e));
    }
    std::vector<std::string> Get() {
      MutexLock l(mu);
      return list;
    }
  };
  CompressHooks Recording(Events& ev) {
    CompressHooks h;
    h.OnCompressStart = [&ev](const auto& i) { ev.Add("start " + std::to_string(i->ID)); };
    h.OnCompressSuccess = [&ev](const auto& i, const CompressOutcome&) { ev.Add("ok " + std::to_string(i->ID)); };
    h.OnCompressFailed = [&ev](const auto& i, const Error& e) {
      ev.Add("fail " + std::to_string(i->ID) + " " + e.text());
    };
    return h;
  }
  static bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 300 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
  }

  WorkingFakes fakes_;
  testing::TestCache cache_{fakes_.bin.settings()};
  TempDir dir_;
};

TEST_F(ManagerTest, CompressQueuesInRequestOrderAndSkipsUnknownIds) {
  taskManager m(*cache_, 1);  // not started: the queue keeps what was put in it
  auto a = Jpeg(m, "a.jpg"), b = Jpeg(m, "b.jpg");
  auto opts = std::make_shared<const CompressOptions>();
  m.Compress({b->ID, 999999, a->ID, b->ID}, opts);
  EXPECT_EQ(m.waitingQueue.Pop(), b);
  EXPECT_EQ(m.waitingQueue.Pop(), a);
  EXPECT_EQ(m.waitingQueue.Pop(), nullptr);
  EXPECT_EQ(a->Option(), opts);
  m.Compress({}, opts);  // every registered image
  EXPECT_EQ(m.waitingQueue.Length(), 2u);
  m.Restore({a->ID, 424242});  // a waiting image leaves the queue
  EXPECT_EQ(m.waitingQueue.IndexOf(a.get()), -1);
  m.Remove({b->ID});
  EXPECT_EQ(m.waitingQueue.Length(), 0u);
  EXPECT_EQ(m.GetImage(b->ID), nullptr);
  EXPECT_EQ(m.Count(), 1u);
}

// A relative path is made absolute before anything is recorded: the image (and a catalogue
// entry of its compression) names the file wherever the server or vok-originals runs from.
TEST_F(ManagerTest, RelativePathsAreMadeAbsolute) {
  taskManager m(*cache_, 1);
  fs::create_directories(dir_ / "sub");
  testing::MakeCameraJpeg(dir_ / "sub/a.jpg", 16, 16);
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto added = IncludeAll(m, {"sub"});
  fs::current_path(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->Path, dir_ / "sub/a.jpg");
}

// What a reloaded UI rebuilds its grid from, and what Restore and Remove say of each id.
TEST_F(ManagerTest, ListingShowsEachImagesStateAndRequestsAnswerPerId) {
  taskManager m(*cache_, 1);
  Events ev;
  m.SetHooks(Recording(ev));
  auto a = Jpeg(m, "a.jpg"), b = Jpeg(m, "b.jpg"), c = Jpeg(m, "c.jpg");
  testing::MustWrite(dir_ / "b.jpg", "no longer a picture");
  auto states = [&] {
    std::vector<std::pair<uint64_t, ImageState>> out;
    for (const auto& s : m.List()) out.emplace_back(s.image->ID, s.state);
    return out;
  };
  using S = ImageState;
  EXPECT_EQ(states(), (decltype(states()){{a->ID, S::Included}, {b->ID, S::Included},
                                          {c->ID, S::Included}}));
  auto opts = std::make_shared<const CompressOptions>();
  m.Compress({b->ID, a->ID}, opts);  // not started yet: both wait
  EXPECT_EQ(states(), (decltype(states()){{a->ID, S::Queued}, {b->ID, S::Queued},
                                          {c->ID, S::Included}}));
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 4; }));
  std::vector<ImageStatus> listed = m.List();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].state, S::Compressed);
  EXPECT_EQ(listed[0].compressedPath, a->Path);
  EXPECT_EQ(listed[0].compressedSize, a->CompressedSize.load());
  EXPECT_GT(listed[0].compressedSize, 0);
  EXPECT_EQ(listed[1].state, S::Failed);
  EXPECT_EQ(listed[1].error, "FORMAT_NOT_SUPPORTED");
  EXPECT_EQ(listed[2].state, S::Included);

  using O = IdOutcome;
  auto outcomes = [](const std::vector<IdResult>& rs) {
    std::vector<std::pair<uint64_t, O>> out;
    for (const auto& r : rs) out.emplace_back(r.id, r.outcome);
    return out;
  };
  EXPECT_EQ(outcomes(m.Restore({a->ID, b->ID, 999999, a->ID})),
            (decltype(outcomes({})){{a->ID, O::Restored}, {b->ID, O::NotCompressed},
                                     {999999, O::UnknownId}, {a->ID, O::NotCompressed}}));
  EXPECT_EQ(m.List()[0].state, S::Included);
  EXPECT_EQ(outcomes(m.Remove({c->ID, c->ID, 999999})),
            (decltype(outcomes({})){{c->ID, O::Removed}, {c->ID, O::UnknownId},
                                     {999999, O::UnknownId}}));
  EXPECT_EQ(m.List().size(), 2u);
}

TEST_F(ManagerTest, OneSlotRunsImagesOneAfterAnotherWithOneOutcomeEach) {
  taskManager m(*cache_, 1);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  auto a = Jpeg(m, "a.jpg"), b = Jpeg(m, "b.jpg"), c = Jpeg(m, "c.jpg");
  testing::MustWrite(dir_ / "b.jpg", "no longer a picture");
  m.Compress({a->ID, b->ID, c->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 6; })) << ev.Get().size();
  auto id = [](const auto& i) { return std::to_string(i->ID); };
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"start " + id(a), "ok " + id(a), "start " + id(b),
                                                "fail " + id(b) + " FORMAT_NOT_SUPPORTED",
                                                "start " + id(c), "ok " + id(c)}));
  // Queued again while compressed: a start and ALREADY_COMPRESSED, no file touched.
  ByteVec before = MustRead(dir_ / "a.jpg");
  m.Compress({a->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 8; }));
  EXPECT_EQ(ev.Get()[7], "fail " + id(a) + " ALREADY_COMPRESSED");
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), before);
}

TEST_F(ManagerTest, RemoveDropsCacheFilesAndKeepsTheResult) {
  taskManager m(*cache_, 2);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  auto a = Jpeg(m, "a.jpg");
  m.Compress({a->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 2; }));
  ASSERT_TRUE(a->IsCompressed);
  ASSERT_TRUE(a->ThumbnailImagePath(*cache_).has_value());
  ByteVec result = MustRead(dir_ / "a.jpg");
  m.Remove({a->ID});
  EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
  EXPECT_EQ(testing::ListDir(cache_ / "thumbnail"), testing::Names{});
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), result);
  auto again = IncludeAll(m, {dir_ / "a.jpg"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0]->ID, a->ID);
  EXPECT_FALSE(again[0]->IsCompressed);
}

// A compressed image's file has a new inode; the other spelling of it is still the same image.
TEST_F(ManagerTest, TheOtherSpellingOfACompressedImageIsNotASecondImage) {
  taskManager m(*cache_, 1);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  fs::create_directories(dir_ / "data/2023");
  fs::create_directory_symlink(dir_ / "data", dir_ / "Pictures");
  auto a = Jpeg(m, "data/2023/y.jpg");
  ASSERT_TRUE(a);
  const ByteVec original = MustRead(a->Path);
  m.Compress({a->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 2; }));
  ASSERT_TRUE(a->IsCompressed) << ev.Get()[1];
  EXPECT_TRUE(IncludeAll(m, {dir_ / "Pictures/2023"}).empty());
  EXPECT_TRUE(IncludeAll(m, {dir_ / "Pictures/2023/y.jpg"}).empty());
  m.Restore({a->ID});
  EXPECT_EQ(MustRead(dir_ / "Pictures/2023/y.jpg"), original);
}

// A registered image whose file became a FIFO (or a link to one) blocks nothing: compression,
// preview, restore and removal all answer at once.
TEST_F(ManagerTest, AFifoInPlaceOfAnImageBlocksNothing) {
  for (bool viaLink : {false, true}) {
    taskManager m(*cache_, 1);
    Events ev;
    m.SetHooks(Recording(ev));
    ASSERT_TRUE(m.Start().has_value());
    auto a = Jpeg(m, "f.jpg");
    ASSERT_TRUE(a);
    fs::remove(a->Path);
    if (viaLink) {
      ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
      fs::create_symlink(dir_ / "pipe", a->Path);
    } else {
      ASSERT_EQ(::mkfifo(a->Path.c_str(), 0644), 0);
    }
    m.Compress({a->ID}, std::make_shared<const CompressOptions>());
    ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 2; }));
    EXPECT_EQ(ev.Get()[1].rfind("fail ", 0), 0u) << ev.Get()[1];
    auto thumb = a->ThumbnailImagePath(*cache_);
    ASSERT_FALSE(thumb.has_value());
    EXPECT_NE(thumb.error().text().find("not a regular file"), std::string::npos) << thumb.error().text();
    m.Restore({a->ID});
    m.Remove({a->ID});
    EXPECT_EQ(m.Count(), 0u);
    fs::remove(a->Path);
    fs::remove(dir_ / "pipe");
  }
}

TEST_F(ManagerTest, ParallelRequestsWhileWorkersRun) {
  // Inclusion, queueing, restore, removal and lookups from several threads while two workers
  // compress: every image ends with exactly one outcome and the registry stays consistent.
  taskManager m(*cache_, 2);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  for (int i = 0; i < 8; ++i) testing::MakeCameraJpeg(dir_ / ("p" + std::to_string(i) + ".jpg"), 24, 24);
  std::vector<std::thread> ts;
  Mutex includedMu;
  std::vector<uint64_t> included;  // under includedMu
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&] {
      auto added = IncludeAll(m, {dir_.path()});
      std::vector<uint64_t> ids;
      for (const auto& i : added) ids.push_back(i->ID);
      {
        MutexLock lock(includedMu);
        included.insert(included.end(), ids.begin(), ids.end());
      }
      m.Compress(ids, std::make_shared<const CompressOptions>());
      m.Compress({}, std::make_shared<const CompressOptions>());
      for (uint64_t id = 0; id < 20; ++id) {
        if (auto img = m.GetImage(id)) (void)img->OriginalImagePath();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Count(), 8u);
  // The ids the inclusions gave (ids are process-wide: other tests' images have used some).
  std::vector<uint64_t> all;
  {
    MutexLock lock(includedMu);
    all = included;
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  ASSERT_EQ(all.size(), 8u);
  for (uint64_t id : all) EXPECT_NE(m.GetImage(id), nullptr) << id;
  // Every image was queued at least once: each ends compressed exactly once (a later queueing
  // of it fails with ALREADY_COMPRESSED), and every start has its one outcome.
  auto count = [](const std::vector<std::string>& e, const std::string& what) {
    return std::count(e.begin(), e.end(), what);
  };
  auto settled = [&] {
    auto e = ev.Get();
    for (uint64_t id : all)
      if (count(e, "ok " + std::to_string(id)) == 0) return false;
    return m.waitingQueue.Length() == 0 &&
           std::count_if(e.begin(), e.end(), [](auto& s) { return s.rfind("start", 0) == 0; }) * 2 ==
               static_cast<long>(e.size());
  };
  ASSERT_TRUE(WaitFor(settled)) << ::testing::PrintToString(ev.Get());
  {
    auto e = ev.Get();
    for (uint64_t id : all) {
      const std::string i = std::to_string(id);
      EXPECT_EQ(count(e, "ok " + i), 1) << id;
      EXPECT_EQ(count(e, "start " + i), count(e, "ok " + i) + count(e, "fail " + i + " ALREADY_COMPRESSED"))
          << id;
    }
  }
  m.Restore(all);
  for (int i = 0; i < 8; ++i) {
    auto p = dir_ / ("p" + std::to_string(i) + ".jpg");
    EXPECT_EQ(testing::Sh("exiftool -s3 -Make " + testing::Quote(p)).value_or("?"), "Cam\n") << p;
  }
  m.Remove(all);
  EXPECT_EQ(m.Count(), 0u);
}

// A Restore that comes while the image is being compressed waits for the run, and the run's
// outcome stays what it was: SUCCESS with the size it measured, not a failure made up from the
// restored state. The Restore then brings the original back, and the image is out of the queue.
// A Restore of an image under compression ends the run: the encoder is stopped, the run ends
// with one FAILED outcome (COMPRESS_CANCELLED), the original is as it was, the Restore answers
// at once, and a copy queued again meanwhile is taken out of the queue. Requests for other
// images are served while the encoder runs.
TEST_F(ManagerTest, RestoreDuringACompressionEndsIt) {
  taskManager m(*cache_, 1);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  auto a = Jpeg(m, "a.jpg");
  auto other = Jpeg(m, "other.jpg");
  const ByteVec original = MustRead(dir_ / "a.jpg");
  fakes_.bin.Add("cjpeg-mod", "sleep 30; cat '" + fakes_.jpeg_result + "'");
  m.Compress({a->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 1; }));
  // Queued again behind the running one: the Restore must take it out as well.
  m.Compress({a->ID}, std::make_shared<const CompressOptions>());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m.waitingQueue.IndexOf(a.get()), 0);
  // Meanwhile every request for another image is answered at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.GetImage(other->ID), other);
  ASSERT_TRUE(other->ThumbnailImagePath(*cache_).has_value());
  m.Restore({other->ID});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // A thumbnail of the image under compression too: it is made from the original.
  ASSERT_TRUE(a->ThumbnailImagePath(*cache_).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  const auto t1 = std::chrono::steady_clock::now();
  m.Restore({a->ID});
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
  const std::string id = std::to_string(a->ID);
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() >= 2; }));
  EXPECT_EQ(ev.Get()[1], "fail " + id + " COMPRESS_CANCELLED");
  EXPECT_FALSE(a->IsCompressed);
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original);
  EXPECT_EQ(m.waitingQueue.IndexOf(a.get()), -1);
  EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
  EXPECT_EQ(cache_.catalogue().Under("").value().size(), 0u);
  EXPECT_EQ(dir_.List(), (testing::Names{"a.jpg", "other.jpg"}));
  // Nothing compresses it again: a later image runs and ends, and the list holds its two only.
  fakes_.bin.Add("cjpeg-mod", "cat '" + fakes_.jpeg_result + "'");
  auto b = Jpeg(m, "b.jpg");
  m.Compress({b->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 4; })) << ev.Get().size();
  EXPECT_EQ(ev.Get()[2], "start " + std::to_string(b->ID));
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original);
}

// A Remove of an image under compression ends the run the same way and forgets the image; the
// original is as it was and nothing of the run is left in the cache.
TEST_F(ManagerTest, RemoveDuringACompressionEndsIt) {
  taskManager m(*cache_, 1);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  auto a = Jpeg(m, "a.jpg");
  const ByteVec original = MustRead(dir_ / "a.jpg");
  fakes_.bin.Add("cjpeg-mod", "sleep 30; cat '" + fakes_.jpeg_result + "'");
  m.Compress({a->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  m.Remove({a->ID});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(m.GetImage(a->ID), nullptr);
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() >= 2; }));
  EXPECT_EQ(ev.Get()[1], "fail " + std::to_string(a->ID) + " COMPRESS_CANCELLED");
  EXPECT_EQ(MustRead(dir_ / "a.jpg"), original);
  EXPECT_EQ(testing::ListDir(cache_ / "backup"), testing::Names{});
  EXPECT_EQ(cache_.catalogue().Under("").value().size(), 0u);
  EXPECT_EQ(dir_.List(), testing::Names{"a.jpg"});
}

// A worker that meets an exception after START still sends exactly one outcome, and its slot
// is free for the next image.
TEST_F(ManagerTest, AnExceptionAfterStartStillEndsWithOneOutcome) {
  taskManager m(*cache_, 1);
  Events ev;
  CompressHooks h = Recording(ev);
  std::atomic<int> starts{0};
  h.OnCompressStart = [&ev, &starts](const auto& i) {
    ev.Add("start " + std::to_string(i->ID));
    if (starts++ == 0) throw std::runtime_error("the start broke");
  };
  m.SetHooks(std::move(h));
  ASSERT_TRUE(m.Start().has_value());
  auto a = Jpeg(m, "a.jpg"), b = Jpeg(m, "b.jpg");
  testing::LogMute mute;
  m.Compress({a->ID, b->ID}, std::make_shared<const CompressOptions>());
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 4; })) << ev.Get().size();
  const std::string ia = std::to_string(a->ID), ib = std::to_string(b->ID);
  EXPECT_EQ(ev.Get(), (std::vector<std::string>{"start " + ia,
                                                "fail " + ia + " compression ended by an exception: the start broke",
                                                "start " + ib, "ok " + ib}));
}

}  // namespace
}  // namespace vok

namespace vok {
namespace {

// Admission by memory through the dispatcher: fake cjpeg-mod runs that each wait for the test's
// word, on pictures whose headers declare their cost (16 MB per run + 13.1 bytes a pixel): two
// small ones fit a 40 MB budget together, a 2000 x 2000 one (68 MB) is over it and runs alone,
// and a small one queued behind it does not overtake it.
TEST_F(ManagerTest, AdmissionKeepsOrderAndRunsTheLargeImageAlone) {
  TempDir gate;
  // Each run takes the next ticket (mkdir is atomic) and waits for go<ticket>.
  fakes_.bin.Add("cjpeg-mod", "i=0; until mkdir '" + gate.path() +
                                  "'/t$i 2>/dev/null; do i=$((i+1)); done; "
                                  "while [ ! -e '" + gate.path() + "'/go$i ]; do sleep 0.01; done; "
                                  "cat '" + fakes_.jpeg_result + "'");
  taskManager m(*cache_, 4, int64_t{40} << 20);
  Events ev;
  m.SetHooks(Recording(ev));
  ASSERT_TRUE(m.Start().has_value());
  auto a = Jpeg(m, "a.jpg"), b = Jpeg(m, "b.jpg");
  testing::MakeCameraJpeg(dir_ / "x.jpg", 2000, 2000);
  auto x = IncludeAll(m, {dir_ / "x.jpg"}).at(0);
  auto c = Jpeg(m, "c.jpg");
  m.Compress({a->ID, b->ID, x->ID, c->ID}, std::make_shared<const CompressOptions>());
  auto has = [&](const std::string& e) {
    auto l = ev.Get();
    return std::find(l.begin(), l.end(), e) != l.end();
  };
  auto id = [](const auto& i) { return std::to_string(i->ID); };
  auto go = [&](int ticket) { testing::MustWrite(gate / ("go" + std::to_string(ticket)), ""); };
  ASSERT_TRUE(WaitFor([&] { return has("start " + id(a)) && has("start " + id(b)); }));
  go(0);
  go(1);
  ASSERT_TRUE(WaitFor([&] { return has("start " + id(x)); }));
  go(2);
  ASSERT_TRUE(WaitFor([&] { return has("start " + id(c)); }));
  go(3);
  ASSERT_TRUE(WaitFor([&] { return ev.Get().size() == 8; })) << ev.Get().size();
  auto l = ev.Get();
  auto at = [&](const std::string& prefix, const std::shared_ptr<TaskImage>& i) {
    for (size_t k = 0; k < l.size(); ++k) {
      if (l[k].rfind(prefix + " " + id(i), 0) == 0) return static_cast<int>(k);
    }
    return -1;
  };
  auto ended = [&](const std::shared_ptr<TaskImage>& i) {
    return std::max(at("ok", i), at("fail", i));
  };
  // x starts after both small runs ended, and c only after x ended.
  EXPECT_GT(at("start", x), ended(a));
  EXPECT_GT(at("start", x), ended(b));
  EXPECT_GT(at("start", c), ended(x));
  for (const auto& i : {a, b, x, c}) EXPECT_GE(ended(i), 0) << i->Path;
}

}  // namespace
}  // namespace vok
