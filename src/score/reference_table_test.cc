// Our score against the published tool's on the pictures of testdata/ (expected.tsv, made by
// scripts/score-reference): within one point on every pair (the goal is one point above a
// score of 30; the table covers scores from -61 to 100 and all of them stay within it).
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "score/score_files.h"

namespace vok::score {
namespace {

struct Row {
  std::string original, distorted;
  double score = 0;
};

std::vector<Row> ReadTable(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Row r;
    std::getline(fields, r.original, '\t');
    std::getline(fields, r.distorted, '\t');
    fields >> r.score;
    rows.push_back(r);
  }
  return rows;
}

TEST(ReferenceTable, EveryPairWithinOnePointOfThePublishedTool) {
  const std::string dir = VOK_SCORE_TESTDATA;
  const auto rows = ReadTable(dir + "/expected.tsv");
  ASSERT_GE(rows.size(), 15u) << "table missing or short: " << dir << "/expected.tsv";
  double worst = 0;
  for (const Row& r : rows) {
    auto s = ScoreFiles(dir + "/" + r.original, dir + "/" + r.distorted);
    ASSERT_TRUE(s) << r.distorted << ": " << s.error().text();
    EXPECT_NEAR(*s, r.score, 1.0) << r.original << " vs " << r.distorted;
    if (r.original == r.distorted) EXPECT_EQ(*s, 100.0);
    worst = std::max(worst, std::abs(*s - r.score));
  }
  std::printf("largest deviation from the published tool: %.3f points over %zu pairs\n", worst,
              rows.size());
}

}  // namespace
}  // namespace vok::score
