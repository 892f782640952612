// PNG chunks viewed in place, and the colour-space test used to choose the PNG recompressor.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vok {

// One chunk as laid out in the file; every field is a view into the caller's bytes.
struct PNGChunk {
  std::span<const uint8_t> dataLength;  // 4 bytes, big-endian
  std::span<const uint8_t> data;
  std::span<const uint8_t> crc;  // 4 bytes, never verified
  std::span<const uint8_t> typ;  // 4 bytes
  bool dirty = false;

  uint32_t Length() const;
  std::string TypeName() const;
};

// Chunk types that count as colour-space information.
inline constexpr const char* colorProfileFields[] = {"sRGB", "gAMA", "iCCP"};

// A chunk that does not fit in the bytes given.
extern const Error ErrPNGChunkLength;  // "LEN ERROR"

// `raw` starts at a chunk's length field. Fails with "LEN ERROR" when the chunk does not fit.
Result<PNGChunk> ParsePNGChunk(std::span<const uint8_t> raw);
// Walks every chunk after the 8-byte signature (past IEND too) for a colour-space chunk.
bool PNGExistColorProfile(std::span<const uint8_t> blob);

}  // namespace vok
