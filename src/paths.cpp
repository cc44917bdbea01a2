// Whole-sample penalized path fits (the plain layout's durmelC and velkanC,
// the general layout's gpathC), the largest penalty level, soft-thresholding,
// the network weights and the likelihood pieces at one point (coxpiecesC).
#include "scored.h"
#include "rules.h"
#include "penalty-concave.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace velkan {

// Elastic-net path: at each level lambda[m] minimises
//   -l(beta)/nscale + alpha lambda sum_j wbeta_j |beta_j|
//   + (1 - alpha) lambda / 2 sum_j beta_j^2
// by coordinate descent, warm-started from the previous level.
//   x: N x p, rows in the time order of the groups; status: N; wbeta: p;
//   lambda: >= nlambda levels; groups tile 1 .. N.
// Returns "Beta" (p x nlambda), "flag", "ll", "nlambda" (levels reported);
// columns and entries beyond the reported count are zero.
List durmelC(ReadMatrix x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
             int nlambda, Eigen::VectorXd wbeta, int N, Eigen::VectorXi nobs,
             Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
             double thresh, int maxit, int ifast) {
  const path::Setup setup{x, status, alpha, lambda, nlambda, wbeta, N,
                          Groups(nobs, nevent, gstart, ngroup), p, static_cast<double>(nscale), thresh, maxit, ifast};
  path::Ridge pen;
  path::NoScore score;
  path::Path fit = path::fit(setup, pen, score);
  return path_result(std::move(fit.beta), std::move(fit.flag), std::move(fit.ll), fit.count);
}

// Network path: as durmelC with the ridge part replaced by the network form
//   Q(beta) = sum_j beta_j^2 - sum_j sum_{k in nb(j)} Omega(k, j) beta_k beta_j,
// nb(j) the first nadj[j] entries of column j of loc (1-based indices held as
// doubles), Omega p x p symmetric with mutual lists (as OmegaC/OmegaSC make
// them, plus one on loc).  Omega and x are only read.
List velkanC(const ReadMatrix& x, Eigen::VectorXd status, double alpha, Eigen::VectorXd lambda,
             int nlambda, Eigen::VectorXd wbeta, Eigen::SparseMatrix<double>& Omega,
             Eigen::MatrixXd loc, Eigen::VectorXi nadj, int N, Eigen::VectorXi nobs,
             Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, int p, int nscale,
             double thresh, int maxit, int ifast) {
  const path::Setup setup{x, status, alpha, lambda, nlambda, wbeta, N,
                          Groups(nobs, nevent, gstart, ngroup), p, static_cast<double>(nscale), thresh, maxit, ifast};
  const path::NeighbourTable table(Omega, loc, nadj, std::max(p, 0));
  path::Network pen(table);
  path::NoScore score;
  path::Path fit = path::fit(setup, pen, score);
  return path_result(std::move(fit.beta), std::move(fit.flag), std::move(fit.ll), fit.count);
}

namespace {

// The degree-normalised signed weights of a graph, on W in compressed column
// form (p x p, rows increasing within a column), rewritten in place:
//   Omega(r, k) = ((sgn_k w) sgn_r) / sqrt(d_k d_r),  d_k = sum of column k.
// Returns "nadj" (stored entries per column), "loc" (their 0-based rows,
// m x p with m the largest count, zero-filled); the caller returns W as
// "Omega".
std::pair<Eigen::VectorXi, Eigen::MatrixXi> normalise(Eigen::SparseMatrix<double>& W,
                                                      const Eigen::VectorXi& sgn) {
  W.makeCompressed();
  const int p = static_cast<int>(sgn.size());
  const int* outer = W.outerIndexPtr();
  const int* inner = W.innerIndexPtr();
  double* value = W.valuePtr();
  Eigen::VectorXi nadj = Eigen::VectorXi::Zero(p);
  Eigen::VectorXd deg = Eigen::VectorXd::Zero(p);
  // Omega does not change under a common factor of the weights.  Weights so
  // large that the degrees or their products overflow (or so small that the
  // products underflow) would make every entry 0 (or infinite), and the
  // network penalty silently a ridge; such weights are first brought near 1
  // by a power of two.  That is exact, and weights in the ordinary range are
  // not touched.
  const int nnz = outer[p];
  double largest = 0.0;
  for (int e = 0; e < nnz; ++e)
    if (std::isfinite(value[e])) largest = std::max(largest, std::abs(value[e]));
  if (largest > 0x1p400 || (largest > 0.0 && largest < 0x1p-400)) {
    const int shift = -std::ilogb(largest);
    for (int e = 0; e < nnz; ++e) value[e] = std::ldexp(value[e], shift);
  }
  for (int k = 0; k < p; ++k) {
    for (int e = outer[k]; e < outer[k + 1]; ++e) {
      nadj[k] += 1;
      deg[k] += value[e];
    }
  }
  const int m = p > 0 ? nadj.maxCoeff() : 0;
  Eigen::MatrixXi loc = Eigen::MatrixXi::Zero(m, p);
  // The degrees are fixed before any rewrite, so the order of rewrites does
  // not matter.  One square root of the product, not a product of two.
  for (int k = 0; k < p; ++k) {
    for (int e = outer[k], j = 0; e < outer[k + 1]; ++e, ++j) {
      const int r = inner[e];
      loc(j, k) = r;
      value[e] = ((static_cast<double>(sgn[k]) * value[e]) * static_cast<double>(sgn[r])) /
                 std::sqrt(deg[k] * deg[r]);
    }
  }
  return {std::move(nadj), std::move(loc)};
}

}  // namespace

// Network weights from a dense adjacency (p x p, p = length of sgn): the
// stored entries are those that are not zero (+0 and -0 are dropped, a NaN is
// kept so that it shows in the degrees).  adj and sgn are only read.
List OmegaC(const ReadMatrix& adj, Eigen::VectorXi& sgn) {
  const int p = static_cast<int>(sgn.size());
  Eigen::SparseMatrix<double> W(p, p);
  Eigen::Index nnz = 0;
  for (int k = 0; k < p; ++k)
    for (int r = 0; r < p; ++r) nnz += adj(r, k) != 0.0;
  W.reserve(nnz);
  for (int k = 0; k < p; ++k) {
    W.startVec(k);
    for (int r = 0; r < p; ++r)
      if (adj(r, k) != 0.0) W.insertBack(r, k) = adj(r, k);
  }
  W.finalize();
  auto [nadj, loc] = normalise(W, sgn);
  return network_result(std::move(nadj), std::move(loc), std::move(W));
}

// Network weights from a sparse adjacency: every stored entry counts, an
// explicitly stored zero included.  The values of the (converted) argument
// are rewritten and returned as "Omega".
List OmegaSC(Eigen::SparseMatrix<double>& adj, Eigen::VectorXi& sgn) {
  auto [nadj, loc] = normalise(adj, sgn);
  return network_result(std::move(nadj), std::move(loc), adj);
}

// Soft-threshold of z at g; ties and NaN give +0.
double softC(double z, double g) { return soft(z, g); }

// Smallest penalty level at which the elastic-net path admits nothing from
// beta = 0: max_j |x_j . grad(0)| / (nscale wbeta_j alpha).  At beta = 0 every
// risk-set sum is a count, so the gradient comes straight from the groups,
// which must tile 1 .. N.  A covariate whose ratio is NaN (zero weight and
// zero gradient) can never pass the admission test and is left out of the
// maximum; with no covariate at all the result is 0.
double max_lambdaC(ReadMatrix x, Eigen::VectorXd status, int N, Eigen::VectorXi nobs,
                   Eigen::VectorXi nevent, Eigen::VectorXi gstart, int ngroup, double alpha,
                   Eigen::VectorXd wbeta, int nscale) {
  const Groups grp(nobs, nevent, gstart, ngroup);
  Eigen::VectorXd grad = Eigen::VectorXd::Zero(N);
  gradient_at_zero(grp, status.data(), nullptr, nullptr, static_cast<double>(N), grad.data());
  // The scores through the same kernel as the admission test of the path
  // fits, so that at this level the test admits nothing, to the last bit.
  Eigen::VectorXd r(x.cols());
  const kernel::Rows rows{N, kernel::nblocks(N), 1, nullptr};
  for (Eigen::Index j = 0; j < x.cols(); ++j) r[j] = rows.dot(x.col(j).data(), grad.data());
  return admission_level(r, nscale, wbeta, alpha);
}

// The general log partial likelihood at the linear predictor eta (n, the
// offset included) and its pieces: "loglik"; "grad" and "w", the derivative
// and the curvature piece of every row, as the fits use them; "score"
// (x' grad) and "info", the diagonal of the information -d2 loglik / d beta2
// computed exactly (two-pass); "itwo", raised when the running sums
// (ifast != 0) lost positivity, in which case every value is the two-pass
// one.  x: n x p.
List coxpiecesC(ReadMatrix x, Eigen::VectorXd eta, Eigen::MatrixXd rowdata,
                Eigen::VectorXi groups, Eigen::VectorXi entry, int ties, int ifast) {
  Layout lay("coxpiecesC", rowdata, groups, entry, ties);
  lay.normalise_weights("coxpiecesC");
  const int n = lay.n;
  if (eta.size() != n)
    throw std::invalid_argument("coxpiecesC: eta has " + std::to_string(eta.size()) +
                                " entries but there are " + std::to_string(n) + " rows");
  if (x.rows() != n)
    throw std::invalid_argument("coxpiecesC: x has " + std::to_string(x.rows()) +
                                " rows but there are " + std::to_string(n));
  if (!eta.allFinite() || !x.allFinite())
    throw std::invalid_argument("coxpiecesC: eta and x must be finite");
  const Groups grp = lay.groups();
  centre_eta(grp, eta.data());
  const kernel::Rows rows{n, kernel::nblocks(n), 1, nullptr};
  Eigen::VectorXd exb(n), grad(n), w(n), scratch(scratch_size(grp));
  path::exponentiate(rows, eta.data(), exb.data());
  int itwo = 0;
  Eigen::VectorXd ll(1);
  ll[0] = path::loglik(eta.data(), exb.data(), n, grp, ifast, itwo, scratch.data());
  path::derivatives(exb.data(), lay.status.data(), n, grp, grad.data(), w.data(), ifast, itwo,
                    scratch.data(), false);
  const Eigen::Index p = x.cols();
  Eigen::VectorXd score(p);
  for (Eigen::Index j = 0; j < p; ++j) score[j] = rows.dot(x.col(j).data(), grad.data());
  Eigen::VectorXd m(n);
  for (int k = 0; k < n; ++k) m[k] = lay.weight[k] * exb[k];
  Eigen::VectorXd info = information_diagonal(x, grp, m.data());
  // back on the scale of the weights given: every piece scales with them
  if (lay.wscale != 1.0) {
    ll[0] = lay.loglik_given(ll[0]);
    grad *= lay.wscale;
    w *= lay.wscale;
    score *= lay.wscale;
    info *= lay.wscale;
  }
  List out;
  out.add("loglik", std::move(ll)).add("grad", std::move(grad)).add("w", std::move(w));
  out.add("score", std::move(score)).add("info", std::move(info)).add("itwo", itwo);
  return out;
}

// Box constraints lower, upper of a path (p entries each, lower <= 0 <=
// upper, or both empty for none), checked and set in its setup.
void set_limits(const Check& c, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                int p, path::Setup& setup) {
  if (!c.limits(lower, upper, p)) return;
  setup.lower = lower.data();
  setup.upper = upper.data();
}

Layout fit_layout(const Check& c, const char* what, const Eigen::MatrixXd& rowdata,
                  const Eigen::VectorXi& groups, const Eigen::VectorXi& entry, int ties) {
  Layout lay(what, rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", lay.n);
  lay.normalise_weights(what);
  return lay;
}

Layout fold_layout(const Check& c, const char* what, const Eigen::MatrixXd& rowdata,
                   const Eigen::VectorXi& groups, const Eigen::VectorXi& entry, int ties,
                   const Eigen::VectorXd& weight) {
  c.length("weight", weight, "the rows of rowdata", rowdata.rows());
  Eigen::MatrixXd foldrows = rowdata;
  foldrows.col(1) = weight;
  Layout fold(what, foldrows, groups, entry, ties, true);
  fold.normalise_weights(what);
  return fold;
}

path::Setup layout_setup(const Check& c, const MatrixView& x, const Layout& lay, int p,
                         double alpha, const Eigen::VectorXd& lambda, int nlambda,
                         const Eigen::VectorXd& wbeta, double nscale, double thresh, int maxit,
                         int ifast, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  path::Setup setup{x, lay.status, alpha, lambda, nlambda, wbeta, lay.n, lay.groups(), p,
                    nscale / lay.wscale, thresh, maxit, ifast};
  setup.offset = lay.offset_or_null();
  setup.exact = lay.stratified();
  set_limits(c, lower, upper, p, setup);
  return setup;
}

// The whole-sample path on a general layout (case weights, offsets, strata,
// (start, stop] rows, Efron's ties: see Layout in velkan.h), for either
// penalty and in either form:
//   x: n x p, rows in the layout's order; rowdata, groups, entry, ties: the
//   layout; nscale: the divisor of the log partial likelihood (the total
//   case weight); the settings as durmelC's;
//   nadj empty: the elastic net; otherwise the network form of velkanC with
//   Omega (p x p), loc and nadj;
//   eval != 0: the cross-validated form, scoring the evaluation layout
//   (xf: nf x p at least, rowdataf, groupsf, entryf, the same ties) at every
//   recorded level into "lf";
//   lower, upper: box constraints on the coefficients (fitting scale, p
//   entries each, lower <= 0 <= upper), or both empty for none.
// The linear predictor starts at the layout's offsets, in the fit and in the
// evaluation.  Returns what durmelC (or cvdurmelC) returns.
namespace {

// gpathC with the L1 part of `choice` (see ncvpathC); `name` the entry point.
List general_path_fit(const char* name, ReadMatrix& x, Eigen::MatrixXd& rowdata,
                      Eigen::VectorXi& groups, Eigen::VectorXi& entry, int ties, double alpha,
                      Eigen::VectorXd& lambda, int nlambda, Eigen::VectorXd& wbeta,
                      double nscale, double thresh, int maxit, int ifast,
                      Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd& loc,
                      Eigen::VectorXi& nadj, int eval, ReadMatrix& xf,
                      Eigen::MatrixXd& rowdataf, Eigen::VectorXi& groupsf,
                      Eigen::VectorXi& entryf, Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                      path::ConcaveChoice choice) {
  const Check c(name);
  const Layout lay = fit_layout(c, name, rowdata, groups, entry, ties);
  const int n = lay.n, p = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", n, "", -1);
  c.finite("x", x);
  c.design("x", x, n, p, n);
  c.general_path(alpha, lambda, nlambda, wbeta, p, nscale, maxit);
  const bool network = c.network(Omega, loc, nadj, p);
  const path::Setup setup = layout_setup(c, x, lay, p, alpha, lambda, nlambda, wbeta, nscale,
                                         thresh, maxit, ifast, lower, upper);
  auto fit = [&](auto& pen) -> List {
    if (eval == 0) {
      path::NoScore score;
      path::Path res = path::fit(setup, pen, score);
      given_scale(res.ll, res.count, lay);
      return path_result(std::move(res.beta), std::move(res.flag), std::move(res.ll), res.count);
    }
    Layout layf(name, rowdataf, groupsf, entryf, ties);
    layf.normalise_weights(name);
    c.wider("xf", xf, "the rows of rowdataf", layf.n, true, "p", p);
    c.finite("xf", xf, layf.n, p);
    return scored_path(setup, pen, xf, layf.n, layf.groups(), layf.offset_or_null(), &lay, &layf);
  };
  return path::with_concave_penalty(choice, setup, network, Omega, loc, nadj, p, fit);
}

}  // namespace

List gpathC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups, Eigen::VectorXi entry,
            int ties, double alpha, Eigen::VectorXd lambda, int nlambda, Eigen::VectorXd wbeta,
            double nscale, double thresh, int maxit, int ifast,
            Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd loc, Eigen::VectorXi nadj,
            int eval, ReadMatrix xf, Eigen::MatrixXd rowdataf, Eigen::VectorXi groupsf,
            Eigen::VectorXi entryf, Eigen::VectorXd lower, Eigen::VectorXd upper) {
  return general_path_fit("gpathC", x, rowdata, groups, entry, ties, alpha, lambda, nlambda,
                          wbeta, nscale, thresh, maxit, ifast, Omega, loc, nadj, eval, xf,
                          rowdataf, groupsf, entryf, lower, upper, path::ConcaveChoice{});
}

// gpathC with the L1 part replaced by MCP (penalty 1) or SCAD (penalty 2)
// with its gamma (see penalty-concave.h); penalty 0 is gpathC itself.  The
// objective is the same with sum_j P(beta_j; wbeta_j alpha lambda, gamma) in
// place of alpha lambda sum_j wbeta_j |beta_j|.
List ncvpathC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups,
              Eigen::VectorXi entry, int ties, double alpha, Eigen::VectorXd lambda,
              int nlambda, Eigen::VectorXd wbeta, double nscale, double thresh, int maxit,
              int ifast, Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd loc,
              Eigen::VectorXi nadj, int eval, ReadMatrix xf, Eigen::MatrixXd rowdataf,
              Eigen::VectorXi groupsf, Eigen::VectorXi entryf, Eigen::VectorXd lower,
              Eigen::VectorXd upper, int penalty, double gamma) {
  Check("ncvpathC").concavity(penalty, gamma);
  return general_path_fit("ncvpathC", x, rowdata, groups, entry, ties, alpha, lambda, nlambda,
                          wbeta, nscale, thresh, maxit, ifast, Omega, loc, nadj, eval, xf,
                          rowdataf, groupsf, entryf, lower, upper,
                          path::ConcaveChoice{static_cast<path::Concavity>(penalty), gamma});
}

}  // namespace velkan
