// The scorers of the engine: what happens when a level is recorded.  The
// whole-sample scheme calls level(m, beta, active, nact, ifast, itwo), which
// may evaluate with the fit's own breakdown flag; the local scheme calls
// level(m, beta).  The sparse held-out scorer of the whole-sample fits lives
// beside its column source (sparse.cpp).
#ifndef VELKAN_SCORERS_H
#define VELKAN_SCORERS_H

#include "velkan.h"
#include "likelihood.h"

#include <algorithm>
#include <vector>

namespace velkan {
namespace path {

struct NoScore {
  void level(int, const Eigen::VectorXd&, const int*, int, int, int&) {}
  void level(int, const Eigen::VectorXd&) {}
};

// Log partial likelihood of evaluation data (nf rows, the fit's covariates
// in its columns; column(j) gives the nf entries of column j) at every
// recorded level's coefficients, into lf[m].  The evaluation predictor is
// rebuilt from zero from the active columns only; the call shares ifast and
// itwo with the fit, and no breakdown test follows it (a breakdown here is
// caught by the fit's next test or by its end-of-path rule).
//   With `scale` (the fit's column scales, or null) column j enters as
// x_j scale_j; a centring of the columns would move eta by a constant, which
// changes no partial likelihood, so it is left out.
template <class Column>
struct HeldOut {
  Column column;
  int nf;
  Groups grp;
  const double* offset;  // nf entries, or null
  const double* scale;   // p entries, or null
  Eigen::VectorXd eta, exb, scratch, lf;
  HeldOut(Column column_, int nf_, Groups grp_, int nlambda, const double* offset_,
          const double* scale_)
      : column(column_), nf(std::max(nf_, 0)), grp(grp_), offset(offset_), scale(scale_),
        eta(nf), exb(nf), scratch(scratch_size(grp_)),
        lf(Eigen::VectorXd::Zero(std::max(nlambda, 0))) {}
  void level(int m, const Eigen::VectorXd& beta, const int* active, int nact, int ifast,
             int& itwo) {
    if (offset) eta = Eigen::Map<const Eigen::VectorXd>(offset, nf);
    else eta.setZero();
    for (int a = 0; a < nact; ++a) {
      const int j = active[a];
      if (beta[j] != 0.0)
        eta += (scale ? beta[j] * scale[j] : beta[j]) *
               Eigen::Map<const Eigen::VectorXd>(column(j), nf);
    }
    if (grp.general()) centre_eta(grp, eta.data());
    exb = eta.array().exp();
    lf[m] = loglik(eta.data(), exb.data(), nf, grp, ifast, itwo, scratch.data());
  }
};

// The columns of dense evaluation rows, read in place.
struct ViewColumn {
  const MatrixView* xf;
  const double* operator()(int j) const { return xf->col(j).data(); }
};

// The held-out scorer of dense evaluation rows (xf: nf rows).
struct Holdout : HeldOut<ViewColumn> {
  Holdout(const MatrixView& xf, int nf, Groups grp, int nlambda, const double* offset = nullptr,
          const double* scale = nullptr)
      : HeldOut<ViewColumn>(ViewColumn{&xf}, nf, grp, nlambda, offset, scale) {}
};

// Local log partial likelihood of evaluation data (a local column source of
// Nf rows and a local likelihood of their layout, likelihood.h) at every
// recorded level, into lf[m].  The predictor takes the non-zero beta_j in
// increasing j, plus the offsets.
template <class Columns, class Lik>
struct LocalHoldout {
  const Columns& xf;  // Nf x p
  Lik& lik;
  std::vector<int> all;  // 0 .. p - 1
  const double* offsetf;  // Nf, or null
  Eigen::VectorXd etaf, lf;
  LocalHoldout(const Columns& xf_, int p, Lik& lik_, int Nf, int nlambda,
               const double* offsetf_ = nullptr)
      : xf(xf_), lik(lik_), all(std::max(p, 0)), offsetf(offsetf_),
        etaf(Eigen::VectorXd::Zero(std::max(Nf, 0))), lf(Eigen::VectorXd::Zero(nlambda)) {
    for (int j = 0; j < p; ++j) all[j] = j;
  }
  void level(int m, const Eigen::VectorXd& beta) {
    etaf.setZero();
    xf.predict(all.data(), static_cast<int>(all.size()), beta, etaf);
    if (offsetf) etaf += Eigen::Map<const Eigen::VectorXd>(offsetf, etaf.size());
    lf[m] = lik.value(etaf.data());
  }
};

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_SCORERS_H
