#include "format/png_chunk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace vok {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr size_t kSignatureSize = 8;
constexpr size_t kChunkOverhead = 12;  // length, type, CRC

}  // namespace

const Error errorPngChunkLength = Error::Fixed("LEN ERROR");
const Error errorPngNoHeader = Error::Fixed("png: IHDR is not the first chunk");

uint32_t PNGChunk::Length() const {
  return dataLength.size() == 4 ? BigEndian32(dataLength.data()) : 0;
}

std::string PNGChunk::TypeName() const { return std::string(typ.begin(), typ.end()); }

Result<PNGChunk> ParsePNGChunk(std::span<const uint8_t> raw) {
  if (raw.size() < kChunkOverhead) return Fail(errorPngChunkLength);
  uint64_t len = BigEndian32(raw.data());
  // 64-bit sum: a length near 2^32 must not wrap around to a small total.
  if (raw.size() < len + kChunkOverhead) return Fail(errorPngChunkLength);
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

namespace {

constexpr uint8_t kSignature[kSignatureSize] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsColorChunk(std::string_view type) {
  for (const char* t : kPNGColorChunkTypes) {
    if (type == t) return true;
  }
  return false;
}

// A whole chunk: its bytes from the length field to the CRC, and its type.
struct RawChunk {
  std::span<const uint8_t> bytes;
  std::string type;
};

// The chunks after the signature up to and including the first of `stop`, or to the end of
// what parses. Nothing past the last whole chunk is returned.
std::vector<RawChunk> Chunks(std::span<const uint8_t> png, std::string_view stop) {
  std::vector<RawChunk> out;
  uint64_t pos = kSignatureSize;
  while (pos < png.size()) {
    auto c = ParsePNGChunk(png.subspan(pos));
    if (!c) break;
    size_t size = c->Length() + kChunkOverhead;
    out.push_back({png.subspan(pos, size), c->TypeName()});
    if (out.back().type == stop) break;
    pos += size;
  }
  return out;
}

bool CrcMatches(std::span<const uint8_t> chunk) {
  // The CRC covers the type and the data, not the length field.
  uLong crc = crc32(0L, chunk.data() + 4, static_cast<uInt>(chunk.size() - 8));
  return crc == BigEndian32(chunk.data() + chunk.size() - 4);
}

bool HasSignature(std::span<const uint8_t> png) {
  return png.size() >= kSignatureSize && std::memcmp(png.data(), kSignature, kSignatureSize) == 0;
}

}  // namespace

bool PNGHasColorChunks(std::span<const uint8_t> png) {
  if (!HasSignature(png)) return false;
  for (const RawChunk& c : Chunks(png, "IDAT")) {
    if (IsColorChunk(c.type)) return true;
  }
  return false;
}

Result<ByteVec> CopyPNGColorChunks(std::span<const uint8_t> source,
                                   std::span<const uint8_t> result, int* added) {
  if (added) *added = 0;
  std::vector<RawChunk> have = Chunks(result, "IDAT");
  if (!HasSignature(result) || have.empty() || have[0].type != "IHDR") return Fail(errorPngNoHeader);
  auto present = [&](std::string_view type) {
    for (const RawChunk& c : have) {
      if (c.type == type) return true;
    }
    return false;
  };
  const bool profiled = present("iCCP") || present("sRGB");
  std::vector<std::span<const uint8_t>> insert;
  std::vector<std::string> taken;
  if (HasSignature(source)) {
    for (const RawChunk& c : Chunks(source, "IDAT")) {
      if (!IsColorChunk(c.type) || present(c.type) || !CrcMatches(c.bytes)) continue;
      if (profiled && (c.type == "iCCP" || c.type == "sRGB")) continue;
      if (std::find(taken.begin(), taken.end(), c.type) != taken.end()) continue;
      taken.push_back(c.type);
      insert.push_back(c.bytes);
    }
  }
  const size_t split = kSignatureSize + have[0].bytes.size();  // just after IHDR
  ByteVec out(result.begin(), result.begin() + static_cast<ptrdiff_t>(split));
  for (auto c : insert) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), result.begin() + static_cast<ptrdiff_t>(split), result.end());
  if (added) *added = static_cast<int>(insert.size());
  return out;
}

}  // namespace vok
