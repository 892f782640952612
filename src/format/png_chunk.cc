#include "format/png_chunk.h"

#include <cstring>

namespace vok {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr size_t kSignatureSize = 8;
constexpr size_t kChunkOverhead = 12;  // length, type, CRC

}  // namespace

const Error ErrPNGChunkLength = Error::Fixed("LEN ERROR");

uint32_t PNGChunk::Length() const {
  return dataLength.size() == 4 ? BigEndian32(dataLength.data()) : 0;
}

std::string PNGChunk::TypeName() const { return std::string(typ.begin(), typ.end()); }

Result<PNGChunk> ParsePNGChunk(std::span<const uint8_t> raw) {
  if (raw.size() < kChunkOverhead) return Fail(ErrPNGChunkLength);
  uint64_t len = BigEndian32(raw.data());
  // 64-bit sum: a length near 2^32 must not wrap around to a small total.
  if (raw.size() < len + kChunkOverhead) return Fail(ErrPNGChunkLength);
  PNGChunk c;
  c.dataLength = raw.subspan(0, 4);
  c.typ = raw.subspan(4, 4);
  c.data = raw.subspan(8, len);
  c.crc = raw.subspan(8 + len, 4);
  return c;
}

bool PNGExistColorProfile(std::span<const uint8_t> blob) {
  // The position is 32-bit like the length field; a step that would pass 2^32 ends the walk
  // instead of wrapping back into bytes already seen.
  uint64_t pos = kSignatureSize;
  while (blob.size() > 0 && pos < blob.size() - 1) {
    auto chunk = ParsePNGChunk(blob.subspan(pos));
    if (!chunk) return false;
    std::string type = chunk->TypeName();
    for (const char* field : colorProfileFields) {
      if (type == field) return true;
    }
    pos += uint64_t{chunk->Length()} + kChunkOverhead;
  }
  return false;
}

}  // namespace vok
