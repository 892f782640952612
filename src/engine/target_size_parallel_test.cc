// Target-size searches on every worker at once: several searches on pictures of one folder run
// in parallel, each on its own temporary names and side files, and each lands in its window.
// Fake encoders size their output by the width of the picture they read (the size model of the
// worked example), so the searches are deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/fake_tools.h"
#include "engine/pipeline.h"
#include "engine/target_size.h"

namespace vok {
namespace {

using testing::Names;
using testing::TempDir;

TEST(TargetSizeParallel, SearchesInOneFolder) {
  testing::WorkingFakes fakes;
  const std::string model =
      "set -- $(identify -ping -format '%w %h' \"$f\"); [ $1 -gt $2 ] && L=$1 || L=$2; "
      "n=$((20000 + 2980000 * L * L / 640000)); ";
  fakes.bin.Add("cjpeg-mod", "f=$last; " + model + "cat '" + fakes.jpeg_result +
                                 "'; head -c $((n - $(stat -c %s '" + fakes.jpeg_result +
                                 "'))) /dev/zero");
  fakes.bin.Add("pngquant-mod", "f=$1; o=${2#--output=}; " + model +
                                    "[ \"$f\" = \"$o\" ] || cp \"$f\" \"$o\"; truncate -s $n \"$o\"");
  TempDir dir;
  constexpr int kPerFormat = 3;
  std::vector<std::string> names;
  for (int i = 0; i < kPerFormat; ++i) {
    for (const char* ext : {"jpg", "png"}) {
      std::string name = "p" + std::to_string(i) + "." + ext;
      testing::MustSh("convert -seed " + std::to_string(i) + " -size 800x600 plasma:fractal '" +
                      (dir / name) + "'");
      names.push_back(name);
    }
  }
  std::vector<std::string> errors(names.size());
  std::vector<std::thread> threads;
  testing::LogMute mute;
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string p = dir / names[i];
      CompressOptions o;
      o.targetSize = 1000000;
      Status st = doCompress(fakes.engine(), p.substr(p.size() - 3), "", p, p, o);
      if (!st) errors[i] = st.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(errors[i], "") << names[i];
    auto size = getFileSize(dir / names[i]);
    ASSERT_TRUE(size.has_value());
    EXPECT_GE(*size, 900000) << names[i];
    EXPECT_LE(*size, 1000000) << names[i];
  }
  Names sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(dir.List(), sorted);  // no temporary name or side file left
}

}  // namespace
}  // namespace vok
