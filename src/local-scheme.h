// The iteration scheme of the local (kernel-weighted) path fits, over the
// engine's state and phases (engine.h).
//
// Each penalty level runs an outer Newton-type iteration: the working
// response and curvature of the likelihood at the current eta give a
// weighted least-squares model; coordinate passes over the active list, each
// followed by a screening of the covariates left out (their optimality check
// on the model), run until a screening admits nothing; eta is rebuilt from
// the active list and the likelihood and objective evaluated.  Plugged in:
// the likelihood (likelihood.h: LocalBreslow, LocalGeneral for Efron's ties
// and (start, stop] rows), the column source (columns.h, sparse.h:
// LocalDenseColumns, sparse::LocalColumns, ExactLocalColumns for the full
// information), the penalty (penalty.h: LocalRidge, LocalNetwork) and the
// scorer (scorers.h: NoScore, LocalHoldout).
#ifndef VELKAN_LOCAL_SCHEME_H
#define VELKAN_LOCAL_SCHEME_H

#include "engine.h"
#include "likelihood.h"
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velkan {
namespace path {

// The data of one local fit, read in place.
struct LocalData {
  const double* status;   // N, rows in the time order of the groups
  const double* kweight;  // N
  const double* wevent;   // ngroup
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
  // Box constraints lower_j <= beta_j <= upper_j (p entries each, lower_j <=
  // 0 <= upper_j), or null for none.
  const double* lower = nullptr;
  const double* upper = nullptr;
};

struct LocalPath {
  Eigen::SparseMatrix<double> beta;
  Eigen::VectorXd ll;
  int flag;
  Eigen::VectorXi nzero;
  int nlambda;
};

// One local path: for each level lambda[i] in turn, minimise
//   F(beta) = -l(beta)/n + alpha lambda sum_j wbeta_j |beta_j| + penalty part
// from the previous level's solution.  A level converges on a relative
// change of l or of F below thresh; it fails on the iteration limit (flag 1),
// a NaN objective (flag 2, unless the settings let the path go on) or a
// curvature value below hmin in magnitude (flag 3).  The path ends at the
// first failing level.
//
// The scores of this scheme are on the objective's scale (the engine's thr
// is lw, c2 is lambda2).  The state beyond the engine's:
//   f          N: x beta, kept incrementally by the sweeps (and the source)
//   eta        N: x beta plus the offsets, rebuilt after each round of sweeps
//   z, h       N: working response and curvature at eta (zh's columns)
//   hs, u      N: h / n and (z - offset) h / n, what the sweeps read
//   resid      N: f hs - u, the screening residual
//   grad       p: the screening scores, then their ratios to wbeta
// Working vectors are allocated here once and reused across levels and
// iterations.
template <class Lik, class Columns, class Penalty, class Score>
class LocalScheme {
 public:
  LocalScheme(const LocalData& d, Lik& lik, Columns& x, const LocalSettings& s, Penalty& pen,
              Score& score);
  LocalPath run();

 private:
  const LocalData& d;
  Lik& lik;
  Columns& x;
  const LocalSettings& s;
  Penalty& pen;
  Score& score;
  State st;
  AlignedVector f, hs, u, resid;
  Eigen::VectorXd eta;
  Eigen::MatrixXd zh;
  Eigen::VectorXd grad;
  std::vector<int> candidates;
  std::vector<Eigen::Triplet<double>> entries;
  Eigen::VectorXd ll;
  Eigen::VectorXi nzero;
  int flag = 0;
  unsigned work = 0;  // passes and outer iterations, for the interrupt poll
  double bound = 0.0;  // the screening bound alpha lambda
  bool ready = false;  // the sums a, b of the next coordinate are taken
  double a = 0.0, b = 0.0;

  double norm(int j) { return norm_of(st, j, [this](int k) { return x.norm(k); }); }
  double objective(double llv);
  void update(int j, int next);
  void pass();
  void screen();
  bool quadratic_model();
  void sweep_and_admit();
  double evaluate_eta();
  bool converged(double llprev, double llcur, double objprev, double objcur) const;
  void record(int level, double llh);
  bool fit_level(int level);
};

template <class L, class C, class P, class S>
LocalScheme<L, C, P, S>::LocalScheme(const LocalData& d_, L& lik_, C& x_,
                                     const LocalSettings& s_, P& pen_, S& score_)
    : d(d_), lik(lik_), x(x_), s(s_), pen(pen_), score(score_),
      st(d_.N, d_.p, d_.grp.ngroup, s_.upper ? s_.lower : nullptr, s_.upper), f(st.n, 0.0),
      hs(st.n, 0.0), u(st.n, 0.0), resid(st.n, 0.0), eta(Eigen::VectorXd::Zero(st.n)),
      zh(Eigen::MatrixXd::Zero(st.n, 2)), grad(Eigen::VectorXd::Zero(st.p)),
      ll(Eigen::VectorXd::Zero(std::max(s_.nlambda, 0))),
      nzero(Eigen::VectorXi::Zero(std::max(s_.nlambda, 0))) {
  candidates.reserve(st.p);
}

// The objective F at the likelihood llv and the current beta.
//   reads beta, lw (the level's), the penalty's quadratic part
template <class L, class C, class P, class S>
double LocalScheme<L, C, P, S>::objective(double llv) {
  double l1 = 0.0;
  for (int j = 0; j < st.p; ++j)
    if (st.beta[j] != 0) l1 += pen.value(j, st.beta[j], st.lw[j]);
  return -llv / d.nscale + l1 + pen.quadratic(st.beta, st.lambda2, st.active.data(), st.nact);
}

// Coordinate update of beta_j on the weighted least-squares approximation
// sum_i |h'_i| (z_i - f_i)^2 / 2.  One pass gives both the curvature sum a
// (never positive) and the partial residual sum b with beta_j still in f;
// taking beta_j's share out afterwards (b - beta_j a) saves the two passes
// that removing it from f first would cost.  The move of f along x_j also
// takes the sums of the next coordinate (next, or -1 at the end of the
// list), which are then ready; a coordinate that does not move leaves them
// to the next.
//   writes beta_j, f (through the source), the penalty's state, a, b, ready
template <class L, class C, class P, class S>
void LocalScheme<L, C, P, S>::update(int j, int next) {
  if (!ready) x.sums(j, hs.data(), f.data(), u.data(), a, b);
  ready = false;
  const double v = -a;  // sum |h'| x^2, since h' <= 0
  const double old = st.beta[j];
  const double z = pen.with_neighbours(b - old * a, j, st.c2);
  // c2 + v = 0 only for a column without weight on it (and no ridge part);
  // the objective is then flat in beta_j and 0 is its minimiser.
  // colnorm[j] is known: it was asked for when j was admitted
  const double slack = st.rnd * (std::abs(old * a) + st.colnorm[j] * st.mnorm);
  const double bj = st.c2 - a == 0 ? 0.0 : solve_coordinate(st, pen, j, z, v, slack);
  st.beta[j] = bj;
  if (!(bj == old)) {
    const double delta = bj - old;
    if (next >= 0) {
      x.move_then_sums(j, next, hs.data(), u.data(), delta, f.data(), a, b);
      ready = true;
    } else {
      x.move(j, delta, f.data());
    }
    pen.moved(j, delta);
  }
}

// One coordinate pass over the active list, in admission order.
template <class L, class C, class P, class S>
void LocalScheme<L, C, P, S>::pass() {
  ready = false;
  for (int t = 0; t < st.nact; ++t) update(st.active[t], t + 1 < st.nact ? st.active[t + 1] : -1);
}

// Screening: admits, in decreasing order of |grad_j| / wbeta_j (lower index
// first on ties), every covariate not yet admitted whose ratio exceeds the
// bound and whose score exceeds its threshold beyond its rounding.  The
// ratios do not change within one screening, so this is the same as
// admitting the largest one repeatedly.  A NaN ratio never passes.
//   reads f, hs, u; writes resid, grad, the active list
template <class L, class C, class P, class S>
void LocalScheme<L, C, P, S>::screen() {
  x.residual(st.n, f.data(), hs.data(), u.data(), resid.data());
  // x_j . resid for the covariates not yet admitted (the others are not
  // read), whole columns to each thread; a source with a scan copy may
  // return a screened score that is certainly inside thr_j instead
  const bool screened = x.begin_scan(resid.data(), st.n, !P::coupled);
  const int t = scan_threads(st.n, st.p - st.nact);
  kernel::parallel_for(st.p, t, [&](int j) {
    grad[j] = x.scan(j, resid.data(), screened, st.admitted[j] != 0, st.thr[j], grad[j]);
  });
  x.end_scan(screened);
  pen.couple_gradient(grad, st.c2);
  candidates.clear();
  for (int j = 0; j < st.p; ++j) {
    if (st.admitted[j]) continue;
    if (!box_allows(st, j, grad[j] > 0.0, grad[j] < 0.0)) continue;
    const double score = std::abs(grad[j]);
    grad[j] = score / s.wbeta[j];
    if (grad[j] > bound && score - st.thr[j] > st.rnd * norm(j) * st.mnorm)
      candidates.push_back(j);
  }
  std::sort(candidates.begin(), candidates.end(), [&](int i, int k) {
    return grad[i] > grad[k] || (grad[i] == grad[k] && i < k);
  });
  for (int j : candidates) {
    x.admit(j, st.nact);
    admit_one(st, j);
  }
}

// The quadratic model of an outer iteration: working response z and
// curvature h at the current eta, and their scaled forms hs = h / n,
// u = z hs (z less the offset, with offsets: x beta models the rest) that
// the passes read; mnorm, the size of the terms of the screening residual.
// False (flag 3) when a curvature value is below hmin in magnitude.
template <class L, class C, class P, class S>
bool LocalScheme<L, C, P, S>::quadratic_model() {
  const int N = st.n;
  double* z = zh.col(0).data();
  double* h = zh.col(1).data();
  lik.model(eta.data(), z, h);
  if (!C::exact && lik.too_flat(h, N, s.hmin)) return false;
  for (int i = 0; i < N; ++i) {
    hs[i] = h[i] / d.nscale;
    u[i] = z[i] * hs[i];
  }
  if (d.offset)
    for (int i = 0; i < N; ++i) u[i] = (z[i] - d.offset[i]) * hs[i];
  x.model(hs.data(), u.data(), f.data());
  if constexpr (C::exact) {
    st.mnorm = x.terms_norm();
  } else {
    st.mnorm = norm_of_terms(N, [&](int i) { return std::abs(f[i] * hs[i]) + std::abs(u[i]); });
  }
  pen.refresh(st.beta, st.active.data(), st.nact);
  return true;
}

// Sweep and admission: a coordinate pass over the active list, then a
// screening; every admission is followed by a full pass over the enlarged
// list and a fresh screening.  Each round admits at least one new index, so
// this ends after at most p + 1 rounds, with a screening that admits
// nothing.
template <class L, class C, class P, class S>
void LocalScheme<L, C, P, S>::sweep_and_admit() {
  for (;;) {
    pass();
    if (st.nact > 0 && ++work % 16 == 0) poll_interrupt();
    const int k0 = st.nact;
    screen();
    if (st.nact == k0) break;
  }
  VELKAN_DEBUG_ONLY(VELKAN_ASSERT(consistent(st)));
}

// Evaluation: eta rebuilt from the offsets and the active list, and the
// likelihood l.
template <class L, class C, class P, class S>
double LocalScheme<L, C, P, S>::evaluate_eta() {
  if (d.offset) eta = Eigen::Map<const Eigen::VectorXd>(d.offset, st.n);
  else eta.setZero();
  x.predict(st.active.data(), st.nact, st.beta, eta);
  return lik.value(eta.data());
}

// Convergence: the relative change of l is below thresh, or that of F.
// The objective test has no absolute value on its right side, so a
// negative objective can only converge through the likelihood test.
template <class L, class C, class P, class S>
bool LocalScheme<L, C, P, S>::converged(double llprev, double llcur, double objprev,
                                     double objcur) const {
  if (std::abs(llprev - llcur) < std::abs(s.thresh * llprev)) return true;
  return std::abs(objprev - objcur) < s.thresh * objprev;
}

// Recording: the level's likelihood, its non-zero coefficients (NaN counts
// as non-zero) and the scorer's own record.
template <class L, class C, class P, class S>
void LocalScheme<L, C, P, S>::record(int level, double llh) {
  ll[level] = llh;
  for (int j = 0; j < st.p; ++j) {
    if (st.beta[j] != 0) {
      entries.emplace_back(j, level, st.beta[j]);
      ++nzero[level];
    }
  }
  score.level(level, st.beta);
}

// One level: set-up, then outer iterations until convergence.  The
// likelihood and objective before and after the latest iteration are the
// only ones of the iteration history ever compared.
//   returns false when the level ends the path (flag set), true once it is
//   recorded
template <class L, class C, class P, class S>
bool LocalScheme<L, C, P, S>::fit_level(int level) {
  const double lambda = s.lambda[level];
  set_up_level(st, s.alpha, lambda, s.wbeta, 1.0);
  bound = s.alpha * lambda;
  const int maxit = std::max(s.maxit, 1);  // maxit < 1 behaves as 1
  double llprev = lik.value(eta.data());
  double objprev = objective(llprev), llcur = llprev;
  bool nan_level = false;
  for (int it = 0;; ++it) {
    if (++work % 16 == 0) poll_interrupt();
    if (!quadratic_model()) { flag = 3; return false; }
    sweep_and_admit();
    llcur = evaluate_eta();
    const double objcur = objective(llcur);
    if (converged(llprev, llcur, objprev, objcur)) break;
    if (std::isnan(objcur)) {
      flag = 2;
      if (!s.nan_goes_on) return false;
      nan_level = true;
      break;
    }
    if (it + 1 >= maxit) { flag = 1; return false; }
    llprev = llcur;
    objprev = objcur;
  }
  flag = nan_level ? 2 : 0;
  if (!C::exact && lik.too_flat(hs.data(), st.n, s.hmin)) { flag = 3; return false; }
  record(level, llcur);
  return true;
}

template <class L, class C, class P, class S>
LocalPath LocalScheme<L, C, P, S>::run() {
  const int nlambda = std::max(s.nlambda, 0);
  if (d.offset) eta = Eigen::Map<const Eigen::VectorXd>(d.offset, st.n);
  int level = 0;
  for (; level < nlambda; ++level) {
    poll_interrupt();
    if (!fit_level(level)) break;
  }
  Eigen::SparseMatrix<double> B(st.p, nlambda);
  B.setFromTriplets(entries.begin(), entries.end());
  B.makeCompressed();
  return {std::move(B), std::move(ll), flag, std::move(nzero), level};
}

// The local path on the column source x.
template <class Lik, class Columns, class Penalty, class Score>
LocalPath fit_local(const LocalData& d, Lik& lik, Columns& x, const LocalSettings& s,
                    Penalty& pen, Score& score) {
  LocalScheme<Lik, Columns, Penalty, Score> scheme(d, lik, x, s, pen, score);
  return scheme.run();
}

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_LOCAL_SCHEME_H
