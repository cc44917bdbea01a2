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
  const double rootn = std::sqrt(static_cast<double>(n));
  // The columns are shared out in contiguous shares, one scratch vector per
  // share; each column's arithmetic is the same on any number of threads.
  const int threads = scan_threads(static_cast<int>(n), static_cast<int>(p));
  const Eigen::Index share = (p + threads - 1) / std::max(threads, 1);
  std::vector<int> nonfinite(threads, 0);
  kernel::parallel_for(threads, threads, [&](int t) {
    for (Eigen::Index j = t * share; j < std::min(p, (t + 1) * share); ++j) {
      const double* xj = x.col(j).data();
      double lo = n > 0 ? xj[0] : 0.0, hi = lo;
      for (Eigen::Index i = 0; i < n; ++i) {
        const double v = xj[i];
        if (std::isnan(v)) nonfinite[t] = 1;
        else if (std::isinf(v) && nonfinite[t] == 0) nonfinite[t] = 2;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      constant[j] = lo == hi;
    }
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
        for (Eigen::Index i = 0; i < m; ++i) outj[i] = xj[rows[i] - 1];
      } else if (standardize == 2) {
        long double sum = 0.0L;
        for (Eigen::Index i = 0; i < n; ++i) sum += xj[i];
        center[j] = static_cast<double>(sum / static_cast<long double>(n));
        double ss = 0.0;
        for (Eigen::Index i = 0; i < m; ++i) {
          outj[i] = xj[rows[i] - 1] - center[j];
          ss += outj[i] * outj[i];
        }
        norm[j] = std::sqrt(ss);
      } else {
        long double sum = 0.0L;
        for (Eigen::Index i = 0; i < n; ++i) sum += xj[i];
        center[j] = static_cast<double>(sum / static_cast<long double>(n));
        // Eigen's own vectors start on a 16-byte boundary, as scaleC's copy does.
        Eigen::Map<Eigen::VectorXd> col(mine + (position[j] * n) % 2, n);
        std::copy(xj, xj + n, col.data());
        col.array() -= col.sum() / static_cast<double>(n);
        scale[j] = std::sqrt(col.squaredNorm()) / rootn;
        if (!std::isfinite(center[j]) || !std::isfinite(scale[j]) || !(scale[j] >= 1e-140)) {
          // sums that overflow, or squares that underflow: on the column
          // scaled by a power of two
          const ShrunkMoments sm = shrunk_moments(xj, n);
          center[j] = sm.mean / sm.f;
          scale[j] = sm.sd / sm.f;
          const double r = 1.0 / sm.sd;
          for (Eigen::Index i = 0; i < m; ++i) outj[i] = (xj[rows[i] - 1] * sm.f - sm.mean) * r;
          continue;
        }
        col *= 1.0 / scale[j];
        for (Eigen::Index i = 0; i < m; ++i) outj[i] = col[rows[i] - 1];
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
