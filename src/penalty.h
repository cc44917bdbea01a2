// The penalties of the whole-sample fits: the elastic net and the network
// penalty with its resolved neighbour table, and the choice between them.
#ifndef VELKAN_PENALTY_H
#define VELKAN_PENALTY_H

#include "velkan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velkan {
namespace path {

// ---------------------------------------------------------------------------
// Penalties.  Each offers
//   coupled                       whether coordinates are linked (neighbour sum)
//   neighbours(j, beta, admitted) s_j, the weighted sum of the admitted
//                                 neighbours' coefficients
//   begin_sweep()                 start of a sweep
//   moved(b, bnew, s)             beta_j went from b to bnew, s its neighbour sum
//   quad                          the quadratic part Q of the objective
//   solve(j, z, v, t, c2, slack)  the minimiser over b of the coordinate's
//                                 one-dimensional model on the scale of the
//                                 scores, (v/2) b^2 - z b + P_j(b) + (c2/2) b^2,
//                                 P_j the L1-type part at threshold t; exactly
//                                 0.0 when |z| <= t + slack (slack: the rounding
//                                 of z, within which no decision may fall)
//   value(j, b, lw)               P_j(b) on the objective's scale (lw =
//                                 wbeta_j alpha lambda), for b != 0
//   grouped                       whether the engine sweeps blocks of the
//                                 penalty's groups instead of coordinates
//   handles_bounds (optional)     true when solve keeps b within the box
//                                 itself; else the engine projects onto it
// The objective is -l/nscale + sum_j P_j(beta_j) + lambda2 / 2 * Q.

// The lasso part: the soft-threshold minimiser of the coordinate model and
// |b| lw, shared by every convex penalty here.  Written so that a coordinate
// within the rounding slack of its threshold stays at zero.
inline double lasso_solve(double z, double v, double t, double c2, double slack) {
  if (z - t > slack) return (z - t) / (c2 + v);
  if (z + t < -slack) return (z + t) / (c2 + v);
  return 0.0;
}
inline double lasso_value(double b, double lw) { return std::abs(b) * lw; }

// Elastic net: Q = sum of squares, summed afresh over the active list in every
// sweep (every active coefficient is visited, so nothing is missed).
struct Ridge {
  static constexpr bool coupled = false;
  static constexpr bool grouped = false;
  double quad = 0.0;
  void begin_sweep() { quad = 0.0; }
  double neighbours(int, const double*, const int*) const { return 0.0; }
  void moved(double, double bnew, double) { quad += bnew * bnew; }
  double solve(int, double z, double v, double t, double c2, double slack) const {
    return lasso_solve(z, v, t, c2, slack);
  }
  double value(int, double b, double lw) const { return lasso_value(b, lw); }
};

// Neighbour lists of the network penalty resolved once per call: for
// covariate j, entries start[j] .. start[j + 1] - 1 hold the 0-based index of
// each listed neighbour k and the stored weight Omega(k, j) (0 when Omega
// stores nothing there).  A neighbour visit is then one read, with no search
// of Omega's column.  Omega must be symmetric and the lists mutual for the
// incremental Q to equal beta' (I - Omega) beta.
struct NeighbourTable {
  std::vector<int> start, nbr;
  std::vector<double> weight;

  // loc: 1-based neighbour indices stored as doubles, column j for covariate
  // j, the first nadj[j] rows used.  Entries that do not name a covariate
  // 0 .. p-1, and counts beyond the rows of loc, are not read, so that a
  // malformed table can never send a read outside beta.
  NeighbourTable(const Eigen::SparseMatrix<double>& omega, const Eigen::MatrixXd& loc,
                 const Eigen::VectorXi& nadj, int p)
      : start(static_cast<std::size_t>(p) + 1, 0) {
    const int* outer = omega.outerIndexPtr();
    const int* inner = omega.innerIndexPtr();
    const int* nnz = omega.innerNonZeroPtr();  // null when compressed
    const double* value = omega.valuePtr();
    for (int j = 0; j < p; ++j) {
      int count = j < nadj.size() && j < loc.cols() ? nadj[j] : 0;
      count = std::max(0, std::min<int>(count, static_cast<int>(loc.rows())));
      for (int t = 0; t < count; ++t) {
        const double kd = loc(t, j) - 1.0;
        if (!(kd > -1.0 && kd < static_cast<double>(p))) continue;
        const int k = static_cast<int>(kd);  // truncation toward zero
        double wt = 0.0;
        if (j < omega.outerSize()) {
          const int* lo = inner + outer[j];
          const int* hi = nnz ? lo + nnz[j] : inner + outer[j + 1];
          const int* at = std::lower_bound(lo, hi, k);
          if (at != hi && *at == k) wt = value[at - inner];
        }
        nbr.push_back(k);
        weight.push_back(wt);
      }
      start[j + 1] = static_cast<int>(nbr.size());
    }
  }
};

// Network penalty: Q = sum_j beta_j^2 - sum_j sum_{k in nb(j)} Omega(k, j)
// beta_k beta_j, kept up to date across the whole call by the exact change of
// each coordinate move (never recomputed).  The diagonal of the form is 1 for
// every covariate, whatever Omega stores there.
struct Network {
  static constexpr bool coupled = true;
  static constexpr bool grouped = false;
  const NeighbourTable& net;
  double quad = 0.0;
  explicit Network(const NeighbourTable& table) : net(table) {}
  void begin_sweep() {}
  double neighbours(int j, const double* beta, const int* admitted) const {
    double s = 0.0;
    for (int t = net.start[j]; t < net.start[j + 1]; ++t) {
      const int k = net.nbr[t];
      if (admitted[k]) s += beta[k] * net.weight[t];
    }
    return s;
  }
  // Q(b') - Q(b) = (b'^2 - b^2) - 2 s (b' - b) = -(b + b' - 2 s)(b - b').
  void moved(double b, double bnew, double s) { quad -= (b + bnew - 2.0 * s) * (b - bnew); }
  double solve(int, double z, double v, double t, double c2, double slack) const {
    return lasso_solve(z, v, t, c2, slack);
  }
  double value(int, double b, double lw) const { return lasso_value(b, lw); }
};

// fit(pen) with the network penalty of (Omega, loc, nadj) when there is one
// (its table lives for the call), else with the elastic-net penalty alone.
template <class Fit>
auto with_penalty(bool network, const Eigen::SparseMatrix<double>& Omega,
                  const Eigen::MatrixXd& loc, const Eigen::VectorXi& nadj, int p, Fit&& fit) {
  if (network) {
    const NeighbourTable table(Omega, loc, nadj, p);
    Network pen(table);
    return fit(pen);
  }
  Ridge pen;
  return fit(pen);
}

// ---------------------------------------------------------------------------
// The penalties of the local scheme (local-scheme.h), whose objective is
// kept on its own scale, -l/n + sum_j P_j(beta_j) + the quadratic part
// computed afresh at every evaluation.  Besides solve and value (as above,
// with the scores on the objective's scale) each offers
//   with_neighbours(s, j, c)   the coordinate update's argument s plus the
//                              neighbour term of coordinate j
//   couple_gradient(grad, c)   its share of the screening gradient (p)
//   refresh(beta, active, nact)  start of every coordinate phase
//   moved(j, delta)            beta_j changed by delta
//   quadratic(beta, c, active, nact)  the quadratic part of the objective
// beta is zero outside the active list, so sums over beta run over the list.

// Elastic-net ridge part: (c/2) sum beta_j^2, no coupling between
// coefficients.
struct LocalRidge {
  static constexpr bool coupled = false;
  static constexpr bool grouped = false;
  void refresh(const Eigen::VectorXd&, const int*, int) {}
  double with_neighbours(double s, int, double) const { return s; }
  void moved(int, double) {}
  void couple_gradient(Eigen::VectorXd&, double) const {}
  double quadratic(const Eigen::VectorXd& beta, double c, const int*, int) const {
    double sq = 0.0;
    for (Eigen::Index j = 0; j < beta.size(); ++j)
      if (beta[j] != 0) sq += beta[j] * beta[j];
    return sq * c * 0.5;
  }
  double solve(int, double z, double v, double t, double c2, double slack) const {
    return lasso_solve(z, v, t, c2, slack);
  }
  double value(int, double b, double lw) const { return lasso_value(b, lw); }
};

// Network part: (c/2) beta' Lap beta in the objective; the coordinate update
// and the screening gradient carry the neighbour term c n_j with
// n = Omega' beta.  Lap and Omega are dense p x p.  n is kept up to date
// with every coefficient change (one contiguous column of Omega', p
// multiplications), so that a coordinate update reads n_j in O(1) and the
// screening adds n in O(p), instead of a dot product of length p per visit
// and a p x p product per screening.  It is rebuilt from the active list at
// the start of every coordinate phase, so rounding cannot accumulate.
struct LocalNetwork {
  static constexpr bool coupled = true;
  static constexpr bool grouped = false;
  const MatrixView& Lap;
  Eigen::MatrixXd& OmegaT;  // the caller's copy of Omega, transposed in place
  Eigen::VectorXd nb;       // Omega' beta
  std::vector<int> nonzero; // scratch of the quadratic form, capacity p
  LocalNetwork(const MatrixView& lap, Eigen::MatrixXd& omega, int p)
      : Lap(lap), OmegaT(omega), nb(Eigen::VectorXd::Zero(p)) {
    OmegaT.transposeInPlace();
    nonzero.reserve(p);
  }
  void refresh(const Eigen::VectorXd& beta, const int* active, int nact) {
    nb.setZero();
    for (int t = 0; t < nact; ++t) {
      const int k = active[t];
      if (beta[k] != 0) nb.noalias() += beta[k] * OmegaT.col(k);
    }
  }
  // n_j holds beta_j at its old value, so a diagonal entry Omega(j, j)
  // contributes c Omega(j, j) beta_j(old).
  double with_neighbours(double s, int j, double c) const { return s + c * nb[j]; }
  void moved(int j, double delta) { nb.noalias() += delta * OmegaT.col(j); }
  void couple_gradient(Eigen::VectorXd& grad, double c) const { grad += c * nb; }
  // beta' Lap beta = sum_j (Lap' beta)_j beta_j, both sums over the non-zero
  // coefficients only (gathered once into `nonzero`): O(nnz^2), not O(p^2).
  double quadratic(const Eigen::VectorXd& beta, double c, const int* active, int nact) {
    nonzero.clear();
    for (int t = 0; t < nact; ++t)
      if (beta[active[t]] != 0) nonzero.push_back(active[t]);
    double q = 0.0;
    for (int j : nonzero) {
      const double* col = Lap.col(j).data();
      double lb = 0.0;
      for (int k : nonzero) lb += col[k] * beta[k];
      q += lb * beta[j];
    }
    return (c * q) * 0.5;
  }
  double solve(int, double z, double v, double t, double c2, double slack) const {
    return lasso_solve(z, v, t, c2, slack);
  }
  double value(int, double b, double lw) const { return lasso_value(b, lw); }
};

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_PENALTY_H
