// Column moments of the design pass (design.cpp, sparse.cpp) that survive
// values whose sums overflow.
#ifndef VELKAN_DESIGN_H
#define VELKAN_DESIGN_H

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkan {

// The mean and standard deviation (divisor n) of n values v whose sums or
// sums of squares overflow (entries near the square root of the largest
// double or beyond): taken on the values times f = 2^-e, e the exponent of
// the largest magnitude, which is exact, so that mean / f and sd / f are the
// moments of v.  Entries too small beside the largest to survive the factor
// count as zero.
struct ShrunkMoments {
  double f = 1.0, mean = 0.0, sd = 0.0;
};
inline ShrunkMoments shrunk_moments(const double* v, long n, const double* w = nullptr,
                                    double wtotal = 0.0) {
  ShrunkMoments m;
  double top = 0.0;
  for (long i = 0; i < n; ++i) top = std::max(top, std::abs(v[i]));
  if (!(top > 0.0) || !std::isfinite(top)) return m;
  m.f = std::ldexp(1.0, -std::ilogb(top));
  const double total = w ? wtotal : static_cast<double>(n);
  double sum = 0.0, ss = 0.0;
  for (long i = 0; i < n; ++i) sum += (w ? w[i] : 1.0) * (v[i] * m.f);
  m.mean = sum / total;
  for (long i = 0; i < n; ++i) {
    const double d = v[i] * m.f - m.mean;
    ss += ((w ? w[i] : 1.0) * d) * d;
  }
  m.sd = std::sqrt(ss / total);
  return m;
}

// One column's pieces of a fold's standardisation: ss = sum_k w_k (x_k -
// c)^2 and the smallest and largest entry, over the rows with in_k != 0
// (whatever their weight), so that a column constant on the training rows
// is recognised exactly.
inline void fold_column_moments(const double* xj, long n, double c, const double* w,
                                const int* in, double& ss, double& lo, double& hi) {
  double s = 0.0, a = std::numeric_limits<double>::infinity(), b = -a;
  for (long k = 0; k < n; ++k) {
    if (!in[k]) continue;
    const double d = xj[k] - c;
    s += (w[k] * d) * d;
    a = std::min(a, xj[k]);
    b = std::max(b, xj[k]);
  }
  ss = s;
  lo = a;
  hi = b;
}

}  // namespace velkan

#endif  // VELKAN_DESIGN_H
