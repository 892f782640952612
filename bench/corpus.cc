/*
 * Builds the mixed test corpus by running ImageMagick convert and exiftool through the shell, and
 * times the bare encoders by spawning them directly. Shell stops the whole benchmark on the first
 * failing command, so MakeCorpus either returns every picture or never returns. RunToolsAlone
 * picks the encoder chain from Picture::format and calls Run for each step, and CpuSeconds counts
 * those steps too, since Run reaps each child before returning.
 */
#include "corpus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;


void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench: command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Makes the corpus in `dir`: 8 JPEGs (half with EXIF, thumbnail and XMP), 8 PNGs, 6 GIFs.
std::vector<Picture> MakeCorpus(const std::string& dir) {
  std::vector<Picture> pics;
  const char* sizes[] = {"640x480", "800x600", "1024x768", "1280x960",
                         "1600x1200", "1920x1080", "512x512", "1200x800"};
  for (int i = 0; i < 8; ++i) {
    std::string name = "photo" + std::to_string(i) + ".jpg";
    // The seed 10 + i gives each photo its own plasma pattern, the same on every run.
    Shell("convert -seed " + std::to_string(10 + i) + " -size " + sizes[i] +
          " plasma:fractal -blur 0x1 -quality 92 '" + dir + "/" + name + "'");
    if (i % 2 == 0) {
      // The cd lets the bare names t.jpg and `name` resolve in `dir`; only even i, photos 0, 2, 4
      // and 6, get the metadata.
      Shell("cd '" + dir + "' && convert -size 160x120 xc:gray t.jpg && exiftool -q "
            "-overwrite_original -Make=Cam -Model=X1 -XMP-dc:Title=bench '-ThumbnailImage<=t.jpg' " +
            name + " && rm t.jpg");
    }
    pics.push_back({name, "jpg"});
  }
  const char* png_sources[] = {"plasma:fractal", "gradient:navy-gold", "rose:", "logo:"};
  for (int i = 0; i < 8; ++i) {
    std::string name = "art" + std::to_string(i) + ".png";
    std::string src = png_sources[i % 4];
    std::string size = (i < 4) ? "400x300" : "800x600";
    // Sources cycle every four, with art0-3 at 400x300 and art4-7 at 800x600; the ! forces that
    // exact size, and art0, art3 and art6 are written without gAMA and sRGB chunks.
    Shell("convert -seed " + std::to_string(20 + i) + " -size " + size + " " + src +
          " -resize " + size + "! -depth 8 " + (i % 3 == 0 ? "-define png:exclude-chunks=gAMA,sRGB " : "") +
          "'" + dir + "/" + name + "'");
    pics.push_back({name, "png"});
  }
  const char* gif_sources[] = {"rose:", "logo:", "gradient:red-blue"};
  for (int i = 0; i < 6; ++i) {
    std::string name = "anim" + std::to_string(i) + ".gif";
    std::string size = (i < 3) ? "320x240" : "640x480";
    Shell("convert -size " + size + " " + gif_sources[i % 3] + " -resize " + size + "! '" + dir +
          "/" + name + "'");
    pics.push_back({name, "gif"});
  }
  return pics;
}

// Runs tool `path` with `args`, standard output into `out_file` (or /dev/null); the exit code.
int Run(const std::string& path, const std::vector<std::string>& args, const std::string& out_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and error go to /dev/null; only standard output can be kept, truncated into
  // `out_file`.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Both a failed spawn and a child ended by a signal give -1.
  if (rc != 0) return -1;
  int status = 0;
  // Waits again when a signal interrupts waitpid.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bare command lines of the plain compression of one file.
void RunToolsAlone(const std::string& bin, const Picture& p, const std::string& in,
                   const std::string& out, bool keep_chunks) {
  if (p.format == "jpg") {
    Run(bin + "/cjpeg-mod",
        {"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1", "-quant-table", "3", in},
        out);
  } else if (p.format == "png") {
    // On exit code 99 the input is copied over `out`, so the second pass below runs on the
    // original bytes.
    if (Run(bin + "/pngquant-mod", {in, "--output=" + out, "--quality=10-98", "-f"}, "") == 99) {
      fs::copy_file(in, out, fs::copy_options::overwrite_existing);
    }
    Run(bin + (keep_chunks ? "/advdef" : "/advpng"), {"-z", "-3", out}, "");
  } else {
    // Any format other than jpg and png goes to gifsicle.
    Run(bin + "/gifsicle", {"-O5", "--lossy=30", "-o", out, in}, "");
  }
}


// CPU seconds used so far by this process and by its reaped children. Less sensitive than
// wall time to other load on the machine.
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    total += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  return total;
}

}  // namespace bench
