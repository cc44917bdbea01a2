// The engine of every penalized path: the state a path fit carries from
// level to level and the phases that every iteration scheme shares.
//
// A path runs over the penalty levels in order, warm-started.  At each level
// it sets up the thresholds, admits covariates by their scores, sweeps
// coordinate updates over the active list, tests convergence, checks the
// optimality of the covariates left out, and records.  Two iteration schemes
// drive these phases (each in a header of its own):
//   - whole-scheme.h: the whole-sample and fold fits, sweeps on the log
//     partial likelihood's own derivatives, one evaluation after each sweep;
//   - local-scheme.h: the kernel-weighted local fits, an outer Newton
//     iteration with working response and curvature, coordinate rounds until
//     a screening admits nothing.
// What varies is plugged in: the likelihood (likelihood.h), the column source
// (columns.h, sparse.h), the penalty (penalty.h) and the scorer (scorers.h).
//
// The shared state (State below) holds the coefficients, the thresholds of
// the level, the active list and the rounding bound of the decisions; the
// schemes add their own vectors (eta, grad, curvature, ...).  The phases
// here are free functions over it.
#ifndef VELKAN_ENGINE_H
#define VELKAN_ENGINE_H

#include "velkan.h"
#include "debug.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace velkan {
namespace path {

// The training data and settings of one whole-sample path fit, as the entry
// functions receive them (see the contract of fit, whole-scheme.h).
struct Setup {
  const MatrixView& x;  // the dense columns (0 x 0 when a sparse source is given)
  const Eigen::VectorXd& status;
  double alpha;
  const Eigen::VectorXd& lambda;
  int nlambda;
  const Eigen::VectorXd& wbeta;
  int n;
  Groups grp;
  int p;
  double nscale;
  double thresh;
  int maxit;
  int ifast;
  const double* offset = nullptr;  // n entries of the linear predictor at beta = 0, or null
  // Box constraints lower_j <= beta_j <= upper_j on the fitting scale (p
  // entries each, lower_j <= 0 <= upper_j), or null for none.
  const double* lower = nullptr;
  const double* upper = nullptr;
  // With center and scale (p entries each, or null), column j is read as
  // (x_j - center_j) scale_j: a fold of a cross-validation fits its own
  // standardisation on the one sorted x that every fold shares.
  const double* center = nullptr;
  const double* scale = nullptr;
  // Sweeps on the quadratic model with the full information of the layout
  // (Information, likelihood.h) instead of its diagonal: the fits of stratified
  // layouts, whose small strata the diagonal models badly.
  bool exact = false;
};

struct Path {
  Eigen::MatrixXd beta;  // p x nlambda, columns from `count` on are zero
  Eigen::VectorXi flag;  // 0 converged / not reached, 1 iteration limit, 2 NaN objective
  Eigen::VectorXd ll;    // log partial likelihood at each recorded level, zero beyond
  int count;             // levels reported
};

// Whether a penalty keeps its coordinate solutions within the box itself
// (handles_bounds = true); by default the engine projects them onto it.
template <class P, class = void>
struct HandlesBounds : std::false_type {};
template <class P>
struct HandlesBounds<P, std::void_t<decltype(P::handles_bounds)>>
    : std::bool_constant<P::handles_bounds> {};

// Rounding.  A score x~_j . g (x~_j the column as the fit reads it, g the
// gradient of the scheme's model) is computed with an error of at most
// rnd ||x~_j|| ||m||, m the size of the terms of g: each term of g is made
// from sums over at most n rows and ngroup groups (within gamma_{n + ngroup}
// of their magnitude), and the dot product adds gamma_n sum_k |x~_kj| |g_k|;
// Cauchy-Schwarz gives the norms.  rnd is (2n + ngroup + 8) u, doubled as a
// safety factor for the moves that update g within a sweep and for Efron's
// ties.  A covariate is admitted only when its score exceeds its threshold
// by more than that, and a coordinate whose update argument lies within its
// rounding of the threshold stays at 0: neither may hinge on rounding (a
// supplied top level a few ulps below the largest score would otherwise
// admit a covariate at a coefficient of 1e-16, and a duplicated column would
// take rounding noise).
inline double rounding_bound(int n, int ngroup) {
  return 2.0 * (2.0 * n + std::max(ngroup, 0) + 8.0) * 0x1p-53;
}

// ---------------------------------------------------------------------------
// The state shared by the schemes.
//   beta     p coefficients, zero outside the active list
//   lw, thr  the level's L1 weights wbeta_j alpha lambda (objective scale)
//            and thresholds lw_j nscale (the scale of the scores)
//   lambda2, c2  the ridge (or network) weight (1 - alpha) lambda, and
//            nscale lambda2
//   active   the admitted covariates in admission order (nact of them), each
//            once; `admitted` marks them.  The list never shrinks, so it
//            holds at most p.
//   colnorm  ||x~_j||, -1 until asked for (norm_of); rnd, mnorm the rounding
//            bound and the size of the terms of the latest gradient
//   lower, upper  the box, or null
struct State {
  int n, p;
  Eigen::VectorXd beta, lw, thr;
  double lambda2 = 0.0, c2 = 0.0;
  std::vector<int> active, admitted;
  int nact = 0;
  std::vector<double> colnorm;
  double rnd, mnorm = 0.0;
  const double* lower;
  const double* upper;
  State(int n_, int p_, int ngroup, const double* lower_ = nullptr,
        const double* upper_ = nullptr)
      : n(std::max(n_, 0)), p(std::max(p_, 0)), beta(Eigen::VectorXd::Zero(p)), lw(p), thr(p),
        active(p), admitted(p, 0), colnorm(p, -1.0), rnd(rounding_bound(n, ngroup)),
        lower(lower_), upper(upper_) {}
  bool boxed() const { return upper != nullptr; }
};

// ---- Phases shared by the schemes -------------------------------------------

// Set-up of a level.
//   reads  alpha, lambda, wbeta (p), nscale (1 for a scheme whose scores are
//          on the objective's scale)
//   writes lw, thr, lambda2, c2
inline void set_up_level(State& st, double alpha, double lambda, const double* wbeta,
                         double nscale) {
  const double al = alpha * lambda;
  for (int j = 0; j < st.p; ++j) {
    st.lw[j] = wbeta[j] * al;
    st.thr[j] = st.lw[j] * nscale;
  }
  st.lambda2 = lambda * (1.0 - alpha);
  st.c2 = nscale * st.lambda2;
}

// ||x~_j|| from the column source, computed once per call.
//   reads  cols.norm(j) the first time; writes colnorm[j]
template <class Norm>
double norm_of(State& st, int j, Norm&& norm) {
  if (st.colnorm[j] < 0.0) st.colnorm[j] = norm(j);
  return st.colnorm[j];
}

// Admission of covariate j at the end of the active list.
//   assumes j is not admitted yet; writes active, admitted, nact
inline void admit_one(State& st, int j) {
  VELKAN_ASSERT(j >= 0 && j < st.p && !st.admitted[j] && st.nact < st.p);
  st.active[st.nact++] = j;
  st.admitted[j] = 1;
}

// Whether a score u beyond its threshold could move beta_j off 0 under the
// box: a score towards a bound of 0 is optimal at 0 (the coefficient could
// not move that way).
inline bool box_allows(const State& st, int j, bool up, bool down) {
  if (!st.boxed()) return true;
  return !((up && !(st.upper[j] > 0.0)) || (down && !(st.lower[j] < 0.0)));
}

// The coordinate solution: the penalty's minimiser of the one-dimensional
// model, projected onto [lower_j, upper_j] unless the penalty keeps to the
// box itself.  For a convex coordinate objective the projected minimiser is
// the constrained one.
//   reads  thr[j], c2, the box; z, v on the scale of the scores
//   returns the new beta_j (exactly 0.0 for a zero)
template <class Penalty>
double solve_coordinate(const State& st, const Penalty& pen, int j, double z, double v,
                        double slack) {
  double bnew = pen.solve(j, z, v, st.thr[j], st.c2, slack);
  if constexpr (!HandlesBounds<Penalty>::value)
    if (st.boxed() && bnew != 0.0) bnew = std::min(std::max(bnew, st.lower[j]), st.upper[j]);
  VELKAN_ASSERT(!st.boxed() || !(bnew < st.lower[j] || bnew > st.upper[j]));
  return bnew;
}

// Debug check of the active list: each admitted covariate exactly once, and
// beta zero outside the list.
inline bool consistent(const State& st) {
  int marked = 0;
  for (int j = 0; j < st.p; ++j) {
    if (st.admitted[j]) ++marked;
    else if (st.beta[j] != 0.0) return false;
  }
  if (marked != st.nact) return false;
  for (int a = 0; a < st.nact; ++a)
    if (!st.admitted[st.active[a]]) return false;
  return true;
}

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_ENGINE_H
