// Group penalties: the group table, the penalised block problem of one group
// and the first-order condition of a group held at zero.
//
// The columns of a group are contiguous.  For the group lasso, group MCP and
// group SCAD they are orthonormal on the fitting scale (R orthonormalises
// each group before the fit and maps the coefficients back), so that the
// penalty of a group is a function of the norm of its coefficients alone and
// does not depend on how the group's columns were coded.  For the sparse
// group lasso (alpha > 0) the columns are the standardised ones, since the
// L1 part refers to single coefficients.
//
// Penalty of group g at level lambda, on the objective's scale (the fit
// minimises -l/nscale + sum_g P_g):
//   lasso:  lambda (1 - alpha) m_g ||b_g|| + lambda alpha sum_{j in g} w_j |b_j|
//   MCP:    mcp(||b_g||; lambda m_g, gamma)
//   SCAD:   scad(||b_g||; lambda m_g, gamma)
// with m_g the group's multiplier (sqrt of its size times its factor; 0 for an
// unpenalised group, Inf for one kept out), and w_j the L1 weights.
#ifndef VELKAN_PENALTY_GROUP_H
#define VELKAN_PENALTY_GROUP_H

#include "velkan.h"
#include "penalty.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velkan {
namespace group {

enum Kind { lasso = 0, mcp = 1, scad = 2 };

// The groups of the columns: group g holds columns first[g] .. first[g+1]-1.
struct Table {
  std::vector<int> first;    // G + 1 offsets, first[0] = 0, first[G] = q
  std::vector<double> mult;  // G multipliers m_g
  int count() const { return static_cast<int>(mult.size()); }
  int size(int g) const { return first[g + 1] - first[g]; }
  int largest() const {
    int k = 0;
    for (int g = 0; g < count(); ++g) k = std::max(k, size(g));
    return k;
  }
};

// The settings of a level on the scale of the scores (the objective times
// nscale): t2 = nscale lambda (1 - alpha) m_g for the norm, t1_j = nscale
// lambda alpha w_j for single coefficients, and lam = lambda m_g (objective
// scale) with gamma for MCP and SCAD.
struct Level {
  Kind kind = lasso;
  double nscale = 1.0, lambda = 0.0, alpha = 0.0, gamma = 3.0;
  const double* wl1 = nullptr;  // q L1 weights, read when alpha > 0
  double t2(double m) const {
    return m == 0.0 ? 0.0 : nscale * (lambda * ((kind == lasso ? 1.0 - alpha : 1.0) * m));
  }
  double t1(int j) const { return alpha > 0.0 ? nscale * (lambda * (alpha * wl1[j])) : 0.0; }
};

// The penalty of a group on the objective's scale at coefficients b (k of
// them, columns from j0 on).
inline double value(const Level& lv, double m, const double* b, int k, int j0) {
  double ss = 0.0, l1 = 0.0;
  for (int i = 0; i < k; ++i) {
    ss += b[i] * b[i];
    if (lv.alpha > 0.0) l1 += lv.wl1[j0 + i] * std::abs(b[i]);
  }
  if (ss == 0.0) return 0.0;
  const double s = std::sqrt(ss);
  if (!std::isfinite(m)) return std::numeric_limits<double>::infinity();
  const double lam = lv.lambda * m, g = lv.gamma;
  switch (lv.kind) {
    case mcp:
      return s <= g * lam ? lam * s - s * s / (2.0 * g) : 0.5 * g * lam * lam;
    case scad:
      if (s <= lam) return lam * s;
      if (s <= g * lam) return (2.0 * g * lam * s - s * s - lam * lam) / (2.0 * (g - 1.0));
      return 0.5 * lam * lam * (g + 1.0);
    default:
      return lv.lambda * ((1.0 - lv.alpha) * m) * s + lv.lambda * lv.alpha * l1;
  }
}

// The smallest curvature a block majorizer of MCP / SCAD may use: below it the
// one-dimensional problem in the group norm is not convex.
inline double least_curvature(const Level& lv) {
  if (lv.kind == mcp) return lv.nscale / lv.gamma;
  if (lv.kind == scad) return lv.nscale / (lv.gamma - 1.0);
  return 0.0;
}

// The minimiser over the norm s >= 0 of (v/2) s^2 - z s + nscale P(s), z >= 0
// the norm of the block's argument, on the scale of the scores; lam = lambda
// m_g.  0 when z <= t + slack (t = nscale lam, the threshold).  For MCP and
// SCAD the caller keeps v above least_curvature.
inline double norm_step(const Level& lv, double z, double v, double lam, double slack) {
  const double N = lv.nscale, t = N * lam, g = lv.gamma;
  if (!(z > t + slack)) return 0.0;
  switch (lv.kind) {
    case mcp:
      if (z <= v * g * lam) return (z - t) / (v - N / g);
      return z / v;
    case scad:
      if (z <= lam * (v + N)) return (z - t) / v;
      if (z <= v * g * lam) return (z - N * g * lam / (g - 1.0)) / (v - N / (g - 1.0));
      return z / v;
    default:
      return (z - t) / v;
  }
}

// The proximal step of a group: the minimiser over b of
//   (v/2) ||b||^2 - z'b + nscale P_g(b)
// (k entries, columns from j0 on), into b.  Returns false when b = 0.
// With alpha > 0 (the sparse group lasso) the coefficients are first
// soft-thresholded one by one, then the group is shrunk as a whole.
inline bool prox(const Level& lv, double m, const double* z, int k, int j0, double v,
                 double slack, double* b) {
  double ss = 0.0;
  for (int i = 0; i < k; ++i) {
    b[i] = lv.alpha > 0.0 ? soft(z[i], lv.t1(j0 + i)) : z[i];
    ss += b[i] * b[i];
  }
  const double nz = std::sqrt(ss);
  double s = 0.0;
  if (nz > 0.0) {
    if (lv.kind == lasso) {
      const double t = lv.t2(m);
      s = nz > t + slack ? (nz - t) / v : 0.0;
    } else {
      s = norm_step(lv, nz, v, lv.lambda * m, slack);
    }
  }
  if (!(s > 0.0)) {
    std::fill(b, b + k, 0.0);
    return false;
  }
  const double f = s / nz;
  for (int i = 0; i < k; ++i) b[i] *= f;
  return true;
}

// Whether zero is optimal for a group with scores u (k entries, the group's
// columns times the gradient of the log likelihood): the subgradient of its
// penalty at zero holds u.  For the lasso kind that is ||soft(u, t1)|| <= t2;
// for MCP and SCAD, whose subgradient at zero is that of the group lasso,
// ||u|| <= nscale lambda m_g.  slack: the rounding of the scores.
inline bool zero_optimal(const Level& lv, double m, const double* u, int k, int j0,
                         double slack) {
  if (!std::isfinite(m)) return true;
  double ss = 0.0;
  for (int i = 0; i < k; ++i) {
    const double a = lv.alpha > 0.0 ? soft(u[i], lv.t1(j0 + i)) : u[i];
    ss += a * a;
  }
  return !(std::sqrt(ss) > lv.t2(m) + slack);
}

}  // namespace group

namespace path {

// A group penalty in the engine's penalty slot (penalty.h).  grouped: the
// whole-sample scheme admits the groups whole, by zero_optimal above, and
// sweeps blocks of them (its group sweep phase) instead of coordinates; the
// coordinate members are those of a penalty without quadratic part and are
// not called by those phases.  Besides the table and the level it keeps,
// per group, the Gram G = X_g' H X_g of the model it was last made at and its
// curvature bound L_g (the largest eigenvalue, raised to the least
// curvature of MCP and SCAD), with the level and lambda of that model:
// a Gram is made again at its group's first visit of a level five levels
// on, or where lambda has fallen below 0.6 of its value then.  The fixed
// point of the block steps is the block's optimum whatever positive
// curvature they use, so an older Gram only changes the speed of the steps,
// while making it is the costliest part of a visit.
struct GroupPenalty {
  static constexpr bool coupled = false;
  static constexpr bool grouped = true;
  const group::Table& tab;
  group::Level lv;
  double quad = 0.0;
  int kmax, level = 0;
  std::vector<int> of;  // the group of every column
  std::vector<double> gram, bound, made_lambda;
  std::vector<int> made;
  // per visit: the scores, the block's argument, the coefficients and their
  // last values, the step; H x of the group's columns for an exact model
  std::vector<double> u, z, b, bprev, step, hx;
  Eigen::MatrixXd gm;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig;
  // the point before a sweep, for the engine's halving
  Eigen::VectorXd beta_last, eta_last;

  GroupPenalty(const group::Table& tab_, const group::Level& lv_)
      : tab(tab_), lv(lv_), kmax(std::max(tab_.largest(), 1)),
        of(tab_.count() > 0 ? tab_.first[tab_.count()] : 0),
        gram(of.size() * static_cast<std::size_t>(kmax), 0.0), bound(tab_.count(), 0.0),
        made_lambda(tab_.count(), 0.0), made(tab_.count(), -1), u(kmax), z(kmax), b(kmax),
        bprev(kmax), step(kmax) {
    for (int g = 0; g < tab.count(); ++g)
      for (int j = tab.first[g]; j < tab.first[g + 1]; ++j) of[j] = g;
  }
  void begin_sweep() {}
  double neighbours(int, const double*, const int*) const { return 0.0; }
  void moved(double, double, double) {}
  double solve(int, double z_, double v, double t, double c2, double slack) const {
    return lasso_solve(z_, v, t, c2, slack);
  }
  double value(int, double b_, double lw) const { return lasso_value(b_, lw); }

  bool zero_optimal(int g, const double* scores, double slack) const {
    return group::zero_optimal(lv, tab.mult[g], scores, tab.size(g), tab.first[g], slack);
  }
  double group_value(int g, const double* beta_g) const {
    return group::value(lv, tab.mult[g], beta_g, tab.size(g), tab.first[g]);
  }
  void at_level(int m, double lambda) {
    level = m;
    lv.lambda = lambda;
  }
  void remake() { std::fill(made.begin(), made.end(), -1); }
  bool stale(int g) const {
    return made[g] < 0 || level - made[g] >= 5 || lv.lambda < 0.6 * made_lambda[g];
  }
  double* gram_of(int g) { return gram.data() + static_cast<std::size_t>(tab.first[g]) * kmax; }
  // The bound of group g from its Gram (k x k, just made).
  void made_at(int g) {
    const int k = tab.size(g);
    double* gg = gram_of(g);
    double top;
    if (k == 1) {
      top = gg[0];
    } else {
      gm = Eigen::Map<Eigen::MatrixXd>(gg, k, k);
      eig.compute(gm, Eigen::EigenvaluesOnly);
      top = eig.eigenvalues()[k - 1];
    }
    bound[g] = std::max(top, group::least_curvature(lv) * (1.0 + 1e-8));
    made[g] = level;
    made_lambda[g] = lv.lambda;
  }
  // The block step of group g from its coefficients (k at beta + j0) and
  // scores u: proximal steps with the bound on the model until they settle,
  // into b.  slack: the rounding of the block's argument.
  void block(int g, const double* beta, double slack) {
    const int j0 = tab.first[g], k = tab.size(g);
    const double L = bound[g], m = tab.mult[g];
    const double* gg = gram_of(g);
    for (int i = 0; i < k; ++i) b[i] = beta[j0 + i];
    for (int it = 0; it < 200; ++it) {
      // the model's scores at b: u - G (b - beta_g)
      for (int i = 0; i < k; ++i) {
        double s = u[i];
        for (int l = 0; l < k; ++l) s -= gg[l * k + i] * (b[l] - beta[j0 + l]);
        z[i] = L * b[i] + s;
        bprev[i] = b[i];
      }
      group::prox(lv, m, z.data(), k, j0, L, slack, b.data());
      double change = 0.0, size = 0.0;
      for (int i = 0; i < k; ++i) {
        change = std::max(change, std::abs(b[i] - bprev[i]));
        size = std::max(size, std::abs(b[i]));
      }
      if (!(change > 1e-13 * size)) break;
    }
  }
};

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_PENALTY_GROUP_H
