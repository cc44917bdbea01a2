// Cross-validated path fits and held-out scoring of nested models.
#include "scored.h"
#include "rules.h"
#include "design.h"
#include "penalty-concave.h"

#include <algorithm>
#include <limits>

namespace velkan {

// Held-out scores of nested models: model i holds the first i + 1 pairs
// (cindex[i], coef[i]) (0-based columns; a repeated index adds up), and
// r[i] = lf_i - l_i, the log partial likelihood of the evaluation data
// (xf: Nf x p, groups *f) minus that of the training data (x: N x p) at the
// model's coefficients.  The result has nout entries (one, the null model's
// difference, when nout <= 0); entries beyond the last model repeat it, and
// with no model at all every entry is the null model's difference.  Both
// predictors grow by one column per model.  itwo is the breakdown flag's
// starting value, shared by every likelihood call (training first, then
// evaluation); a call whose running sums lose positivity is repeated in the
// two-pass mode, so no score comes from failed sums.  Models beyond nout are
// not scored: they have no entry.
ResultVector cvtrimC(Eigen::VectorXd coef, int ncoef, int nout, Eigen::VectorXi cindex,
                        ReadMatrix xf, int Nf, Eigen::VectorXi nobsf,
                        Eigen::VectorXi neventf, Eigen::VectorXi gstartf, int ngroupf,
                        ReadMatrix x, int N, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
                        Eigen::VectorXi gstart, int ngroup, int ifast, int itwo) {
  const Groups grp(nobs, nevent, gstart, ngroup), grpf(nobsf, neventf, gstartf, ngroupf);
  const int n = std::max(N, 0), nf = std::max(Nf, 0);
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(n), etaf = Eigen::VectorXd::Zero(nf);
  Eigen::VectorXd exb(n), exbf(nf);
  Eigen::VectorXd scratch(scratch_size(ngroup)), scratchf(scratch_size(ngroupf));
  auto train = [&] {
    exb = eta.array().exp();
    return path::loglik(eta.data(), exb.data(), n, grp, ifast, itwo, scratch.data());
  };
  auto held = [&] {
    exbf = etaf.array().exp();
    return path::loglik(etaf.data(), exbf.data(), nf, grpf, ifast, itwo, scratchf.data());
  };

  // nout <= 0 asks for the null model's difference alone.  The result is
  // filled in its R vector: only the nmodel scores are computed, the rest
  // repeats the last.
  ResultVector r(std::max(nout, 1));
  const int nmodel = nout <= 0 ? 0 : std::min(std::max(ncoef, 0), nout);
  if (nmodel == 0) {
    const double l0 = train();
    std::fill(r.data(), r.data() + r.size(), held() - l0);
    return r;
  }
  for (int i = 0; i < nmodel; ++i) {
    const int c = cindex[i];
    const double b = coef[i];
    eta += b * x.col(c).head(n);
    const double l = train();
    etaf += b * xf.col(c).head(nf);
    r[i] = held() - l;
  }
  std::fill(r.data() + nmodel, r.data() + r.size(), r[nmodel - 1]);
  return r;
}

// The first `count` log partial likelihoods of a path back on the scale of
// the layout's weights.
void given_scale(Eigen::VectorXd& ll, int count, const Layout& lay) {
  for (int m = 0; m < count && m < ll.size(); ++m) ll[m] = lay.loglik_given(ll[m]);
}

// Elastic-net path of durmelC on the training data (arguments 1-16), with the
// log partial likelihood of the evaluation data (xf: Nf x p, groups *f) at
// every recorded level in "lf".  A running-sum breakdown in an evaluation
// call withdraws that level (ifast = 1).
List cvdurmelC(ReadMatrix x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, int N, Eigen::VectorXi nobs,
               Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
               double thresh, int maxit, int ifast, ReadMatrix xf, int Nf,
               Eigen::VectorXi nobsf, Eigen::VectorXi neventf, Eigen::VectorXi gstartf,
               int ngroupf) {
  const path::Setup setup{x, status, alpha, lambda, nlambda, wbeta, N,
                          Groups(nobs, nevent, gstart, ngroup), p, static_cast<double>(nscale), thresh, maxit, ifast};
  path::Ridge pen;
  return scored_path(setup, pen, xf, Nf, Groups(nobsf, neventf, gstartf, ngroupf));
}

// Network path of velkanC on the training data (arguments 1-19), scored on
// the evaluation data (arguments 20-25) at every recorded level, as
// cvdurmelC does.
List cvvelkanC(const ReadMatrix& x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
               int nlambda, Eigen::VectorXd wbeta, Eigen::SparseMatrix<double>& Omega,
               Eigen::MatrixXd loc, Eigen::VectorXi nadj, int N, Eigen::VectorXi nobs,
               Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
               double thresh, int maxit, int ifast, ReadMatrix xf, int Nf,
               Eigen::VectorXi nobsf, Eigen::VectorXi neventf, Eigen::VectorXi gstartf,
               int ngroupf) {
  const path::Setup setup{x, status, alpha, lambda, nlambda, wbeta, N,
                          Groups(nobs, nevent, gstart, ngroup), p, static_cast<double>(nscale), thresh, maxit, ifast};
  const path::NeighbourTable table(Omega, loc, nadj, std::max(p, 0));
  path::Network pen(table);
  return scored_path(setup, pen, xf, Nf, Groups(nobsf, neventf, gstartf, ngroupf));
}

// One fold of a cross-validation, on the whole sample's sorted x, with no
// copy of it:
//   x: n x p, rows in the order of the whole sample's layout (rowdata,
//   groups, entry, ties; see gpathC), the one copy that every fold reads;
//   weight: n case weights of the fold's fit, those of the rows it holds out
//   zero (a row of weight zero adds nothing to any risk set or event, and
//   Efron's ties count only the events of positive weight, so the
//   likelihood is that of the training rows alone);
//   nscale: the training rows' total case weight;
//   center, scale: p entries each, or both empty: the fold fits the columns
//   (x_j - center_j) scale_j, its own standardisation;
//   the penalty, the settings and the box constraints (on the fold's scale)
//   as gpathC's.
// The fold's path is scored at every recorded level on the whole sample
// (rowdata's weights, the same x) into "lf", as gpathC's cross-validated
// form does; the coefficients are on the fold's scale.
namespace {

List fold_path_fit(const char* name, ReadMatrix& x, Eigen::MatrixXd& rowdata,
                   Eigen::VectorXi& groups, Eigen::VectorXi& entry, int ties,
                   Eigen::VectorXd& weight, double alpha, Eigen::VectorXd& lambda, int nlambda,
                   Eigen::VectorXd& wbeta, double nscale, double thresh, int maxit, int ifast,
                   Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd& loc,
                   Eigen::VectorXi& nadj, Eigen::VectorXd& center, Eigen::VectorXd& scale,
                   Eigen::VectorXd& lower, Eigen::VectorXd& upper, int penalty, double gamma) {
  const Check c(name);
  c.concavity(penalty, gamma);
  const Layout whole = fit_layout(c, name, rowdata, groups, entry, ties);
  const int n = whole.n, p = static_cast<int>(x.cols());
  const Layout fold = fold_layout(c, name, rowdata, groups, entry, ties, weight);
  c.matrix("x", x, "the rows of rowdata", n, "", -1);
  c.finite("x", x);
  c.design("x", x, n, p, n);
  c.general_path(alpha, lambda, nlambda, wbeta, p, nscale, maxit);
  const bool standardised = center.size() > 0 || scale.size() > 0;
  if (standardised) {
    c.length("center", center, "p", p);
    c.length("scale", scale, "p", p);
    if (!center.allFinite() || !scale.allFinite())
      c.fail("center and scale must be finite");
  }
  const bool network = c.network(Omega, loc, nadj, p);
  path::Setup setup = layout_setup(c, x, fold, p, alpha, lambda, nlambda, wbeta, nscale, thresh,
                                   maxit, ifast, lower, upper);
  if (standardised) {
    setup.center = center.data();
    setup.scale = scale.data();
  }
  auto fit = [&](auto& pen) {
    return scored_path(setup, pen, x, n, whole.groups(), whole.offset_or_null(), &fold, &whole);
  };
  const path::ConcaveChoice choice{static_cast<path::Concavity>(penalty), gamma};
  return path::with_concave_penalty(choice, setup, network, Omega, loc, nadj, p, fit);
}

}  // namespace

List foldpathC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups,
               Eigen::VectorXi entry, int ties, Eigen::VectorXd weight, double alpha,
               Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
               double thresh, int maxit, int ifast, Eigen::SparseMatrix<double>& Omega,
               Eigen::MatrixXd loc, Eigen::VectorXi nadj, Eigen::VectorXd center,
               Eigen::VectorXd scale, Eigen::VectorXd lower, Eigen::VectorXd upper) {
  return fold_path_fit("foldpathC", x, rowdata, groups, entry, ties, weight, alpha, lambda,
                       nlambda, wbeta, nscale, thresh, maxit, ifast, Omega, loc, nadj, center,
                       scale, lower, upper, 0, 0.0);
}

// foldpathC with the L1 part (penalty, gamma) of ncvpathC.
List ncvfoldpathC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups,
                  Eigen::VectorXi entry, int ties, Eigen::VectorXd weight, double alpha,
                  Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta, double nscale,
                  double thresh, int maxit, int ifast, Eigen::SparseMatrix<double>& Omega,
                  Eigen::MatrixXd loc, Eigen::VectorXi nadj, Eigen::VectorXd center,
                  Eigen::VectorXd scale, Eigen::VectorXd lower, Eigen::VectorXd upper,
                  int penalty, double gamma) {
  return fold_path_fit("ncvfoldpathC", x, rowdata, groups, entry, ties, weight, alpha, lambda,
                       nlambda, wbeta, nscale, thresh, maxit, ifast, Omega, loc, nadj, center,
                       scale, lower, upper, penalty, gamma);
}

// The pieces of a fold's standardisation from the columns of x (n x p):
// "ss", sum_k w_k (x_kj - center_j)^2, and "lo", "hi", the smallest and
// largest entry of column j over the rows with in_k != 0 (whatever their
// weight), so that a column constant on the training rows is recognised
// exactly.  Read in place, column by column.
List foldmomentsC(ReadMatrix x, Eigen::VectorXd w, Eigen::VectorXi in, Eigen::VectorXd center) {
  const Check c("foldmomentsC");
  const Eigen::Index n = x.rows(), p = x.cols();
  c.length("w", w, "the rows of x", n);
  c.length("in", in, "the rows of x", n);
  c.length("center", center, "the columns of x", p);
  Eigen::VectorXd ss(p), lo(p), hi(p);
  for (Eigen::Index j = 0; j < p; ++j)
    fold_column_moments(x.data() + n * j, n, center[j], w.data(), in.data(), ss[j], lo[j],
                        hi[j]);
  List out;
  out.add("ss", std::move(ss)).add("lo", std::move(lo)).add("hi", std::move(hi));
  return out;
}

}  // namespace velkan
