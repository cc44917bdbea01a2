// The non-convex penalties MCP (Zhang 2010) and SCAD (Fan & Li 2001), as
// ncvreg defines them, in place of the L1 part of the elastic net or of the
// network penalty.  With lam = wbeta_j alpha lambda (lw, the objective's
// scale) and gamma > 1 (MCP) or > 2 (SCAD):
//   MCP   P(b) = lam |b| - b^2 / (2 gamma)                  |b| <= gamma lam
//              = gamma lam^2 / 2                              beyond
//   SCAD  P(b) = lam |b|                                      |b| <= lam
//              = (2 gamma lam |b| - b^2 - lam^2) / (2 (gamma - 1))   |b| <= gamma lam
//              = lam^2 (gamma + 1) / 2                        beyond
// The ridge (or network) part lambda (1 - alpha) / 2 Q(beta) stays as it is,
// which is ncvreg's mixture `alpha`.  Both tend to the lasso as gamma grows.
#ifndef VELKAN_PENALTY_CONCAVE_H
#define VELKAN_PENALTY_CONCAVE_H

#include "penalty.h"
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace velkan {
namespace path {

enum class Concavity { lasso = 0, mcp = 1, scad = 2 };

// The choice of the L1-type part of a fit: its kind and gamma.
struct ConcaveChoice {
  Concavity kind = Concavity::lasso;
  double gamma = 0.0;
};

// P(b) on the objective's scale, lam the coordinate's L1 weight.
inline double concave_value(Concavity kind, double gamma, double b, double lam) {
  const double a = std::abs(b);
  if (kind == Concavity::mcp) {
    if (a <= gamma * lam) return lam * a - a * a / (2.0 * gamma);
    return 0.5 * gamma * lam * lam;
  }
  if (kind == Concavity::scad) {
    if (a <= lam) return lam * a;
    if (a <= gamma * lam) return (2.0 * gamma * lam * a - a * a - lam * lam) / (2.0 * (gamma - 1.0));
    return 0.5 * lam * lam * (gamma + 1.0);
  }
  return lam * a;
}

// The minimiser over b >= 0 of q(b) = (h/2) b^2 - u b (h may be <= 0) on
// [lo, hi] (hi may be infinite, then h > 0), and its value.
inline std::pair<double, double> piece_min(double h, double u, double lo, double hi) {
  auto q = [&](double b) { return 0.5 * h * b * b - u * b; };
  double b;
  if (h > 0.0) {
    b = std::min(std::max(u / h, lo), hi);
  } else {
    b = q(lo) <= q(hi) ? lo : hi;  // a concave (or linear) piece: one of its ends
  }
  return {b, q(b)};
}

// The coordinate's one-dimensional problem on the scale of the scores,
//   min_b (a/2) b^2 - z b + ns P(b),   a = v + c2 (> 0 or not),
// ns P(b) with threshold t = ns lam: exactly 0 when |z| <= t + slack.  Where
// the problem is convex (a above the penalty's largest concavity, ns/gamma
// for MCP, ns/(gamma - 1) for SCAD) the closed form of the piece holding the
// solution; otherwise (a weakly curved coordinate, which the Cox information
// of a heavily censored sample easily is) the best of the pieces' minima,
// ties to the smaller |b|, so that every update lowers the objective.
inline double concave_solve(Concavity kind, double gamma, double ns, double z, double v,
                            double t, double c2, double slack) {
  const double az = std::abs(z);
  if (!(az - t > slack)) return 0.0;
  const double a = v + c2, sgn = z > 0.0 ? 1.0 : -1.0;
  const double lam = t / ns, knot = gamma * lam;
  if (kind == Concavity::mcp) {
    const double inner = a - ns / gamma;
    if (inner > 0.0) {
      if (az <= a * knot) return sgn * (az - t) / inner;
      return z / a;
    }
    // the inner piece (curvature inner <= 0) on [0, knot], the outer one
    // (the constant penalty ns gamma lam^2 / 2, its value at the knot) beyond
    const auto in = piece_min(inner, az - t, 0.0, knot);
    const double cst = 0.5 * ns * gamma * lam * lam;
    const double bo = std::max(az / a, knot);
    const double fo = 0.5 * a * bo * bo - az * bo + cst;
    if (fo < in.second) return sgn * bo;
    return in.first == 0.0 ? 0.0 : sgn * in.first;
  }
  if (kind == Concavity::scad) {
    // first piece: the lasso step up to |b| = lam
    if (az <= t + a * lam) return sgn * (az - t) / a;
    const double middle = a - ns / (gamma - 1.0);
    if (middle > 0.0) {
      if (az <= a * knot) return sgn * (az - gamma * t / (gamma - 1.0)) / middle;
      return z / a;
    }
    // the values of the three pieces, each with the penalty's own constants
    auto f = [&](double b) {
      return 0.5 * a * b * b - az * b + ns * concave_value(kind, gamma, b, lam);
    };
    double best = std::min(std::max((az - t) / a, 0.0), lam), fbest = f(best);
    const auto mid = piece_min(middle, az - gamma * t / (gamma - 1.0), lam, knot);
    if (f(mid.first) < fbest) { best = mid.first; fbest = f(best); }
    const double bo = std::max(az / a, knot);
    if (f(bo) < fbest) best = bo;
    return best == 0.0 ? 0.0 : sgn * best;
  }
  return lasso_solve(z, v, t, c2, slack);
}

// An elastic-net or network penalty (Base) with its L1 part replaced by MCP
// or SCAD.  ns: the fit's nscale (t = ns lam).
//
// The coordinate model comes from the curvature at the start of a sweep (or
// of a Newton step), which the penalty's concavity can exceed: the exact
// minimiser of such a model jumps between 0 and beyond the bend, and the
// next model sends it back, so that a level may never converge (a fold of a
// stratified fit does so within two levels).  Where the model's curvature a
// is below twice the largest concavity kappa, the step is therefore taken on
// the model plus the proximal term (rho/2)(b - b0)^2, rho = 2 kappa - a, b0
// the current coefficient: a convex problem with the same fixed points
// (where b = b0 the term and its derivative vanish), so every level still
// ends at a point that meets the first-order conditions of the objective.
// The penalty keeps its own copy of the coefficients (every coordinate
// change goes through solve, starting from zero) and its own box: the
// damped problem is convex, so the clamped minimiser is the constrained one.
template <class Base>
struct Concave : Base {
  static constexpr bool handles_bounds = true;
  Concavity kind;
  double gamma, ns, kappa;
  const double* lower;  // p entries each, or null for no box
  const double* upper;
  mutable std::vector<double> current;  // beta as the fit holds it
  template <class... A>
  Concave(ConcaveChoice c, double nscale, int p, const double* lo, const double* hi, A&&... a)
      : Base(std::forward<A>(a)...), kind(c.kind), gamma(c.gamma), ns(nscale),
        kappa(c.kind == Concavity::mcp ? nscale / c.gamma : nscale / (c.gamma - 1.0)),
        lower(lo), upper(hi), current(static_cast<std::size_t>(std::max(p, 0)), 0.0) {}
  double solve(int j, double z, double v, double t, double c2, double slack) const {
    const double b0 = current[j];
    const double rho = std::max(0.0, 2.0 * kappa - (v + c2));
    double b = concave_solve(kind, gamma, ns, z + rho * b0, v + rho, t, c2, slack);
    if (lower && b != 0.0) b = std::min(std::max(b, lower[j]), upper[j]);
    current[j] = b;
    return b;
  }
  double value(int, double b, double lw) const { return concave_value(kind, gamma, b, lw); }
};

// fit(pen) with the penalty of with_penalty(), its L1 part that of `choice`.
// The setup gives nscale and the box (its lower and upper, or null).
template <class Fit>
auto with_concave_penalty(ConcaveChoice choice, const Setup& setup, bool network,
                          const Eigen::SparseMatrix<double>& Omega, const Eigen::MatrixXd& loc,
                          const Eigen::VectorXi& nadj, int p, Fit&& fit) {
  if (choice.kind == Concavity::lasso)
    return with_penalty(network, Omega, loc, nadj, p, std::forward<Fit>(fit));
  const double ns = setup.nscale;
  if (network) {
    const NeighbourTable table(Omega, loc, nadj, p);
    Concave<Network> pen(choice, ns, p, setup.lower, setup.upper, table);
    return fit(pen);
  }
  Concave<Ridge> pen(choice, ns, p, setup.lower, setup.upper);
  return fit(pen);
}

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_PENALTY_CONCAVE_H
