// Internal to the format library: the three decoders, the PNG encoder and the header readers
// behind decode.h. Each decoder takes the whole file in memory. The JPEG and PNG decoders are
// the one JPEG codec (jpeg_codec.h) and the one PNG reader (png_codec.h) of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"

namespace vok::codec {

enum class Kind { Unknown, JPEG, PNG, GIF };

// Recognises a decoder by the leading bytes: FF D8, the 8-byte PNG signature, "GIF87a"/"GIF89a".
Kind Sniff(std::span<const uint8_t> head);
inline constexpr size_t kSniffBytes = 8;

// Reads up to out.size() bytes at `offset`; fewer only at the end of the data.
using ReadAtFn = std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> out)>;

// Reads the header through `read`, touching only the bytes the header needs.
Result<DecodeConfig> ReadHeader(const ReadAtFn& read);

// True when width x height may be decoded whole (see kMaxDecodePixels).
inline bool DecodableSize(uint64_t width, uint64_t height) {
  return width * height <= static_cast<uint64_t>(kMaxDecodePixels);
}

Result<Image> DecodeJPEG(std::span<const uint8_t> data);
Result<Image> DecodePNG(std::span<const uint8_t> data);
Result<Image> DecodeGIF(std::span<const uint8_t> data);
Result<ByteVec> EncodePNG(const Image& img);

}  // namespace vok::codec
