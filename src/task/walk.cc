#include "task/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "engine/temp_names.h"

namespace vok {
namespace {

// Names of a directory's entries, sorted by bytes; false when it cannot be read.
bool readDirNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  names.clear();
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return ok;
}

// Visits `path` (already examined as `st`); false ends the walk of this root.
bool walk(const std::string& path, const struct stat& st, Chan<PathFileInfo>& out) {
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (!readDirNames(path, names)) return false;
    for (const auto& name : names) {
      std::string child = pathJoin(path, name);
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0) return false;
      if (!walk(child, cst, out)) return false;
    }
    return true;
  }
  if (!hasImageExtension(path)) return true;
  PathFileInfo info;
  info.Path = path;
  info.Name = pathBase(path);
  info.Size = st.st_size;
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim.tv_sec;
  return out.Send(std::move(info));
}

}  // namespace

bool hasImageExtension(const std::string& path) {
  std::string ext = pathExt(path);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

void GrepImagesChan(Chan<PathFileInfo>& out, const std::vector<std::string>& paths) {
  for (const auto& root : paths) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) continue;
    // A root of a link to a directory is visited as the link itself: not entered.
    walk(root, st, out);
  }
}

}  // namespace vok
