// The log partial likelihood and its derivative pieces (likelihood.cpp): the
// plain and the general forms, the scratch they need and the information of
// a general layout.
#ifndef VELKAN_LIKELIHOOD_H
#define VELKAN_LIKELIHOOD_H

#include "velkan.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velkan {

// dletaCm: first derivative `grad` of the log partial likelihood with respect
// to each linear predictor entry, and the diagonal piece `w` of the negative
// second derivative, written at every position covered by a group.
void dletaCm(Eigen::VectorXd& exb, Eigen::VectorXd& status,
             Eigen::VectorXi& nobs, Eigen::VectorXi& nevent,
             Eigen::VectorXi& gstart, int& ngroup, Eigen::VectorXd& grad,
             Eigen::VectorXd& w, int& ifast, int& itwo);

// The same two computations on raw storage, with caller-owned scratch of
// scratch_size(ngroup) doubles; the fits call these so that nothing is
// allocated between sweeps.  The two-pass mode of pleta leaves the risk-set
// sums of exb in the first ngroup doubles of scratch; a dleta call at the same
// exb that follows it may say so (sums_ready) and skip their accumulation.
// The two-pass mode shares its per-group work between `threads` threads
// without changing a bit of the result; the running sums stay on one.
// The sizes are counted in Eigen::Index (ptrdiff_t): 7 ngroup overflows an
// int from about 3e8 groups on.
inline Eigen::Index scratch_size(int ngroup) {
  return 3 * static_cast<Eigen::Index>(ngroup > 0 ? ngroup : 0);
}
// ... and for any layout (the general one needs a weighted copy of exb and
// seven sums per group).
inline Eigen::Index scratch_size(const Groups& grp) {
  return grp.general() ? static_cast<Eigen::Index>(std::max(grp.nrow, 0)) +
                             7 * static_cast<Eigen::Index>(std::max(grp.ngroup, 0))
                       : scratch_size(grp.ngroup);
}
double pleta(const double* eta, const double* exb, int n, const Groups& grp,
             int ifast, int& itwo, double* scratch, int threads = 1);
void dleta(const double* exb, const double* status, int n, const Groups& grp,
           double* grad, double* w, int ifast, int& itwo, double* scratch,
           bool sums_ready = false, int threads = 1);

namespace path {

// The likelihood pieces as every fit and scorer calls them.  The running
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

}  // namespace path

// The information of the log partial likelihood in the linear predictor,
// H = -d2 l / d eta2 (n x n, never formed), at one point of a general layout,
// applied to columns: H x and x' H x in O(n + ngroup).  H has one block per
// stratum, and every block sends a column that is constant on the stratum to
// zero, so x' H x is the exact curvature of the likelihood along x and does
// not change when x is shifted by a constant within a stratum; the diagonal
// of H, which the plain coordinate updates use, has neither property.  In
// small strata (matched pairs, 1:m matched sets) that diagonal can be half
// the curvature or many times it, and steps taken on it diverge or crawl.
//   at(exb, status, grad): the point, with the derivatives `grad` computed
//     there (dleta); m = weight exb and the risk-set sums are kept;
//   apply(x, hx): hx = H x for a column x (n), returns x' H x; `bound` is
//     then sum_k (m A)_k x_k^2, the size of the terms whose difference it is.
class Information {
 public:
  Information(const Groups& grp, int n);
  void at(const double* exb, const double* status, const double* grad);
  double apply(const double* x, double* hx);
  double bound = 0.0;

 private:
  Groups grp_;
  int n_;
  std::vector<double> m_, ma_, S_, a_, b_, ad_, bd_, s1_, cc_, xc_, dc_;
};

// eta (the rows of a general layout) moved by a constant per stratum, which
// changes no partial likelihood, where the stratum's largest value lies so
// far from zero that exp() of it, summed and squared, could overflow or
// underflow; elsewhere untouched.  Returns whether it moved anything.
bool centre_eta(const Groups& grp, double* eta);

// The kernel-weighted (local) likelihood: every observation i carries a
// kernel weight kweight[i] that scales both its own event term and its share
// m_i = kweight[i] exp(eta[i]) of every risk set.

// Local log partial likelihood
//   l = sum_g sum_{events i of g} kweight[i] (eta[i] - log S_g),
//   S_g = sum of kweight[k] exp(eta[k]) over groups g .. ngroup - 1.
// eta, kweight: every position named by the groups.  S: ngroup doubles of
// caller-owned scratch.  ngroup <= 0 gives 0.
double loclik(const double* eta, const double* kweight, const Groups& grp, double* S);

// Working response z and curvature h of the local log partial likelihood at
// eta: for observation i of group g, with m_i = kweight[i] exp(eta[i]),
//   A_g = sum_{g' <= g} wevent[g'] / S_g',  B_g = sum_{g' <= g} wevent[g'] / S_g'^2,
//   h_i = B_g m_i^2 - A_g m_i             (second derivative, never positive),
//   z_i = eta_i - (kweight[i] status[i] - A_g m_i) / h_i.
// The event counts enter only through wevent and status, so the event part of
// the layout is not read.  z, h: caller-owned rows; rows outside every group
// are left as they are.  S: ngroup doubles of scratch.  h doubles as the
// store of m between the two passes, so each exp is taken once.
void aloc_pieces(const double* eta, const double* status, const double* kweight,
                 const double* wevent, const Groups& grp, double* z, double* h, double* S);

namespace path {

// The likelihoods of the local scheme (local-scheme.h), kernel-weighted: the
// weight of row i (kernel times case weight) scales its event term and its
// share of every risk set.  Each offers
//   value(eta)        the log partial likelihood at eta (N rows)
//   model(eta, z, h)  the working response z and curvature h at eta (h <= 0)
//   too_flat(h, n, hmin)  whether a curvature value of the n rows of h (or of
//                     h / nscale) is below hmin in magnitude where the model
//                     needs it: the failure of the local fits (flag 3)
// LocalBreslow is the local likelihood of loclik and aloc_pieces: Breslow's
// ties, no start times.  LocalGeneral takes any general layout (Efron's
// ties, (start, stop] rows) through the whole-sample pieces pleta and dleta,
// with z = eta + grad / w and h = -w from the derivatives grad and the
// diagonal w of the information; on a layout of Breslow's ties without
// start times it is the same likelihood, computed in another order.  With
// start times a row can lie in no risk set of an event: its curvature is 0
// and it carries no information, so its working response is eta itself (not
// 0 / 0) and its zero curvature is no failure.
struct LocalBreslow {
  const double* status;   // N, or null when only value() is called
  const double* kweight;  // N
  const double* wevent;   // ngroup, or null when only value() is called
  Groups grp;
  std::vector<double> S;  // the risk-set sums
  LocalBreslow(const double* status_, const double* kweight_, const double* wevent_,
               const Groups& grp_)
      : status(status_), kweight(kweight_), wevent(wevent_), grp(grp_),
        S(static_cast<std::size_t>(std::max(grp_.ngroup, 0)), 0.0) {}
  double value(const double* eta) { return loclik(eta, kweight, grp, S.data()); }
  void model(const double* eta, double* z, double* h) {
    aloc_pieces(eta, status, kweight, wevent, grp, z, h, S.data());
  }
  bool too_flat(const double* h, int n, double hmin) const {
    return (Eigen::Map<const Eigen::ArrayXd>(h, n).abs() < hmin).any();
  }
};

struct LocalGeneral {
  const double* status;  // n
  int n;
  Groups grp;            // a general layout, its weights the kernel-weighted ones
  std::vector<double> exb, grad, w, scratch;
  int itwo = 0;          // two-pass sums throughout (ifast = 0): never raised
  LocalGeneral(const double* status_, int n_, const Groups& grp_)
      : status(status_), n(std::max(n_, 0)), grp(grp_), exb(n), grad(n), w(n),
        scratch(static_cast<std::size_t>(scratch_size(grp_))) {}
  double value(const double* eta) {
    for (int i = 0; i < n; ++i) exb[i] = std::exp(eta[i]);
    return pleta(eta, exb.data(), n, grp, 0, itwo, scratch.data());
  }
  void model(const double* eta, double* z, double* h) {
    for (int i = 0; i < n; ++i) exb[i] = std::exp(eta[i]);
    dleta(exb.data(), status, n, grp, grad.data(), w.data(), 0, itwo, scratch.data());
    for (int i = 0; i < n; ++i) {
      h[i] = -w[i];
      z[i] = w[i] == 0.0 ? eta[i] : eta[i] + grad[i] / w[i];
    }
  }
  bool too_flat(const double* h, int m, double hmin) const {
    for (int i = 0; i < m; ++i)
      if (h[i] != 0.0 && std::abs(h[i]) < hmin) return true;
    return false;
  }
};

}  // namespace path

}  // namespace velkan

#endif  // VELKAN_LIKELIHOOD_H
