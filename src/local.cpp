// The local path fits over the kernel-weighted partial likelihood
// (likelihood.h).
//
// Every observation i carries a kernel weight kweight[i] that scales both its
// own event term and its share m_i = kweight[i] exp(eta[i]) of every risk set.
// The four local fits share one driver, `local_path`, which runs an outer
// Newton-type iteration per penalty level (working response and curvature,
// one coordinate pass per screening round, fresh likelihood); the penalty
// family and the held-out evaluation are plugged into it.
#include "velkan.h"
#include "likelihood.h"
#include "rules.h"
#include "kernels.h"
#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velkan {

namespace {

// eta = sum of beta_j x_j over the non-zero beta_j, in increasing j.
void linear_predictor(const MatrixView& x, const Eigen::VectorXd& beta,
                      Eigen::VectorXd& eta) {
  eta.setZero();
  for (Eigen::Index j = 0; j < beta.size(); ++j)
    if (beta[j] != 0) eta.noalias() += beta[j] * x.col(j);
}

// ---------------------------------------------------------------------------
// Column sources.  The driver reads the standardised design only through one
// of these: the coordinate sums, the move of the fitted values along a
// column, the screening products and the linear predictor.  The fitted
// values f live in the driver's storage; a source may keep part of them
// aside (the sparse one keeps a shift common to every row).

// Dense columns, read in place: every row of column j at x.col(j), through
// the blocked kernels, on the row threads.
struct DenseColumns {
  static constexpr bool exact = false;
  const MatrixView& x;
  std::vector<double> part;
  kernel::Rows rows;
  explicit DenseColumns(const MatrixView& x_)
      : x(x_), part(2 * static_cast<std::size_t>(kernel::nblocks(x_.rows())) + 2),
        rows{static_cast<int>(x_.rows()), kernel::nblocks(x_.rows()),
             row_threads(static_cast<int>(x_.rows())), part.data()} {}
  DenseColumns(const DenseColumns&) = delete;  // rows points into part
  const double* col(int j) const { return x.col(j).data(); }
  // Start of an outer iteration, with its curvature and working term.
  void model(const double*, const double*, double*) {}
  // a = sum hs x_j^2, b = sum (f hs - u) x_j.
  void sums(int j, const double* hs, const double* f, const double* u, double& a,
            double& b) {
    rows.local_sums(col(j), hs, f, u, a, b);
  }
  // f += delta x_j.
  void move(int j, double delta, double* f) { rows.local_move(col(j), delta, f); }
  // The move along j, then the sums of column next at the new f.
  void move_then_sums(int j, int next, const double* hs, const double* u, double delta,
                      double* f, double& a, double& b) {
    rows.local_move_then_sums(col(j), col(next), hs, u, delta, f, a, b);
  }
  // resid = f hs - u over all rows, before the screening products.
  void residual(int n, const double* f, const double* hs, const double* u, double* resid) {
    for (int i = 0; i < n; ++i) resid[i] = f[i] * hs[i] - u[i];
  }
  // x_j . resid (several columns at once on the scan threads).
  double product(int j, const double* resid) const { return rows.dot(col(j), resid); }
  // ||x_j||.
  double norm(int j) const { return x.col(j).stableNorm(); }
  // eta += sum of beta_j x_j over the indices js, in their order.
  template <class Indices>
  void predict(const Indices& js, const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
    for (int j : js)
      if (beta[j] != 0) eta.noalias() += beta[j] * x.col(j);
  }
};

// Sparse columns: the raw values of a compressed column matrix (n x p, the
// stored entries of column j at start[j] .. start[j + 1] - 1) standardised on
// the fly, x~_ij = (x_ij - center_j) / scale_j, never densified.  A visit of
// column j costs its stored entries: every sum over all rows splits into the
// stored rows and the others, on which x~_j is the constant -center_j /
// scale_j, and the part of the others is had from totals over all rows kept
// up to date (H = sum hs, U = sum u, G = sum g hs).  A move along x~_j adds
// delta x_ij / scale_j to the stored rows of g and -delta center_j / scale_j
// to every row; the latter is kept as the shift K, f = g + K, which is folded
// into g at the start of every outer iteration.  `center` and `scale` hold p
// entries.  Its methods are those of DenseColumns.
struct SparseColumns {
  static constexpr bool exact = false;
  sparse::Matrix x;
  int n;
  const double* center;
  const double* scale;
  double K = 0.0, H = 0.0, U = 0.0, G = 0.0;
  const double* hs_ = nullptr;  // the curvature of the current iteration
  // sum hs x_j of the column summed last, which its move needs for G (the
  // driver sums a column before it moves it, so a move rarely recomputes it)
  int cached = -1;
  double hx = 0.0;
  double rsum = 0.0;  // sum of the residual of the latest screening
  SparseColumns(const sparse::Matrix& x_, const Eigen::VectorXd& center_,
                const Eigen::VectorXd& scale_)
      : x(x_), n(x.rows), center(center_.data()), scale(scale_.data()) {}

  void model(const double* hs, const double* u, double* f) {
    hs_ = hs;
    H = U = G = 0.0;
    for (int i = 0; i < n; ++i) {
      f[i] += K;
      H += hs[i];
      U += u[i];
      G += f[i] * hs[i];
    }
    K = 0.0;
    cached = -1;
  }
  void sums(int j, const double* hs, const double* f, const double* u, double& a,
            double& b) {
    const double c = center[j];
    double hn = 0.0, hd2 = 0.0, hxj = 0.0, rn = 0.0, rd = 0.0;
    for (int e = x.begin(j); e < x.end(j); ++e) {
      const int i = x.inner[e];
      const double v = x.value[e], d = v - c;
      const double r = (f[i] + K) * hs[i] - u[i];
      hn += hs[i];
      hd2 += (hs[i] * d) * d;
      hxj += hs[i] * v;
      rn += r;
      rd += r * d;
    }
    const double s = scale[j], rtotal = G + K * H - U;
    a = (hd2 + (c * c) * (H - hn)) / (s * s);
    if (!std::isfinite(a) || s < 1e-140) {
      // a column of huge values, whose squares overflow, or of tiny ones,
      // whose squares underflow: on the fitting scale
      double q = 0.0;
      for (int e = x.begin(j); e < x.end(j); ++e) {
        const double d = (x.value[e] - c) / s;
        q += (hs[x.inner[e]] * d) * d;
      }
      a = q + ((c / s) * (c / s)) * (H - hn);
    }
    b = (rd - c * (rtotal - rn)) / s;
    cached = j;
    hx = hxj;
  }
  void move(int j, double delta, double* f) {
    if (cached != j) {
      hx = 0.0;
      for (int e = x.begin(j); e < x.end(j); ++e) hx += hs_[x.inner[e]] * x.value[e];
      cached = j;
    }
    const double step = delta / scale[j];
    for (int e = x.begin(j); e < x.end(j); ++e) f[x.inner[e]] += step * x.value[e];
    K -= step * center[j];
    G += step * hx;
  }
  void move_then_sums(int j, int next, const double* hs, const double* u, double delta,
                      double* f, double& a, double& b) {
    move(j, delta, f);
    sums(next, hs, f, u, a, b);
  }
  void residual(int m, const double* f, const double* hs, const double* u, double* resid) {
    for (int i = 0; i < m; ++i) resid[i] = (f[i] + K) * hs[i] - u[i];
    rsum = sparse::total(resid, m);
  }
  double product(int j, const double* resid) const {
    return sparse::score(x, j, center[j], scale[j], resid, rsum);
  }
  double norm(int j) const { return sparse::column_norm(x, j, center[j], scale[j]); }
  void predict(const std::vector<int>& js, const Eigen::VectorXd& beta,
               Eigen::VectorXd& eta) const {
    sparse::add_predictor(x, center, scale, beta.data(), js.data(),
                          static_cast<int>(js.size()), eta.data());
  }
};

// The column source of a stratified local fit: the columns of `base`, with
// the quadratic model of an outer iteration taken with the full information
// H of the kernel-weighted likelihood (Information, likelihood.h) instead of its
// diagonal h, which in small strata is half the curvature or many times it
// (see the exact sweeps of WholeScheme, whole-scheme.h).  The model's gradient r = g / n -
// H (f - f0) / n is kept as a vector: a move of f by delta x_j changes it by
// -delta H x_j / n, and the sums of column j are a = -x_j' H x_j / n and
// b = x_j' r, as the diagonal model's are with h in place of -H.
inline const double* full_column(const DenseColumns& b, int j, double*) { return b.col(j); }
inline const double* full_column(const SparseColumns& b, int j, double* out) {
  sparse::fill_column(b.x, j, b.center[j], b.scale[j], out);
  return out;
}
inline void before_products(DenseColumns&, const double*, int) {}
inline void before_products(SparseColumns& b, const double* resid, int n) {
  b.rsum = sparse::total(resid, n);
}

// The model needs no working response, so a row alone in its risk sets
// (curvature h = 0, working response 0 / 0) is no failure here: the driver
// skips its hmin test for this source.
template <class Base>
struct ExactColumns {
  static constexpr bool exact = true;
  Base& base;
  Groups grp;
  const double* status;
  const double* offset;  // N, or null
  int n;
  double scale;  // the driver's divisor
  Information info;
  std::vector<double> r, hx, xt, exb, g, S;
  int cached = -1;  // the column whose H x is in hx
  ExactColumns(Base& base_, const Groups& grp_, const double* status_, const double* offset_,
               int n_, double nscale)
      : base(base_), grp(grp_), status(status_), offset(offset_), n(n_), scale(nscale),
        info(grp_, n_), r(n_), hx(n_), xt(n_), exb(n_), g(n_),
        S(std::max(grp_.ngroup, 0)) {}
  void model(const double* hs, const double* u, double* f) {
    base.model(hs, u, f);  // f as the base keeps it (all of x beta here)
    for (int i = 0; i < n; ++i) exb[i] = std::exp(offset ? f[i] + offset[i] : f[i]);
    // the derivative of the likelihood (Breslow, no start times, as the
    // local fits have it): g_i = w_i status_i - A_g w_i exb_i
    backward_sums(grp, [&](int i) { return grp.case_weight(i) * exb[i]; }, S.data());
    double A = 0.0;
    for (int gi = 0; gi < grp.ngroup; ++gi) {
      if (grp.stratum_begins(gi)) A = 0.0;
      if (grp.events(gi) > 0) A += grp.events(gi) / S[gi];
      const int st = grp.first(gi);
      for (int j = 0; j < grp.nobs[gi]; ++j) {
        const int i = st + j;
        g[i] = grp.case_weight(i) * status[i] - A * (grp.case_weight(i) * exb[i]);
        r[i] = g[i] / scale;
      }
    }
    info.at(exb.data(), status, g.data());
    cached = -1;
  }
  double norm(int j) const { return base.norm(j); }
  // The size of the terms of the residual r (the bound on its rounding, as
  // the plain sources take it from f hs and u): |g_i| + 2 w_i status_i.
  double terms_norm() const {
    return gradient_terms_norm(n, grp, status, g.data()) / scale;
  }
  void sums(int j, const double*, const double*, const double*, double& a, double& b) {
    const double* col = full_column(base, j, xt.data());
    const double q = info.apply(col, hx.data());
    cached = j;
    double dot = 0.0;
    for (int i = 0; i < n; ++i) dot += col[i] * r[i];
    // a curvature within the rounding of its terms is none
    a = q > 1e-13 * info.bound ? -q / scale : 0.0;
    b = dot;
  }
  void move(int j, double delta, double* f) {
    const double* col = full_column(base, j, xt.data());
    if (cached != j) {
      info.apply(col, hx.data());
      cached = j;
    }
    for (int i = 0; i < n; ++i) {
      f[i] += delta * col[i];
      r[i] -= delta * hx[i] / scale;
    }
  }
  void move_then_sums(int j, int next, const double* hs, const double* u, double delta,
                      double* f, double& a, double& b) {
    move(j, delta, f);
    sums(next, hs, f, u, a, b);
  }
  void residual(int m, const double*, const double*, const double*, double* resid) {
    std::copy(r.begin(), r.begin() + m, resid);
    before_products(base, resid, m);
  }
  double product(int j, const double* resid) const { return base.product(j, resid); }
  template <class Indices>
  void predict(const Indices& js, const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
    base.predict(js, beta, eta);
  }
};

// ---------------------------------------------------------------------------
// The local path driver.

// The data of one local fit, read in place.
struct LocalData {
  const double* status;      // N, rows in the time order of the groups
  const double* kweight;     // N
  const double* wevent;      // ngroup
  int N, p;
  Groups grp;
  double nscale;  // divisor of the likelihood and of the curvature
  const double* offset = nullptr;  // N, the linear predictor at beta = 0; or null
};

struct LocalSettings {
  double alpha;
  const double* lambda;
  int nlambda;
  const double* wbeta;  // p
  double thresh, hmin;
  int maxit;
  // An objective that comes out NaN either ends the path (flag 2) or leaves
  // the level to be recorded as it stands while the path goes on.
  bool nan_goes_on;
};

struct LocalOutcome {
  Eigen::SparseMatrix<double> beta;
  Eigen::VectorXd ll;
  int flag;
  Eigen::VectorXi nzero;
  int nlambda;
};

// The penalty parts.  Besides the quadratic term of the objective each
// offers the neighbour term of a coordinate update (`coupled`), its share of
// the screening gradient, and two hooks: `refresh` at the start of every
// coordinate phase and `moved` after a coefficient changed by delta.  beta is
// zero outside the active list, so sums over beta run over the list only.
using ActiveList = std::vector<int>;

// Elastic-net ridge part: (c/2) sum beta_j^2, no coupling between
// coefficients.
struct RidgePenalty {
  void refresh(const Eigen::VectorXd&, const ActiveList&) {}
  double coupled(double s, int, double) const { return s; }
  void moved(int, double) {}
  void couple_gradient(Eigen::VectorXd&, double) const {}
  double quadratic(const Eigen::VectorXd& beta, double c, const ActiveList&) const {
    double sq = 0.0;
    for (Eigen::Index j = 0; j < beta.size(); ++j)
      if (beta[j] != 0) sq += beta[j] * beta[j];
    return sq * c * 0.5;
  }
};

// Network part: (c/2) beta' Lap beta in the objective; the coordinate update
// and the screening gradient carry the neighbour term c n_j with
// n = Omega' beta.  Lap and Omega are dense p x p.  n is kept up to date
// with every coefficient change (one contiguous column of Omega', p
// multiplications), so that a coordinate update reads n_j in O(1) and the
// screening adds n in O(p), instead of a dot product of length p per visit
// and a p x p product per screening.  It is rebuilt from the active list at
// the start of every coordinate phase, so rounding cannot accumulate.
struct NetworkPenalty {
  const MatrixView& Lap;
  Eigen::MatrixXd& OmegaT;  // the caller's copy of Omega, transposed in place
  Eigen::VectorXd nb;       // Omega' beta
  ActiveList nonzero;       // scratch of the quadratic form, capacity p
  NetworkPenalty(const MatrixView& lap, Eigen::MatrixXd& omega, int p)
      : Lap(lap), OmegaT(omega), nb(Eigen::VectorXd::Zero(p)) {
    OmegaT.transposeInPlace();
    nonzero.reserve(p);
  }
  void refresh(const Eigen::VectorXd& beta, const ActiveList& active) {
    nb.setZero();
    for (int k : active)
      if (beta[k] != 0) nb.noalias() += beta[k] * OmegaT.col(k);
  }
  // n_j holds beta_j at its old value, so a diagonal entry Omega(j, j)
  // contributes c Omega(j, j) beta_j(old).
  double coupled(double s, int j, double c) const { return s + c * nb[j]; }
  void moved(int j, double delta) { nb.noalias() += delta * OmegaT.col(j); }
  void couple_gradient(Eigen::VectorXd& grad, double c) const { grad += c * nb; }
  // beta' Lap beta = sum_j (Lap' beta)_j beta_j, both sums over the non-zero
  // coefficients only (gathered once into `nonzero`): O(nnz^2), not O(p^2).
  double quadratic(const Eigen::VectorXd& beta, double c, const ActiveList& active) {
    nonzero.clear();
    for (int k : active)
      if (beta[k] != 0) nonzero.push_back(k);
    double q = 0.0;
    for (int j : nonzero) {
      const double* col = Lap.col(j).data();
      double lb = 0.0;
      for (int k : nonzero) lb += col[k] * beta[k];
      q += lb * beta[j];
    }
    return (c * q) * 0.5;
  }
};

// Nothing to do after a level is recorded.
struct NoEvaluation {
  void operator()(int, const Eigen::VectorXd&) {}
};

// Local log partial likelihood of evaluation data at every recorded level.
template <class Columns>
struct HeldOutEvaluation {
  const Columns& xf;  // Nf x p
  std::vector<int> all;  // 0 .. p - 1
  const double* kweightf;     // Nf
  Groups grp;
  const double* offsetf;  // Nf, or null
  Eigen::VectorXd etaf, S, lf;
  HeldOutEvaluation(const Columns& xf_, int p, const double* kweightf_, int Nf,
                    const Groups& grp_, int nlambda, const double* offsetf_ = nullptr)
      : xf(xf_), all(std::max(p, 0)), kweightf(kweightf_), grp(grp_), offsetf(offsetf_),
        etaf(Eigen::VectorXd::Zero(std::max(Nf, 0))),
        S(Eigen::VectorXd::Zero(std::max(grp_.ngroup, 0))),
        lf(Eigen::VectorXd::Zero(nlambda)) {
    for (int j = 0; j < p; ++j) all[j] = j;
  }
  // etaf: the non-zero beta_j in increasing j
  void operator()(int level, const Eigen::VectorXd& beta) {
    etaf.setZero();
    xf.predict(all, beta, etaf);
    if (offsetf) etaf += Eigen::Map<const Eigen::VectorXd>(offsetf, etaf.size());
    lf[level] = loclik(etaf.data(), kweightf, grp, S.data());
  }
};

// One local path: for each level lambda[i] in turn, minimise
//   F(beta) = -l(beta)/n + alpha lambda sum_j wbeta_j |beta_j| + penalty part
// from the previous level's solution.  Each outer iteration takes the working
// response and curvature at the current eta, runs coordinate passes over the
// active list, each followed by a gradient screening, until a screening
// admits nothing, rebuilds eta from the active list and evaluates l and F.
// A level converges on a relative change of l or of F below thresh; it fails
// on the iteration limit (flag 1), a NaN objective (flag 2, unless the
// policy lets the path go on) or a curvature value below hmin in magnitude
// (flag 3).  The path ends at the first failing level.
//
// Working vectors are allocated here once and reused across levels and
// iterations; the active list only grows and holds each index at most once,
// so it never exceeds p entries whatever the screening bound.
template <class Columns, class Penalty, class Evaluate>
LocalOutcome local_path(const LocalData& d, Columns& x, const LocalSettings& s,
                        Penalty& penalty, Evaluate& evaluate) {
  const int N = d.N, p = d.p;
  const int nlambda = std::max(s.nlambda, 0);
  // maxit < 1 behaves as 1.
  const int maxit = std::max(s.maxit, 1);
  const double n = d.nscale;

  Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
  AlignedVector f(N, 0.0);    // x beta, kept incrementally
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(N);  // x beta, rebuilt per iteration
  Eigen::MatrixXd zh = Eigen::MatrixXd::Zero(N, 2);
  AlignedVector hs(N, 0.0);  // h / n
  AlignedVector u(N, 0.0);   // z h / n
  AlignedVector resid(N, 0.0);
  Eigen::VectorXd grad = Eigen::VectorXd::Zero(p);
  Eigen::VectorXd thr = Eigen::VectorXd::Zero(p);
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(d.grp.ngroup, 0));
  std::vector<int> active, candidates;
  active.reserve(p);
  candidates.reserve(p);
  std::vector<char> admitted(p, 0);
  std::vector<Eigen::Triplet<double>> entries;

  Eigen::VectorXd ll = Eigen::VectorXd::Zero(nlambda);
  Eigen::VectorXi nzero = Eigen::VectorXi::Zero(nlambda);
  int flag = 0;
  unsigned work = 0;  // passes and outer iterations, for the interrupt poll
  double* z = zh.col(0).data();
  double* h = zh.col(1).data();

  // Rounding.  The screening score x~_j . resid, resid = f hs - u, and the
  // argument of a coordinate update are computed within rnd ||x~_j|| ||m||
  // (plus rnd |beta_j a| for the update), m = |f hs| + |u| the size of the
  // terms of resid at the start of the outer iteration; rnd is the bound of
  // the whole-sample paths (see engine.h), with its safety factor.  A
  // covariate whose score does not exceed its threshold by more than that is
  // not admitted, and such an update gives 0.
  const double rnd = 2.0 * (2.0 * N + std::max(d.grp.ngroup, 0) + 8.0) * 0x1p-53;
  double mnorm = 0.0;
  std::vector<double> colnorm(p, -1.0);
  auto norm_of = [&](int j) {
    if (colnorm[j] < 0.0) colnorm[j] = x.norm(j);
    return colnorm[j];
  };

  auto objective = [&](double llv, double c) {
    double l1 = 0.0;
    for (int j = 0; j < p; ++j)
      if (beta[j] != 0) l1 += std::abs(beta[j]) * thr[j];
    return -llv / n + l1 + penalty.quadratic(beta, c, active);
  };

  // Coordinate update of beta_j on the weighted least-squares approximation
  // sum_i |h'_i| (z_i - f_i)^2 / 2.  One pass gives both the curvature sum and
  // the partial residual sum with beta_j still in f; taking beta_j's share
  // out afterwards (s = b - beta_j a) saves the two passes that removing it
  // from f first would cost.  The move of f along x_j also takes the sums of
  // the next coordinate (next, or null at the end of the list), which are
  // then ready; a coordinate that does not move leaves them to the next.
  bool ready = false;
  double a = 0.0, b = 0.0;
  auto update = [&](int j, int next, double c) {
    if (!ready) x.sums(j, hs.data(), f.data(), u.data(), a, b);
    ready = false;
    const double den = c - a;  // c + sum |h'| x^2, since h' <= 0
    const double old = beta[j];
    const double sj = penalty.coupled(b - old * a, j, c);
    // den = 0 only for a column without weight on it (and no ridge part);
    // the objective is then flat in beta_j and 0 is its minimiser.
    // colnorm[j] is known: it was asked for when j was admitted
    const double slack = rnd * (std::abs(old * a) + colnorm[j] * mnorm);
    const double bj = den == 0 || !(std::abs(sj) - thr[j] > slack) ? 0.0 : soft(sj, thr[j]) / den;
    beta[j] = bj;
    if (!(bj == old)) {
      const double delta = bj - old;
      if (next >= 0) {
        x.move_then_sums(j, next, hs.data(), u.data(), delta, f.data(), a, b);
        ready = true;
      } else {
        x.move(j, delta, f.data());
      }
      penalty.moved(j, delta);
    }
  };
  auto pass = [&](double c) {
    ready = false;
    const std::size_t na = active.size();
    for (std::size_t t = 0; t < na; ++t)
      update(active[t], t + 1 < na ? active[t + 1] : -1, c);
  };

  // Admits, in decreasing order of |grad_j| / wbeta_j (lower index first on
  // ties), every covariate not yet admitted whose ratio exceeds the bound.
  // The ratios do not change within one screening, so this is the same as
  // admitting the largest one repeatedly.  A NaN ratio never passes.
  auto screen = [&](double bound, double c) {
    x.residual(N, f.data(), hs.data(), u.data(), resid.data());
    // x_j . resid for the covariates not yet admitted (the others are not
    // read), whole columns to each thread.
    const int t = scan_threads(N, p - static_cast<int>(active.size()));
    auto one = [&](int j) {
      if (!admitted[j]) grad[j] = x.product(j, resid.data());
    };
    kernel::parallel_for(p, t, one);
    penalty.couple_gradient(grad, c);
    candidates.clear();
    for (int j = 0; j < p; ++j) {
      if (admitted[j]) continue;
      const double score = std::abs(grad[j]);
      grad[j] = score / s.wbeta[j];
      if (grad[j] > bound && score - thr[j] > rnd * norm_of(j) * mnorm) candidates.push_back(j);
    }
    std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
      return grad[a] > grad[b] || (grad[a] == grad[b] && a < b);
    });
    for (int j : candidates) {
      admitted[j] = 1;
      active.push_back(j);
    }
  };

  // ---- The phases of a level -------------------------------------------

  // Set-up of a level: the soft-threshold bounds thr_j = alpha lambda
  // wbeta_j, the screening bound alpha lambda and the ridge (or network)
  // weight c = (1 - alpha) lambda.
  double bound = 0.0, c = 0.0;
  auto set_up_level = [&](double lambda) {
    bound = s.alpha * lambda;
    c = lambda * (1 - s.alpha);
    for (int j = 0; j < p; ++j) thr[j] = bound * s.wbeta[j];
  };

  // The quadratic model of an outer iteration: working response z and
  // curvature h at the current eta, and their scaled forms hs = h / n,
  // u = z hs that the coordinate passes read.  False (flag 3) when a
  // curvature value is below hmin in magnitude.
  auto quadratic_model = [&] {
    aloc_pieces(eta.data(), d.status, d.kweight, d.wevent, d.grp, z, h, S.data());
    if (!Columns::exact && (zh.col(1).array().abs() < s.hmin).any()) return false;
    for (int i = 0; i < N; ++i) {
      hs[i] = h[i] / n;
      u[i] = z[i] * hs[i];
    }
    // with offsets x beta models the working response less the offset
    if (d.offset)
      for (int i = 0; i < N; ++i) u[i] = (z[i] - d.offset[i]) * hs[i];
    x.model(hs.data(), u.data(), f.data());
    if constexpr (Columns::exact) {
      mnorm = x.terms_norm();
    } else {
      mnorm = norm_of_terms(N, [&](int i) { return std::abs(f[i] * hs[i]) + std::abs(u[i]); });
    }
    penalty.refresh(beta, active);
    return true;
  };

  // Sweep and admission: a coordinate pass over the active list, then a
  // screening of the covariates left out (their optimality check on the
  // model); every admission is followed by a full pass over the enlarged
  // list and a fresh screening.  Each round admits at least one new index,
  // so this ends after at most p + 1 rounds, with a screening that admits
  // nothing.
  auto sweep_and_admit = [&] {
    for (;;) {
      pass(c);
      if (!active.empty() && ++work % 16 == 0) poll_interrupt();
      const std::size_t k0 = active.size();
      screen(bound, c);
      if (active.size() == k0) break;
    }
  };

  // Evaluation: eta rebuilt from the offsets and the active list, and the
  // likelihood l.
  auto evaluate_eta = [&] {
    if (d.offset) eta = Eigen::Map<const Eigen::VectorXd>(d.offset, N);
    else eta.setZero();
    x.predict(active, beta, eta);
    return loclik(eta.data(), d.kweight, d.grp, S.data());
  };

  // Convergence: the relative change of l is below thresh, or that of F.
  // The objective test has no absolute value on its right side, so a
  // negative objective can only converge through the likelihood test.
  auto converged = [&](double llh_prev, double llh_cur, double objh_prev, double objh_cur) {
    if (std::abs(llh_prev - llh_cur) < std::abs(s.thresh * llh_prev)) return true;
    return std::abs(objh_prev - objh_cur) < s.thresh * objh_prev;
  };

  // Recording: the level's likelihood, its non-zero coefficients (NaN counts
  // as non-zero) and the evaluation's own record.
  auto record = [&](int level, double llh) {
    ll[level] = llh;
    for (int j = 0; j < p; ++j) {
      if (beta[j] != 0) {
        entries.emplace_back(j, level, beta[j]);
        ++nzero[level];
      }
    }
    evaluate(level, beta);
  };

  // ---- The path -------------------------------------------------------------
  if (d.offset) eta = Eigen::Map<const Eigen::VectorXd>(d.offset, N);
  int level = 0;
  for (; level < nlambda; ++level) {
    poll_interrupt();
    set_up_level(s.lambda[level]);

    int it = 0;
    // The likelihood and objective before and after the latest iteration;
    // only these two of the iteration history are ever compared.
    double llh_prev = loclik(eta.data(), d.kweight, d.grp, S.data());
    double objh_prev = objective(llh_prev, c);
    double llh_cur = llh_prev, objh_cur = objh_prev;
    bool failed = false, nan_level = false;
    for (;;) {
      if (++work % 16 == 0) poll_interrupt();
      if (!quadratic_model()) {
        flag = 3;
        failed = true;
        break;
      }
      sweep_and_admit();
      llh_cur = evaluate_eta();
      objh_cur = objective(llh_cur, c);
      if (converged(llh_prev, llh_cur, objh_prev, objh_cur)) break;
      if (std::isnan(objh_cur)) {
        flag = 2;
        if (s.nan_goes_on) {
          nan_level = true;
        } else {
          failed = true;
        }
        break;
      }
      if (it + 1 >= maxit) {
        flag = 1;
        failed = true;
        break;
      }
      ++it;
      llh_prev = llh_cur;
      objh_prev = objh_cur;
    }
    if (failed) break;

    flag = nan_level ? 2 : 0;
    if (!Columns::exact && (hs.array().abs() < s.hmin).any()) {
      flag = 3;
      break;
    }
    record(level, llh_cur);
  }

  Eigen::SparseMatrix<double> B(p, nlambda);
  B.setFromTriplets(entries.begin(), entries.end());
  B.makeCompressed();
  return {std::move(B), std::move(ll), flag, std::move(nzero), level};
}

LocalData local_data(const Eigen::VectorXd& status, const Eigen::VectorXd& kweight,
                     const Eigen::VectorXd& wevent, int N, const Groups& grp, int p,
                     int nscale) {
  return {status.data(), kweight.data(), wevent.data(), N, p, grp,
          static_cast<double>(nscale)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Likelihood entry points.

// Local log partial likelihood at eta (length N); see loclik.
double locletaC(Eigen::ArrayXd eta, Eigen::VectorXd kweight, Eigen::VectorXi nobs,
                Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup) {
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(ngroup, 0));
  return loclik(eta.data(), kweight.data(), Groups(nobs, nevent, gstart, ngroup), S.data());
}

// N x 2 matrix of working response (column 0) and curvature (column 1) at
// eta; see aloc_pieces.  Rows that no group covers are zero.  nevent is not
// read.
Eigen::MatrixXd alocletaC(Eigen::ArrayXd eta, Eigen::VectorXd status, Eigen::VectorXd kweight,
                          Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
                          Eigen::VectorXi /*nevent*/, Eigen::VectorXi gstart, int ngroup) {
  Eigen::MatrixXd zh = Eigen::MatrixXd::Zero(std::max(N, 0), 2);
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(ngroup, 0));
  aloc_pieces(eta.data(), status.data(), kweight.data(), wevent.data(),
              Groups(nobs.data(), nullptr, gstart.data(), ngroup), zh.col(0).data(),
              zh.col(1).data(), S.data());
  return zh;
}

// Local penalized objective
//   F = -l(eta)/nscale + sum_j |beta_j| penv_j + lambda2/2 sum_j beta_j^2,
// the sums over the non-zero beta_j; eta is used as given, beta only enters
// the penalty.
double loceobjF(Eigen::VectorXd beta, Eigen::ArrayXd eta, Eigen::VectorXd penv, double lambda2,
                Eigen::VectorXd kweight, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
                Eigen::VectorXi gstart, int ngroup, int nscale) {
  const double ll = locletaC(std::move(eta), std::move(kweight), std::move(nobs),
                             std::move(nevent), std::move(gstart), ngroup);
  double l1 = 0.0, sq = 0.0;
  for (Eigen::Index j = 0; j < beta.size(); ++j) {
    if (beta[j] != 0) {
      l1 += std::abs(beta[j]) * penv[j];
      sq += beta[j] * beta[j];
    }
  }
  return (-ll / static_cast<double>(nscale)) + l1 + sq * lambda2 * 0.5;
}

// Local log partial likelihood at eta = x beta (x: N x p), touching only the
// columns of the non-zero coefficients.
double loclbetaC(Eigen::VectorXd beta, ReadMatrix x, Eigen::VectorXd kweight, int N,
                 Eigen::VectorXi nobs, Eigen::VectorXi nevent, Eigen::VectorXi gstart,
                 int ngroup) {
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(std::max(N, 0));
  linear_predictor(x, beta, eta);
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(ngroup, 0));
  return loclik(eta.data(), kweight.data(), Groups(nobs, nevent, gstart, ngroup), S.data());
}

// Smallest penalty level at which the local path admits nothing from beta = 0:
// max_j |x_j . g| / nscale / wbeta_j / alpha with the gradient at eta = 0,
// g_i = kweight_i (status_i - A_g), A_g = sum_{g' <= g} wevent[g'] / S_g'.
// S starts from the weight of all N observations and loses each observation
// after its group's term is added, so the groups must tile 1 .. N.  As for
// the whole-sample level, a NaN ratio (zero weight and zero gradient) cannot
// pass the admission test and is left out of the maximum.  nevent is not
// read.
double max_loclambdaC(ReadMatrix x, Eigen::VectorXd status, Eigen::VectorXd kweight,
                      Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
                      Eigen::VectorXi /*nevent*/, Eigen::VectorXi gstart, int ngroup,
                      double alpha, Eigen::VectorXd wbeta, int nscale) {
  Eigen::VectorXd grad = Eigen::VectorXd::Zero(std::max(N, 0));
  gradient_at_zero(Groups(nobs.data(), nullptr, gstart.data(), ngroup), status.data(),
                   kweight.data(), wevent.data(), kweight.sum(), grad.data());
  return largest_level(x.transpose() * grad, nscale, wbeta, alpha);
}

// ---------------------------------------------------------------------------
// Local path fits.  Shapes: x N x p, status/kweight N, wbeta p, wevent ngroup,
// lambda at least nlambda levels, Lap/Omega p x p; the evaluation data xf
// Nf x p with kweightf Nf and their own groups.  Results: sparse "Beta"
// p x nlambda, "ll" (and "lf") and "nzero" of length nlambda, zero beyond the
// recorded levels.

List lodurmelC(ReadMatrix x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, Eigen::VectorXd kweight,
               Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
               Eigen::VectorXi gstart, int ngroup, int p, int nscale, double thresh,
               double hmin, int maxit) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  DenseColumns columns(x);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, false};
  RidgePenalty penalty;
  NoEvaluation none;
  LocalOutcome r = local_path(d, columns, s, penalty, none);
  return local_result(std::move(r.beta), std::move(r.ll), r.flag, std::move(r.nzero),
                      r.nlambda);
}

List cvlodurmelC(ReadMatrix x, Eigen::VectorXd status, double alpha,
                 Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta,
                 Eigen::VectorXd kweight, Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
                 Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
                 double thresh, double hmin, int maxit, ReadMatrix xf,
                 Eigen::VectorXd kweightf, int Nf, Eigen::VectorXi nobsf,
                 Eigen::VectorXi neventf, Eigen::VectorXi gstartf, int ngroupf) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  DenseColumns columns(x);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, true};
  RidgePenalty penalty;
  const DenseColumns columnsf(xf);
  HeldOutEvaluation<DenseColumns> heldout(columnsf, p, kweightf.data(), Nf,
                                          Groups(nobsf, neventf, gstartf, ngroupf),
                                          std::max(nlambda, 0));
  LocalOutcome r = local_path(d, columns, s, penalty, heldout);
  return cv_local_result(std::move(r.beta), std::move(r.ll), std::move(heldout.lf), r.flag,
                         std::move(r.nzero), r.nlambda);
}

List lovelkanC(ReadMatrix x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, ReadMatrix Lap, Eigen::MatrixXd Omega,
               Eigen::VectorXd kweight, Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
               Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
               double thresh, double hmin, int maxit) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  DenseColumns columns(x);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, true};
  NetworkPenalty penalty(Lap, Omega, p);
  NoEvaluation none;
  LocalOutcome r = local_path(d, columns, s, penalty, none);
  return local_result(std::move(r.beta), std::move(r.ll), r.flag, std::move(r.nzero),
                      r.nlambda);
}

List cvlovelkanC(ReadMatrix x, Eigen::VectorXd status, double alpha,
                 Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta,
                 ReadMatrix Lap, Eigen::MatrixXd Omega, Eigen::VectorXd kweight,
                 Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
                 Eigen::VectorXi gstart, int ngroup, int p, int nscale, double thresh,
                 double hmin, int maxit, ReadMatrix xf, Eigen::VectorXd kweightf, int Nf,
                 Eigen::VectorXi nobsf, Eigen::VectorXi neventf, Eigen::VectorXi gstartf,
                 int ngroupf) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  DenseColumns columns(x);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, false};
  NetworkPenalty penalty(Lap, Omega, p);
  const DenseColumns columnsf(xf);
  HeldOutEvaluation<DenseColumns> heldout(columnsf, p, kweightf.data(), Nf,
                                          Groups(nobsf, neventf, gstartf, ngroupf),
                                          std::max(nlambda, 0));
  LocalOutcome r = local_path(d, columns, s, penalty, heldout);
  return cv_local_result(std::move(r.beta), std::move(r.ll), std::move(heldout.lf), r.flag,
                         std::move(r.nzero), r.nlambda);
}

namespace {

// The local path on a general layout, for a dense or a sparse design: the
// checks of what glocalC and glocalSC share, then the fit in the form that
// `Lap` and `eval` ask for.  `columnsf(layf)` gives the column source of the
// evaluation rows, after its own checks.
template <class Columns, class EvalColumns>
List general_local(const char* fn, const Check& c, Columns& x, int p, const Layout& lay, double alpha,
                   const Eigen::VectorXd& lambda, int nlambda, const Eigen::VectorXd& wbeta,
                   double nscale, double thresh, double hmin, int maxit, const MatrixView& Lap,
                   Eigen::MatrixXd& Omega, int eval, const Eigen::MatrixXd& rowdataf,
                   const Eigen::VectorXi& groupsf, EvalColumns&& columnsf) {
  const int n = lay.n;
  c.mix("alpha", alpha);
  c.count("nlambda", nlambda);
  c.at_least("lambda", lambda, "nlambda", nlambda);
  c.levels("lambda", lambda, nlambda);
  c.length("wbeta", wbeta, "p", p);
  c.weights("wbeta", wbeta);
  if (!(std::isfinite(nscale) && nscale > 0)) c.fail("nscale must be finite and positive");
  c.positive("maxit", maxit);
  // the squared risk-set sums of the curvature must stay finite
  if (!(lay.weight.sum() < 1e150)) c.fail("the weights sum to more than 1e150");
  const bool network = Lap.cols() > 0;
  if (network) {
    c.matrix("Lap", Lap, "p", p, "p", p);
    c.matrix("Omega", Omega, "p", p, "p", p);
    c.finite("Lap", Lap);
    c.finite("Omega", Omega);
  }
  LocalData d{lay.status.data(), lay.weight.data(), lay.wevent.data(), n, p, lay.groups(),
              nscale};
  d.offset = lay.offset_or_null();
  const Eigen::VectorXi none;
  // a stratified layout takes the model of the full information
  auto stratified_path = [&](const LocalData& dd, Columns& xx, const LocalSettings& ss,
                             auto& penalty, auto& evaluate) {
    if (!lay.stratified()) return local_path(dd, xx, ss, penalty, evaluate);
    ExactColumns<Columns> exact(xx, dd.grp, dd.status, dd.offset, dd.N, dd.nscale);
    return local_path(dd, exact, ss, penalty, evaluate);
  };
  auto fit = [&](auto& penalty, bool nan_goes_on) -> List {
    const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit,
                          nan_goes_on};
    if (eval == 0) {
      NoEvaluation nothing;
      LocalOutcome r = stratified_path(d, x, s, penalty, nothing);
      return local_result(std::move(r.beta), std::move(r.ll), r.flag, std::move(r.nzero),
                          r.nlambda);
    }
    const Layout layf(fn, rowdataf, groupsf, none, 0);
    const auto xf = columnsf(layf);
    HeldOutEvaluation<std::decay_t<decltype(xf)>> heldout(
        xf, p, layf.weight.data(), layf.n, layf.groups(), std::max(nlambda, 0),
        layf.offset_or_null());
    LocalOutcome r = stratified_path(d, x, s, penalty, heldout);
    return cv_local_result(std::move(r.beta), std::move(r.ll), std::move(heldout.lf), r.flag,
                           std::move(r.nzero), r.nlambda);
  };
  // The plain entry points differ in what a NaN objective does; each form
  // keeps its own.
  if (network) {
    NetworkPenalty penalty(Lap, Omega, p);
    return fit(penalty, eval == 0);
  }
  RidgePenalty penalty;
  return fit(penalty, eval != 0);
}

}  // namespace

void sparse_design(const Check& c, const sparse::Matrix& x, const Eigen::VectorXd& center,
                   const Eigen::VectorXd& scale, double bound);

// The largest curvature weight of a local fit on a general layout, as the
// rules of the plain local fits take it: the total event weight over nscale.
double local_bound(const Layout& lay, double nscale) {
  double total = 0.0;
  for (int g = 0; g < lay.ngroup; ++g) total += lay.wevent[g];
  return std::isfinite(nscale) && nscale > 0 ? total / nscale : total;
}

// The local path on a general layout: kernel (times case) weights in the
// weight column of rowdata, offsets in its third column and strata in the
// groups (see Layout in velkan.h; the local likelihood has no start times
// and no Efron ties), for either penalty and in either form:
//   x: n x p, rows in the layout's order; nscale: the divisor of the
//   likelihood and the curvature (the kept rows, as for lodurmelC); the
//   settings as lodurmelC's;
//   Lap with no columns: the elastic net; otherwise the network form of
//   lovelkanC with Lap and Omega (p x p);
//   eval != 0: the cross-validated form, with the local likelihood of the
//   evaluation layout (xf: nf x p, rowdataf, groupsf) at every level in "lf".
// The linear predictor starts at the offsets, in the fit and in the
// evaluation.  Returns what lodurmelC (or cvlodurmelC) returns.
List glocalC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups, double alpha,
             Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
             double thresh, double hmin, int maxit, ReadMatrix Lap, Eigen::MatrixXd Omega,
             int eval, ReadMatrix xf, Eigen::MatrixXd rowdataf, Eigen::VectorXi groupsf) {
  const Check c("glocalC");
  const Eigen::VectorXi none;
  const Layout lay("glocalC", rowdata, groups, none, 0);
  c.fit_rows("the number of rows of rowdata", lay.n);
  const int p = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", lay.n, "", -1);
  c.finite("x", x);
  c.design("x", x, lay.n, p, local_bound(lay, nscale));
  DenseColumns columns(x);
  return general_local("glocalC", c, columns, p, lay, alpha, lambda, nlambda, wbeta, nscale, thresh,
                       hmin, maxit, Lap, Omega, eval, rowdataf, groupsf,
                       [&](const Layout& layf) {
                         c.matrix("xf", xf, "the rows of rowdataf", layf.n, "p", p);
                         c.finite("xf", xf);
                         return DenseColumns(xf);
                       });
}

// glocalC on a sparse design: x and xf hold the values of the rows as given
// ("dgCMatrix", n x p and nf x p, read where R keeps them), and the fit reads
// (x_j - center_j) / scale_j, the standardisation applied on the fly (the
// design pass leaves a constant column empty, with centre 0 and scale 1, so
// that it reads as zeros).  Only the stored entries are visited, so a coordinate
// update costs the stored entries of its column.  Returns what glocalC
// returns on the dense standardised rows, to rounding.
List glocalSC(ReadSparse x, Eigen::VectorXd center, Eigen::VectorXd scale,
              Eigen::MatrixXd rowdata, Eigen::VectorXi groups, double alpha,
              Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
              double thresh, double hmin, int maxit, ReadMatrix Lap, Eigen::MatrixXd Omega,
              int eval, ReadSparse xf, Eigen::MatrixXd rowdataf,
              Eigen::VectorXi groupsf) {
  const Check c("glocalSC");
  const Eigen::VectorXi none;
  const Layout lay("glocalSC", rowdata, groups, none, 0);
  c.fit_rows("the number of rows of rowdata", lay.n);
  const int p = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", lay.n, "", -1);
  c.standardisation(center, scale, p);
  auto finite_values = [&](const char* name, const ReadSparse& m) {
    for (Eigen::Index k = 0; k < m.nonZeros(); ++k)
      if (!std::isfinite(m.valuePtr()[k])) c.fail(std::string(name) + " must be finite");
  };
  finite_values("x", x);
  sparse_design(c, sparse::Matrix(x), center, scale, local_bound(lay, nscale));
  SparseColumns columns(sparse::Matrix(x), center, scale);
  return general_local("glocalSC", c, columns, p, lay, alpha, lambda, nlambda, wbeta, nscale, thresh,
                       hmin, maxit, Lap, Omega, eval, rowdataf, groupsf,
                       [&](const Layout& layf) {
                         c.matrix("xf", xf, "the rows of rowdataf", layf.n, "p", p);
                         finite_values("xf", xf);
                         return SparseColumns(sparse::Matrix(xf), center, scale);
                       });
}

}  // namespace velkan
