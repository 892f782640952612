#include "engine/jpeg_resize.h"

#include <utility>

#include "format/jpeg_chunks.h"
#include "thumb/jpeg_scale.h"

namespace vok {

Result<ByteVec> jpgResizePreserveExif(const std::string& input, const std::string& output, int w, int h) {
  auto fd = OpenRead(input);  // held by the reader below, closed on every path
  if (!fd) return Fail(fd.error());
  std::shared_ptr<SeekReader> source = FileReader(std::move(*fd));

  auto scaled = Resize(input, "", w, h);
  if (!scaled) return Fail(scaled.error());

  auto chunks = ParseJPGChunksFromReader(source);
  if (!chunks) return Fail(chunks.error());
  ByteVec result;
  if (JPGChunkPtr exif = chunks->GetExif(); !exif) {
    result = std::move(*scaled);
  } else {
    auto out = ParseJPGChunks(std::move(*scaled));
    if (!out) return Fail(out.error());
    // The scaler writes no APP1, so the EXIF segment lands directly after SOI.
    if (auto st = out->SetFirstApp1(*exif->App1()); !st) return Fail(st.error());
    auto bytes = out->Bytes();
    if (!bytes) return Fail(bytes.error());
    result = std::move(*bytes);
  }
  if (!output.empty()) {
    if (auto st = WriteFile(output, result); !st) return Fail(st.error());
  }
  return result;
}

}  // namespace vok
