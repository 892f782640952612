#include "score/gauss_kernel.h"

#include <cmath>
#include <numbers>

namespace vok::score {
namespace {

constexpr int R = kGaussTaps - 1;  // farthest non-zero tap

// Determinant of the 3x3 matrix with columns a, b, c.
double Det3(const double a[3], const double b[3], const double c[3]) {
  return a[0] * (b[1] * c[2] - b[2] * c[1]) - b[0] * (a[1] * c[2] - a[2] * c[1]) +
         c[0] * (a[1] * b[2] - a[2] * b[1]);
}

}  // namespace

GaussKernel MakeGaussKernel(double sigma) {
  // Equation numbers are those of the paper (see the header).
  const double n = std::round(3.2795 * sigma + 0.2546);  // (57)
  double omega[3], p[3], r[3], rho[3];
  for (int i = 0; i < 3; ++i) {
    const int k = 2 * i + 1;                   // the sections k = 1, 3, 5
    const double sign = (i == 1) ? -1.0 : 1.0;  // (-1)^((k-1)/2)
    omega[i] = k * std::numbers::pi / (2.0 * n);
    p[i] = sign / std::tan(0.5 * omega[i]);                         // (37)
    r[i] = sign * p[i] * p[i] / std::sin(omega[i]);                 // (44)
    rho[i] = std::exp(-0.5 * sigma * sigma * omega[i] * omega[i]) / n;  // (50)
  }
  // (52): the third condition eliminates the first two sections' terms.
  const double d13 = p[0] * r[1] - r[0] * p[1];
  const double d35 = p[1] * r[2] - r[1] * p[2];
  const double d51 = p[2] * r[0] - r[2] * p[0];
  const double zeta1 = d35 / d13, zeta3 = d51 / d13;
  // (53)-(56): weights beta of the three sections, by Cramer's rule. Unit gain, variance
  // sigma^2 and the Gaussian's frequency response at the three frequencies.
  const double col[3][3] = {{p[0], r[0], zeta1}, {p[1], r[1], zeta3}, {p[2], r[2], 1.0}};
  const double rhs[3] = {1.0, n * n - sigma * sigma, zeta1 * rho[0] + zeta3 * rho[1] + rho[2]};
  const double det = Det3(col[0], col[1], col[2]);
  const double beta[3] = {Det3(rhs, col[1], col[2]) / det, Det3(col[0], rhs, col[2]) / det,
                          Det3(col[0], col[1], rhs) / det};

  // Section k runs y[m] = a_k (x[m - N - 1] + x[m + N - 1]) + 2 cos(w_k) y[m - 1] - y[m - 2]
  // with a_k = -beta_k cos(w_k (N + 1)) (33); its response to a sample at distance j from the
  // output is a_k sin(w_k (j + N)) / sin(w_k) for |j| < N and zero beyond.
  GaussKernel kernel;
  for (int j = 0; j < kGaussTaps; ++j) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double a = -beta[i] * std::cos(omega[i] * (n + 1.0));
      sum += a * std::sin(omega[i] * (j + n)) / std::sin(omega[i]);
    }
    kernel.taps[j] = static_cast<float>(sum);
  }
  return kernel;
}

const GaussKernel& ScoreKernel() {
  static const GaussKernel kernel = MakeGaussKernel(1.5);
  return kernel;
}

void BlurRow(const GaussKernel& k, const float* in, float* out, int n) {
  const float t0 = k.taps[0], t1 = k.taps[1], t2 = k.taps[2], t3 = k.taps[3], t4 = k.taps[4];
  static_assert(kGaussTaps == 5);
  auto at = [&](int x) { return (x >= 0 && x < n) ? in[x] : 0.0f; };
  auto edge = [&](int x) {
    float s = t0 * at(x);
    for (int j = 1; j <= R; ++j) s += k.taps[j] * (at(x - j) + at(x + j));
    out[x] = s;
  };
  int x = 0;
  for (; x < R && x < n; ++x) edge(x);
  for (; x < n - R; ++x) {
    out[x] = t0 * in[x] + t1 * (in[x - 1] + in[x + 1]) + t2 * (in[x - 2] + in[x + 2]) +
             t3 * (in[x - 3] + in[x + 3]) + t4 * (in[x - 4] + in[x + 4]);
  }
  for (; x < n; ++x) edge(x);
}

void BlurColumn(const GaussKernel& k, const float* const* rows, float* out, int n) {
  bool whole = true;
  for (int j = -R; j <= R; ++j) whole = whole && rows[j] != nullptr;
  if (whole) {
    const float t0 = k.taps[0], t1 = k.taps[1], t2 = k.taps[2], t3 = k.taps[3], t4 = k.taps[4];
    const float *a0 = rows[0], *m1 = rows[-1], *p1 = rows[1], *m2 = rows[-2], *p2 = rows[2];
    const float *m3 = rows[-3], *p3 = rows[3], *m4 = rows[-4], *p4 = rows[4];
    for (int x = 0; x < n; ++x) {
      out[x] = t0 * a0[x] + t1 * (m1[x] + p1[x]) + t2 * (m2[x] + p2[x]) + t3 * (m3[x] + p3[x]) +
               t4 * (m4[x] + p4[x]);
    }
    return;
  }
  // Near the top or the bottom: the missing rows are zeros.
  const float t0 = k.taps[0];
  for (int x = 0; x < n; ++x) out[x] = rows[0] ? t0 * rows[0][x] : 0.0f;
  for (int j = 1; j <= R; ++j) {
    const float t = k.taps[j];
    for (const float* row : {rows[-j], rows[j]}) {
      if (row == nullptr) continue;
      for (int x = 0; x < n; ++x) out[x] += t * row[x];
    }
  }
}

}  // namespace vok::score
