// The entry points of the local path fits over the kernel-weighted partial
// likelihood (likelihood.h).
//
// Every observation i carries a kernel weight kweight[i] that scales both its
// own event term and its share m_i = kweight[i] exp(eta[i]) of every risk set.
// Every local fit runs through the engine's local scheme (local-scheme.h),
// with the column sources of columns.h and sparse.h, the penalties of
// penalty.h and the scorers of scorers.h.
#include "velkan.h"
#include "likelihood.h"
#include "rules.h"
#include "kernels.h"
#include "sparse.h"
#include "columns.h"
#include "penalty.h"
#include "scorers.h"
#include "local-scheme.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace velkan {

using path::ExactLocalColumns;
using path::fit_local;
using path::LocalData;
using path::LocalDenseColumns;
using path::LocalHoldout;
using path::LocalNetwork;
using path::LocalPath;
using path::LocalRidge;
using path::LocalSettings;
using path::NoScore;

namespace {

// eta = sum of beta_j x_j over the non-zero beta_j, in increasing j.
void linear_predictor(const MatrixView& x, const Eigen::VectorXd& beta,
                      Eigen::VectorXd& eta) {
  eta.setZero();
  for (Eigen::Index j = 0; j < beta.size(); ++j)
    if (beta[j] != 0) eta.noalias() += beta[j] * x.col(j);
}

LocalData local_data(const Eigen::VectorXd& status, const Eigen::VectorXd& kweight,
                     const Eigen::VectorXd& wevent, int N, const Groups& grp, int p,
                     int nscale) {
  return {status.data(), kweight.data(), wevent.data(), N, p, grp,
          static_cast<double>(nscale)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Likelihood entry points.

// Local log partial likelihood at eta (length N); see loclik.
double locletaC(Eigen::ArrayXd eta, Eigen::VectorXd kweight, Eigen::VectorXi nobs,
                Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup) {
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(ngroup, 0));
  return loclik(eta.data(), kweight.data(), Groups(nobs, nevent, gstart, ngroup), S.data());
}

// N x 2 matrix of working response (column 0) and curvature (column 1) at
// eta; see aloc_pieces.  Rows that no group covers are zero.  nevent is not
// read.
Eigen::MatrixXd alocletaC(Eigen::ArrayXd eta, Eigen::VectorXd status, Eigen::VectorXd kweight,
                          Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
                          Eigen::VectorXi /*nevent*/, Eigen::VectorXi gstart, int ngroup) {
  Eigen::MatrixXd zh = Eigen::MatrixXd::Zero(std::max(N, 0), 2);
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(ngroup, 0));
  aloc_pieces(eta.data(), status.data(), kweight.data(), wevent.data(),
              Groups(nobs.data(), nullptr, gstart.data(), ngroup), zh.col(0).data(),
              zh.col(1).data(), S.data());
  return zh;
}

// Local penalized objective
//   F = -l(eta)/nscale + sum_j |beta_j| penv_j + lambda2/2 sum_j beta_j^2,
// the sums over the non-zero beta_j; eta is used as given, beta only enters
// the penalty.
double loceobjF(Eigen::VectorXd beta, Eigen::ArrayXd eta, Eigen::VectorXd penv, double lambda2,
                Eigen::VectorXd kweight, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
                Eigen::VectorXi gstart, int ngroup, int nscale) {
  const double ll = locletaC(std::move(eta), std::move(kweight), std::move(nobs),
                             std::move(nevent), std::move(gstart), ngroup);
  double l1 = 0.0, sq = 0.0;
  for (Eigen::Index j = 0; j < beta.size(); ++j) {
    if (beta[j] != 0) {
      l1 += std::abs(beta[j]) * penv[j];
      sq += beta[j] * beta[j];
    }
  }
  return (-ll / static_cast<double>(nscale)) + l1 + sq * lambda2 * 0.5;
}

// Local log partial likelihood at eta = x beta (x: N x p), touching only the
// columns of the non-zero coefficients.
double loclbetaC(Eigen::VectorXd beta, ReadMatrix x, Eigen::VectorXd kweight, int N,
                 Eigen::VectorXi nobs, Eigen::VectorXi nevent, Eigen::VectorXi gstart,
                 int ngroup) {
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(std::max(N, 0));
  linear_predictor(x, beta, eta);
  Eigen::VectorXd S = Eigen::VectorXd::Zero(std::max(ngroup, 0));
  return loclik(eta.data(), kweight.data(), Groups(nobs, nevent, gstart, ngroup), S.data());
}

// Smallest penalty level at which the local path admits nothing from beta = 0:
// max_j |x_j . g| / nscale / wbeta_j / alpha with the gradient at eta = 0,
// g_i = kweight_i (status_i - A_g), A_g = sum_{g' <= g} wevent[g'] / S_g'.
// S starts from the weight of all N observations and loses each observation
// after its group's term is added, so the groups must tile 1 .. N.  As for
// the whole-sample level, a NaN ratio (zero weight and zero gradient) cannot
// pass the admission test and is left out of the maximum.  nevent is not
// read.
double max_loclambdaC(ReadMatrix x, Eigen::VectorXd status, Eigen::VectorXd kweight,
                      Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
                      Eigen::VectorXi /*nevent*/, Eigen::VectorXi gstart, int ngroup,
                      double alpha, Eigen::VectorXd wbeta, int nscale) {
  Eigen::VectorXd grad = Eigen::VectorXd::Zero(std::max(N, 0));
  gradient_at_zero(Groups(nobs.data(), nullptr, gstart.data(), ngroup), status.data(),
                   kweight.data(), wevent.data(), kweight.sum(), grad.data());
  return largest_level(x.transpose() * grad, nscale, wbeta, alpha);
}

// ---------------------------------------------------------------------------
// Local path fits.  Shapes: x N x p, status/kweight N, wbeta p, wevent ngroup,
// lambda at least nlambda levels, Lap/Omega p x p; the evaluation data xf
// Nf x p with kweightf Nf and their own groups.  Results: sparse "Beta"
// p x nlambda, "ll" (and "lf") and "nzero" of length nlambda, zero beyond the
// recorded levels.

namespace {

// The plain local fits: the kernel-weighted likelihood of Breslow's ties on
// the dense x, with the evaluation data (xf, kweightf, grpf) at every level
// in the cross-validated form.
template <class Penalty>
List plain_local(const LocalData& d, const MatrixView& x, const LocalSettings& s,
                 Penalty& penalty) {
  path::LocalBreslow lik(d.status, d.kweight, d.wevent, d.grp);
  LocalDenseColumns columns(x);
  NoScore none;
  LocalPath r = fit_local(d, lik, columns, s, penalty, none);
  return local_result(std::move(r.beta), std::move(r.ll), r.flag, std::move(r.nzero),
                      r.nlambda);
}

template <class Penalty>
List plain_cv_local(const LocalData& d, const MatrixView& x, const LocalSettings& s,
                    Penalty& penalty, const MatrixView& xf, const Eigen::VectorXd& kweightf,
                    int Nf, const Groups& grpf) {
  path::LocalBreslow lik(d.status, d.kweight, d.wevent, d.grp);
  LocalDenseColumns columns(x);
  const LocalDenseColumns columnsf(xf);
  path::LocalBreslow likf(nullptr, kweightf.data(), nullptr, grpf);
  LocalHoldout<LocalDenseColumns, path::LocalBreslow> heldout(columnsf, d.p, likf, Nf,
                                                              std::max(s.nlambda, 0));
  LocalPath r = fit_local(d, lik, columns, s, penalty, heldout);
  return cv_local_result(std::move(r.beta), std::move(r.ll), std::move(heldout.lf), r.flag,
                         std::move(r.nzero), r.nlambda);
}

}  // namespace

List lodurmelC(ReadMatrix x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, Eigen::VectorXd kweight,
               Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
               Eigen::VectorXi gstart, int ngroup, int p, int nscale, double thresh,
               double hmin, int maxit) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, false};
  LocalRidge penalty;
  return plain_local(d, x, s, penalty);
}

List cvlodurmelC(ReadMatrix x, Eigen::VectorXd status, double alpha,
                 Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta,
                 Eigen::VectorXd kweight, Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
                 Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
                 double thresh, double hmin, int maxit, ReadMatrix xf,
                 Eigen::VectorXd kweightf, int Nf, Eigen::VectorXi nobsf,
                 Eigen::VectorXi neventf, Eigen::VectorXi gstartf, int ngroupf) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, true};
  LocalRidge penalty;
  return plain_cv_local(d, x, s, penalty, xf, kweightf, Nf,
                        Groups(nobsf, neventf, gstartf, ngroupf));
}

List lovelkanC(ReadMatrix x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, ReadMatrix Lap, Eigen::MatrixXd Omega,
               Eigen::VectorXd kweight, Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs,
               Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
               double thresh, double hmin, int maxit) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, true};
  LocalNetwork penalty(Lap, Omega, p);
  return plain_local(d, x, s, penalty);
}

List cvlovelkanC(ReadMatrix x, Eigen::VectorXd status, double alpha,
                 Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta,
                 ReadMatrix Lap, Eigen::MatrixXd Omega, Eigen::VectorXd kweight,
                 Eigen::VectorXd wevent, int N, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
                 Eigen::VectorXi gstart, int ngroup, int p, int nscale, double thresh,
                 double hmin, int maxit, ReadMatrix xf, Eigen::VectorXd kweightf, int Nf,
                 Eigen::VectorXi nobsf, Eigen::VectorXi neventf, Eigen::VectorXi gstartf,
                 int ngroupf) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  const LocalData d = local_data(status, kweight, wevent, N, grp, p, nscale);
  const LocalSettings s{alpha, lambda.data(), nlambda, wbeta.data(), thresh, hmin, maxit, false};
  LocalNetwork penalty(Lap, Omega, p);
  return plain_cv_local(d, x, s, penalty, xf, kweightf, Nf,
                        Groups(nobsf, neventf, gstartf, ngroupf));
}

namespace {

// What a local fit on a general layout is asked for, besides its data.
struct GeneralLocal {
  double alpha;
  const Eigen::VectorXd& lambda;
  int nlambda;
  const Eigen::VectorXd& wbeta;
  double nscale, thresh, hmin;
  int maxit;
  const MatrixView& Lap;
  Eigen::MatrixXd& Omega;
  int eval;
  const Eigen::MatrixXd& rowdataf;
  const Eigen::VectorXi& groupsf;
  const Eigen::VectorXi& entryf;
  int ties;
  const Eigen::VectorXd& lower;
  const Eigen::VectorXd& upper;
};

// Whether a layout needs the general form of the likelihood (LocalGeneral):
// Efron's ties or start times.  Breslow's ties without start times keep the
// local likelihood's own computation.
bool needs_general(const Layout& lay) { return lay.efron || lay.has_entry; }

// fit(lik, likf) with the local likelihoods of the fit's layout and of the
// evaluation layout (or null), both in the general form when either needs it.
template <class Fit>
List with_local_likelihood(const Layout& lay, const Layout* layf, Fit&& fit) {
  if (needs_general(lay) || (layf && needs_general(*layf))) {
    path::LocalGeneral lik(lay.status.data(), lay.n, lay.groups());
    if (!layf) return fit(lik, static_cast<path::LocalGeneral*>(nullptr));
    path::LocalGeneral likf(layf->status.data(), layf->n, layf->groups());
    return fit(lik, &likf);
  }
  path::LocalBreslow lik(lay.status.data(), lay.weight.data(), lay.wevent.data(), lay.groups());
  if (!layf) return fit(lik, static_cast<path::LocalBreslow*>(nullptr));
  path::LocalBreslow likf(nullptr, layf->weight.data(), nullptr, layf->groups());
  return fit(lik, &likf);
}

// The checks of the settings of a general local fit; returns whether the
// penalty is the network one.
bool check_general_local(const Check& c, const GeneralLocal& g, const Layout& lay, int p) {
  c.mix("alpha", g.alpha);
  c.count("nlambda", g.nlambda);
  c.at_least("lambda", g.lambda, "nlambda", g.nlambda);
  c.levels("lambda", g.lambda, g.nlambda);
  c.length("wbeta", g.wbeta, "p", p);
  c.weights("wbeta", g.wbeta);
  if (!(std::isfinite(g.nscale) && g.nscale > 0)) c.fail("nscale must be finite and positive");
  c.positive("maxit", g.maxit);
  // the squared risk-set sums of the curvature must stay finite
  if (!(lay.weight.sum() < 1e150)) c.fail("the weights sum to more than 1e150");
  c.limits(g.lower, g.upper, p);
  const bool network = g.Lap.cols() > 0;
  if (network) {
    c.matrix("Lap", g.Lap, "p", p, "p", p);
    c.matrix("Omega", g.Omega, "p", p, "p", p);
    c.finite("Lap", g.Lap);
    c.finite("Omega", g.Omega);
  }
  return network;
}

// The local path on a general layout, for a dense or a sparse design: the
// checks of what glocalC and glocalSC share, then the fit in the form that
// `Lap` and `eval` ask for.  `columnsf(layf)` gives the column source of the
// evaluation rows, after its own checks.  A stratified layout takes the
// model of the full information (ExactLocalColumns).
template <class Columns, class EvalColumns>
List general_local(const char* fn, const Check& c, Columns& x, int p, const Layout& lay,
                   const GeneralLocal& g, EvalColumns&& columnsf) {
  const bool network = check_general_local(c, g, lay, p);
  LocalData d{lay.status.data(), lay.weight.data(), lay.wevent.data(), lay.n, p, lay.groups(),
              g.nscale};
  d.offset = lay.offset_or_null();
  std::unique_ptr<Layout> layf;
  if (g.eval != 0) layf.reset(new Layout(fn, g.rowdataf, g.groupsf, g.entryf, g.ties));
  auto fit = [&](auto& penalty, bool nan_goes_on) -> List {
    LocalSettings s{g.alpha, g.lambda.data(), g.nlambda, g.wbeta.data(), g.thresh, g.hmin,
                    g.maxit, nan_goes_on};
    if (g.upper.size() > 0) {
      s.lower = g.lower.data();
      s.upper = g.upper.data();
    }
    return with_local_likelihood(lay, layf.get(), [&](auto& lik, auto* likf) -> List {
      auto path = [&](auto& score) {
        if (!lay.stratified()) return fit_local(d, lik, x, s, penalty, score);
        ExactLocalColumns<Columns> exact(x, d.grp, d.status, d.offset, d.N, d.nscale);
        return fit_local(d, lik, exact, s, penalty, score);
      };
      if (!likf) {
        NoScore nothing;
        LocalPath r = path(nothing);
        return local_result(std::move(r.beta), std::move(r.ll), r.flag, std::move(r.nzero),
                            r.nlambda);
      }
      const auto xf = columnsf(*layf);
      LocalHoldout<std::decay_t<decltype(xf)>, std::decay_t<decltype(*likf)>> heldout(
          xf, p, *likf, layf->n, std::max(g.nlambda, 0), layf->offset_or_null());
      LocalPath r = path(heldout);
      return cv_local_result(std::move(r.beta), std::move(r.ll), std::move(heldout.lf), r.flag,
                             std::move(r.nzero), r.nlambda);
    });
  };
  // The plain entry points differ in what a NaN objective does; each form
  // keeps its own.
  if (network) {
    LocalNetwork penalty(g.Lap, g.Omega, p);
    return fit(penalty, g.eval == 0);
  }
  LocalRidge penalty;
  return fit(penalty, g.eval != 0);
}

}  // namespace

void sparse_design(const Check& c, const sparse::Matrix& x, const Eigen::VectorXd& center,
                   const Eigen::VectorXd& scale, double bound);

// The largest curvature weight of a local fit on a general layout, as the
// rules of the plain local fits take it: the total event weight over nscale.
double local_bound(const Layout& lay, double nscale) {
  double total = 0.0;
  for (int g = 0; g < lay.ngroup; ++g) total += lay.wevent[g];
  return std::isfinite(nscale) && nscale > 0 ? total / nscale : total;
}

// The local path on a general layout: kernel (times case) weights in the
// weight column of rowdata, offsets in its third column, strata in the
// groups, (start, stop] rows through the entry groups `entry` and Efron's
// ties with ties = 1 (see Layout in velkan.h), for either penalty and in
// either form:
//   x: n x p, rows in the layout's order; nscale: the divisor of the
//   likelihood and the curvature (the kept rows, as for lodurmelC); the
//   settings as lodurmelC's;
//   Lap with no columns: the elastic net; otherwise the network form of
//   lovelkanC with Lap and Omega (p x p);
//   eval != 0: the cross-validated form, with the local likelihood of the
//   evaluation layout (xf: nf x p, rowdataf, groupsf, entryf, the same ties)
//   at every level in "lf";
//   lower, upper: box constraints on the coefficients (fitting scale, p
//   entries each, lower <= 0 <= upper), or both empty for none.
// The linear predictor starts at the offsets, in the fit and in the
// evaluation.  Breslow's ties without start times keep the local
// likelihood's own computation (loclik); Efron's ties or start times take
// the general one (pleta, dleta), with the working response and curvature
// from its derivatives.  Returns what lodurmelC (or cvlodurmelC) returns.
namespace {

// glocalC and glocalGC: the general local path on a dense x, the checks and
// messages under the entry point's name fn.
List dense_general_local(const char* fn, const MatrixView& x, const Eigen::MatrixXd& rowdata,
                         const Eigen::VectorXi& groups, const Eigen::VectorXi& entry, int ties,
                         const GeneralLocal& g, const MatrixView& xf) {
  const Check c(fn);
  const Layout lay(fn, rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", lay.n);
  const int p = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", lay.n, "", -1);
  c.finite("x", x);
  c.design("x", x, lay.n, p, local_bound(lay, g.nscale));
  LocalDenseColumns columns(x);
  return general_local(fn, c, columns, p, lay, g, [&](const Layout& layf) {
    c.matrix("xf", xf, "the rows of rowdataf", layf.n, "p", p);
    c.finite("xf", xf);
    return LocalDenseColumns(xf);
  });
}

}  // namespace

List glocalC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups, double alpha,
             Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
             double thresh, double hmin, int maxit, ReadMatrix Lap, Eigen::MatrixXd Omega,
             int eval, ReadMatrix xf, Eigen::MatrixXd rowdataf, Eigen::VectorXi groupsf) {
  const Eigen::VectorXi none;
  const Eigen::VectorXd free;
  const GeneralLocal g{alpha, lambda, nlambda, wbeta, nscale, thresh, hmin, maxit, Lap,
                       Omega, eval, rowdataf, groupsf, none, 0, free, free};
  return dense_general_local("glocalC", x, rowdata, groups, none, 0, g, xf);
}

// glocalC with (start, stop] rows (entry, entryf: the entry groups of the
// fit's and the evaluation layout, or empty), Efron's ties (ties = 1) and box
// constraints lower, upper (p entries each, lower <= 0 <= upper, or both
// empty for none), as gpathC takes them.  Without any of these it is glocalC.
List glocalGC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups, double alpha,
              Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
              double thresh, double hmin, int maxit, ReadMatrix Lap, Eigen::MatrixXd Omega,
              int eval, ReadMatrix xf, Eigen::MatrixXd rowdataf, Eigen::VectorXi groupsf,
              Eigen::VectorXi entry, Eigen::VectorXi entryf, int ties, Eigen::VectorXd lower,
              Eigen::VectorXd upper) {
  const GeneralLocal g{alpha, lambda, nlambda, wbeta, nscale, thresh, hmin, maxit, Lap,
                       Omega, eval, rowdataf, groupsf, entryf, ties, lower, upper};
  return dense_general_local("glocalGC", x, rowdata, groups, entry, ties, g, xf);
}

// glocalGC on a sparse design: x and xf hold the values of the rows as given
// ("dgCMatrix", n x p and nf x p, read where R keeps them), and the fit reads
// (x_j - center_j) / scale_j, the standardisation applied on the fly (the
// design pass leaves a constant column empty, with centre 0 and scale 1, so
// that it reads as zeros).  Only the stored entries are visited, so a coordinate
// update costs the stored entries of its column.  Returns what glocalGC
// returns on the dense standardised rows, to rounding.
List glocalSC(ReadSparse x, Eigen::VectorXd center, Eigen::VectorXd scale,
              Eigen::MatrixXd rowdata, Eigen::VectorXi groups, double alpha,
              Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
              double thresh, double hmin, int maxit, ReadMatrix Lap, Eigen::MatrixXd Omega,
              int eval, ReadSparse xf, Eigen::MatrixXd rowdataf, Eigen::VectorXi groupsf,
              Eigen::VectorXi entry, Eigen::VectorXi entryf, int ties, Eigen::VectorXd lower,
              Eigen::VectorXd upper) {
  const Check c("glocalSC");
  const Layout lay("glocalSC", rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", lay.n);
  const int p = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", lay.n, "", -1);
  c.standardisation(center, scale, p);
  auto finite_values = [&](const char* name, const ReadSparse& m) {
    for (Eigen::Index k = 0; k < m.nonZeros(); ++k)
      if (!std::isfinite(m.valuePtr()[k])) c.fail(std::string(name) + " must be finite");
  };
  finite_values("x", x);
  sparse_design(c, sparse::Matrix(x), center, scale, local_bound(lay, nscale));
  sparse::LocalColumns columns(sparse::Matrix(x), center, scale);
  const GeneralLocal g{alpha, lambda, nlambda, wbeta, nscale, thresh, hmin, maxit, Lap,
                       Omega, eval, rowdataf, groupsf, entryf, ties, lower, upper};
  return general_local("glocalSC", c, columns, p, lay, g, [&](const Layout& layf) {
    c.matrix("xf", xf, "the rows of rowdataf", layf.n, "p", p);
    finite_values("xf", xf);
    return sparse::LocalColumns(sparse::Matrix(xf), center, scale);
  });
}

}  // namespace velkan
