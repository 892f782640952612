#include "score/cli.h"

#include <cstdio>

#include "score/score_files.h"
#include "score/ssimulacra2.h"

namespace vok::score {

std::string ScoreUsage() {
  return "usage: vok-score ORIGINAL DISTORTED\n"
         "Prints the SSIMULACRA 2.1 score of DISTORTED against ORIGINAL (JPEG, PNG, GIF or\n"
         "WebP files of the same size): 100 identical, 90 visually lossless, 70 high quality,\n"
         "50 medium, 30 low, 10 very low, below 0 extreme distortion.\n";
}

std::string FormatScore(double score) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", score);
  return buf;
}

int RunScoreCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    out << ScoreUsage();
    return kExitScored;
  }
  if (args.size() != 2) {
    err << ScoreUsage();
    return kExitError;
  }
  Image pictures[2];
  for (int i = 0; i < 2; ++i) {
    auto img = DecodeForScore(args[i]);
    if (!img) {
      const std::string why = img.error().Is(ErrUnknownFormat)
                                  ? "not a JPEG, PNG, GIF or WebP picture"
                                  : img.error().text();
      err << "vok-score: " << args[i] << ": " << why << "\n";
      return kExitError;
    }
    pictures[i] = std::move(*img);
  }
  auto score = Ssimulacra2(pictures[0], pictures[1]);
  if (!score) {
    err << "vok-score: " << score.error().text();
    if (score.error().Is(ErrScoreSizeMismatch)) {
      err << " (" << pictures[0].width << "x" << pictures[0].height << " and "
          << pictures[1].width << "x" << pictures[1].height << ")";
    }
    err << "\n";
    return kExitError;
  }
  out << FormatScore(*score) << "\n";
  return kExitScored;
}

}  // namespace vok::score
