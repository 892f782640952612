// The blur of the score: the recursive Gaussian of Charalampidis, "Recursive Implementation of
// the Gaussian Filter Using Truncated Cosine Functions" (IEEE Trans. Signal Processing 64(14),
// 2016), at sigma 1.5, with the picture padded by zeros on every side.
//
// The recursion sums three second-order sections k = 1, 3, 5 whose input is the sample entering
// and the sample leaving a window of 2N + 1; its impulse response is therefore finite: a sum of
// three cosines over the 2N - 1 taps |j| <= N - 1 (the tap at |j| = N is zero). We run it as
// that symmetric finite filter, separably, so a strip of rows can be blurred with no state
// carried along a row and no warm-up: same numbers as the recursion up to float rounding,
// and every output is a plain weighted sum that vectorises along the row.
#pragma once

#include <array>

namespace vok::score {

// Window half-width N of the paper's equation (57) for sigma 1.5: round(3.2795 * 1.5 + 0.2546).
inline constexpr int kGaussRadius = 5;
// Taps of the finite response on one side, the centre included: j = 0 .. N - 1.
inline constexpr int kGaussTaps = kGaussRadius;

// taps[j] is the weight of the samples at distance j (both sides) from the output sample.
struct GaussKernel {
  std::array<float, kGaussTaps> taps{};
};

// The kernel of the recursive Gaussian for `sigma` (whose radius must give kGaussRadius).
GaussKernel MakeGaussKernel(double sigma);

// The kernel at the score's sigma of 1.5, made once.
const GaussKernel& ScoreKernel();

// One row of `n` samples blurred along the row: out[x] = sum over j of taps[|j|] * in[x + j],
// samples outside 0 .. n - 1 counting as zero. `in` and `out` must not overlap.
void BlurRow(const GaussKernel& k, const float* in, float* out, int n);

// One output row of the blur across rows: out[x] = sum over j of taps[|j|] * rows[j][x] for
// j = -(N-1) .. N-1, where rows[j] (indexed from -(N-1)) is null for a row outside the picture.
void BlurColumn(const GaussKernel& k, const float* const* rows, float* out, int n);

}  // namespace vok::score
