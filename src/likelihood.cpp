// Breslow log partial likelihood over time groups, its derivative pieces,
// soft-thresholding, column standardisation and the largest penalty level.
#include "velkan.h"
#include "kernels.h"

#include <cmath>
#include <limits>
#include <vector>

namespace velkan {

namespace {

// Risk-set sums S_g = sum of exb over groups g .. ngroup - 1, by one backward
// accumulation that is never reset between groups.
void risk_sums(const double* exb, const Groups& grp, double* S) {
  double acc = 0.0;
  for (int g = grp.ngroup - 1; g >= 0; --g) {
    const double* e = exb + grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) acc += e[j];
    S[g] = acc;
  }
}

double total(const double* exb, int n) {
  double t = 0.0;
  for (int k = 0; k < n; ++k) t += exb[k];
  return t;
}

}  // namespace

// Log partial likelihood at the linear predictor `eta` (length n), with
// exb = exp(eta) kept by the caller.  Running-sum mode (ifast != 0 and
// itwo != 1) starts from the total of exb and subtracts each group once the
// pass has reached it; when a later risk set is small against the total the
// subtraction can cancel to zero or below, which raises itwo so that every
// later call of the same fit takes the two-pass mode.  The value of the call
// that raised it is still the running-sum value.  scratch: ngroup doubles.
double pleta(const double* eta, const double* exb, int n, const Groups& grp,
             int ifast, int& itwo, double* scratch, int threads) {
  if (ifast != 0 && itwo != 1) {
    double T = total(exb, n);
    if (grp.ngroup == 0) return 0.0;
    double result = 0.0;
    bool lost = false;
    for (int g = 0; g < grp.ngroup; ++g) {
      if (T <= 0) lost = true;
      const int st = grp.first(g);
      for (int j = 0; j < grp.nevent[g]; ++j) result += eta[st + j];
      const double L = std::log(T);
      for (int j = 0; j < grp.nobs[g]; ++j) T -= exb[st + j];
      result = result - static_cast<double>(grp.nevent[g]) * L;
    }
    if (lost) itwo = 1;
    return result;
  }
  if (grp.ngroup == 0) return 0.0;
  risk_sums(exb, grp, scratch);
  // The logarithms first (they are most of the cost and independent), then
  // the terms in event order.
  double* logS = scratch + grp.ngroup;
  kernel::parallel_for(grp.ngroup, threads, [&](int g) { logS[g] = std::log(scratch[g]); });
  double result = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    const int st = grp.first(g);
    for (int j = 0; j < grp.nevent[g]; ++j) result += (eta[st + j] - logS[g]);
  }
  return result;
}

// grad[k] = status[k] - A_g exb[k] and w[k] = exb[k] (A_g - B_g exb[k]) for
// every observation k of group g, with A_g = sum_{h<=g} d_h / S_h and
// B_g = sum_{h<=g} d_h / S_h^2.  Positions outside every group are not
// written.  The running-sum mode raises itwo when the running total reaches
// zero or below before a group, or a curvature piece comes out negative: the
// signs that the total has cancelled.  A curvature piece of exactly zero is
// not such a sign: every observation before the first event has one.
void dleta(const double* exb, const double* status, int n, const Groups& grp,
           double* grad, double* w, int ifast, int& itwo, double* scratch,
           bool sums_ready, int threads) {
  if (ifast != 0 && itwo != 1) {
    double T = total(exb, n);
    if (grp.ngroup == 0) return;
    double A = 0.0, B = 0.0;
    bool lost = false;
    for (int g = 0; g < grp.ngroup; ++g) {
      if (T <= 0) lost = true;
      const double d = static_cast<double>(grp.nevent[g]);
      A += d / T;
      B += d / (T * T);
      const int st = grp.first(g);
      for (int j = 0; j < grp.nobs[g]; ++j) {
        const int k = st + j;
        grad[k] = status[k] - A * exb[k];
        w[k] = exb[k] * (A - B * exb[k]);
        if (w[k] < 0) lost = true;
        T -= exb[k];
      }
    }
    if (lost) itwo = 1;
    return;
  }
  if (grp.ngroup == 0) return;
  if (!sums_ready) risk_sums(exb, grp, scratch);
  // The cumulative sums A_g, B_g in group order, then the pieces of every
  // group from its own pair.
  double* Ag = scratch + grp.ngroup;
  double* Bg = Ag + grp.ngroup;
  // The divisions are independent and shared out; the sums stay in group
  // order.
  kernel::parallel_for(grp.ngroup, threads, [&](int g) {
    const double d = static_cast<double>(grp.nevent[g]);
    const double S = scratch[g];
    Ag[g] = d / S;
    Bg[g] = d / (S * S);
  });
  double A = 0.0, B = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    A += Ag[g];
    B += Bg[g];
    Ag[g] = A;
    Bg[g] = B;
  }
  kernel::parallel_for(grp.ngroup, threads, [&](int g) {
    const int st = grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) {
      const int k = st + j;
      grad[k] = status[k] - Ag[g] * exb[k];
      w[k] = exb[k] * (Ag[g] - Bg[g] * exb[k]);
    }
  });
}

double pletaCm(Eigen::VectorXd& eta, Eigen::VectorXd& exb, Eigen::VectorXi& nobs,
               Eigen::VectorXi& nevent, Eigen::VectorXi& gstart, int& ngroup,
               int& ifast, int& itwo) {
  Eigen::VectorXd scratch(scratch_size(ngroup));
  return pleta(eta.data(), exb.data(), static_cast<int>(exb.size()),
               Groups(nobs, nevent, gstart, ngroup), ifast, itwo, scratch.data());
}

void dletaCm(Eigen::VectorXd& exb, Eigen::VectorXd& status, Eigen::VectorXi& nobs,
             Eigen::VectorXi& nevent, Eigen::VectorXi& gstart, int& ngroup,
             Eigen::VectorXd& grad, Eigen::VectorXd& w, int& ifast, int& itwo) {
  Eigen::VectorXd scratch(scratch_size(ngroup));
  dleta(exb.data(), status.data(), static_cast<int>(exb.size()),
        Groups(nobs, nevent, gstart, ngroup), grad.data(), w.data(), ifast, itwo,
        scratch.data());
}

// Soft-threshold of z at g; ties and NaN give +0.
double softC(double z, double g) { return soft(z, g); }

// Centre every column of x on its mean and divide it by its standard
// deviation (divisor N).  Returns the standardised matrix and the standard
// deviations.  A column that is exactly constant has sd 0 and comes out NaN.
List scaleC(Eigen::MatrixXd x) {
  const Eigen::Index n = x.rows();
  const double rootn = std::sqrt(static_cast<double>(n));
  Eigen::VectorXd sd(x.cols());
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    auto col = x.col(j);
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
//                centred and scaled by scaleC's arithmetic over all N rows.
// A standardised column is scaleC's to the last bit: scaleC's reductions run
// over a copy of the non-constant columns whose k-th column starts k N doubles
// after a 16-byte boundary, and the order of Eigen's vectorised sums depends
// on that alignment, so the column is reduced in a scratch vector that starts
// as it would have started there.  The columns are shared between the
// threads of velkan_threads(); scratch: N + 3 doubles per thread.
List designC(ReadMatrix x, Eigen::VectorXi rows, int standardize) {
  const Eigen::Index n = x.rows(), p = x.cols(), m = rows.size();
  ResultMatrix out(m, p);
  Eigen::VectorXi constant = Eigen::VectorXi::Zero(p);
  Eigen::VectorXd center = Eigen::VectorXd::Zero(p), scale = Eigen::VectorXd::Ones(p);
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
  Eigen::VectorXd scratch(standardize != 0 ? stride * threads : 0);
  kernel::parallel_for(threads, threads, [&](int t) {
    double* mine = scratch.data() + t * stride;
    for (Eigen::Index j = t * share; j < std::min(p, (t + 1) * share); ++j) {
      const double* xj = x.col(j).data();
      double* outj = out.col(j);
      if (constant[j]) {
        std::fill(outj, outj + m, 0.0);
      } else if (standardize == 0) {
        for (Eigen::Index i = 0; i < m; ++i) outj[i] = xj[rows[i] - 1];
      } else {
        long double sum = 0.0L;
        for (Eigen::Index i = 0; i < n; ++i) sum += xj[i];
        center[j] = static_cast<double>(sum / static_cast<long double>(n));
        // Eigen's own vectors start on a 16-byte boundary, as scaleC's copy does.
        Eigen::Map<Eigen::VectorXd> col(mine + (position[j] * n) % 2, n);
        std::copy(xj, xj + n, col.data());
        col.array() -= col.sum() / static_cast<double>(n);
        scale[j] = std::sqrt(col.squaredNorm()) / rootn;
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
  return result;
}

// Smallest penalty level at which the elastic-net path admits nothing from
// beta = 0: max_j |x_j . grad(0)| / (nscale wbeta_j alpha).  At beta = 0 every
// risk-set sum is a count, so the gradient comes straight from the groups,
// which must tile 1 .. N.  A covariate whose ratio is NaN (zero weight and
// zero gradient) can never pass the admission test and is left out of the
// maximum; with no covariate at all the result is 0.
double max_lambdaC(ReadMatrix x, Eigen::VectorXd status, int N, Eigen::VectorXi nobs,
                   Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, double alpha,
                   Eigen::VectorXd wbeta, int nscale) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  Eigen::VectorXd grad = Eigen::VectorXd::Zero(N);
  double S = static_cast<double>(N), A = 0.0;
  for (int g = 0; g < ngroup; ++g) {
    A += grp.nevent[g] / S;
    S -= grp.nobs[g];
    const int st = grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) grad[st + j] = status[st + j] - A;
  }
  // The scores through the same kernel as the admission test of the path
  // fits, so that at this level the test admits nothing, to the last bit.
  Eigen::VectorXd r(x.cols());
  const kernel::Rows rows{N, kernel::nblocks(N), 1, nullptr};
  for (Eigen::Index j = 0; j < x.cols(); ++j) r[j] = rows.dot(x.col(j).data(), grad.data());
  return largest_level(r, nscale, wbeta, alpha);
}

}  // namespace velkan
