// The PNG chunk walk that chooses the PNG recompressor, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "format/png_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> blob(data, size);
  (void)vok::PNGExistColorProfile(blob);
  if (auto c = vok::ParsePNGChunk(blob)) {
    // Every view lies inside the input.
    if (c->crc.data() + c->crc.size() > data + size) std::abort();
    (void)c->TypeName();
  }
  return 0;
}
