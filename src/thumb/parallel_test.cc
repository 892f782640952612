// Resizes run on several compression workers at once and previews on request threads: the same
// calls on several threads must give what they give on one.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "thumb/jpeg_scale.h"
#include "thumb/test_util.h"
#include "thumb/thumbnail.h"

namespace vok {
namespace {

TEST(ThumbParallel, SameResultsOnManyThreads) {
  testing::TempDir d;
  ASSERT_TRUE(testing::Sh("cd " + d.path() + " && convert -size 300x200 plasma:fractal a.jpg && convert -size 64x48 "
                          "gradient:red-blue t.jpg && cp a.jpg e.jpg && exiftool -q -overwrite_original "
                          "'-ThumbnailImage<=t.jpg' e.jpg && convert -size 500x300 plasma:fractal -strip p.png"));
  auto resize = Resize(d / "a.jpg", "", 150, 90);
  auto png = MakeThumbnail(d / "p.png");
  auto exif = MakeThumbnail(d / "e.jpg");
  ASSERT_TRUE(resize && png && exif);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        auto r = Resize(d / "a.jpg", "", 150, 90);
        auto p = MakeThumbnail(d / "p.png");
        auto e = MakeThumbnail(d / "e.jpg");
        good[t] += r && *r == *resize && p && p->pix == png->pix && e && e->pix == exif->pix;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 5));
}

}  // namespace
}  // namespace vok
