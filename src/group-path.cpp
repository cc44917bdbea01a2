// The whole-sample path of the group penalties (penalty-group.h) on any
// layout in the general form: case weights, offsets, strata, (start, stop]
// rows and Efron's ties.
#include "penalty-group.h"
#include "likelihood.h"
#include "scored.h"
#include "rules.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace velkan {

namespace {

// Group path over lambda[0 .. nlambda-1] with warm starts, blockwise descent.
//   x: n x q, rows in the order of the layout, the columns of group g
//   contiguous (first[g] .. first[g+1]-1) and centred.  Minimises at each
//   level -l/nscale + sum_g P_g(beta_g) (penalty-group.h).
// Each evaluation of the likelihood is followed by sweeps over the groups
// admitted, on the quadratic model of the log likelihood at the current
// point, repeated until the model no longer moves (at most 25): the model's
// information is the diagonal w of the likelihood's, or the full one in a
// stratified layout, whose small strata the diagonal models badly (see
// Information, likelihood.h).  A group is updated as a block: its scores u
// and curvature G = X_g' H X_g give the model of the block; the block is
// minimised by proximal steps with the curvature bound L_g, the largest
// eigenvalue of G (raised to the least curvature at which the MCP / SCAD
// step is well defined), which majorise the model, until they stop moving.
// An evaluation that raises the objective is halved back towards the last
// point (the diagonal model is no majorizer of the Cox likelihood).
// After convergence the groups left out are checked (zero_optimal); a group
// that fails is admitted and the level goes on.
// Ends: all levels, flag 1 at maxit evaluations in a level, flag 2 on a NaN
// objective.
struct GroupPath {
  Eigen::MatrixXd beta;
  Eigen::VectorXi flag;
  Eigen::VectorXd ll;
  int count = 0;
};

GroupPath group_path(const ReadMatrix& x, const Eigen::VectorXd& status, const Groups& grp,
                     const double* offset, bool exact, const group::Table& tab,
                     group::Level lv, const Eigen::VectorXd& lambda, int nlambda,
                     double thresh, int maxit) {
  const int n = static_cast<int>(x.rows()), q = static_cast<int>(x.cols());
  const int G = tab.count(), nl = std::max(nlambda, 0), kmax = std::max(tab.largest(), 1);
  GroupPath out{Eigen::MatrixXd::Zero(q, nl), Eigen::VectorXi::Zero(nl),
                Eigen::VectorXd::Zero(nl), 0};

  Eigen::VectorXd beta = Eigen::VectorXd::Zero(q), eta = Eigen::VectorXd::Zero(n);
  if (offset) eta = Eigen::Map<const Eigen::VectorXd>(offset, n);
  Eigen::VectorXd exb(n), grad(n), w(n), r(n), xd(n), scratch(scratch_size(grp));
  Eigen::VectorXd beta_last(q), eta_last(n);
  std::vector<int> active, admitted(G, 0);
  // per group: its Gram on the model of the current evaluation, its bound,
  // and the evaluation that made them
  std::vector<double> gram(static_cast<std::size_t>(q) * kmax, 0.0), bound(G, 0.0);
  std::vector<int> stamp(G, -1);
  std::vector<double> u(kmax), z(kmax), b(kmax), bprev(kmax), step(kmax);
  Eigen::MatrixXd hx;  // H x_k of the group under way (exact model)
  std::unique_ptr<Information> info;
  if (exact) {
    info.reset(new Information(grp, n));
    hx.resize(n, kmax);
  }
  Eigen::MatrixXd gm;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig;

  std::vector<double> colnorm(q);
  for (int j = 0; j < q; ++j) colnorm[j] = x.col(j).norm();
  std::vector<double> gnorm(G);
  for (int g = 0; g < G; ++g) {
    double ss = 0.0;
    for (int j = tab.first[g]; j < tab.first[g + 1]; ++j) ss += colnorm[j] * colnorm[j];
    gnorm[g] = std::sqrt(ss);
  }
  // The rounding of a score x_j' grad, as the coordinate paths bound it
  // (paths.h): a group whose test lies within it of the threshold stays out.
  const double rnd = 2.0 * (2.0 * n + std::max(grp.ngroup, 0) + 8.0) * 0x1p-53;
  double mnorm = 0.0;
  std::vector<double> score_of(q);
  bool scored = false;
  // A group's Gram and bound are made when it is first visited and again at
  // every fifth level, or sooner where lambda has fallen below 0.6 of its
  // value at the last: the fixed point of the block steps is the block's
  // optimum whatever positive curvature they use, so a Gram a few levels old
  // only changes the speed of the steps (and the halving below catches an
  // overshoot), while making it is the costliest part of a visit.  A Gram
  // far from the current point slows the steps enough for the relative test
  // of the objective to stop them short.
  int itwo = 0, evals = 0, fresh_from = 0;
  const int gram_every = 5;
  int gram_level = -gram_every;
  double gram_lambda = 0.0;

  auto likelihood = [&] {
    if (grp.general()) centre_eta(grp, eta.data());
    exb = eta.array().exp();
    double v = pleta(eta.data(), exb.data(), n, grp, 0, itwo, scratch.data());
    return v;
  };
  auto derivatives = [&] {
    dleta(exb.data(), status.data(), n, grp, grad.data(), w.data(), 0, itwo, scratch.data());
    if (info) info->at(exb.data(), status.data(), grad.data());
    mnorm = gradient_terms_norm(n, grp, status.data(), grad.data());
    r = grad;
    ++evals;
    scored = false;
  };
  auto scores_of = [&](int g, const Eigen::VectorXd& v, double* out_u) {
    Eigen::Map<Eigen::VectorXd>(out_u, tab.size(g)).noalias() =
        x.middleCols(tab.first[g], tab.size(g)).transpose() * v;
  };

  // The model of group g at this evaluation: its Gram (k x k, column-major in
  // gram from first[g] kmax on) and bound.
  auto model_of = [&](int g) {
    const int j0 = tab.first[g], k = tab.size(g);
    double* gg = gram.data() + static_cast<std::size_t>(j0) * kmax;
    if (exact)
      for (int i = 0; i < k; ++i) info->apply(x.col(j0 + i).data(), hx.col(i).data());
    if (stamp[g] >= fresh_from) return;
    for (int i = 0; i < k; ++i)
      for (int l = 0; l <= i; ++l) {
        const double v = exact ? x.col(j0 + l).dot(hx.col(i))
                               : (x.col(j0 + i).array() * w.array() * x.col(j0 + l).array()).sum();
        gg[i * k + l] = gg[l * k + i] = v;
      }
    double top;
    if (k == 1) {
      top = gg[0];
    } else {
      gm = Eigen::Map<Eigen::MatrixXd>(gg, k, k);
      eig.compute(gm, Eigen::EigenvaluesOnly);
      top = eig.eigenvalues()[k - 1];
    }
    bound[g] = std::max(top, group::least_curvature(lv) * (1.0 + 1e-8));
    stamp[g] = evals;
  };

  // The block update of group g on the model: proximal steps from its
  // coefficients until they settle.  Moves eta and the model's gradient r;
  // returns the model change L ||d||^2 of the move.
  auto update = [&](int g) {
    const int j0 = tab.first[g], k = tab.size(g);
    model_of(g);
    const double L = bound[g];
    if (!(L > 0.0)) return 0.0;  // the data do not see the group
    const double* gg = gram.data() + static_cast<std::size_t>(j0) * kmax;
    const double m = tab.mult[g];
    scores_of(g, r, u.data());
    double bn = 0.0;
    for (int i = 0; i < k; ++i) {
      b[i] = beta[j0 + i];
      bn += b[i] * b[i];
    }
    const double slack0 = rnd * (std::sqrt(bn) * L + gnorm[g] * mnorm);
    bool any = false;
    for (int step = 0; step < 200; ++step) {
      // the model's scores at b: u - G (b - beta_g)
      for (int i = 0; i < k; ++i) {
        double s = u[i];
        for (int l = 0; l < k; ++l) s -= gg[l * k + i] * (b[l] - beta[j0 + l]);
        z[i] = L * b[i] + s;
        bprev[i] = b[i];
      }
      any = group::prox(lv, m, z.data(), k, j0, L, slack0, b.data());
      double change = 0.0, size = 0.0;
      for (int i = 0; i < k; ++i) {
        change = std::max(change, std::abs(b[i] - bprev[i]));
        size = std::max(size, std::abs(b[i]));
      }
      if (!(change > 1e-13 * size)) break;
    }
    double moved = 0.0;
    for (int i = 0; i < k; ++i) {
      const double d = b[i] - beta[j0 + i];
      step[i] = d;
      moved += L * d * d;
      beta[j0 + i] = b[i];
    }
    if (moved == 0.0) return 0.0;
    const Eigen::Map<const Eigen::VectorXd> dv(step.data(), k);
    xd.noalias() = x.middleCols(j0, k) * dv;
    eta += xd;
    if (exact) r.noalias() -= hx.leftCols(k) * dv;
    else r.array() -= w.array() * xd.array();
    return moved;
  };

  auto nonzero = [&](int g) {
    for (int j = tab.first[g]; j < tab.first[g + 1]; ++j)
      if (beta[j] != 0.0) return true;
    return false;
  };

  auto penalty_value = [&] {
    double pv = 0.0;
    for (int a : active)
      pv += group::value(lv, tab.mult[a], beta.data() + tab.first[a], tab.size(a), tab.first[a]);
    return pv;
  };

  // Admission and the optimality check: every group left out whose zero
  // fails its first-order condition at the current gradient is admitted.
  // The scores of the groups left out are taken once per gradient: the
  // check that ends a level and the admission of the next see the same one.
  auto admit = [&] {
    int added = 0;
    if (!scored) {
      for (int g = 0; g < G; ++g)
        if (!admitted[g]) scores_of(g, grad, score_of.data() + tab.first[g]);
      scored = true;
    }
    for (int g = 0; g < G; ++g) {
      if (admitted[g]) continue;
      const int k = tab.size(g);
      if (group::zero_optimal(lv, tab.mult[g], score_of.data() + tab.first[g], k, tab.first[g],
                              rnd * gnorm[g] * mnorm))
        continue;
      admitted[g] = 1;
      active.push_back(g);
      ++added;
    }
    return added;
  };

  double ll = likelihood();
  derivatives();
  int m = 0, sweeps = 0;
  while (m < nl) {
    poll_interrupt();
    lv.lambda = lambda[m];
    if (m - gram_level >= gram_every || lv.lambda < 0.6 * gram_lambda) {
      fresh_from = evals;
      gram_level = m;
      gram_lambda = lv.lambda;
    }
    admit();
    double F = -ll / lv.nscale + penalty_value();
    int it = 0;
    bool ended = false;
    for (;;) {
      beta_last = beta;
      eta_last = eta;
      const double Flast = F, lllast = ll;
      const double inner_tol = thresh * std::abs(ll);
      for (int inner = 0; inner < 25; ++inner) {
        double change = 0.0;
        for (int g : active) {
          // after the first sweep, only the groups in the model
          if (inner > 0 && !nonzero(g)) continue;
          change = std::max(change, update(g));
        }
        if (++sweeps % 16 == 0) poll_interrupt();
        if (!(change > inner_tol)) break;
      }
      ll = likelihood();
      F = -ll / lv.nscale + penalty_value();
      // the diagonal model overshot: halve the step back towards the last point
      for (int half = 0; half < 30 && F > Flast && !(std::abs(F - Flast) <= 1e-14 * std::abs(Flast));
           ++half) {
        beta = 0.5 * (beta + beta_last);
        eta = 0.5 * (eta + eta_last);
        ll = likelihood();
        F = -ll / lv.nscale + penalty_value();
      }
      ++it;
      if (std::isnan(F)) { out.flag[m] = 2; ended = true; break; }
      const bool conv = std::abs(lllast * thresh) > std::abs(lllast - ll) ||
                        std::abs(Flast * thresh) > std::abs(Flast - F);
      derivatives();
      if (conv && admit() == 0) {
        out.ll[m] = ll;
        out.beta.col(m) = beta;
        ++m;
        break;
      }
      if (it >= maxit) { out.flag[m] = 1; ended = true; break; }
    }
    if (ended) break;
  }
  out.count = m;
  return out;
}

}  // namespace

// Group penalty path on a general layout (see group_path above).
//   x: n x q (the layout's rows, groups' columns contiguous and centred),
//   first: G + 1 column offsets, mult: G multipliers, kind: 0 group lasso,
//   1 group MCP, 2 group SCAD; gamma: their concavity; alpha: the L1 share
//   (sparse group lasso, kind 0 only) with the L1 weights wl1 (q).
// Returns "Beta" (q x nlambda), "flag", "ll" (on the scale of the weights
// given), "nlambda" (levels reported).
List grouppathC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups,
                Eigen::VectorXi entry, int ties, Eigen::VectorXi first, Eigen::VectorXd mult,
                int kind, double gamma, double alpha, Eigen::VectorXd wl1,
                Eigen::VectorXd lambda, int nlambda, double nscale, double thresh, int maxit) {
  const Check c("grouppathC");
  Layout lay("grouppathC", rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", lay.n);
  lay.normalise_weights("grouppathC");
  const int n = lay.n, q = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", n, "", -1);
  c.finite("x", x);
  c.general_path(alpha, lambda, nlambda, wl1, q, nscale, maxit);
  if (kind < 0 || kind > 2) c.fail("kind must be 0 (lasso), 1 (MCP) or 2 (SCAD)");
  if (kind != 0 && alpha != 0.0) c.fail("alpha must be 0 for group MCP and group SCAD");
  if (kind == 1 && !(gamma > 1.0)) c.fail("gamma must exceed 1 for MCP");
  if (kind == 2 && !(gamma > 2.0)) c.fail("gamma must exceed 2 for SCAD");
  if (!(thresh > 0.0)) c.fail("thresh must be positive");
  const int G = static_cast<int>(mult.size());
  c.length("first", first, "the number of groups plus one", G + 1);
  if (G > 0 && (first[0] != 0 || first[G] != q)) c.fail("first must run from 0 to q");
  for (int g = 0; g < G; ++g) {
    if (first[g + 1] <= first[g]) c.fail("first must increase strictly");
    if (!(mult[g] >= 0.0)) c.fail("mult must be non-negative");
  }
  if (G == 0 && q != 0) c.fail("columns without groups");
  group::Table tab;
  tab.first.assign(first.data(), first.data() + G + 1);
  tab.mult.assign(mult.data(), mult.data() + G);
  group::Level lv;
  lv.kind = static_cast<group::Kind>(kind);
  lv.nscale = nscale / lay.wscale;
  lv.alpha = alpha;
  lv.gamma = gamma;
  lv.wl1 = wl1.data();
  // Data without weights, offsets, strata, start times or Efron's ties are
  // fitted through the plain likelihood, the same function of eta at less
  // cost.
  bool plain = !lay.has_entry && !lay.efron && !lay.has_offset && !lay.stratified();
  for (int k = 0; plain && k < n; ++k) plain = lay.weight[k] == 1.0;
  const Groups grp = plain ? Groups(lay.nobs, lay.nevent, lay.gstart, lay.ngroup) : lay.groups();
  GroupPath res = group_path(x, lay.status, grp, lay.offset_or_null(), lay.stratified(), tab, lv,
                             lambda, nlambda, thresh, maxit);
  given_scale(res.ll, res.count, lay);
  return path_result(std::move(res.beta), std::move(res.flag), std::move(res.ll), res.count);
}

}  // namespace velkan
