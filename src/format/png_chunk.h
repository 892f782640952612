// PNG chunks viewed in place, and the colour-space test used to choose the PNG recompressor.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"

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
extern const Error errorPngChunkLength;  // "LEN ERROR"

// `raw` starts at a chunk's length field. Fails with "LEN ERROR" when the chunk does not fit.
Result<PNGChunk> ParsePNGChunk(std::span<const uint8_t> raw);
// Walks every chunk after the 8-byte signature (past IEND too) for a colour-space chunk.
bool PNGExistColorProfile(std::span<const uint8_t> blob);

// Chunks that say how the samples map to colours (profile, rendering intent, gamma,
// chromaticities) and the EXIF data (orientation). A palette quantiser that does no colour
// management drops them without converting the pixels, so they are carried over by hand.
inline constexpr const char* kPNGColorChunkTypes[] = {"iCCP", "sRGB", "gAMA", "cHRM", "eXIf"};

// A PNG whose structure cannot take the copied chunks (no signature, IHDR not first).
extern const Error errorPngNoHeader;  // "png: IHDR is not the first chunk"

// True when the PNG carries, ahead of its first IDAT, any chunk of kPNGColorChunkTypes.
bool PNGHasColorChunks(std::span<const uint8_t> png);

// `result` with every chunk of kPNGColorChunkTypes that `source` has ahead of its first IDAT
// (with a correct CRC) and `result` lacks, inserted right after result's IHDR, ahead of PLTE
// and IDAT where the PNG standard wants them; the rest of `result`, pixels included, is kept
// byte for byte. iCCP and sRGB exclude each other: neither is added when `result` has one. Only
// the first chunk of each type is taken. `*added` (optional) receives the number inserted.
Result<ByteVec> CopyPNGColorChunks(std::span<const uint8_t> source,
                                   std::span<const uint8_t> result, int* added = nullptr);

}  // namespace vok
