// The JPEG segment parser with the post-processing the compression pipeline runs on encoder
// output: parse, StripXMP, StripThumbnail, Bytes. Also checks two invariants: an unmodified
// list writes the input back byte for byte, and every length field matches its payload.
#include <cstdlib>
#include <span>

#include "base/log.h"
#include "format/jpeg_chunks.h"

namespace {

void Quiet(std::string_view) {}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vok;
  SetLogSink(Quiet);  // "data short" and "get exif" lines
  ByteVec input(data, data + size);

  auto plain = ParseJPGChunks(input);
  if (!plain) return 0;
  auto same = plain->Bytes();
  Check(same && *same == input);

  auto c = ParseJPGChunks(input);
  Check(c.has_value());
  c->StripXMP();
  (void)c->StripThumbnail();
  if (auto first = c->GetFirstApp1(); first.first) {
    auto copy = *first.first;
    (void)c->SetFirstApp1(copy);
  }
  for (const auto& seg : c->Chunks) {
    (void)seg->String();
    size_t n = seg->data.size() + 2;
    Check(seg->length.empty() || (seg->length.size() == 2 && seg->length[0] == (n >> 8) &&
                                  seg->length[1] == (n & 0xFF)));
  }
  auto out = c->Bytes();
  Check(out.has_value());
  return 0;
}
