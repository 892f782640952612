/*
 * Checks that concurrent first requests share one inflated PNG, and that unknown names and bad
 * gzip input fail.
 */
#include "rpc/assets.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vok {
namespace {

TEST(FSByte, PlaceholderInflatesOnceForConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] {
      auto r = FSByte("/no-thumbnail.png");
      ASSERT_TRUE(r.has_value()) << r.error().text();
      got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  // Equal pointers, not just equal bytes, show that all eight threads got the single string made
  // inside call_once.
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());  // one shared inflation
  const std::string& png = *got[0];
  // PNG bytes 16 to 23 hold width and height as big-endian 32-bit values, so index 23 must exist.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR width and height: 205 x 205.
  EXPECT_EQ(static_cast<uint8_t>(png[19]), 205);
  EXPECT_EQ(static_cast<uint8_t>(png[23]), 205);
}

TEST(FSByte, UnknownNameAndBrokenGzip) {
  auto r = FSByte("/nope.png");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errorAssetNotFound));
  EXPECT_FALSE(Gunzip("not gzip at all").has_value());
  EXPECT_FALSE(Gunzip(std::string("\x1f\x8b\x08\x00", 4)).has_value());  // cut short
}

}  // namespace
}  // namespace vok
