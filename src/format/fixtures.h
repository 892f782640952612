// Test fixtures for the format library: ImageMagick as an independent decoder to check ours
// against, and hand-built byte sequences. The temporary directory, the log capture and the
// shell runner for the fixture tools are in base/test_support.h.
#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"
#include "format/decode.h"

namespace vok::fixtures {

// The first frame of `path` as ImageMagick renders it on its page, as 8-bit RGBA.
Result<Image> MagickRGBA(const std::string& path);

// `img` expanded to 4 channels (grey to RGB, missing alpha opaque).
Image ToRGBA(const Image& img);

// Largest absolute difference between two images of the same size and channel count, or -1
// when the sizes or channel counts differ. Pixels transparent in both are equal.
int MaxDiff(const Image& a, const Image& b);

// Big-endian helpers for hand-built byte sequences.
void PutBE16(ByteVec& out, uint32_t v);
void PutBE32(ByteVec& out, uint32_t v);
// A PNG chunk with its CRC.
ByteVec PNGChunkBytes(const std::string& type, const ByteVec& data);

}  // namespace vok::fixtures
