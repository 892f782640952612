// hostile_corpus <dir> [--small]: writes the hostile corpus (hostile_files.h) into <dir>, one
// file per entry; --small writes the versions of at most 1 MB that the fuzz seeds use.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file.h"
#include "hostile_files.h"

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--small") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: hostile_corpus <dir> [--small]\n");
    return 2;
  }
  for (const auto& f : vok::hostile::Corpus(argc == 3)) {
    std::string path = std::string(argv[1]) + "/" + f.name;
    if (auto st = vok::WriteFile(path, f.bytes); !st) {
      std::fprintf(stderr, "hostile_corpus: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
