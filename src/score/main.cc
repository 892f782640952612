// vok-score: the perceptual score of a distorted picture against its original (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "score/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0), argv + argc);
  const int status = vok::score::RunScoreCommand(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
