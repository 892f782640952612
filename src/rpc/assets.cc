/*
 * Serves embedded gzip files by name. FSByte finds an entry in a fixed table and inflates it with
 * Gunzip under that entry's once_flag on the first request. Every caller then shares the same
 * string, or gets the same stored error.
 */
#include "rpc/assets.h"

#include <zlib.h>

#include <cstddef>
#include <mutex>

extern const unsigned char kNoThumbnailGz[];
extern const std::size_t kNoThumbnailGz_size;

namespace vok {

const Error errorAssetNotFound = Error::Fixed("asset not found");

namespace {

struct Asset {
  const char* name;
  const unsigned char* gz;
  // A pointer that is read only at first use, so the size need not be known when kAssets is
  // initialized.
  const std::size_t* gz_size;
  std::once_flag once;
  // Written once inside `once`, read-only afterwards.
  Result<std::shared_ptr<const std::string>> content;
};

Asset kAssets[] = {
    {"/no-thumbnail.png", kNoThumbnailGz, &kNoThumbnailGz_size, {}, {}},
};

}  // namespace

Result<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Error::New("gzip: init failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail(Error::New("gzip: invalid data"));
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error::New("gzip: unexpected EOF"));
  return out;
}

Result<std::shared_ptr<const std::string>> FSByte(std::string_view name) {
  for (Asset& a : kAssets) {
    if (name != a.name) continue;
    // A failed inflation is stored as well, and call_once does not run again, so every later
    // caller gets that error.
    std::call_once(a.once, [&a] {
      auto raw = Gunzip({reinterpret_cast<const char*>(a.gz), *a.gz_size});
      if (raw) {
        a.content = std::make_shared<const std::string>(std::move(*raw));
      } else {
        a.content = Fail(raw.error());
      }
    });
    return a.content;
  }
  return Fail(errorAssetNotFound);
}

}  // namespace vok
