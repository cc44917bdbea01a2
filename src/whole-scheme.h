// The iteration scheme of the whole-sample and fold fits (elastic net,
// network penalty, and their cross-validated forms), over the engine's state
// and phases (engine.h).
//
// Each sweep of cyclic coordinate descent over the active list works on the
// quadratic model of the log partial likelihood given by its derivatives at
// the sweep's start (grad, and the diagonal w of the information, or the
// full information of a stratified layout); an evaluation of the likelihood
// and the relative convergence test follow every sweep, and a converged
// level passes the optimality (KKT) check of the covariates left out before
// it is recorded.  Plugged in: the column source (dense, packed on
// admission, sparse; the single-precision scan copy for the scans), the
// penalty (with its coordinate solution, penalty.h) and the scorer.
#ifndef VELKAN_WHOLE_SCHEME_H
#define VELKAN_WHOLE_SCHEME_H

#include "engine.h"
#include "likelihood.h"
#include "kernels.h"
#include "columns.h"
#include "penalty.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace velkan {
namespace path {

// The whole-sample path over lambda[0 .. nlambda-1], in that order, with warm
// starts.
//   x: n x p (rows in the time order of grp), from the column source cols
//   (dense: s.x; sparse: sparse::Columns), status: n, wbeta: p,
//   lambda: >= nlambda entries; grp tiles 1 .. n (the caller's guarantee,
//   as are all sizes).
// Minimises at each level -l/nscale + alpha lambda sum wbeta_j |beta_j|
//   + (1 - alpha) lambda / 2 * Q(beta), Q from the Penalty (the L1 part its
//   own when it is not the lasso's).
// Ends: all levels; flag 1 when a level needs more than maxit evaluations;
// flag 2 when the objective is NaN; with ifast = 1, the loss of positivity of
// the running sums (itwo raised) stops the path at the next test, and the
// level under way plus the last recorded one are not reported.
// Working storage is allocated once by the constructor and reused by every
// level and sweep.
//
// The state beyond the engine's (State):
//   eta, exb   n: the linear predictor (offsets included) and exp of it at
//              the latest likelihood; eta follows every move of a sweep
//   grad, w    n: the derivatives at the exb of the latest likelihood (or the
//              start), grad following every move of a sweep; fresh says no
//              move has happened since they were taken
//   sums_ready the latest likelihood ran two-pass, and its risk-set sums in
//              scratch serve the next derivatives
//   score_of   x~_j . grad for the covariates not admitted, valid while
//              scored (until the next derivatives)
//   itwo       the breakdown flag of the running sums
template <class Penalty, class Score, class Columns>
class WholeScheme {
 public:
  WholeScheme(const Setup& s, Columns& cols, Penalty& pen, Score& score);
  Path run();

 private:
  const Setup& s;
  Columns& cols;
  Penalty& pen;
  Score& score;
  State st;
  Path out;
  Eigen::VectorXd exb, scratch;
  AlignedVector eta, grad, w;
  int itwo = 0;
  bool sums_ready = false, fresh = false;
  double last_ll = 0.0;  // the latest likelihood, the scale of the exact sweeps' test
  std::vector<double> score_of;
  bool scored = false;
  PackedColumns packed;
  ScanCopy copy;
  std::unique_ptr<Information> info;
  std::vector<double> hx, xt, part;
  kernel::Rows rows;
  int sweeps = 0;

  // The columns as the fit reads them.
  const double* column(int j) const;
  const double* active_column(int a) const;
  double scale_of(int j) const { return s.scale ? s.scale[j] : 1.0; }
  void scaled(int j, double& v, double& r) const;
  double column_norm(int j) const;
  double norm(int j) { return norm_of(st, j, [this](int k) { return column_norm(k); }); }

  // The likelihood plug-in.
  void derivatives();
  double likelihood();
  bool broken() const { return s.ifast == 1 && itwo == 1; }

  // Admission and the optimality check.
  double exact_score(int j) const;
  void score_one(int j, bool screen);
  void scores();
  bool admissible(int j, double u) ;
  int admit();
  int admit_groups();
  int optimality_check();

  // Sweeps.
  double update(int a, double v, double r, double& l1);
  void sweep_single(double& l1);
  void sweep_sparse(double& l1);
  double exact_pass(double& l1);
  void sweep_exact(double& l1);
  void shared_sums(int a, int b0, int b1);
  void shared_move(int a, double dx, int b0, int b1);
  void sweep_shared(double& l1);
  void sweep_groups(double& l1);
  double block_update(int a, int g, int k);
  double sweep_active();

  // Convergence, recording and the levels.
  bool converged(double llprev, double ll, double Fprev, double F) const;
  void record(int level, double ll);
  bool fit_level(int m, double& ll, double& F);
  double keep_point(double ll);
  double group_penalties() const;
  double halve_back(double& ll, double Flast);
};

template <class P, class S, class C>
WholeScheme<P, S, C>::WholeScheme(const Setup& s_, C& cols_, P& pen_, S& score_)
    : s(s_), cols(cols_), pen(pen_), score(score_),
      st(s_.n, s_.p, s_.grp.ngroup, s_.upper ? s_.lower : nullptr, s_.upper),
      out{Eigen::MatrixXd::Zero(st.p, std::max(s_.nlambda, 0)),
          Eigen::VectorXi::Zero(std::max(s_.nlambda, 0)),
          Eigen::VectorXd::Zero(std::max(s_.nlambda, 0)), 0},
      exb(Eigen::VectorXd::Ones(st.n)), scratch(scratch_size(s_.grp)), eta(st.n, 0.0),
      grad(st.n, 0.0), w(st.n, 0.0), score_of(st.p), packed(st.n, st.p),
      copy(st.n, st.p, C::dense && !P::coupled && !P::grouped && !s_.center && !s_.scale),
      part(2 * static_cast<std::size_t>(kernel::nblocks(st.n)) + 2),
      rows{st.n, kernel::nblocks(st.n), row_threads(st.n), part.data()} {
  // The full information of the exact sweeps, with H x_j and the column as
  // the fit reads it.
  if (s.exact) {
    info.reset(new Information(s.grp, st.n));
    hx.resize(st.n);
    xt.resize(st.n);
  }
}

// ---- Columns ------------------------------------------------------------------

template <class P, class S, class C>
const double* WholeScheme<P, S, C>::column(int j) const {
  if constexpr (C::dense) return cols.col(j);
  else return static_cast<const double*>(nullptr);
}

// The column at position a of the active list, packed where it could be.
template <class P, class S, class C>
const double* WholeScheme<P, S, C>::active_column(int a) const {
  return a < packed.count() ? packed.col(a) : column(st.active[a]);
}

// Column j as the fit reads it: its centre, and its scale applied to the
// sums (v by scale^2, r by scale) and to the step of a move.
template <class P, class S, class C>
void WholeScheme<P, S, C>::scaled(int j, double& v, double& r) const {
  if (!s.scale) return;
  v *= s.scale[j] * s.scale[j];
  r *= s.scale[j];
}

template <class P, class S, class C>
double WholeScheme<P, S, C>::column_norm(int j) const {
  if constexpr (C::dense) {
    const double* xj = column(j);
    const double c = s.center ? s.center[j] : 0.0;
    double ss = 0.0;
    for (int k = 0; k < st.n; ++k) ss += (xj[k] - c) * (xj[k] - c);
    return std::sqrt(ss) * scale_of(j);
  } else {
    return cols.norm(j);
  }
}

// ---- The likelihood -------------------------------------------------------------

// Derivatives at the exb of the latest likelihood (or the start).
//   reads  exb, sums_ready (the risk-set sums of a two-pass likelihood are
//          reused instead of accumulated again)
//   writes grad, w, the sparse source's totals (refresh), the information of
//          the exact sweeps, mnorm; voids the scores and the sums
template <class P, class S, class C>
void WholeScheme<P, S, C>::derivatives() {
  path::derivatives(exb.data(), s.status.data(), st.n, s.grp, grad.data(), w.data(), s.ifast,
                    itwo, scratch.data(), sums_ready, rows.threads);
  if constexpr (!C::dense) cols.refresh(grad.data(), w.data());
  if (info) info->at(exb.data(), s.status.data(), grad.data());
  st.mnorm = gradient_terms_norm(st.n, s.grp, s.status.data(), grad.data());
  sums_ready = false;
  scored = false;
  fresh = true;
}

// The log partial likelihood at eta.
//   writes exb, last_ll, sums_ready; eta of a general layout moved by a
//          constant per stratum where it has grown far from zero (a large
//          coefficient of a shifted column), which changes no likelihood
template <class P, class S, class C>
double WholeScheme<P, S, C>::likelihood() {
  if (s.grp.general()) centre_eta(s.grp, eta.data());
  exponentiate(rows, eta.data(), exb.data());
  const double value =
      loglik(eta.data(), exb.data(), st.n, s.grp, s.ifast, itwo, scratch.data(), rows.threads);
  last_ll = value;
  sums_ready = s.ifast == 0 || itwo == 1;  // the sums of the two-pass mode are in scratch
  return value;
}

// ---- Admission and the optimality check ------------------------------------------

// x~_j . grad from the columns themselves.
//   assumes fresh derivatives (the sparse source's shift is zero)
template <class P, class S, class C>
double WholeScheme<P, S, C>::exact_score(int j) const {
  if constexpr (C::dense) {
    const double dot = s.center ? rows.dot(column(j), s.center[j], grad.data())
                                : rows.dot(column(j), grad.data());
    return s.scale ? dot * s.scale[j] : dot;
  } else {
    return cols.score(j, grad.data(), w.data());
  }
}

// The score of one covariate in a scan (on the scan threads: it writes only
// its own entries).  Scans after the first are screened from the
// single-precision copy of x where one is kept (ScanCopy): a covariate
// certainly inside its threshold keeps the screened score, which the
// admission test leaves out as it would the exact one.  The first scan
// fills the copy.
template <class P, class S, class C>
void WholeScheme<P, S, C>::score_one(int j, bool screen) {
  if constexpr (C::dense)
    if (!screen && copy.on()) copy.fill(j, column(j));
  if (st.admitted[j]) return;
  if (screen) {
    const double rs = rows.dotf(copy.col(j), grad.data());
    const bool inside = copy.inside(j, rs, st.thr[j]);
    copy.mark(j, inside);
    if (inside) {
      score_of[j] = rs;
      return;
    }
  }
  score_of[j] = exact_score(j);
}

// x~_j . grad for every covariate not yet admitted, into score_of; the
// columns are independent, so they are shared out whole between threads.
//   assumes fresh derivatives; writes score_of, scored, the scan copy
// A KKT check that admits nothing leaves the scores valid for the admission
// of the next level, which sees the same gradient; any new gradient voids
// them.
template <class P, class S, class C>
void WholeScheme<P, S, C>::scores() {
  VELKAN_ASSERT(fresh);
  if (scored) return;
  scored = true;
  const bool screen = copy.filled();
  if (screen) {
    double gn = 0.0;
    for (int k = 0; k < st.n; ++k) gn += grad[k] * grad[k];
    copy.scan_at(std::sqrt(gn) * ScanCopy::margin);
  } else {
    copy.reserve();
  }
  int work = st.n;  // rows read per score
  if constexpr (!C::dense) work = cols.work();
  const int t = scan_threads(work, st.p - st.nact);
  kernel::parallel_for(st.p, t, [&](int j) { score_one(j, screen); });
  if (!screen) copy.done();
}

// The first-order condition at beta_j = 0 fails for covariate j (not
// admitted) with the score u: |u| > thr_j, the box lets beta_j move that way,
// and the excess is beyond the rounding of the score.
template <class P, class S, class C>
bool WholeScheme<P, S, C>::admissible(int j, double u) {
  const bool up = u > st.thr[j], down = u < -st.thr[j];
  if (!box_allows(st, j, up, down)) return false;
  return (up || down) && std::abs(u) - st.thr[j] > st.rnd * norm(j) * st.mnorm;
}

// Admission, and the KKT check after convergence, for every covariate not yet
// admitted, in increasing j.
//   reads  score_of (scores()), the penalty's neighbour term
//   writes the active list, the packed columns; returns the number admitted
// The next level's admission reuses the scores with its own, lower
// thresholds: a screened score is certified again against those, or
// replaced by the exact one.
template <class P, class S, class C>
int WholeScheme<P, S, C>::admit() {
  if constexpr (P::grouped) return admit_groups();
  int added = 0;
  if (st.nact >= st.p) return added;
  scores();
  for (int j = 0; j < st.p && st.nact < st.p; ++j) {
    if (st.admitted[j]) continue;
    if (copy.screened(j) && !copy.inside(j, score_of[j], st.thr[j])) {
      score_of[j] = exact_score(j);
      copy.mark(j, false);
    }
    double u = score_of[j];
    if constexpr (P::coupled)
      u += st.c2 * pen.neighbours(j, st.beta.data(), st.admitted.data());
    if (!admissible(j, u)) continue;
    if constexpr (C::dense)
      if (packed.count() == st.nact) packed.add(column(j));
    admit_one(st, j);
    ++added;
  }
  VELKAN_ASSERT(packed.count() <= st.nact);
  VELKAN_DEBUG_ONLY(VELKAN_ASSERT(consistent(st)));
  return added;
}

// Admission, and the KKT check after convergence, of a group penalty: every
// group not yet admitted whose zero fails its first-order condition
// (the penalty's zero_optimal, penalty-group.h) beyond the rounding of its scores enters
// whole, its columns in order at the end of the active list, so that the
// active list holds every admitted group as one run.
//   reads  score_of (scores()), the penalty's table and level
//   writes the active list, the packed columns; returns the groups admitted
template <class P, class S, class C>
int WholeScheme<P, S, C>::admit_groups() {
  int added = 0;
  if constexpr (P::grouped) {
    if (st.nact >= st.p) return added;
    scores();
    const auto& tab = pen.tab;
    for (int g = 0; g < tab.count(); ++g) {
      const int j0 = tab.first[g], k = tab.size(g);
      if (st.admitted[j0]) continue;
      double ss = 0.0;
      for (int j = j0; j < j0 + k; ++j) ss += norm(j) * norm(j);
      if (pen.zero_optimal(g, score_of.data() + j0, st.rnd * std::sqrt(ss) * st.mnorm)) continue;
      for (int j = j0; j < j0 + k; ++j) {
        if constexpr (C::dense)
          if (packed.count() == st.nact) packed.add(column(j));
        admit_one(st, j);
      }
      ++added;
    }
  }
  return added;
}

// Optimality check: after convergence, the derivatives at the converged beta
// and the first-order condition of every covariate left out.  Returns the
// number admitted (0: the level is a solution), or -1 on a breakdown of the
// running sums.
template <class P, class S, class C>
int WholeScheme<P, S, C>::optimality_check() {
  derivatives();
  if (broken()) return -1;
  return admit();
}

// ---- Sweeps -------------------------------------------------------------------------

// The update of the coordinate at position a of the active list from its
// sums v = sum w x_j^2 and r = sum grad x_j, with the neighbour term of a
// coupled penalty, by the penalty's coordinate solution.
//   writes beta_j, the penalty's state, l1 (the L1-type part of the
//          objective); returns d = old - new, the step that grad and eta
//          still have to follow (0: no move)
template <class P, class S, class C>
double WholeScheme<P, S, C>::update(int a, double v, double r, double& l1) {
  const int j = st.active[a];
  VELKAN_ASSERT(st.admitted[j]);
  const double b = st.beta[j];
  double sj = 0.0, z;
  if constexpr (P::coupled) {
    sj = pen.neighbours(j, st.beta.data(), st.admitted.data());
    z = b * v + r + st.c2 * sj;
  } else {
    z = b * v + r;
  }
  // z within its rounding of the threshold gives 0 (colnorm[j] is known: it
  // was asked for when j was admitted)
  double slack = st.rnd * (std::abs(b) * v + st.colnorm[j] * st.mnorm);
  if constexpr (P::coupled) slack += st.rnd * st.c2 * std::abs(sj);
  const double bnew = solve_coordinate(st, pen, j, z, v, slack);
  if (bnew == 0.0 && b == 0.0) return 0.0;
  st.beta[j] = bnew;
  pen.moved(b, bnew, sj);
  if (bnew != 0.0) l1 += pen.value(j, bnew, st.lw[j]);
  return b - bnew;
}

// A sweep of a dense source on one thread.  A move of one coordinate also
// takes the sums of the next one, with the gradient it has just updated
// (ready); a coordinate that does not move leaves the next to take its own
// sums.
//   reads w; writes beta, grad, eta (through update and the moves)
template <class P, class S, class C>
void WholeScheme<P, S, C>::sweep_single(double& l1) {
  const double* center = s.center;
  double v = 0.0, r = 0.0;
  bool ready = false;
  for (int a = 0; a < st.nact; ++a) {
    const int j = st.active[a];
    const double* xj = active_column(a);
    if (!ready) {
      if (center) rows.sums(xj, center[j], w.data(), grad.data(), v, r);
      else rows.sums(xj, w.data(), grad.data(), v, r);
      scaled(j, v, r);
    }
    ready = false;
    const double d = update(a, v, r, l1);
    if (d == 0.0) continue;
    const double dx = d * scale_of(j);  // the step along the stored column
    if (a + 1 < st.nact) {
      const int jn = st.active[a + 1];
      const double* xn = active_column(a + 1);
      if (center)
        rows.move_then_sums(xj, center[j], xn, center[jn], w.data(), dx, grad.data(),
                            eta.data(), v, r);
      else
        rows.move_then_sums(xj, xn, w.data(), dx, grad.data(), eta.data(), v, r);
      scaled(jn, v, r);
      ready = true;
    } else if (center) {
      rows.move(xj, center[j], w.data(), dx, grad.data(), eta.data());
    } else {
      rows.move(xj, w.data(), dx, grad.data(), eta.data());
    }
  }
}

// A sweep of a sparse source: a visit reads the stored rows of one column
// only, and eta is exact on every row again at the end (settle).
template <class P, class S, class C>
void WholeScheme<P, S, C>::sweep_sparse(double& l1) {
  if constexpr (!C::dense) {
    double v = 0.0, r = 0.0;
    for (int a = 0; a < st.nact; ++a) {
      const int j = st.active[a];
      cols.sums(j, w.data(), grad.data(), v, r);
      const double d = update(a, v, r, l1);
      if (d != 0.0) cols.move(j, d, w.data(), grad.data(), eta.data());
    }
    cols.settle(eta.data());
  }
}

// One pass of the exact sweep (see sweep_exact).  Returns the largest change
// (v + c2) d^2 of the model by a move.
template <class P, class S, class C>
double WholeScheme<P, S, C>::exact_pass(double& l1) {
  const int n = st.n;
  double change = 0.0;
  for (int a = 0; a < st.nact; ++a) {
    const int j = st.active[a];
    const double* col = active_column(a);
    if constexpr (!C::dense) {
      cols.column(j, xt.data());
      col = xt.data();
    } else if (s.center || s.scale) {
      const double c = s.center ? s.center[j] : 0.0, sc = scale_of(j);
      for (int k = 0; k < n; ++k) xt[k] = (col[k] - c) * sc;
      col = xt.data();
    }
    double v = info->apply(col, hx.data()), r = 0.0;
    for (int k = 0; k < n; ++k) r += grad[k] * col[k];
    if (!(v > 1e-13 * info->bound)) v = 0.0;
    if (v == 0.0 && st.c2 == 0.0) {
      const double b = st.beta[j];
      pen.moved(b, b, pen.neighbours(j, st.beta.data(), st.admitted.data()));
      if (b != 0.0) l1 += pen.value(j, b, st.lw[j]);
      continue;
    }
    const double d = update(a, v, r, l1);
    if (d == 0.0) continue;
    change = std::max(change, (v + st.c2) * d * d);
    double* g = grad.data();
    double* e = eta.data();
    const double* h = hx.data();
    for (int k = 0; k < n; ++k) {
      g[k] += d * h[k];
      e[k] -= d * col[k];
    }
  }
  return change;
}

// A sweep on the model with the full information H of the sweep's start:
// a move of beta_j by -d changes the model's gradient by d H x_j, so every
// coordinate sees the exact curvature x_j' H x_j and the exact coupling to
// the others, none of which a shift of x_j within a stratum changes.  A
// curvature within the rounding of its terms is none (the data do not
// identify the coordinate); without a ridge term such a coordinate stays.
// The passes are repeated on the same model (at most 25) until no move
// changes it by more than 1e-6 thresh times the last log likelihood, so
// that an evaluation follows a whole penalized Newton step: in small
// strata the covariates are strongly coupled, and one pass per evaluation
// meets the relative test of the likelihood short of the optimum
// (retinopathy's pairs: 2e-4 from coxph at thresh 1e-8; 1e-7 so).
template <class P, class S, class C>
void WholeScheme<P, S, C>::sweep_exact(double& l1) {
  for (int inner = 0; inner < 25; ++inner) {
    if (inner > 0) {
      l1 = 0.0;
      pen.begin_sweep();
    }
    const double change = exact_pass(l1);
    if (!(change > 1e-6 * s.thresh * std::abs(last_ll))) break;
  }
}

// The sums of the column at position a over the blocks b0 .. b1 - 1 into
// their entries of part (a worker's share of a shared sweep).
template <class P, class S, class C>
void WholeScheme<P, S, C>::shared_sums(int a, int b0, int b1) {
  const int j = st.active[a];
  const double* xj = active_column(a);
  for (int blk = b0; blk < b1; ++blk) {
    const int lo = blk * kernel::block, hi = blk + 1 < rows.nb ? lo + kernel::block : st.n;
    if (s.center)
      kernel::sums(xj, s.center[j], w.data(), grad.data(), lo, hi, part[2 * blk],
                   part[2 * blk + 1]);
    else
      kernel::sums(xj, w.data(), grad.data(), lo, hi, part[2 * blk], part[2 * blk + 1]);
  }
}

// The move of the column at position a by dx over the blocks b0 .. b1 - 1,
// with the sums of the next column where there is one.
template <class P, class S, class C>
void WholeScheme<P, S, C>::shared_move(int a, double dx, int b0, int b1) {
  const int j = st.active[a];
  const double* xj = active_column(a);
  const bool next = a + 1 < st.nact;
  const int jn = next ? st.active[a + 1] : j;
  const double* xn = next ? active_column(a + 1) : xj;
  const double* c = s.center;
  for (int blk = b0; blk < b1; ++blk) {
    const int lo = blk * kernel::block, hi = blk + 1 < rows.nb ? lo + kernel::block : st.n;
    double& pv = part[2 * blk];
    double& pr = part[2 * blk + 1];
    if (next && c)
      kernel::move_then_sums(xj, c[j], xn, c[jn], w.data(), dx, lo, hi, grad.data(),
                             eta.data(), pv, pr);
    else if (next)
      kernel::move_then_sums(xj, xn, w.data(), dx, lo, hi, grad.data(), eta.data(), pv, pr);
    else if (c)
      kernel::move(xj, c[j], w.data(), dx, lo, hi, grad.data(), eta.data());
    else
      kernel::move(xj, w.data(), dx, lo, hi, grad.data(), eta.data());
  }
}

// The sweep of sweep_single on rows.threads threads that stay together for
// the whole sweep: each takes a fixed run of blocks for the passes over the
// rows, and one of them makes every update between two barriers, from the
// block sums added in block order as on one thread.  The worker threads only
// run the kernels on their rows; they never call into R.
template <class P, class S, class C>
void WholeScheme<P, S, C>::sweep_shared(double& l1) {
#ifdef _OPENMP
  bool ready = false;
  double d = 0.0, dx = 0.0;
  const int nb = rows.nb;
#pragma omp parallel num_threads(rows.threads)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const int b0 = static_cast<int>(static_cast<long long>(nb) * t / nt);
    const int b1 = static_cast<int>(static_cast<long long>(nb) * (t + 1) / nt);
    for (int a = 0; a < st.nact; ++a) {
      if (!ready) shared_sums(a, b0, b1);
#pragma omp barrier
#pragma omp single
      {
        double v, r;
        rows.added(v, r);
        const int j = st.active[a];
        scaled(j, v, r);
        d = update(a, v, r, l1);
        dx = d * scale_of(j);
        ready = d != 0.0 && a + 1 < st.nact;
      }
      if (d != 0.0) shared_move(a, dx, b0, b1);
    }
  }
#else
  sweep_single(l1);
#endif
}

// The group sweep of a group penalty: a block update per admitted group, in
// admission order, in place of the coordinate sweep.  A dense source whose
// columns the fit reads as they are stored (no fold centres or scales).
//   reads w (or the full information); writes beta, grad, eta; l1 += the
//   groups' penalties on the objective's scale
template <class P, class S, class C>
void WholeScheme<P, S, C>::sweep_groups(double& l1) {
  if constexpr (P::grouped && C::dense) {
    VELKAN_ASSERT(!s.center && !s.scale);
    for (int a = 0; a < st.nact;) {
      const int g = pen.of[st.active[a]], k = pen.tab.size(g);
      VELKAN_ASSERT(st.active[a] == pen.tab.first[g] && a + k <= st.nact);
      l1 += block_update(a, g, k);
      a += k;
    }
  }
}

// The block update of group g, whose k columns sit at positions a .. a+k-1
// of the active list: its scores on the model (x_j . grad), its Gram and
// bound where they are stale, the penalty's block step, and the moves of
// grad and eta along its columns.  Returns the group's penalty at its new
// coefficients.
template <class P, class S, class C>
double WholeScheme<P, S, C>::block_update(int a, int g, int k) {
  double value = 0.0;
  if constexpr (P::grouped && C::dense) {
    const int j0 = pen.tab.first[g];
    const int n = st.n;
    if (info) {
      const std::size_t need = static_cast<std::size_t>(n) * pen.kmax;
      if (pen.hx.size() < need) pen.hx.resize(need);  // once per call
      for (int i = 0; i < k; ++i) info->apply(active_column(a + i), pen.hx.data() + i * n);
    }
    if (pen.stale(g)) {
      double* gg = pen.gram_of(g);
      for (int i = 0; i < k; ++i) {
        const double* xi = active_column(a + i);
        for (int l = 0; l <= i; ++l) {
          const double* xl = active_column(a + l);
          double v = 0.0;
          if (info) {
            const double* hi = pen.hx.data() + i * n;
            for (int r = 0; r < n; ++r) v += xl[r] * hi[r];
          } else {
            for (int r = 0; r < n; ++r) v += xi[r] * w[r] * xl[r];
          }
          gg[i * k + l] = gg[l * k + i] = v;
        }
      }
      pen.made_at(g);
    }
    if (!(pen.bound[g] > 0.0)) return 0.0;  // the data do not see the group
    double bn = 0.0;
    for (int i = 0; i < k; ++i) {
      pen.u[i] = rows.dot(active_column(a + i), grad.data());
      bn += st.beta[j0 + i] * st.beta[j0 + i];
    }
    double ss = 0.0;
    for (int j = j0; j < j0 + k; ++j) ss += st.colnorm[j] * st.colnorm[j];
    const double slack = st.rnd * (std::sqrt(bn) * pen.bound[g] + std::sqrt(ss) * st.mnorm);
    pen.block(g, st.beta.data(), slack);
    for (int i = 0; i < k; ++i) {
      const int j = j0 + i;
      const double d = st.beta[j] - pen.b[i];  // old - new, as the moves take it
      st.beta[j] = pen.b[i];
      if (d == 0.0) continue;
      const double* xj = active_column(a + i);
      if (info) {
        const double* hi = pen.hx.data() + i * n;
        for (int r = 0; r < n; ++r) {
          grad[r] += d * hi[r];
          eta[r] -= d * xj[r];
        }
      } else {
        rows.move(xj, w.data(), d, grad.data(), eta.data());
      }
    }
    value = pen.group_value(g, st.beta.data() + j0);
  }
  return value;
}

// Sweep: one pass of coordinate updates over the active list, in admission
// order, on one thread or shared between rows.threads; beta, eta and grad
// follow every move, w stays that of the sweep's start.  Returns the L1
// part of the objective at the new beta; the penalty's quad holds its
// quadratic part.  Polls for an interrupt every 16 sweeps.
template <class P, class S, class C>
double WholeScheme<P, S, C>::sweep_active() {
  double l1 = 0.0;
  fresh = false;
  pen.begin_sweep();
  if constexpr (P::grouped) sweep_groups(l1);
  else if (info) sweep_exact(l1);
  else if constexpr (!C::dense) sweep_sparse(l1);
  else if (rows.threads > 1) sweep_shared(l1);
  else sweep_single(l1);
  if (++sweeps % 16 == 0) poll_interrupt();
  return l1;
}

// ---- Convergence, recording, the levels ---------------------------------------------

// Convergence: the relative change of the likelihood or of the objective
// between two evaluations is below thresh; NaN fails both.
template <class P, class S, class C>
bool WholeScheme<P, S, C>::converged(double llprev, double ll, double Fprev, double F) const {
  return std::abs(llprev * s.thresh) > std::abs(llprev - ll) ||
         std::abs(Fprev * s.thresh) > std::abs(Fprev - F);
}

// Recording: the level's coefficients and likelihood, and the score's own
// record of it (the held-out likelihood of the cross-validated fits).
template <class P, class S, class C>
void WholeScheme<P, S, C>::record(int level, double ll) {
  VELKAN_DEBUG_ONLY(VELKAN_ASSERT(consistent(st)));
  out.ll[level] = ll;
  out.beta.col(level) = st.beta;
  score.level(level, st.beta, st.active.data(), st.nact, s.ifast, itwo);
}

// One level m: set-up, admission, and sweeps, each followed by an
// evaluation, until convergence and an optimality check that admits nothing;
// a check that admits goes on sweeping within the same evaluation count.
//   reads/writes ll, F: the latest likelihood and objective
//   returns false when the level ends the path (a breakdown, a NaN
//   objective: flag 2, maxit evaluations: flag 1), true once it is recorded
template <class P, class S, class C>
bool WholeScheme<P, S, C>::fit_level(int m, double& ll, double& F) {
  const double ns = s.nscale;
  set_up_level(st, s.alpha, s.lambda[m], s.wbeta.data(), ns);
  if constexpr (P::grouped) pen.at_level(m, s.lambda[m]);
  admit();
  int it = 0;
  double llprev = ll, Fprev = F;
  for (;;) {
    double Flast = 0.0;
    if constexpr (P::grouped) Flast = keep_point(ll);
    const double l1 = sweep_active();
    ll = likelihood();
    if (broken()) return false;
    ++it;
    F = (pen.quad * st.lambda2) * 0.5 + (-ll / ns + l1);
    bool halved = false;
    if constexpr (P::grouped)
      if (F > Flast) {
        F = halve_back(ll, Flast);
        halved = true;
      }
    if (!halved && converged(llprev, ll, Fprev, F)) {
      out.flag[m] = 0;
      const int added = optimality_check();
      if (added < 0) return false;
      if (added == 0) {
        record(m, ll);
        return true;
      }
    } else {
      if (std::isnan(F)) { out.flag[m] = 2; return false; }
      if (it >= s.maxit) { out.flag[m] = 1; return false; }
      derivatives();
      if (broken()) return false;
    }
    llprev = ll;
    Fprev = F;
  }
}

// The group penalties' safeguard.  The block steps descend on the quadratic
// model of the latest derivatives, whose diagonal information is no
// majorizer of the Cox likelihood (and whose Grams may be a few levels old,
// penalty-group.h): a sweep that raises the objective is halved back
// towards the point before it, at most 30 times, and the Grams are made
// again at the next sweep; a halved sweep never ends a level (its small
// change would pass the relative test short of the optimum).  keep_point
// stores that point and returns its objective at this level; halve_back
// returns the objective where the halving stops.
template <class P, class S, class C>
double WholeScheme<P, S, C>::keep_point(double ll) {
  double value = -ll / s.nscale;
  if constexpr (P::grouped) {
    pen.beta_last = st.beta;
    pen.eta_last = eta;
    value += group_penalties();
  }
  return value;
}

template <class P, class S, class C>
double WholeScheme<P, S, C>::group_penalties() const {
  double value = 0.0;
  if constexpr (P::grouped) {
    for (int a = 0; a < st.nact;) {
      const int g = pen.of[st.active[a]];
      value += pen.group_value(g, st.beta.data() + pen.tab.first[g]);
      a += pen.tab.size(g);
    }
  }
  return value;
}

template <class P, class S, class C>
double WholeScheme<P, S, C>::halve_back(double& ll, double Flast) {
  double F = -ll / s.nscale + group_penalties();
  if constexpr (P::grouped) {
    for (int half = 0; half < 30 && F > Flast && !(std::abs(F - Flast) <= 1e-14 * std::abs(Flast));
         ++half) {
      st.beta = 0.5 * (st.beta + pen.beta_last);
      eta = 0.5 * (eta + pen.eta_last);
      ll = likelihood();
      F = -ll / s.nscale + group_penalties();
    }
    pen.remake();
  }
  return F;
}

// The path: start at beta = 0 (eta = the offsets), then the levels in
// order.  The start calls are not followed by a breakdown test: a loss there
// is caught by the first evaluation of level 0.  A breakdown (seen by a test,
// or raised by a held-out evaluation after the last level) withdraws the
// last recorded level: its values may come from running sums that had
// already lost positivity.  The level under way at a breakdown was never
// recorded.  Without a breakdown every recorded level is reported.
template <class P, class S, class C>
Path WholeScheme<P, S, C>::run() {
  if (s.offset) {
    eta = Eigen::Map<const Eigen::VectorXd>(s.offset, st.n);
    exponentiate(rows, eta.data(), exb.data());
  }
  derivatives();
  double ll = likelihood();
  const int nl = std::max(s.nlambda, 0);
  int m = 0;
  if (nl > 0) {
    double F = -ll / s.nscale;
    while (m < nl) {
      poll_interrupt();
      if (!fit_level(m, ll, F)) break;
      ++m;
    }
  }
  if (broken() && m > 0) --m;
  out.count = m;
  return std::move(out);
}

// The whole-sample path on the column source cols.
template <class Penalty, class Score, class Columns>
Path fit(const Setup& s, Columns& cols, Penalty& pen, Score& score) {
  WholeScheme<Penalty, Score, Columns> scheme(s, cols, pen, score);
  return scheme.run();
}

// The path on the dense columns of s.x.
template <class Penalty, class Score>
Path fit(const Setup& s, Penalty& pen, Score& score) {
  DenseColumns cols(s.x);
  return fit(s, cols, pen, score);
}

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_WHOLE_SCHEME_H
