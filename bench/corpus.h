// The benchmark corpus of mixed pictures and the bare encoder command lines, shared by the
// benchmarks that compare the back end against the tools run directly.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Picture {
  std::string name;
  std::string format;  // "jpg", "png", "gif"
};

// Runs a shell command; exits the benchmark when it fails.
void Shell(const std::string& cmd);
// Makes the corpus in `dir`: 8 JPEGs (half with EXIF, thumbnail and XMP), 8 PNGs, 6 GIFs.
std::vector<Picture> MakeCorpus(const std::string& dir);
// Runs tool `path` with `args`, standard output into `out_file` (or /dev/null); the exit code.
int Run(const std::string& path, const std::vector<std::string>& args, const std::string& out_file);
// The bare command lines of the plain compression of one file. `keep_chunks`: the product's
// choice of advdef over advpng for this PNG (vok::PngRecompressKeepsChunks of the input).
void RunToolsAlone(const std::string& bin, const Picture& p, const std::string& in,
                   const std::string& out, bool keep_chunks);
// CPU seconds used so far by this process and by its reaped children.
double CpuSeconds();

}  // namespace bench
