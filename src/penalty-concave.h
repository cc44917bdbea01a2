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
#include "debug.h"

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

// The coordinate's one-dimensional problem on the scale of the scores,
//   min_b (a/2) b^2 - z b + ns P(b),   a = v + c2,
// ns P(b) with threshold t = ns lam: exactly 0 when |z| <= t + slack.  The
// caller keeps a above the penalty's largest concavity (ns/gamma for MCP,
// ns/(gamma - 1) for SCAD), so the problem is convex and the solution is the
// closed form of the piece that holds it.
inline double concave_solve(Concavity kind, double gamma, double ns, double z, double v,
                            double t, double c2, double slack) {
  const double az = std::abs(z);
  if (!(az - t > slack)) return 0.0;
  const double a = v + c2, sgn = z > 0.0 ? 1.0 : -1.0;
  const double lam = t / ns, knot = gamma * lam;
  if (kind == Concavity::mcp) {
    VELKAN_ASSERT(a > ns / gamma);
    if (az <= a * knot) return sgn * (az - t) / (a - ns / gamma);
    return z / a;
  }
  if (kind == Concavity::scad) {
    VELKAN_ASSERT(a > ns / (gamma - 1.0));
    if (az <= t + a * lam) return sgn * (az - t) / a;  // the lasso step up to lam
    if (az <= a * knot) return sgn * (az - gamma * t / (gamma - 1.0)) / (a - ns / (gamma - 1.0));
    return z / a;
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
