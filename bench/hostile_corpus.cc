// hostile_corpus <dir> [--small]: writes the hostile corpus (hostile_files.h) into <dir>, one
// file per entry, and <dir>/index.txt with a line "name<TAB>description" per file; --small
// writes the versions of at most 1 MB that the fuzz seeds use (and no index).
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
  const bool small = argc == 3;
  std::string index;
  for (const auto& f : vok::hostile::Corpus(small)) {
    std::string path = std::string(argv[1]) + "/" + f.name;
    if (auto st = vok::WriteFile(path, f.bytes); !st) {
      std::fprintf(stderr, "hostile_corpus: %s\n", st.error().text().c_str());
      return 1;
    }
    index += f.name + "\t" + f.what + "\n";
  }
  if (small) return 0;
  std::string path = std::string(argv[1]) + "/index.txt";
  auto st = vok::WriteFile(path, {reinterpret_cast<const uint8_t*>(index.data()), index.size()});
  if (!st) {
    std::fprintf(stderr, "hostile_corpus: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
