/*
 * Runs the vok-score command: RunScoreCommand checks the argument count, decodes both files with
 * DecodePair, scores them with Ssimulacra2 and writes the FormatScore text to `out`. Each failure
 * writes one "vok-score: ..." line to `err` and returns kExitError.
 */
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
  // Three decimals, rounded: a score of 88.74512 prints as "88.745".
  std::snprintf(buf, sizeof buf, "%.3f", score);
  return buf;
}

int RunScoreCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is given only when the flag is the sole argument; "--help x" falls through to the count
  // check and exits 2.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    out << ScoreUsage();
    return kExitScored;
  }
  if (args.size() != 2) {
    err << ScoreUsage();
    return kExitError;
  }
  std::string failed;
  // DecodePair names in `failed` the file that could not be read, which prefixes the message.
  auto pictures = DecodePair(args[0], args[1], &failed);
  if (!pictures) {
    // An unknown format gets a fixed wording; any other error keeps its own text.
    const std::string why = pictures.error().Is(errorUnknownFormat)
                                ? "not a JPEG, PNG, GIF or WebP picture"
                                : pictures.error().text();
    err << "vok-score: " << failed << ": " << why << "\n";
    return kExitError;
  }
  const Image& original = pictures->first;
  const Image& distorted = pictures->second;
  auto score = Ssimulacra2(original, distorted);
  if (!score) {
    // No newline yet, so the sizes below land on the same line.
    err << "vok-score: " << score.error().text();
    if (score.error().Is(ErrScoreSizeMismatch)) {
      err << " (" << original.width << "x" << original.height << " and " << distorted.width
          << "x" << distorted.height << ")";
    }
    err << "\n";
    return kExitError;
  }
  out << FormatScore(*score) << "\n";
  return kExitScored;
}

}  // namespace vok::score
