// Sparse covariates: the design pass over a compressed column x, and the
// whole-sample paths (both penalties, both forms) on it.
#include "scored.h"
#include "rules.h"
#include "penalty-concave.h"
#include "sparse.h"
#include "design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkan {

namespace {

// What the moments and the constancy test of every column are taken over:
// the case weights (N entries, or null for none), their total and the
// count of rows of positive weight (N and N without weights).
struct RowWeights {
  const double* w;
  double total;
  int npositive;
  double at(int i) const { return w ? w[i] : 1.0; }
};

// One column of sdesignC's design pass, over its stored entries: raises
// `nonfinite` (to 1 for a NaN, else to 2 for an infinite value), and
// returns whether the column is constant (its unstored zeros counted, on
// the rows of positive weight); a column that is not sets center and, with
// standardize = 1, scale, as sdesignC states them.
bool sparse_column_moments(const sparse::Matrix& xs, int j, const RowWeights& rw,
                           int standardize, int& nonfinite, double& center, double& scale) {
  int counted = 0;
  double lo = 0.0, hi = 0.0, sum = 0.0, wsum = 0.0;
  for (int e = xs.begin(j); e < xs.end(j); ++e) {
    const double v = xs.value[e];
    if (std::isnan(v)) nonfinite = 1;
    else if (std::isinf(v) && nonfinite == 0) nonfinite = 2;
    const double wk = rw.at(xs.inner[e]);
    if (!(wk > 0.0)) continue;
    if (counted == 0 || v < lo) lo = counted == 0 ? v : std::min(lo, v);
    if (counted == 0 || v > hi) hi = counted == 0 ? v : std::max(hi, v);
    ++counted;
    sum += wk * v;
    wsum += wk;
  }
  if (counted < rw.npositive) {  // some counted row holds a zero
    lo = std::min(lo, 0.0);
    hi = std::max(hi, 0.0);
  }
  if (lo == hi) return true;
  if (standardize == 0) return false;
  const double wtotal = rw.total;
  const double c = sum / wtotal;
  double q = 0.0;
  for (int e = xs.begin(j); e < xs.end(j); ++e) {
    const double wk = rw.at(xs.inner[e]);
    const double d = xs.value[e] - c;
    q += (wk * d) * d;
  }
  double sd = std::sqrt((q + (c * c) * std::max(wtotal - wsum, 0.0)) / wtotal), cj = c;
  if (!std::isfinite(cj) || !std::isfinite(sd) || !(sd >= 1e-140)) {
    // sums that overflow, or squares that underflow: on the column (its
    // zeros included) scaled by a power of two
    std::vector<double> v(xs.rows, 0.0);
    for (int e = xs.begin(j); e < xs.end(j); ++e) v[xs.inner[e]] = xs.value[e];
    const ShrunkMoments sm = shrunk_moments(v.data(), xs.rows, rw.w, wtotal);
    cj = sm.mean / sm.f;
    sd = sm.sd / sm.f;
  }
  center = cj;
  scale = standardize == 2 ? 1.0 : (sd > 0.0 ? sd : 1.0);
  return false;
}

// The output positions of every row of x (N rows) that `rows` (m entries,
// 1-based) asks for: those k with rows[k] = i + 1 are slot[first[i]] ..
// slot[first[i + 1] - 1], in increasing k.
struct RowSlots {
  std::vector<int> first, slot;
  RowSlots(const Eigen::VectorXi& rows, int n)
      : first(static_cast<std::size_t>(n) + 1, 0), slot(rows.size()) {
    const int m = static_cast<int>(rows.size());
    for (int k = 0; k < m; ++k) ++first[rows[k]];
    for (int i = 0; i < n; ++i) first[i + 1] += first[i];
    std::vector<int> fill(first.begin(), first.end() - 1);
    for (int k = 0; k < m; ++k) slot[fill[rows[k] - 1]++] = k;
  }
  int count(int i) const { return first[i + 1] - first[i]; }
};

// The m x p sparse matrix whose row k is row rows[k] of xs (the slots of
// `at`), the values as stored, the constant columns empty.
Eigen::SparseMatrix<double> gather_rows(const sparse::Matrix& xs, const Eigen::VectorXi& constant,
                                        const RowSlots& at, int m) {
  const int p = xs.cols;
  Eigen::SparseMatrix<double> out(m, p);
  long nnz = 0;
  for (int j = 0; j < p; ++j) {
    if (constant[j]) continue;
    for (int e = xs.begin(j); e < xs.end(j); ++e) nnz += at.count(xs.inner[e]);
  }
  if (nnz > std::numeric_limits<int>::max())
    throw std::invalid_argument("sdesignC: the rows asked for hold more than 2^31 - 1 stored values");
  out.resizeNonZeros(static_cast<Eigen::Index>(nnz));
  int* outer = out.outerIndexPtr();
  int* inner = out.innerIndexPtr();
  double* value = out.valuePtr();
  std::vector<std::pair<int, double>> column;
  int put = 0;
  outer[0] = 0;
  for (int j = 0; j < p; ++j) {
    if (!constant[j]) {
      column.clear();
      for (int e = xs.begin(j); e < xs.end(j); ++e) {
        const int i = xs.inner[e];
        for (int t = at.first[i]; t < at.first[i + 1]; ++t)
          column.emplace_back(at.slot[t], xs.value[e]);
      }
      std::sort(column.begin(), column.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, v] : column) {
        inner[put] = k;
        value[put] = v;
        ++put;
      }
    }
    outer[j + 1] = put;
  }
  return out;
}

}  // namespace

// The design of a fit from a sparse x (N x p), over the stored entries only:
//   "nonfinite"  0, or 1 when a stored value is NaN (NA included), else 2
//                when one is infinite;
//   "constant"   1 for a column whose values, the zeros that are not stored
//                counted, are all equal; with weights, on the rows of
//                positive weight;
//   "center", "scale"  with `standardize`, the mean and the standard
//                deviation (divisor N) of every column that is not constant,
//                or with weights (N entries, >= 0) the weighted ones as
//                glmnet takes them; with standardize = 2 the mean alone
//                and scale 1; 0 and 1 otherwise;
//   "x"          rows.size() x p sparse: row i is row rows[i] (1-based) of x,
//                the values as given (the standardisation stays in centre
//                and scale), the constant columns empty.  Rows may repeat.
// Memory: the result and O(N + the largest column) working storage.
List sdesignC(ReadSparse x, Eigen::VectorXi rows, int standardize,
              Eigen::VectorXd weights) {
  if (standardize < 0 || standardize > 2)
    throw std::invalid_argument("sdesignC: standardize must be 0, 1 or 2");
  const sparse::Matrix xs(x);
  const int n = xs.rows, p = xs.cols, m = static_cast<int>(rows.size());
  RowWeights rw{nullptr, static_cast<double>(n), n};
  if (weights.size() > 0) {
    rw.w = weights.data();
    rw.total = sparse::total(weights.data(), n);
    rw.npositive = static_cast<int>((weights.array() > 0.0).count());
  }
  Eigen::VectorXi constant = Eigen::VectorXi::Zero(p);
  Eigen::VectorXd center = Eigen::VectorXd::Zero(p), scale = Eigen::VectorXd::Ones(p);
  int nonfinite = 0;
  for (int j = 0; j < p; ++j)
    constant[j] = sparse_column_moments(xs, j, rw, standardize, nonfinite, center[j], scale[j]);
  Eigen::SparseMatrix<double> out = gather_rows(xs, constant, RowSlots(rows, n), m);
  List result;
  result.add("nonfinite", nonfinite).add("constant", std::move(constant));
  result.add("center", std::move(center)).add("scale", std::move(scale));
  result.add("x", std::move(out));
  return result;
}

// The scores of the standardised sparse columns (x: n x p, center, scale)
// at the gradient grad (n): sum_k grad_k (x_kj - c_j) / s_j, computed as the
// sparse path's admission test computes them, so that the top of a path
// found from them admits nothing there, to the last bit.
Eigen::VectorXd sscoreC(ReadSparse x, Eigen::VectorXd center,
                        Eigen::VectorXd scale, Eigen::VectorXd grad) {
  const sparse::Matrix xs(x);
  const double G = sparse::total(grad.data(), xs.rows);
  Eigen::VectorXd r(xs.cols);
  for (int j = 0; j < xs.cols; ++j)
    r[j] = sparse::score(xs, j, center[j], scale[j], grad.data(), G);
  return r;
}

// The pieces of a fold's standardisation from the columns of a sparse x
// (n x p), as foldmomentsC takes them from a dense one: "ss",
// sum_k w_k (x_kj - center_j)^2, and "lo", "hi", the smallest and largest
// value of column j over the rows with in_k != 0, the zeros that are not
// stored counted (Inf and -Inf without such rows).  w is zero outside `in`.
List smomentsC(ReadSparse x, Eigen::VectorXd w, Eigen::VectorXi in,
               Eigen::VectorXd center) {
  const Check c("smomentsC");
  const sparse::Matrix xs(x);
  c.length("w", w, "the rows of x", xs.rows);
  c.length("in", in, "the rows of x", xs.rows);
  c.length("center", center, "the columns of x", xs.cols);
  const double wtotal = sparse::total(w.data(), xs.rows);
  const long nin = static_cast<long>((in.array() != 0).count());
  Eigen::VectorXd ss(xs.cols), lo(xs.cols), hi(xs.cols);
  for (int j = 0; j < xs.cols; ++j) {
    const double cj = center[j];
    double s = 0.0, wn = 0.0, a = std::numeric_limits<double>::infinity(), b = -a;
    long counted = 0;
    for (int e = xs.begin(j); e < xs.end(j); ++e) {
      const int k = xs.inner[e];
      if (!in[k]) continue;
      const double v = xs.value[e], d = v - cj;
      s += (w[k] * d) * d;
      wn += w[k];
      a = std::min(a, v);
      b = std::max(b, v);
      ++counted;
    }
    if (counted < nin) {
      a = std::min(a, 0.0);
      b = std::max(b, 0.0);
    }
    ss[j] = s + (cj * cj) * std::max(wtotal - wn, 0.0);
    lo[j] = a;
    hi[j] = b;
  }
  List out;
  out.add("ss", std::move(ss)).add("lo", std::move(lo)).add("hi", std::move(hi));
  return out;
}

// The bound on the fitting columns of a sparse fit that the plain fits
// enforce on theirs (Check::design): a column whose squared norm, times the
// largest curvature weight `bound`, overflows would get the update 0 / Inf
// and stay at zero whatever its score.
void sparse_design(const Check& c, const sparse::Matrix& x, const Eigen::VectorXd& center,
                   const Eigen::VectorXd& scale, double bound) {
  const double limit = std::sqrt(std::numeric_limits<double>::max() / std::max(bound, 1.0));
  for (int j = 0; j < x.cols; ++j) {
    const double norm = sparse::column_norm(x, j, center[j], scale[j]);
    if (norm <= limit) continue;
    c.fail("x[, " + Check::num(j + 1) + "] has a Euclidean norm of " + Check::real(norm) +
           " on the fitting scale, more than the " + Check::real(limit) +
           " that the curvature sums of the fit can take: rescale the column");
  }
}

namespace {

// The held-out likelihood of sparse evaluation data at every recorded level,
// as path::Holdout records it for dense data: the predictor is rebuilt from
// the offsets and the active columns at each level.
struct SparseHoldout {
  sparse::Matrix xf;
  const double* center;
  const double* scale;
  Groups grp;
  const double* offset;
  Eigen::VectorXd eta, exb, scratch, lf;
  SparseHoldout(const sparse::Matrix& xf_, const double* center_,
                const double* scale_, Groups grp_, int nlambda, const double* offset_)
      : xf(xf_), center(center_), scale(scale_), grp(grp_), offset(offset_), eta(xf.rows),
        exb(xf.rows), scratch(scratch_size(grp_)),
        lf(Eigen::VectorXd::Zero(std::max(nlambda, 0))) {}
  void level(int m, const Eigen::VectorXd& beta, const int* active, int nact, int ifast,
             int& itwo) {
    const int nf = xf.rows;
    if (offset) eta = Eigen::Map<const Eigen::VectorXd>(offset, nf);
    else eta.setZero();
    sparse::add_predictor(xf, center, scale, beta.data(), active, nact, eta.data());
    if (grp.general()) centre_eta(grp, eta.data());
    exb = eta.array().exp();
    lf[m] = path::loglik(eta.data(), exb.data(), nf, grp, ifast, itwo, scratch.data());
  }
};

}  // namespace

// The whole-sample path of gpathC on a sparse x (n x p, rows in the
// layout's order) standardised implicitly by center and scale (p each,
// scale > 0; column j is fitted as (x_j - center_j) / scale_j): the same
// layout, settings, penalties and limits.  With `weight` (n entries, or
// empty for none) the fit is a fold of a cross-validation, as foldpathC's:
// it fits the layout's rows with these case weights (zero for the rows it
// holds out, nscale their total) and scores every recorded level on the
// whole layout (rowdata's weights, the same x) into "lf".  Returns what
// gpathC (or its cross-validated form) returns.
namespace {

List sparse_path_fit(const char* name, ReadSparse& x, Eigen::VectorXd& center,
                     Eigen::VectorXd& scale, Eigen::MatrixXd& rowdata, Eigen::VectorXi& groups,
                     Eigen::VectorXi& entry, int ties, Eigen::VectorXd& weight, double alpha,
                     Eigen::VectorXd& lambda, int nlambda, Eigen::VectorXd& wbeta,
                     double nscale, double thresh, int maxit, int ifast,
                     Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd& loc,
                     Eigen::VectorXi& nadj, Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                     int penalty, double gamma) {
  const Check c(name);
  c.concavity(penalty, gamma);
  const Layout whole = fit_layout(c, name, rowdata, groups, entry, ties);
  const int n = whole.n, p = static_cast<int>(x.cols());
  const bool folded = weight.size() > 0;
  // without fold weights the fit is the whole sample's
  const Layout fold =
      folded ? fold_layout(c, name, rowdata, groups, entry, ties, weight) : whole;
  c.matrix("x", x, "the rows of rowdata", n, "", -1);
  c.finite("x", x);
  c.standardisation(center, scale, p);
  sparse_design(c, sparse::Matrix(x), center, scale, n);
  c.general_path(alpha, lambda, nlambda, wbeta, p, nscale, maxit);
  const bool network = c.network(Omega, loc, nadj, p);
  const MatrixView none(nullptr, 0, 0);
  const path::Setup setup = layout_setup(c, none, fold, p, alpha, lambda, nlambda, wbeta, nscale,
                                         thresh, maxit, ifast, lower, upper);
  const sparse::Matrix xs(x);
  sparse::Columns cols(xs, center.data(), scale.data());
  auto fit = [&](auto& pen) -> List {
    if (!folded) {
      path::NoScore score;
      path::Path res = path::fit(setup, cols, pen, score);
      given_scale(res.ll, res.count, fold);
      return path_result(std::move(res.beta), std::move(res.flag), std::move(res.ll), res.count);
    }
    SparseHoldout score(xs, center.data(), scale.data(), whole.groups(), nlambda,
                        whole.offset_or_null());
    return scored_result(path::fit(setup, cols, pen, score), score, &fold, &whole);
  };
  const path::ConcaveChoice choice{static_cast<path::Concavity>(penalty), gamma};
  return path::with_concave_penalty(choice, setup, network, Omega, loc, nadj, p, fit);
}

}  // namespace

List spathC(ReadSparse x, Eigen::VectorXd center, Eigen::VectorXd scale,
            Eigen::MatrixXd rowdata, Eigen::VectorXi groups, Eigen::VectorXi entry, int ties,
            Eigen::VectorXd weight, double alpha, Eigen::VectorXd lambda, int nlambda,
            Eigen::VectorXd wbeta, double nscale, double thresh, int maxit, int ifast,
            Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd loc, Eigen::VectorXi nadj,
            Eigen::VectorXd lower, Eigen::VectorXd upper) {
  return sparse_path_fit("spathC", x, center, scale, rowdata, groups, entry, ties, weight,
                         alpha, lambda, nlambda, wbeta, nscale, thresh, maxit, ifast, Omega,
                         loc, nadj, lower, upper, 0, 0.0);
}

// spathC with the L1 part (penalty, gamma) of ncvpathC.
List ncvspathC(ReadSparse x, Eigen::VectorXd center, Eigen::VectorXd scale,
               Eigen::MatrixXd rowdata, Eigen::VectorXi groups, Eigen::VectorXi entry,
               int ties, Eigen::VectorXd weight, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, double nscale, double thresh, int maxit,
               int ifast, Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd loc,
               Eigen::VectorXi nadj, Eigen::VectorXd lower, Eigen::VectorXd upper,
               int penalty, double gamma) {
  return sparse_path_fit("ncvspathC", x, center, scale, rowdata, groups, entry, ties, weight,
                         alpha, lambda, nlambda, wbeta, nscale, thresh, maxit, ifast, Omega,
                         loc, nadj, lower, upper, penalty, gamma);
}

}  // namespace velkan
