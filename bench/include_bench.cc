// Inclusion of a large tree: Include (walk, hand-over, progress names, registration) against
// `find` listing the same tree, and the memory each registered image costs; then Include again
// with a catalogue that holds an entry for every file (each is re-attached as compressed, the
// most work an entry can cause).
//   include_bench [files] [rounds]
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_cache.h"
#include "base/chan.h"
#include "base/log.h"
#include "catalogue/catalogue.h"
#include "catalogue_fill.h"
#include "task/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

void Quiet(std::string_view) {}

// The process's resident memory, in bytes.
long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// files spread over 100 folders of 10 sub-folders, names like a real camera roll.
std::string MakeTree(int files) {
  std::string root = fs::temp_directory_path() / ("vok-include-bench-" + std::to_string(getpid()));
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/day" + std::to_string(i % 100) + "/part" + std::to_string(i / 100 % 10);
    if (i < 1000) fs::create_directories(dir);
    std::string p = dir + "/IMG_" + std::to_string(100000 + i) + (i % 3 ? ".JPG" : ".png");
    if (FILE* f = std::fopen(p.c_str(), "w")) std::fclose(f);
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  vok::SetLogSink(Quiet);
  std::printf("making %d files...\n", files);
  const std::string root = MakeTree(files);
  const std::string find = "find " + root + " -type f -name '*.*' > /dev/null";
  // find with the size of each file: a stat per entry, as the walk does.
  const std::string findStat = "find " + root + " -type f -name '*.*' -printf '%s\\n' > /dev/null";
  (void)std::system(find.c_str());  // warm the directory cache for both

  std::vector<double> ours, theirs, theirsStat;
  size_t perImage = 0;
  long residentPerImage = 0;
  // A cache of its own with an empty catalogue, for the rounds without entries.
  vok::bench::BenchCache emptyCache(root + "-empty-cache", "");
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    if (std::system(find.c_str()) != 0) return 1;
    theirs.push_back(Seconds(t));
    t = Clock::now();
    if (std::system(findStat.c_str()) != 0) return 1;
    theirsStat.push_back(Seconds(t));

    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    const long rssBefore = ResidentBytes();
    auto* m = new vok::taskManager(*emptyCache, 1);
    t = Clock::now();
    vok::Chan<std::vector<std::string>> names;
    uint64_t seen = 0;
    std::thread consumer([&] {
      while (auto b = names.Recv()) seen += b->size();
    });
    size_t added = m->Include(&names, {root}).size();
    names.Close();
    consumer.join();
    ours.push_back(Seconds(t));
    // Memory from the first round only: later rounds reuse pages the earlier registries gave
    // back to the allocator and kept resident, and would count less than a registry takes.
    if (r == 0) {
      const size_t after = mallinfo2().uordblks;
      perImage = (after - before) / std::max<size_t>(1, added);
      malloc_trim(0);  // what the walk's buffers took and gave back is not the registry's
      residentPerImage =
          (ResidentBytes() - rssBefore) / static_cast<long>(std::max<size_t>(1, added));
    }
    if (added != static_cast<size_t>(files) || seen != static_cast<uint64_t>(files)) {
      std::fprintf(stderr, "registered %zu, reported %llu of %d\n", added,
                   static_cast<unsigned long long>(seen), files);
      return 1;
    }
    delete m;
  }
  // The same tree with one catalogue entry per file, each the file as it is now (in place).
  const std::string cacheDir = root + "-cache";
  std::vector<double> withCatalogue;
  {
    if (auto n = vok::bench::FillCatalogue(root, cacheDir); !n || *n != static_cast<size_t>(files)) {
      std::fprintf(stderr, "catalogue: %s\n", n ? "not one entry per file" : n.error().text().c_str());
      return 1;
    }
    auto cat = vok::Catalogue::Open(vok::CatalogueFile(cacheDir));
    if (!cat) {
      std::fprintf(stderr, "%s\n", cat.error().text().c_str());
      return 1;
    }
    vok::Journal journal(cacheDir + "/journal");
    vok::CacheContext withEntries(cacheDir, journal, **cat, vok::ToolSettings{});
    for (int r = 0; r < rounds; ++r) {
      auto* m = new vok::taskManager(withEntries, 1);
      auto t = Clock::now();
      auto added = m->Include(nullptr, {root});
      withCatalogue.push_back(Seconds(t));
      size_t compressed = 0;
      for (const auto& img : added) compressed += img->IsCompressed.load() ? 1 : 0;
      if (compressed != static_cast<size_t>(files)) {
        std::fprintf(stderr, "re-attached %zu of %d\n", compressed, files);
        return 1;
      }
      delete m;
    }
  }
  fs::remove_all(cacheDir);
  fs::remove_all(root + "-empty-cache");
  std::sort(withCatalogue.begin(), withCatalogue.end());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::sort(theirsStat.begin(), theirsStat.end());
  const double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
  const double c = theirsStat[theirsStat.size() / 2];
  std::printf("Include of %d files: median %.3f s; find: median %.3f s (ratio %.2f); "
              "find -printf %%s (a stat per file): median %.3f s (ratio %.2f)\n",
              files, a, b, a / b, c, a / c);
  const double d = withCatalogue[withCatalogue.size() / 2];
  std::printf("Include with %d catalogue entries, every file re-attached: median %.3f s "
              "(ratio %.2f to find -printf %%s, %.2f to Include with an empty catalogue)\n",
              files, d, d / c, d / a);
  std::printf("memory per registered image: %zu bytes of heap in use, %ld bytes resident "
              "(after Include, registry kept; aim: at most 400 resident)\n",
              perImage, residentPerImage);
  // Where the bytes go (x86-64, glibc: an allocation of n bytes takes n + 8 rounded up to 16,
  // at least 32): the image with its shared_ptr control block, its path, its entry in the id
  // index, one slot in the path index and two in the key index (12 bytes a slot, the tables
  // between 8/15 and 4/5 full; large tables are mapped apart from the heap figure).
  std::printf("  TaskImage %zu bytes (+16 control block); Path of %zu bytes on the heap; "
              "id index 24; path index 1 x 12, key index 2 x 12 at a load of 8/15 to 4/5\n",
              sizeof(vok::TaskImage), root.size() + std::strlen("/day00/part0/IMG_100000.JPG") + 1);
  fs::remove_all(root);
  return 0;
}
