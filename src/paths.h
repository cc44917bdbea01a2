// The path driver shared by the whole-sample fits (elastic net, network
// penalty, and their cross-validated forms).
//
// One loop over the penalty levels, written once: admission of covariates by
// their score, cyclic coordinate descent over the active list on a quadratic
// model of the log partial likelihood, evaluation and relative convergence
// test after each sweep, optimality (KKT) check of the covariates left out,
// and recording.  What differs between the fits is plugged in:
//   - the Penalty: the neighbour term that couples a coordinate to the others
//     and the quadratic part of the objective (sum of squares, or the
//     network form kept incrementally);
//   - the Score: what happens when a level is recorded (the cross-validated
//     fits evaluate the held-out likelihood there).
#ifndef VELKAN_PATHS_H
#define VELKAN_PATHS_H

#include "velkan.h"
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

// The likelihood pieces as every fit and scorer here calls them.  The running
// sums (ifast != 0) can lose positivity through cancellation; the call that
// notices it raises itwo, but its own values are still the running-sum ones,
// which may be -inf, NaN or silently inaccurate.  Such a call is repeated at
// once, now in the two-pass mode that the raised flag selects, so that no
// value computed from failed running sums is used or reported.  The raised
// flag still tells the fits to stop (ifast = 1).
inline double loglik(const double* eta, const double* exb, int n, const Groups& grp, int ifast,
                     int& itwo, double* scratch, int threads = 1) {
  const int before = itwo;
  double value = pleta(eta, exb, n, grp, ifast, itwo, scratch, threads);
  if (itwo != before) value = pleta(eta, exb, n, grp, ifast, itwo, scratch, threads);
  return value;
}
inline void derivatives(const double* exb, const double* status, int n, const Groups& grp,
                        double* grad, double* w, int ifast, int& itwo, double* scratch,
                        bool sums_ready, int threads = 1) {
  const int before = itwo;
  dleta(exb, status, n, grp, grad, w, ifast, itwo, scratch, sums_ready, threads);
  if (itwo != before) dleta(exb, status, n, grp, grad, w, ifast, itwo, scratch, false, threads);
}

// exb = exp(eta), block by block (the blocks of `rows`), on its threads.
inline void exponentiate(const kernel::Rows& rows, const double* eta, double* exb) {
  rows.each_block([&](int, int lo, int hi) {
    Eigen::Map<Eigen::ArrayXd>(exb + lo, hi - lo) =
        Eigen::Map<const Eigen::ArrayXd>(eta + lo, hi - lo).exp();
  });
}

// ---------------------------------------------------------------------------
// Scores run when a level is recorded.  level(m, beta, active, nact, ifast,
// itwo) may evaluate with the fit's own breakdown flag.

struct NoScore {
  void level(int, const Eigen::VectorXd&, const int*, int, int, int&) {}
};

// Log partial likelihood of evaluation data (xf: Nf rows, the fit's
// covariates in its columns) at every recorded level's coefficients, into
// lf[m].  The evaluation predictor is rebuilt from zero from the active
// columns only; the call shares ifast and itwo with the fit, and no
// breakdown test follows it (a breakdown here is caught by the fit's next
// test or by its end-of-path rule).
//   With `scale` (the fit's column scales, or null) column j enters as
// x_j scale_j; a centring of the columns would move eta by a constant, which
// changes no partial likelihood, so it is left out.
struct Holdout {
  const MatrixView& xf;
  int nf;
  Groups grp;
  const double* offset;  // nf entries, or null
  const double* scale;   // p entries, or null
  Eigen::VectorXd eta, exb, scratch, lf;
  Holdout(const MatrixView& xf_, int nf_, Groups grp_, int nlambda,
          const double* offset_ = nullptr, const double* scale_ = nullptr)
      : xf(xf_), nf(std::max(nf_, 0)), grp(grp_), offset(offset_), scale(scale_), eta(nf),
        exb(nf), scratch(scratch_size(grp_)), lf(Eigen::VectorXd::Zero(std::max(nlambda, 0))) {}
  void level(int m, const Eigen::VectorXd& beta, const int* active, int nact, int ifast,
             int& itwo) {
    if (offset) eta = Eigen::Map<const Eigen::VectorXd>(offset, nf);
    else eta.setZero();
    for (int a = 0; a < nact; ++a) {
      const int j = active[a];
      if (beta[j] != 0.0) eta += (scale ? beta[j] * scale[j] : beta[j]) * xf.col(j).head(nf);
    }
    if (grp.general()) centre_eta(grp, eta.data());
    exb = eta.array().exp();
    lf[m] = loglik(eta.data(), exb.data(), nf, grp, ifast, itwo, scratch.data());
  }
};

// ---------------------------------------------------------------------------
// The training data and settings of one path fit, as the entry functions
// receive them (see the contract of run below).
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

// Path fit over lambda[0 .. nlambda-1], in that order, with warm starts.
//   x: n x p (rows in the time order of grp), from the column source cols
//   (dense: s.x; sparse: sparse::Columns), status: n, wbeta: p,
//   lambda: >= nlambda entries; grp tiles 1 .. n (the caller's guarantee,
//   as are all sizes).
// Minimises at each level -l/nscale + alpha lambda sum wbeta_j |beta_j|
//   + (1 - alpha) lambda / 2 * Q(beta), Q from the Penalty.
// Ends: all levels; flag 1 when a level needs more than maxit evaluations;
// flag 2 when the objective is NaN; with ifast = 1, the loss of positivity of
// the running sums (itwo raised) stops the path at the next test, and the
// level under way plus the last recorded one are not reported.
// Working storage is allocated once here and reused by every level and sweep.
template <class Penalty, class Score, class Columns>
Path run(const Setup& s, Columns& cols, Penalty& pen, Score& score) {
  const int p = std::max(s.p, 0), n = std::max(s.n, 0), nl = std::max(s.nlambda, 0);
  Path out{Eigen::MatrixXd::Zero(p, nl), Eigen::VectorXi::Zero(nl), Eigen::VectorXd::Zero(nl), 0};

  Eigen::VectorXd beta = Eigen::VectorXd::Zero(p), lw(p), thr(p);
  Eigen::VectorXd exb = Eigen::VectorXd::Ones(n);
  AlignedVector eta(n, 0.0), grad(n, 0.0), w(n, 0.0);
  Eigen::VectorXd scratch(scratch_size(s.grp));
  std::vector<int> active(p), admitted(p, 0);
  int nact = 0, itwo = 0;
  auto column = [&](int j) {
    if constexpr (Columns::dense) return cols.col(j);
    else return static_cast<const double*>(nullptr);
  };
  // Column j as the fit reads it: its centre, and its scale applied to the
  // sums (v by scale^2, r by scale) and to the step of a move.
  const double* center = s.center;
  const double* colscale = s.scale;
  auto scale_of = [&](int j) { return colscale ? colscale[j] : 1.0; };
  auto scaled = [&](int j, double& v, double& r) {
    if (!colscale) return;
    v *= colscale[j] * colscale[j];
    r *= colscale[j];
  };
  // The column at position a of the active list, packed where it could be.
  PackedColumns packed(n, p);
  auto active_column = [&](int a) {
    return a < packed.count() ? packed.col(a) : column(active[a]);
  };
  // The full information of the exact sweeps, with H x_j and the column as
  // the fit reads it.
  std::unique_ptr<Information> info;
  std::vector<double> hx, xt;
  if (s.exact) {
    info.reset(new Information(s.grp, n));
    hx.resize(n);
    xt.resize(n);
  }
  std::vector<double> part(2 * static_cast<std::size_t>(kernel::nblocks(n)) + 2);
  const kernel::Rows rows{n, kernel::nblocks(n), row_threads(n), part.data()};

  // x_j . grad for every covariate not yet admitted, into score_of; the
  // columns are independent, so they are shared out whole between threads.
  // A KKT check that admits nothing leaves them valid for the admission of
  // the next level, which sees the same gradient (scored); any new gradient
  // voids them.
  std::vector<double> score_of(p);
  bool scored = false;

  // Rounding.  A score x~_j . grad (x~_j the column as the fit reads it) is
  // computed with an error of at most rnd ||x~_j|| ||m||, m_k = |grad_k| +
  // 2 wt_k status_k (wt the case weight): grad_k = wt_k (status_k - A_k
  // exb_k) is made of terms no larger than m_k, each computed from sums over
  // at most n rows and ngroup groups (within gamma_{n + ngroup} of their
  // magnitude), and the dot product adds gamma_n sum_k |x~_kj| |grad_k|;
  // Cauchy-Schwarz gives the norms.  rnd is (2n + ngroup + 8) u, doubled as a
  // safety factor for the moves that update grad within a sweep and for
  // Efron's ties.  A covariate is admitted only when its score exceeds its
  // threshold by more than that, and a coordinate whose update argument lies
  // within its rounding of the threshold stays at 0: neither may hinge on
  // rounding (a supplied top level a few ulps below the largest score would
  // otherwise admit a covariate at a coefficient of 1e-16, and a duplicated
  // column would take rounding noise).
  const double rnd = 2.0 * (2.0 * n + std::max(s.grp.ngroup, 0) + 8.0) * 0x1p-53;
  double mnorm = 0.0;                    // ||m|| at the latest derivatives
  std::vector<double> colnorm(p, -1.0);  // ||x~_j||, once it is asked for
  auto norm_of = [&](int j) {
    if (colnorm[j] < 0.0) {
      if constexpr (Columns::dense) {
        const double* xj = column(j);
        const double c = center ? center[j] : 0.0;
        double ss = 0.0;
        for (int k = 0; k < n; ++k) ss += (xj[k] - c) * (xj[k] - c);
        colnorm[j] = std::sqrt(ss) * scale_of(j);
      } else {
        colnorm[j] = cols.norm(j);
      }
    }
    return colnorm[j];
  };
  // Scans after the first are screened from a single-precision copy of x
  // where one is kept (ScanCopy): a covariate certainly inside its
  // threshold keeps the screened score, which the admission test leaves
  // out as it would the exact one.  The next level's admission reuses the
  // scores with its own, lower thresholds: a screened score is certified
  // again against those, or replaced by the exact one (exact_score).
  ScanCopy copy(n, p, Columns::dense && !Penalty::coupled && !center && !colscale);
  auto exact_score = [&](int j) {
    if constexpr (Columns::dense) {
      const double dot = center ? rows.dot(column(j), center[j], grad.data())
                                : rows.dot(column(j), grad.data());
      return colscale ? dot * colscale[j] : dot;
    } else {
      return cols.score(j, grad.data(), w.data());
    }
  };
  auto scores = [&] {
    if (scored) return;
    scored = true;
    const bool screen = copy.filled();
    double gn = 0.0;
    if (screen) {
      for (int k = 0; k < n; ++k) gn += grad[k] * grad[k];
      copy.scan_at(std::sqrt(gn) * ScanCopy::margin);
    } else {
      copy.reserve();
    }
    auto one = [&](int j) {
      if constexpr (Columns::dense)
        if (!screen && copy.on()) copy.fill(j, column(j));
      if (admitted[j]) return;
      if (screen) {
        const double rs = rows.dotf(copy.col(j), grad.data());
        const bool inside = copy.inside(j, rs, thr[j]);
        copy.mark(j, inside);
        if (inside) {
          score_of[j] = rs;
          return;
        }
      }
      score_of[j] = exact_score(j);
    };
    int work = n;  // rows read per score
    if constexpr (!Columns::dense) work = cols.work();
    const int t = scan_threads(work, p - nact);
    kernel::parallel_for(p, t, one);
    if (!screen) copy.done();
  };

  double last_ll = 0.0;  // the latest likelihood, the scale of the exact sweeps' test
  // Derivatives are always taken at the exb of the latest likelihood (or at
  // the start), so when that likelihood ran two-pass its risk-set sums in
  // scratch are reused instead of accumulated again.
  bool sums_ready = false;
  auto derivatives = [&] {
    path::derivatives(exb.data(), s.status.data(), n, s.grp, grad.data(), w.data(), s.ifast,
                      itwo, scratch.data(), sums_ready, rows.threads);
    if constexpr (!Columns::dense) cols.refresh(grad.data(), w.data());
    if (info) info->at(exb.data(), s.status.data(), grad.data());
    mnorm = gradient_terms_norm(n, s.grp, s.status.data(), grad.data());
    sums_ready = false;
    scored = false;
  };
  auto likelihood = [&] {
    // a linear predictor grown far from zero (a large coefficient of a
    // shifted column) is moved back by a constant per stratum
    if (s.grp.general()) centre_eta(s.grp, eta.data());
    exponentiate(rows, eta.data(), exb.data());
    const double value =
        loglik(eta.data(), exb.data(), n, s.grp, s.ifast, itwo, scratch.data(), rows.threads);
    last_ll = value;
    sums_ready = s.ifast == 0 || itwo == 1;  // the sums of the two-pass mode are in scratch
    return value;
  };
  auto broken = [&] { return s.ifast == 1 && itwo == 1; };

  double c2 = 0.0, lambda2 = 0.0;
  // Admission, and the KKT check after convergence: the first-order condition
  // at beta_j = 0, |score_j| <= t_j, for every covariate not yet admitted.
  // Under box constraints a score beyond t_j towards a bound of 0 is optimal
  // too: the coefficient could not move that way.  Every covariate is
  // admitted at most once, so the list holds at most p.
  auto admit = [&] {
    int added = 0;
    if (nact >= p) return added;
    scores();
    for (int j = 0; j < p && nact < p; ++j) {
      if (admitted[j]) continue;
      if (copy.screened(j) && !copy.inside(j, score_of[j], thr[j])) {
        score_of[j] = exact_score(j);
        copy.mark(j, false);
      }
      double u = score_of[j];
      if constexpr (Penalty::coupled) u += c2 * pen.neighbours(j, beta.data(), admitted.data());
      const bool up = u > thr[j], down = u < -thr[j];
      if (s.upper && ((up && !(s.upper[j] > 0.0)) || (down && !(s.lower[j] < 0.0)))) continue;
      // a score within its rounding of the threshold leaves the covariate out
      if ((up || down) && !(std::abs(u) - thr[j] > rnd * norm_of(j) * mnorm)) continue;
      if (up || down) {
        if constexpr (Columns::dense)
          if (packed.count() == nact) packed.add(column(j));
        active[nact++] = j;
        admitted[j] = 1;
        ++added;
      }
    }
    return added;
  };

  // The update of the coordinate at position a of the active list from its
  // sums v = sum w x_j^2 and r = sum grad x_j: soft-thresholded, with the
  // neighbour term of a coupled penalty.  Records the new coefficient, the
  // penalty's state and the L1 part, and returns the step d = old - new of
  // the move that grad and eta still have to follow (0: no move).  Under box
  // constraints the minimiser of the coordinate's convex one-dimensional
  // objective is the unconstrained one projected onto [lower_j, upper_j].
  auto update = [&](int a, double v, double r, double& l1) {
    const int j = active[a];
    const double b = beta[j];
    double sj = 0.0, z;
    if constexpr (Penalty::coupled) {
      sj = pen.neighbours(j, beta.data(), admitted.data());
      z = b * v + r + c2 * sj;
    } else {
      z = b * v + r;
    }
    const double t = thr[j];
    // z within its rounding of the threshold (colnorm[j] is known: it was
    // asked for when j was admitted) gives 0
    double slack = rnd * (std::abs(b) * v + colnorm[j] * mnorm);
    if constexpr (Penalty::coupled) slack += rnd * c2 * std::abs(sj);
    double bnew = pen.solve(j, z, v, t, c2, slack);
    bool nonzero = bnew != 0.0;
    if (!nonzero && b == 0.0) return 0.0;
    if (s.upper && nonzero) {
      bnew = std::min(std::max(bnew, s.lower[j]), s.upper[j]);
      if (bnew == 0.0) {
        nonzero = false;
        if (b == 0.0) return 0.0;
      }
    }
    beta[j] = bnew;
    pen.moved(b, bnew, sj);
    if (nonzero) l1 += pen.value(j, bnew, lw[j]);
    return b - bnew;
  };

  // A sweep on one thread.  A move of one coordinate also takes the sums of
  // the next one, with the gradient it has just updated (ready); a
  // coordinate that does not move leaves the next to take its own sums.
  auto sweep = [&](double& l1) {
    double v = 0.0, r = 0.0;
    if constexpr (!Columns::dense) {
      // a sparse visit reads the stored rows of one column only
      for (int a = 0; a < nact; ++a) {
        const int j = active[a];
        cols.sums(j, w.data(), grad.data(), v, r);
        const double d = update(a, v, r, l1);
        if (d != 0.0) cols.move(j, d, w.data(), grad.data(), eta.data());
      }
      cols.settle(eta.data());
      return;
    }
    bool ready = false;
    for (int a = 0; a < nact; ++a) {
      const int j = active[a];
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
      if (a + 1 < nact) {
        const int jn = active[a + 1];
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
  };

  // A sweep on the model with the full information H of the sweep's start:
  // a move of beta_j by -d changes the model's gradient by d H x_j, so every
  // coordinate sees the exact curvature x_j' H x_j and the exact coupling to
  // the others, none of which a shift of x_j within a stratum changes.  A
  // curvature within the rounding of its terms is none (the data do not
  // identify the coordinate); without a ridge term such a coordinate stays.
  // The sweeps are repeated on the same model (at most 25) until no move
  // changes it by more than 1e-6 thresh times the last log likelihood, so
  // that an evaluation follows a whole penalized Newton step: in small
  // strata the covariates are strongly coupled, and one sweep per
  // evaluation meets the relative test of the likelihood short of the
  // optimum (retinopathy's pairs: 2e-4 from coxph at thresh 1e-8; 1e-7 so).
  auto sweep_exact = [&](double& l1) {
    for (int inner = 0; inner < 25; ++inner) {
      if (inner > 0) {
        l1 = 0.0;
        pen.begin_sweep();
      }
      double change = 0.0;
      for (int a = 0; a < nact; ++a) {
        const int j = active[a];
        const double* col = active_column(a);
        if constexpr (!Columns::dense) {
          cols.column(j, xt.data());
          col = xt.data();
        } else if (center || colscale) {
          const double c = center ? center[j] : 0.0, sc = scale_of(j);
          for (int k = 0; k < n; ++k) xt[k] = (col[k] - c) * sc;
          col = xt.data();
        }
        double v = info->apply(col, hx.data()), r = 0.0;
        for (int k = 0; k < n; ++k) r += grad[k] * col[k];
        if (!(v > 1e-13 * info->bound)) v = 0.0;
        if (v == 0.0 && c2 == 0.0) {
          const double b = beta[j];
          pen.moved(b, b, pen.neighbours(j, beta.data(), admitted.data()));
          if (b != 0.0) l1 += pen.value(j, b, lw[j]);
          continue;
        }
        const double d = update(a, v, r, l1);
        if (d == 0.0) continue;
        change = std::max(change, (v + c2) * d * d);
        for (int k = 0; k < n; ++k) {
          grad[k] += d * hx[k];
          eta[k] -= d * col[k];
        }
      }
      if (!(change > 1e-6 * s.thresh * std::abs(last_ll))) break;
    }
  };

  // The same sweep on rows.threads threads that stay together for the whole
  // sweep: each takes a fixed run of blocks for the passes over the rows, and
  // one of them makes every update between two barriers, from the block sums
  // added in block order as on one thread.  The worker threads only run the
  // kernels on their rows; they never call into R.
  auto sweep_shared = [&](double& l1) {
#ifdef _OPENMP
    bool ready = false;
    double d = 0.0, dx = 0.0;
    const int nb = rows.nb;
#pragma omp parallel num_threads(rows.threads)
    {
      const int t = omp_get_thread_num(), nt = omp_get_num_threads();
      const int b0 = static_cast<int>(static_cast<long long>(nb) * t / nt);
      const int b1 = static_cast<int>(static_cast<long long>(nb) * (t + 1) / nt);
      auto lo = [&](int blk) { return blk * kernel::block; };
      auto hi = [&](int blk) { return blk + 1 < nb ? (blk + 1) * kernel::block : n; };
      for (int a = 0; a < nact; ++a) {
        const int j = active[a];
        const double* xj = active_column(a);
        if (!ready)
          for (int blk = b0; blk < b1; ++blk) {
            if (center)
              kernel::sums(xj, center[j], w.data(), grad.data(), lo(blk), hi(blk),
                           part[2 * blk], part[2 * blk + 1]);
            else
              kernel::sums(xj, w.data(), grad.data(), lo(blk), hi(blk), part[2 * blk],
                           part[2 * blk + 1]);
          }
#pragma omp barrier
#pragma omp single
        {
          double v, r;
          rows.added(v, r);
          scaled(j, v, r);
          d = update(a, v, r, l1);
          dx = d * scale_of(j);
          ready = d != 0.0 && a + 1 < nact;
        }
        if (d != 0.0) {
          if (a + 1 < nact) {
            const int jn = active[a + 1];
            const double* xn = active_column(a + 1);
            for (int blk = b0; blk < b1; ++blk) {
              if (center)
                kernel::move_then_sums(xj, center[j], xn, center[jn], w.data(), dx, lo(blk),
                                       hi(blk), grad.data(), eta.data(), part[2 * blk],
                                       part[2 * blk + 1]);
              else
                kernel::move_then_sums(xj, xn, w.data(), dx, lo(blk), hi(blk), grad.data(),
                                       eta.data(), part[2 * blk], part[2 * blk + 1]);
            }
          } else {
            for (int blk = b0; blk < b1; ++blk) {
              if (center)
                kernel::move(xj, center[j], w.data(), dx, lo(blk), hi(blk), grad.data(),
                             eta.data());
              else
                kernel::move(xj, w.data(), dx, lo(blk), hi(blk), grad.data(), eta.data());
            }
          }
        }
      }
    }
#else
    sweep(l1);
#endif
  };

  // ---- The phases of a level -------------------------------------------
  const double ns = s.nscale;

  // Set-up of a level: the L1 weights lw_j = wbeta_j alpha lambda of the
  // objective, the admission and soft-threshold bounds thr_j = lw_j nscale on
  // the scale of the scores, and the ridge (or network) weights lambda2 and
  // c2 = nscale lambda2.  Reads nothing of the fit's state.
  auto set_up_level = [&](double lambda) {
    const double al = s.alpha * lambda;
    for (int j = 0; j < p; ++j) {
      lw[j] = s.wbeta[j] * al;
      thr[j] = lw[j] * ns;
    }
    lambda2 = lambda * (1.0 - s.alpha);
    c2 = ns * lambda2;
  };

  // Admission: admit() above, with the scores of the current gradient.

  // Sweep: one pass of coordinate updates over the active list, in admission
  // order, on one thread or shared between rows.threads; beta, eta and grad
  // follow every move, w stays that of the sweep's start.  Returns the L1
  // part of the objective at the new beta; the penalty's quad holds its
  // quadratic part.  Polls for an interrupt every 16 sweeps.
  int sweeps = 0;
  auto sweep_active = [&] {
    double l1 = 0.0;
    pen.begin_sweep();
    if (info) sweep_exact(l1);
    else if (Columns::dense && rows.threads > 1) sweep_shared(l1);
    else sweep(l1);
    if (++sweeps % 16 == 0) poll_interrupt();
    return l1;
  };

  // Convergence: the relative change of the likelihood or of the objective
  // between two evaluations is below thresh; NaN fails both.
  auto converged = [&](double llprev, double ll, double Fprev, double F) {
    return std::abs(llprev * s.thresh) > std::abs(llprev - ll) ||
           std::abs(Fprev * s.thresh) > std::abs(Fprev - F);
  };

  // Optimality check: after convergence, the derivatives at the converged
  // beta and the first-order condition of every covariate left out (the
  // admission test again).  Returns the number admitted (0: the level is a
  // solution), or -1 on a breakdown of the running sums.
  auto optimality_check = [&] {
    derivatives();
    if (broken()) return -1;
    return admit();
  };

  // Recording: the level's coefficients and likelihood, and the score's own
  // record of it (the held-out likelihood of the cross-validated fits).
  auto record = [&](int level, double ll) {
    out.ll[level] = ll;
    out.beta.col(level) = beta;
    score.level(level, beta, active.data(), nact, s.ifast, itwo);
  };

  // ---- The path -------------------------------------------------------------
  // Start at beta = 0 (eta = the offsets).  The start calls are not followed
  // by a breakdown test: a loss there is caught by the first evaluation of
  // level 0.  Each level then runs: set-up, admission, and sweeps, each
  // followed by an evaluation, until convergence and an optimality check
  // that admits nothing; a check that admits goes on sweeping within the
  // same evaluation count.  A level ends the path on a breakdown, a NaN
  // objective (flag 2) or maxit evaluations (flag 1).
  if (s.offset) {
    eta = Eigen::Map<const Eigen::VectorXd>(s.offset, n);
    exponentiate(rows, eta.data(), exb.data());
  }
  derivatives();
  double ll = likelihood();
  int m = 0;
  if (nl > 0) {
    double F = -ll / ns;
    bool ended = false;
    while (!ended && m < nl) {
      poll_interrupt();
      set_up_level(s.lambda[m]);
      admit();
      int it = 0;
      double llprev = ll, Fprev = F;
      for (;;) {
        const double l1 = sweep_active();
        ll = likelihood();
        if (broken()) { ended = true; break; }
        ++it;
        F = (pen.quad * lambda2) * 0.5 + (-ll / ns + l1);
        if (converged(llprev, ll, Fprev, F)) {
          out.flag[m] = 0;
          const int added = optimality_check();
          if (added < 0) { ended = true; break; }
          if (added > 0) {
            llprev = ll;
            Fprev = F;
            continue;  // the evaluation count of the level goes on
          }
          record(m, ll);
          ++m;
          break;
        }
        if (std::isnan(F)) { out.flag[m] = 2; ended = true; break; }
        if (it >= s.maxit) { out.flag[m] = 1; ended = true; break; }
        derivatives();
        if (broken()) { ended = true; break; }
        llprev = ll;
        Fprev = F;
      }
    }
  }
  // A breakdown (seen by a test above, or raised by a held-out evaluation
  // after the last level) withdraws the last recorded level: its values may
  // come from running sums that had already lost positivity.  The level under
  // way at a breakdown was never recorded.  Without a breakdown every
  // recorded level is reported.
  if (broken() && m > 0) --m;
  out.count = m;
  return out;
}

// The path on the dense columns of s.x.
template <class Penalty, class Score>
Path run(const Setup& s, Penalty& pen, Score& score) {
  DenseColumns cols(s.x);
  return run(s, cols, pen, score);
}

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_PATHS_H
