// vok-score ORIGINAL DISTORTED: prints the SSIMULACRA 2.1 score of DISTORTED against ORIGINAL
// (score_files.h) on one line, with three decimals ("82.914"), and exits 0.
//
// Exit statuses: 0 scored; 2 for a wrong number of arguments (the usage goes to standard
// error), an unreadable file, a format it does not read, pictures of different sizes or an
// original under 8x8 pixels (one line "vok-score: ..." on standard error). -h or --help prints
// the usage on standard output and exits 0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vok::score {

inline constexpr int kExitScored = 0;
inline constexpr int kExitError = 2;

std::string ScoreUsage();
// The score as printed: three decimals.
std::string FormatScore(double score);
// Runs the command on `args` (without the program name); returns the exit status.
int RunScoreCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vok::score
