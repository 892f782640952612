// Colour of the score: 8-bit sRGB (or sRGB blended over a grey background) to linear light,
// and linear sRGB to the XYB space of JPEG XL, shifted and scaled so that each of the three
// components lies in about 0..1 (X, Y, and B minus Y) and the SSIM formula stays meaningful.
//
// XYB: the linear red, green and blue are mixed into three cone-like responses by the opsin
// absorbance matrix, a small bias is added, each response goes through a cube root (minus the
// cube root of the bias, so that black stays at zero), and X = (L - M) / 2, Y = (L + M) / 2,
// B = S. The score then uses X * 14 + 0.42, Y + 0.01 and B - Y + 0.55.
#pragma once

#include <array>
#include <cstdint>

namespace vok::score {

// Linear light of an sRGB-encoded value in 0..1 (the IEC 61966-2-1 curve).
float SrgbToLinear(float encoded);
// SrgbToLinear(v / 255) for every 8-bit value, made once.
const std::array<float, 256>& LinearOf8Bit();

// Cube root of a positive number to float precision, without a library call (the score takes
// three per pixel and picture). Not for zero or negative inputs.
float FastCbrt(float v);

// The score's positive XYB of `n` linear-light pixels given as three planes. Inputs are
// expected in 0..1 (what an sRGB picture gives); outputs may alias nothing.
void LinearToScoreXYB(const float* r, const float* g, const float* b, float* x, float* y,
                      float* bminusy, int n);

}  // namespace vok::score
