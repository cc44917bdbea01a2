// The design pass: column standardisation (scaleC) and the design matrix of
// a fit built from x one column at a time (designC).
#include "velkan.h"
#include "design.h"
#include "kernels.h"

#include <cmath>
#include <stdexcept>

namespace velkan {

// Centre every column of x on its mean and divide it by its standard
// deviation (divisor N).  Returns the standardised matrix and the standard
// deviations.  A column that is exactly constant has sd 0 and comes out NaN.
List scaleC(Eigen::MatrixXd x) {
  const Eigen::Index n = x.rows();
  const double rootn = std::sqrt(static_cast<double>(n));
  Eigen::VectorXd sd(x.cols());
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    auto col = x.col(j);
    const double sq = col.squaredNorm();
    if (!std::isfinite(col.sum()) || !std::isfinite(sq) || sq < 1e-280) {
      // sums that overflow, or squares that underflow: on the column scaled
      // by a power of two
      const ShrunkMoments m = shrunk_moments(col.data(), n);
      if (m.f != 1.0) {
        sd[j] = m.sd / m.f;
        const double r = 1.0 / m.sd;
        for (Eigen::Index i = 0; i < n; ++i) col[i] = (col[i] * m.f - m.mean) * r;
        continue;
      }
    }
    col.array() -= col.sum() / static_cast<double>(n);
    sd[j] = std::sqrt(col.squaredNorm()) / rootn;
    col *= 1.0 / sd[j];
  }
  List out;
  out.add("x", std::move(x)).add("sd", std::move(sd));
  return out;
}

namespace {

// designC's first pass over column j (n values): raises `nonfinite` (to 1
// for a NaN, else to 2 for an infinite value) and returns whether all the
// values are equal.
bool scan_column(const double* xj, Eigen::Index n, int& nonfinite) {
  double lo = n > 0 ? xj[0] : 0.0, hi = lo;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double v = xj[i];
    if (std::isnan(v)) nonfinite = 1;
    else if (std::isinf(v) && nonfinite == 0) nonfinite = 2;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return lo == hi;
}

// The rows of a column that the design writes: outj[i] = xj[rows[i] - 1]
// (1-based rows, rows.size() of them).
void copy_rows(const double* xj, const Eigen::VectorXi& rows, double* outj) {
  for (Eigen::Index i = 0; i < rows.size(); ++i) outj[i] = xj[rows[i] - 1];
}

// The rows of column j (n values) centred on its mean (colMeans()'s, in
// long double), which goes to `center`; returns the Euclidean norm of the
// centred rows written.
double centre_rows(const double* xj, Eigen::Index n, const Eigen::VectorXi& rows, double* outj,
                   double& center) {
  long double sum = 0.0L;
  for (Eigen::Index i = 0; i < n; ++i) sum += xj[i];
  center = static_cast<double>(sum / static_cast<long double>(n));
  double ss = 0.0;
  for (Eigen::Index i = 0; i < rows.size(); ++i) {
    outj[i] = xj[rows[i] - 1] - center;
    ss += outj[i] * outj[i];
  }
  return std::sqrt(ss);
}

// The rows of column j (n values) standardised by scaleC's arithmetic, the
// mean and standard deviation to `center` and `scale`.  work: n doubles
// placed as scaleC's copy of the column would start (see designC), where
// the column is reduced.
void standardise_rows(const double* xj, Eigen::Index n, const Eigen::VectorXi& rows,
                      double* work, double* outj, double& center, double& scale) {
  const Eigen::Index m = rows.size();
  long double sum = 0.0L;
  for (Eigen::Index i = 0; i < n; ++i) sum += xj[i];
  center = static_cast<double>(sum / static_cast<long double>(n));
  Eigen::Map<Eigen::VectorXd> col(work, n);
  std::copy(xj, xj + n, col.data());
  col.array() -= col.sum() / static_cast<double>(n);
  scale = std::sqrt(col.squaredNorm()) / std::sqrt(static_cast<double>(n));
  if (!std::isfinite(center) || !std::isfinite(scale) || !(scale >= 1e-140)) {
    // sums that overflow, or squares that underflow: on the column scaled
    // by a power of two
    const ShrunkMoments sm = shrunk_moments(xj, n);
    center = sm.mean / sm.f;
    scale = sm.sd / sm.f;
    const double r = 1.0 / sm.sd;
    for (Eigen::Index i = 0; i < m; ++i) outj[i] = (xj[rows[i] - 1] * sm.f - sm.mean) * r;
    return;
  }
  col *= 1.0 / scale;
  for (Eigen::Index i = 0; i < m; ++i) outj[i] = col[rows[i] - 1];
}

}  // namespace

// The design matrix of a fit from x (N x p, read where R keeps it), one
// column at a time, with no copy of x:
//   "nonfinite"  0, or 1 when x holds a NaN (NA included), else 2 when it
//                holds an infinite value;
//   "constant"   1 for a column whose values are all equal, else 0;
//   "center", "scale"  with `standardize`, the mean (as R's colMeans(), in
//                long double) and the standard deviation (divisor N) of
//                every column that is not constant; 0 and 1 otherwise;
//   "x"          rows.size() x p: row i is row rows[i] (1-based) of x, with
//                the constant columns 0 and, with `standardize`, the others
//                centred and scaled by scaleC's arithmetic over all N rows;
//                standardize = 2 centres them only (centre the mean, scale 1);
//   "norm"       with standardize = 2, the Euclidean norm of every centred
//                column over the rows written (Inf where its squares
//                overflow), else 0.
// A standardised column is scaleC's to the last bit: scaleC's reductions run
// over a copy of the non-constant columns whose k-th column starts k N doubles
// after a 16-byte boundary, and the order of Eigen's vectorised sums depends
// on that alignment, so the column is reduced in a scratch vector that starts
// as it would have started there.  The columns are shared between the
// threads of velkan_threads(); scratch: N + 3 doubles per thread.
List designC(ReadMatrix x, Eigen::VectorXi rows, int standardize) {
  if (standardize < 0 || standardize > 2)
    throw std::invalid_argument("designC: standardize must be 0, 1 or 2");
  const Eigen::Index n = x.rows(), p = x.cols(), m = rows.size();
  ResultMatrix out(m, p);
  Eigen::VectorXi constant = Eigen::VectorXi::Zero(p);
  Eigen::VectorXd center = Eigen::VectorXd::Zero(p), scale = Eigen::VectorXd::Ones(p);
  Eigen::VectorXd norm = Eigen::VectorXd::Zero(p);
  // The columns are shared out in contiguous shares, one scratch vector per
  // share; each column's arithmetic is the same on any number of threads.
  const int threads = scan_threads(static_cast<int>(n), static_cast<int>(p));
  const Eigen::Index share = (p + threads - 1) / std::max(threads, 1);
  std::vector<int> nonfinite(threads, 0);
  kernel::parallel_for(threads, threads, [&](int t) {
    for (Eigen::Index j = t * share; j < std::min(p, (t + 1) * share); ++j)
      constant[j] = scan_column(x.col(j).data(), n, nonfinite[t]);
  });
  // position of each column among the non-constant ones (scaleC's columns)
  std::vector<Eigen::Index> position(p);
  for (Eigen::Index j = 0, k = 0; j < p; ++j) position[j] = constant[j] ? -1 : k++;
  // an even stride keeps every share's scratch on a 16-byte boundary
  const Eigen::Index stride = n + 2 + n % 2;
  Eigen::VectorXd scratch(standardize == 1 ? stride * threads : 0);
  kernel::parallel_for(threads, threads, [&](int t) {
    double* mine = scratch.data() + t * stride;
    for (Eigen::Index j = t * share; j < std::min(p, (t + 1) * share); ++j) {
      const double* xj = x.col(j).data();
      double* outj = out.col(j);
      if (constant[j]) {
        std::fill(outj, outj + m, 0.0);
      } else if (standardize == 0) {
        copy_rows(xj, rows, outj);
      } else if (standardize == 2) {
        norm[j] = centre_rows(xj, n, rows, outj, center[j]);
      } else {
        // Eigen's own vectors start on a 16-byte boundary, as scaleC's copy does.
        standardise_rows(xj, n, rows, mine + (position[j] * n) % 2, outj, center[j], scale[j]);
      }
    }
  });
  const bool any_nan = std::count(nonfinite.begin(), nonfinite.end(), 1) > 0;
  const bool any_inf = std::count(nonfinite.begin(), nonfinite.end(), 2) > 0;
  List result;
  result.add("nonfinite", any_nan ? 1 : (any_inf ? 2 : 0));
  result.add("constant", std::move(constant)).add("center", std::move(center));
  result.add("scale", std::move(scale)).add("x", std::move(out));
  result.add("norm", std::move(norm));
  return result;
}

}  // namespace velkan
