// The score of two picture files (ssimulacra2.h), the way vok-score reads them.
//
// Formats: JPEG, PNG, GIF (its first frame, on its logical screen) and still WebP. What each
// input becomes before it is scored:
//   - CMYK and YCCK JPEGs are converted to RGB by the JPEG decoder (Adobe's inverted CMYK
//     recognised), without a colour profile;
//   - 16-bit PNGs are scaled to 8 bits with rounding (the score of 16-bit pictures differs
//     from the published tool's, which reads all 16 bits, by far less than a point);
//   - embedded ICC profiles are not applied: every picture is taken as sRGB. Pictures tagged
//     with another profile (Display P3, Adobe RGB) are compared in their own numbers, which
//     still ranks distortions of one picture correctly but is not the published tool's score.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "format/decode.h"

namespace vok::score {

// Decodes the picture at `path`. Errors: the read error ("open <path>: ..."), errorUnknownFormat
// for anything but the four formats, or the decoder's error.
Result<Image> DecodeForScore(const std::string& path);

// Both pictures, original first. Decoded in the order that keeps the peak memory at two
// pictures: a JPEG before anything else (a progressive one holds all its coefficients until
// its last scan), otherwise the distorted one first. On a decoding error, `failed` (when given)
// receives the path of the file that failed.
Result<std::pair<Image, Image>> DecodePair(const std::string& original,
                                           const std::string& distorted,
                                           std::string* failed = nullptr);

// Ssimulacra2 of the two files: the decoders' errors, then those of Ssimulacra2.
Result<double> ScoreFiles(const std::string& original, const std::string& distorted);

}  // namespace vok::score
