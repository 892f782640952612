// The preview of an image, kept in the cache directory's "thumbnail" folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/file.h"
#include "base/journal.h"
#include "engine/temp_names.h"
#include "format/decode.h"
#include "task/task_image.h"
#include "thumb/thumbnail.h"

namespace vok {
namespace {

// Deletes the scratch files (".<random>.part") that a process ended in the middle of writing a
// preview left in `dir`; once per folder and context, before the first preview is written there.
void sweepThumbnailScratch(CacheContext& cache, const std::string& dir)
    REQUIRES(cache.thumbnailLock()) {
  if (!cache.firstUseOf(dir)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > 6 && name.front() == '.' && name.ends_with(".part")) {
      (void)::unlink(pathJoin(dir, std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

Result<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return FileIdentity::Of(st);
}

}  // namespace

bool TaskImage::thumbnailCurrent(const ThumbnailRecord& t) const {
  const std::string source = OriginalImagePath();
  if (source != t.sourcePath) return false;
  auto s = identityOf(source);
  if (!s || !(*s == t.source)) return false;
  auto f = identityOf(t.path);
  return f && *f == t.file;
}

Result<std::string> TaskImage::ThumbnailImagePath(CacheContext& cache) {
  if (auto t = thumbnail_.Get(); t && thumbnailCurrent(*t)) return t->path;
  // The picture it is made from is the original (at `Path`, or its backup while compressed in
  // place), which a compression under way never changes: no need to wait for one.
  MutexLock previews(cache.thumbnailLock());
  // Another request may have made it while this one waited.
  if (auto t = thumbnail_.Get(); t && thumbnailCurrent(*t)) return t->path;
  if (auto r = initThumbnailPath(cache); !r) return Fail(r.error());
  return thumbnailPath();
}

Status TaskImage::initThumbnailPath(CacheContext& cache) {
  // The picture's identity is taken before it is read: should it change while the preview is
  // made, the record is already out of date and the next request makes the preview again.
  const std::string source = OriginalImagePath();
  auto sourceId = identityOf(source);
  if (!sourceId) return Fail(sourceId.error());
  auto img = MakeThumbnail(source);
  if (!img) return Fail(img.error());
  auto png = PNGImageToBytes(*img);
  if (!png) return Fail(png.error());
  const std::string dir = cache.thumbnailDir();
  if (auto r = MkdirAll(dir, 0777); !r) return r;
  sweepThumbnailScratch(cache, dir);
  const std::string file = pathJoin(dir, cacheName(Path));
  // Written beside its place and renamed into it: the name never shows half a preview, and the
  // new file is another inode than the old one, so its entity tag differs.
  auto tmpName = RandomHex(16);
  if (!tmpName) return Fail(tmpName.error());
  const std::string tmp = pathJoin(dir, "." + *tmpName + ".part");
  if (auto r = WriteFile(tmp, *png); !r) {
    (void)::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmp + " " + file);
    (void)::unlink(tmp.c_str());
    return Fail(std::move(err));
  }
  auto fileId = identityOf(file);
  if (!fileId) return Fail(fileId.error());
  MutexLock lock(mu_);
  if (removed_) {
    // The image left the registry while its preview was made: nothing keeps the file.
    (void)::unlink(file.c_str());
    return Fail(Error::FromErrno(ENOENT, "thumbnail of " + Path));
  }
  thumbnail_.Set(std::make_shared<const ThumbnailRecord>(
      ThumbnailRecord{file, *fileId, source, *sourceId}));
  return {};
}

}  // namespace vok
