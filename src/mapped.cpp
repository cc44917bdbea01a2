// The fits on a file-backed x read through the sort order (see mapped.h):
// the whole-sample paths of durmelC, velkanC and gpathC and the folds of
// foldpathC, with the same setup and results, whose columns come from the
// file instead of a sorted copy; the passes over the file that the R side
// needs around them (the recipes of the design pass, the top of the path, a
// fold's standardisation).
#include "scored.h"
#include "rules.h"
#include "mapped.h"
#include "design.h"
#include "penalty-concave.h"

#include <limits>
#include <utility>
#include <vector>

namespace velkan {

namespace {

// The 0-based rows of x that order (1-based) lists (a resample lists some
// more than once), after the checks of x's companions.
std::vector<int> file_rows(const Check& c, const TypedMatrix& x, const Eigen::VectorXi& order,
                           const Eigen::MatrixXd& recipe) {
  const long N = static_cast<long>(x.rows());
  if (recipe.rows() != x.cols() || recipe.cols() != 4)
    c.fail("recipe must have a row per column of x and 4 columns");
  std::vector<int> rows(static_cast<std::size_t>(order.size()));
  for (Eigen::Index k = 0; k < order.size(); ++k) {
    if (order[k] < 1 || order[k] > N) c.fail("order must hold rows of x");
    rows[k] = order[k] - 1;
  }
  return rows;
}

// f(j, column) for every column of x gathered into the fit's order (x,
// order, recipe as mpathC's), the columns shared between the threads of
// velkan_threads(); f writes only what belongs to column j.
template <class F>
void each_gathered(const TypedMatrix& x, const std::vector<int>& rows,
                   const Eigen::MatrixXd& recipe, F&& f) {
  const int n = static_cast<int>(rows.size()), p = static_cast<int>(x.cols());
  const int nfile = static_cast<int>(x.rows());
  const int threads = scan_threads(nfile, p);
  const int share = (p + threads - 1) / std::max(threads, 1);
  const std::size_t per = static_cast<std::size_t>(nfile) + static_cast<std::size_t>(n);
  std::vector<double> scratch(per * static_cast<std::size_t>(std::max(threads, 1)));
  kernel::parallel_for(threads, threads, [&](int t) {
    double* raw = scratch.data() + per * static_cast<std::size_t>(t);
    double* col = raw + nfile;
    for (int j = t * share; j < std::min(p, (t + 1) * share); ++j) {
      const mapped::Recipe rj{static_cast<int>(recipe(j, 0)), recipe(j, 1), recipe(j, 2),
                              recipe(j, 3)};
      mapped::gather_column(x, j, rows.data(), n, rj, raw, col);
      f(j, static_cast<const double*>(col));
    }
  });
}

}  // namespace

// x: N x p, the file's entries as given (a double matrix, or a file of any
// element type described by list(file, type, nrow, ncol) and mapped for the
// call); order: n rows of x (1-based), the
// fit's rows in the layout's time order; recipe: p x 4, each column's
// standardisation (mapped.h).
// form 0: the plain layout of durmelC / velkanC (status, nobs, nevent,
// gstart, ngroup; nscale a count); form 1: the general layout of gpathC
// (rowdata, groups, entry, ties; nscale the total case weight) with the box
// constraints lower, upper (or both empty).  nadj empty: the elastic net;
// otherwise the network form with Omega, loc, nadj.  penalty, gamma: the L1
// part, as ncvpathC's (0: the lasso).  Returns what durmelC returns.
List mpathC(TypedMatrix x, Eigen::VectorXi order, Eigen::MatrixXd recipe, int form,
            Eigen::VectorXd status, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
            Eigen::VectorXi gstart, int ngroup, Eigen::MatrixXd rowdata, Eigen::VectorXi groups,
            Eigen::VectorXi entry, int ties, double nscale, double alpha, Eigen::VectorXd lambda,
            int nlambda, Eigen::VectorXd wbeta, double thresh, int maxit, int ifast,
            Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd loc, Eigen::VectorXi nadj,
            Eigen::VectorXd lower, Eigen::VectorXd upper, int penalty, double gamma) {
  const Check c("mpathC");
  c.concavity(penalty, gamma);
  const path::ConcaveChoice choice{static_cast<path::Concavity>(penalty), gamma};
  const int p = static_cast<int>(x.cols());
  const std::vector<int> rows = file_rows(c, x, order, recipe);
  const int n = static_cast<int>(rows.size());
  c.general_path(alpha, lambda, nlambda, wbeta, p, nscale, maxit);
  const bool network = c.network(Omega, loc, nadj, p);
  const ReadMatrix none;
  mapped::Columns cols(x, rows.data(), n, recipe.data(), nullptr, nullptr);
  if (form == 0) {
    c.length("status", status, "the rows of order", n);
    const path::Setup setup{none, status, alpha, lambda, nlambda, wbeta, n,
                            Groups(nobs, nevent, gstart, ngroup), p, nscale, thresh, maxit, ifast};
    auto fit = [&](auto& pen) -> List {
      path::NoScore score;
      path::Path res = path::fit(setup, cols, pen, score);
      return path_result(std::move(res.beta), std::move(res.flag), std::move(res.ll), res.count);
    };
    return path::with_concave_penalty(choice, setup, network, Omega, loc, nadj, p, fit);
  }
  Layout lay("mpathC", rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", lay.n);
  lay.normalise_weights("mpathC");
  if (lay.n != n) c.fail("order must have a row per row of rowdata");
  path::Setup setup{none, lay.status, alpha, lambda, nlambda, wbeta, n, lay.groups(), p,
                    nscale / lay.wscale, thresh, maxit, ifast};
  setup.offset = lay.offset_or_null();
  setup.exact = lay.stratified();
  set_limits(c, lower, upper, p, setup);
  auto fit = [&](auto& pen) -> List {
    path::NoScore score;
    path::Path res = path::fit(setup, cols, pen, score);
    given_scale(res.ll, res.count, lay);
    return path_result(std::move(res.beta), std::move(res.flag), std::move(res.ll), res.count);
  };
  return path::with_concave_penalty(choice, setup, network, Omega, loc, nadj, p, fit);
}

// One fold of a cross-validation on the file read through the order, as
// foldpathC fits and scores it on a sorted copy: x, order and recipe as
// mpathC's, the other arguments foldpathC's.
List mfoldpathC(TypedMatrix x, Eigen::VectorXi order, Eigen::MatrixXd recipe,
                Eigen::MatrixXd rowdata, Eigen::VectorXi groups, Eigen::VectorXi entry, int ties,
                Eigen::VectorXd weight, double alpha, Eigen::VectorXd lambda, int nlambda,
                Eigen::VectorXd wbeta, double nscale, double thresh, int maxit, int ifast,
                Eigen::SparseMatrix<double>& Omega, Eigen::MatrixXd loc, Eigen::VectorXi nadj,
                Eigen::VectorXd center, Eigen::VectorXd scale, Eigen::VectorXd lower,
                Eigen::VectorXd upper, int penalty, double gamma) {
  const Check c("mfoldpathC");
  c.concavity(penalty, gamma);
  const int p = static_cast<int>(x.cols());
  const std::vector<int> rows = file_rows(c, x, order, recipe);
  Layout whole("mfoldpathC", rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", whole.n);
  whole.normalise_weights("mfoldpathC");
  const int n = whole.n;
  if (static_cast<int>(rows.size()) != n) c.fail("order must have a row per row of rowdata");
  c.length("weight", weight, "the rows of rowdata", n);
  Eigen::MatrixXd foldrows = rowdata;
  foldrows.col(1) = weight;
  Layout fold("mfoldpathC", foldrows, groups, entry, ties, true);
  fold.normalise_weights("mfoldpathC");
  c.general_path(alpha, lambda, nlambda, wbeta, p, nscale, maxit);
  const bool standardised = center.size() > 0 || scale.size() > 0;
  if (standardised) {
    c.length("center", center, "p", p);
    c.length("scale", scale, "p", p);
    if (!center.allFinite() || !scale.allFinite()) c.fail("center and scale must be finite");
  }
  const bool network = c.network(Omega, loc, nadj, p);
  const ReadMatrix none;
  path::Setup setup{none, fold.status, alpha, lambda, nlambda, wbeta, n, fold.groups(), p,
                    nscale / fold.wscale, thresh, maxit, ifast};
  setup.offset = fold.offset_or_null();
  setup.exact = fold.stratified();
  set_limits(c, lower, upper, p, setup);
  if (standardised) {
    setup.center = center.data();
    setup.scale = scale.data();
  }
  mapped::Columns cols(x, rows.data(), n, recipe.data(), setup.center, setup.scale);
  auto fit = [&](auto& pen) -> List {
    mapped::Holdout score(cols, whole.groups(), nlambda, whole.offset_or_null(), setup.scale);
    return scored_result(path::fit(setup, cols, pen, score), score, &fold, &whole);
  };
  const path::ConcaveChoice choice{static_cast<path::Concavity>(penalty), gamma};
  return path::with_concave_penalty(choice, setup, network, Omega, loc, nadj, p, fit);
}

// The top of the plain layout's path, as max_lambdaC computes it on a
// sorted copy: each column gathered into the fit's order (x, order, recipe
// as mpathC's) and its score at beta = 0 taken with the same kernel, the
// columns shared between the threads of velkan_threads(), so that the file
// is read once, column by column.  The other arguments are max_lambdaC's.
double mlambdaC(TypedMatrix x, Eigen::VectorXi order, Eigen::MatrixXd recipe,
                Eigen::VectorXd status, int N, Eigen::VectorXi nobs, Eigen::VectorXi nevent,
                Eigen::VectorXi gstart, int ngroup, double alpha, Eigen::VectorXd wbeta,
                int nscale) {
  const Check c("mlambdaC");
  const std::vector<int> rows = file_rows(c, x, order, recipe);
  const int n = static_cast<int>(rows.size()), p = static_cast<int>(x.cols());
  if (n != N) c.fail("order must have N rows");
  c.length("status", status, "N", N);
  c.length("wbeta", wbeta, "the columns of x", p);
  const Groups grp(nobs, nevent, gstart, ngroup);
  Eigen::VectorXd grad = Eigen::VectorXd::Zero(N);
  gradient_at_zero(grp, status.data(), nullptr, nullptr, static_cast<double>(N), grad.data());
  Eigen::VectorXd r(p);
  const kernel::Rows one{N, kernel::nblocks(N), 1, nullptr};
  each_gathered(x, rows, recipe, [&](int j, const double* xj) { r[j] = one.dot(xj, grad.data()); });
  return admission_level(r, nscale, wbeta, alpha);
}


// The sums sum_k x~_kj w_k of the standardised columns (x, order, recipe as
// mpathC's; w: a weight per row of order), each in the order of the rows, as
// the reference BLAS takes crossprod(x~, w).
Eigen::VectorXd mcrossC(TypedMatrix x, Eigen::VectorXi order, Eigen::MatrixXd recipe,
                        Eigen::VectorXd w) {
  const Check c("mcrossC");
  const std::vector<int> rows = file_rows(c, x, order, recipe);
  const int n = static_cast<int>(rows.size());
  c.length("w", w, "the rows of order", n);
  Eigen::VectorXd out(x.cols());
  each_gathered(x, rows, recipe, [&](int j, const double* xj) {
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += xj[k] * w[k];
    out[j] = s;
  });
  return out;
}

// foldmomentsC of the standardised columns (x, order, recipe as mpathC's;
// w and in per row of order, center per column), with its arithmetic.
List mfoldmomentsC(TypedMatrix x, Eigen::VectorXi order, Eigen::MatrixXd recipe,
                   Eigen::VectorXd w, Eigen::VectorXi in, Eigen::VectorXd center) {
  const Check c("mfoldmomentsC");
  const std::vector<int> rows = file_rows(c, x, order, recipe);
  const int n = static_cast<int>(rows.size()), p = static_cast<int>(x.cols());
  c.length("w", w, "the rows of order", n);
  c.length("in", in, "the rows of order", n);
  c.length("center", center, "the columns of x", p);
  Eigen::VectorXd ss(p), lo(p), hi(p);
  each_gathered(x, rows, recipe, [&](int j, const double* xj) {
    fold_column_moments(xj, n, center[j], w.data(), in.data(), ss[j], lo[j], hi[j]);
  });
  List out;
  out.add("ss", std::move(ss)).add("lo", std::move(lo)).add("hi", std::move(hi));
  return out;
}

// The recipes of the standardised columns of a block of x (n x q, read in
// place) as designC builds them with standardize = 1: position[j] is
// column j's place among the non-constant columns of the whole x (-1: a
// constant column).  designC reduces each column in a scratch vector placed
// as it would lie in a copy of the non-constant columns, which fixes the
// order of the vectorised sums; the same placement here gives the same
// centre, to the last bit.  Returns the q x 4 recipes (mapped.h).
Eigen::MatrixXd mrecipeC(ReadMatrix x, Eigen::VectorXi position) {
  const Check c("mrecipeC");
  const Eigen::Index n = x.rows(), q = x.cols();
  c.length("position", position, "the columns of x", q);
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(q, 4);
  const double rootn = std::sqrt(static_cast<double>(n));
  // the columns shared between threads, a scratch vector each
  const int threads = scan_threads(static_cast<int>(n), static_cast<int>(q));
  const Eigen::Index share = (q + threads - 1) / std::max(threads, 1);
  // an even stride keeps every share's scratch on a 16-byte boundary
  const Eigen::Index stride = n + 2 + n % 2;
  Eigen::VectorXd scratch(stride * threads);
  kernel::parallel_for(threads, threads, [&](int t) {
    double* mine = scratch.data() + t * stride;
    for (Eigen::Index j = t * share; j < std::min(q, (t + 1) * share); ++j) {
    if (position[j] < 0) continue;
    const double* xj = x.col(j).data();
    long double sum = 0.0L;
    for (Eigen::Index i = 0; i < n; ++i) sum += xj[i];
    const double center = static_cast<double>(sum / static_cast<long double>(n));
    Eigen::Map<Eigen::VectorXd> col(mine + (position[j] * n) % 2, n);
    std::copy(xj, xj + n, col.data());
    const double shift = col.sum() / static_cast<double>(n);
    col.array() -= shift;
    const double scale = std::sqrt(col.squaredNorm()) / rootn;
    if (!std::isfinite(center) || !std::isfinite(scale) || !(scale >= 1e-140)) {
      const ShrunkMoments sm = shrunk_moments(xj, n);
      out.row(j) << 2.0, sm.f, sm.mean, 1.0 / sm.sd;
      continue;
    }
    out.row(j) << 1.0, shift, 1.0 / scale, 0.0;
    }
  });
  return out;
}

}  // namespace velkan
