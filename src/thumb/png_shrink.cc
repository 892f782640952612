// Shrink-on-load for PNG previews over the format library's PNG reader: each row goes straight
// into the box shrinker, so only one source row is held at a time.
#include "thumb/png_shrink.h"

#include <algorithm>
#include <optional>

#include "format/png_codec.h"
#include "thumb/resample.h"
#include "thumb/thumbnail.h"

namespace vok {

const Error errorPngNotStreamable = Error::Fixed("png: not streamable");

Result<ShrunkImage> DecodePNGShrunk(const std::string& path, int box) {
  std::optional<BoxShrinker> shrinker;
  ByteVec row;
  PNGInfo whole;
  PNGRowSink sink;
  sink.start = [&](const PNGInfo& info) -> Status {
    // An interlaced picture's rows arrive in seven passes: it is decoded whole instead.
    if (info.interlaced) return Fail(errorPngNotStreamable);
    whole = info;
    const auto [tw, th] = fitThumbnailBox(info.width, info.height, box);
    const int fx = static_cast<int>(std::max<int64_t>(1, info.width / (2 * int64_t{tw})));
    const int fy = static_cast<int>(std::max<int64_t>(1, info.height / (2 * int64_t{th})));
    shrinker.emplace(info.width, info.height, info.channels, fx, fy);
    row.resize(size_t(info.width) * info.channels);
    return {};
  };
  sink.row = [&](int) { return row.data(); };
  sink.done = [&](int) { shrinker->AddRow(row.data()); };
  if (Status st = ReadPNGFile(path, sink); !st) {
    return Fail(st.error().Is(errorNotPng) ? errorPngNotStreamable : st.error());
  }
  return ShrunkImage{shrinker->Take(), whole.width, whole.height};
}

}  // namespace vok
