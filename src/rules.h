// The boundary's argument rules: what the converted arguments of each
// function must satisfy before the function may run.
#ifndef VELKAN_RULES_H
#define VELKAN_RULES_H

#include "velkan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace velkan {

// A "dgCMatrix" whose slots do not describe a matrix.
struct SlotError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The slots of a "dgCMatrix" must describe a valid compressed column matrix
// before anything is built from them (or anything reads them in place).
template <class Ints, class Doubles>
void check_sparse_slots(const Ints& dim, const Ints& p, const Ints& i, const Doubles& x) {
  auto fail = [](const std::string& what) { throw SlotError(what); };
  if (dim.size() != 2 || dim[0] < 0 || dim[1] < 0)
    fail("\"Dim\" must hold two non-negative integers");
  const int ncol = dim[1];
  if (p.size() != static_cast<Eigen::Index>(ncol) + 1)
    fail("\"p\" has " + std::to_string(p.size()) + " entries but the matrix has " +
         std::to_string(ncol) + " columns (it needs one more)");
  if (p[0] != 0) fail("\"p\" must start at 0");
  if (i.size() != x.size())
    fail("\"i\" has " + std::to_string(i.size()) + " entries but \"x\" has " +
         std::to_string(x.size()));
  if (p[ncol] != i.size())
    fail("\"p\" ends at " + std::to_string(p[ncol]) + " but there are " +
         std::to_string(i.size()) + " stored entries");
  for (int j = 0; j < ncol; ++j)
    if (p[j + 1] < p[j]) fail("\"p\" must not decrease");
  for (int j = 0; j < ncol; ++j) {
    for (int k = p[j]; k < p[j + 1]; ++k) {
      if (i[k] < 0 || i[k] >= dim[0])
        fail("row index " + std::to_string(i[k]) + " in column " + std::to_string(j + 1) +
             " is outside 0 ... " + std::to_string(dim[0] - 1));
      if (k > p[j] && i[k] <= i[k - 1])
        fail("row indices must increase strictly within column " + std::to_string(j + 1));
    }
  }
}

// ---------------------------------------------------------------------------
// The checks that the rules are written in.  Each failure names the function,
// the argument and what is wrong, in the caller's terms (1-based positions).
class Check {
 public:
  explicit Check(const char* fn) : fn_(fn) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(std::string(fn_) + ": " + what);
  }

  // A count that must not be negative.
  void count(const char* name, long n) const {
    if (n < 0) fail(std::string(name) + " is " + num(n) + " but must not be negative");
  }
  // The rows of a fit: a path on no rows would report a "result" of zeros
  // (or an iteration limit), so none is fitted.
  void fit_rows(const char* name, long n) const {
    if (n == 0) fail(std::string(name) + " is 0: a fit needs at least one row");
  }
  void positive(const char* name, long n) const {
    if (n < 1) fail(std::string(name) + " is " + num(n) + " but must be at least 1");
  }
  // A vector with exactly / at least n entries.
  template <typename V>
  void length(const char* name, const V& v, const char* dim, long n) const {
    if (v.size() != n)
      fail(std::string(name) + " has " + num(v.size()) + " entries but " + dim + " is " + num(n));
  }
  template <typename V>
  void at_least(const char* name, const V& v, const char* dim, long n) const {
    if (v.size() < n)
      fail(std::string(name) + " has " + num(v.size()) + " entries but " + dim + " is " + num(n));
  }
  // A matrix of rows x cols; cols < 0 leaves the columns free.
  template <typename M>
  void matrix(const char* name, const M& m, const char* rdim, long rows, const char* cdim,
              long cols) const {
    if (m.rows() != rows)
      fail(std::string(name) + " has " + num(m.rows()) + " rows but " + rdim + " is " + num(rows));
    if (cols >= 0 && m.cols() != cols)
      fail(std::string(name) + " has " + num(m.cols()) + " columns but " + cdim + " is " +
           num(cols));
  }

  // A matrix of at least rows x cols (exactly rows if exact_rows); what lies
  // beyond is not read.
  template <typename M>
  void wider(const char* name, const M& m, const char* rdim, long rows, bool exact_rows,
             const char* cdim, long cols) const {
    if (exact_rows ? m.rows() != rows : m.rows() < rows)
      fail(std::string(name) + " has " + num(m.rows()) + " rows but " + rdim + " is " + num(rows));
    if (m.cols() < cols)
      fail(std::string(name) + " has " + num(m.cols()) + " columns but " + cdim + " is " + num(cols));
  }

  // A time-group layout over n observations: every group vector holds at
  // least ngroup entries, the counts are non-negative, the events of a group
  // are at most its size, and every position a group names lies in 1 .. n.
  // Functions that never read the event counts pass nevent = nullptr.
  void groups(const char* suffix, const Eigen::VectorXi& nobs, const Eigen::VectorXi* nevent,
              const Eigen::VectorXi& gstart, int ngroup, const char* ndim, long n) const {
    const std::string sfx(suffix), ng = "ngroup" + sfx;
    count(ng.c_str(), ngroup);
    at_least(("nobs" + sfx).c_str(), nobs, ng.c_str(), ngroup);
    if (nevent) at_least(("nevent" + sfx).c_str(), *nevent, ng.c_str(), ngroup);
    at_least(("gstart" + sfx).c_str(), gstart, ng.c_str(), ngroup);
    // The scan over every group of every call stays free of message
    // building; the first bad group, if any, is described afterwards.
    int g = 0;
    for (; g < ngroup; ++g) {
      const long first = gstart[g], size = nobs[g];
      if (size < 0 || (nevent && ((*nevent)[g] < 0 || (*nevent)[g] > size)) ||
          (size > 0 && (first < 1 || first + size - 1 > n)))
        break;
    }
    if (g < ngroup) bad_group(sfx, nobs, nevent, gstart, g, ndim, n);
  }

  [[noreturn]] void bad_group(const std::string& sfx, const Eigen::VectorXi& nobs,
                              const Eigen::VectorXi* nevent, const Eigen::VectorXi& gstart,
                              int g, const char* ndim, long n) const {
    const std::string at = "[" + num(g + 1) + "]";
    if (nobs[g] < 0) fail("nobs" + sfx + at + " is " + num(nobs[g]) + " but must not be negative");
    if (nevent && ((*nevent)[g] < 0 || (*nevent)[g] > nobs[g]))
      fail("nevent" + sfx + at + " is " + num((*nevent)[g]) + " but must lie in 0 ... nobs" + sfx +
           at + " = " + num(nobs[g]));
    const long first = gstart[g], last = first + static_cast<long>(nobs[g]) - 1;
    fail("group " + num(g + 1) + " covers positions " + num(first) + " ... " + num(last) + " but " +
         ndim + " is " + num(n));
  }

  // Neighbour table of the network fits: column j lists nadj[j] 1-based
  // neighbour indices (whole numbers stored as doubles) in 1 .. p.
  void neighbours(const Eigen::MatrixXd& loc, const Eigen::VectorXi& nadj, int p) const {
    length("nadj", nadj, "p", p);
    if (loc.cols() != p)
      fail("loc has " + num(loc.cols()) + " columns but p is " + num(p));
    long total = 0;
    for (int j = 0; j < p; ++j) {
      total += nadj[j];
      if (nadj[j] < 0 || nadj[j] > loc.rows())
        fail("nadj[" + num(j + 1) + "] is " + num(nadj[j]) + " but must lie in 0 ... " +
             num(loc.rows()) + ", the rows of loc");
      for (int t = 0; t < nadj[j]; ++t) {
        const double k = loc(t, j);
        if (!(k >= 1 && k < p + 1.0))
          fail("loc[" + num(t + 1) + ", " + num(j + 1) + "] is " + std::to_string(k) +
               " but neighbour indices must lie in 1 ... p = " + num(p));
      }
      // The neighbour table of the fits counts its entries with int.
      if (total > std::numeric_limits<int>::max())
        fail("the neighbour lists hold more than " + num(std::numeric_limits<int>::max()) +
             " entries in total");
    }
  }

  // The network of a general path: none when nadj is empty, else a checked
  // neighbour table and a p x p Omega.  Returns whether there is one.
  template <typename M>
  bool network(const M& Omega, const Eigen::MatrixXd& loc, const Eigen::VectorXi& nadj,
               int p) const {
    if (nadj.size() == 0) return false;
    neighbours(loc, nadj, p);
    matrix("Omega", Omega, "p", p, "p", p);
    finite("Omega", Omega);
    return true;
  }

  // The standardisation a fit applies to its columns, (x_j - center_j) scale_j:
  // p finite centres and p finite, positive scales.
  void standardisation(const Eigen::VectorXd& center, const Eigen::VectorXd& scale,
                       long p) const {
    length("center", center, "p", p);
    length("scale", scale, "p", p);
    for (long j = 0; j < p; ++j)
      if (!(std::isfinite(center[j]) && std::isfinite(scale[j]) && scale[j] > 0))
        fail("center[" + num(j + 1) + "] and scale[" + num(j + 1) +
             "] must be finite, the scale positive");
  }

  void not_nan(const char* name, double v) const {
    if (std::isnan(v)) fail(std::string(name) + " is not a number");
  }
  // The first n entries of v must be numbers.
  void no_nan(const char* name, const Eigen::VectorXd& v, long n) const {
    for (long i = 0; i < n && i < v.size(); ++i)
      if (std::isnan(v[i]))
        fail(std::string(name) + "[" + num(i + 1) + "] is not a number");
  }

  // 1-based row indices of a matrix of n rows.
  void rows(const char* name, const Eigen::VectorXi& index, long n) const {
    for (long i = 0; i < index.size(); ++i)
      if (index[i] < 1 || index[i] > n)
        fail(at(name, i) + " is " + num(index[i]) + " but row indices must lie in 1 ... " + num(n));
  }

  // 0-based column indices of the first n entries of `index`.
  void columns(const char* name, const Eigen::VectorXi& index, long n, long p) const {
    for (long i = 0; i < n; ++i)
      if (index[i] < 0 || index[i] >= p)
        fail(std::string(name) + "[" + num(i + 1) + "] is " + num(index[i]) +
             " but column indices must lie in 0 ... " + num(p - 1));
  }

  // The settings and data that a fit would otherwise accept and report as a
  // converged result nobody could want.

  // A count given as NA (an int NA is the smallest int, which every count
  // test above already refuses; this names it where any value is allowed).
  void not_na(const char* name, int v) const {
    if (v == R_NaInt) fail(std::string(name) + " is NA");
  }
  // The elastic-net mix: a number in [0, 1].
  // The settings of a whole-sample path on a general layout (gpathC and its
  // sparse form): p covariates, nlambda levels.
  void general_path(double alpha, const Eigen::VectorXd& lambda, int nlambda,
                    const Eigen::VectorXd& wbeta, long p, double nscale, int maxit) const {
    mix("alpha", alpha);
    count("nlambda", nlambda);
    at_least("lambda", lambda, "nlambda", nlambda);
    levels("lambda", lambda, nlambda);
    length("wbeta", wbeta, "p", p);
    weights("wbeta", wbeta);
    if (!(std::isfinite(nscale) && nscale > 0)) fail("nscale must be finite and positive");
    not_na("maxit", maxit);
  }
  // The L1-type part of a path: penalty 0 (the lasso), 1 (MCP, gamma > 1) or
  // 2 (SCAD, gamma > 2), gamma finite (the lasso ignores it).
  void concavity(int penalty, double gamma) const {
    if (penalty < 0 || penalty > 2)
      fail("penalty is " + num(penalty) + " but must be 0 (lasso), 1 (MCP) or 2 (SCAD)");
    if (penalty == 0) return;
    const double least = penalty == 1 ? 1.0 : 2.0;
    if (!(std::isfinite(gamma) && gamma > least))
      fail("gamma is " + real(gamma) + " but must be finite and above " + real(least) +
           (penalty == 1 ? " for MCP" : " for SCAD"));
  }
  // Box limits of the coefficients (both empty: none): p each, lower <= 0
  // <= upper.  Returns whether there are limits.
  bool limits(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, long p) const {
    if (lower.size() == 0 && upper.size() == 0) return false;
    length("lower", lower, "p", p);
    length("upper", upper, "p", p);
    for (long j = 0; j < p; ++j)
      if (!(lower[j] <= 0.0 && upper[j] >= 0.0))
        fail("lower must be <= 0 and upper >= 0 (and neither NaN) for every covariate");
    return true;
  }
  void mix(const char* name, double v) const {
    not_nan(name, v);
    if (!(v >= 0 && v <= 1)) fail(std::string(name) + " is " + real(v) + " but must lie in [0, 1]");
  }
  // Penalty levels: the first n entries are numbers, none negative.
  void levels(const char* name, const Eigen::VectorXd& v, long n) const {
    no_nan(name, v, n);
    for (long i = 0; i < n && i < v.size(); ++i)
      if (v[i] < 0) fail(at(name, i) + " is " + real(v[i]) + " but penalty levels must not be negative");
  }
  // Penalty weights: none NaN or negative.  Inf is a weight: it keeps the
  // covariate out of the model.
  void weights(const char* name, const Eigen::VectorXd& v) const {
    for (Eigen::Index i = 0; i < v.size(); ++i)
      if (!(v[i] >= 0))
        fail(at(name, i) + " is " + real(v[i]) +
             " but penalty weights must not be negative or NaN (Inf keeps a covariate out)");
  }
  // The event indicator: every entry 0 or 1.
  void indicator(const char* name, const Eigen::VectorXd& v) const {
    for (Eigen::Index i = 0; i < v.size(); ++i)
      if (!(v[i] == 0 || v[i] == 1)) fail(at(name, i) + " is " + real(v[i]) + " but must be 0 or 1");
  }
  // Kernel weights and weighted event counts: the first n entries finite
  // and not negative.
  void kernel(const char* name, const Eigen::VectorXd& v, long n) const {
    for (long i = 0; i < n && i < v.size(); ++i)
      if (!(std::isfinite(v[i]) && v[i] >= 0))
        fail(at(name, i) + " is " + real(v[i]) + " but must be finite and not negative");
  }
  // The curvature of the local fits squares the kernel-weighted risk-set
  // sums; the largest of them, at eta = 0, is the total weight.  Weights
  // whose total squares to infinity would give a NaN curvature and a fit of
  // zeros reported as converged, so they are refused (not rescaled: the local
  // likelihood is not invariant under a common factor of the weights).
  void kernel_total(const char* name, const Eigen::VectorXd& v) const {
    const double limit = std::sqrt(std::numeric_limits<double>::max());
    if (!(v.sum() <= limit))
      fail(std::string(name) + " sums to " + real(v.sum()) + ", more than " + real(limit) +
           ": the squared risk-set sums of the curvature would overflow");
  }
  // Finite entries in the leading rows x cols block, the part a function
  // reads.
  template <typename M>
  void finite(const char* name, const M& m, long rows, long cols) const {
    const auto block = m.topLeftCorner(rows, cols);
    if (block.allFinite()) return;
    for (long j = 0; j < cols; ++j)
      for (long i = 0; i < rows; ++i)
        if (!std::isfinite(block(i, j)))
          fail(std::string(name) + "[" + num(i + 1) + ", " + num(j + 1) + "] is " + real(block(i, j)) +
               " but must be finite");
  }
  template <typename M>
  void finite(const char* name, const M& m) const { finite(name, m, m.rows(), m.cols()); }
  // The first non-finite entry of column j (0-based) of a matrix argument.
  template <typename C>
  void finite_column(const char* name, const C& col, long j) const {
    for (Eigen::Index i = 0; i < col.size(); ++i)
      if (!std::isfinite(col[i]))
        fail(std::string(name) + "[" + num(i + 1) + ", " + num(j + 1) + "] is " + real(col[i]) +
             " but must be finite");
  }
  // ... in the columns named by the first n (valid) 0-based indices.
  template <typename M>
  void finite_columns(const char* name, const M& m, const Eigen::VectorXi& index,
                      long n) const {
    for (long t = 0; t < n; ++t) {
      const auto col = m.col(index[t]);
      if (col.allFinite()) continue;
      for (Eigen::Index i = 0; i < m.rows(); ++i)
        if (!std::isfinite(col[i]))
          fail(std::string(name) + "[" + num(i + 1) + ", " + num(index[t] + 1) + "] is " +
               real(col[i]) + " but must be finite");
    }
  }
  void finite(const char* name, const ReadSparse& m) const {
    for (Eigen::Index j = 0; j < m.outerSize(); ++j)
      for (SparseView::InnerIterator it(m, j); it; ++it)
        if (!std::isfinite(it.value()))
          fail(std::string(name) + "[" + num(it.row() + 1) + ", " + num(j + 1) + "] is " +
               real(it.value()) + " but must be finite");
  }
  void finite(const char* name, const Eigen::SparseMatrix<double>& m) const {
    for (Eigen::Index j = 0; j < m.outerSize(); ++j)
      for (Eigen::SparseMatrix<double>::InnerIterator it(m, j); it; ++it)
        if (!std::isfinite(it.value()))
          fail(std::string(name) + "[" + num(it.row() + 1) + ", " + num(j + 1) + "] is " +
               real(it.value()) + " but must be finite");
  }
  // The covariate signs of a network: every entry -1 or 1.  Any other factor
  // would scale the edges of its covariate and give a form that is no longer
  // the identity minus a normalised adjacency.
  void signs(const char* name, const Eigen::VectorXi& v) const {
    for (Eigen::Index i = 0; i < v.size(); ++i)
      if (v[i] != 1 && v[i] != -1) fail(at(name, i) + " is " + num(v[i]) + " but must be -1 or 1");
  }

  // The design of a fit: finite entries in the leading rows x cols block,
  // and columns small enough for the curvature of the coordinate updates.
  // That curvature is sum_i w_i x_ij^2 with every w_i at most `bound`; a
  // column whose sum overflows would get the update 0 / Inf and stay at zero
  // whatever its score, a wrong fit reported as converged.  One pass over
  // the block: a finite sum of squares also shows that the column is finite.
  template <typename M>
  void design(const char* name, const M& m, long rows, long cols, double bound) const {
    const auto block = m.topLeftCorner(rows, cols);
    const double limit = std::numeric_limits<double>::max() / std::max(bound, 1.0);
    for (long j = 0; j < cols; ++j) {
      const auto col = block.col(j);
      if (col.squaredNorm() <= limit) continue;
      if (!col.allFinite()) finite_column(name, col, j);
      // Finite entries whose squares overflow: the norm without overflow.
      const double norm = col.stableNorm();
      if (norm <= std::sqrt(limit)) continue;
      fail(std::string(name) + "[, " + num(j + 1) + "] has a Euclidean norm of " + real(norm) +
           ", more than the " + real(std::sqrt(limit)) +
           " that the curvature sums of the fit can take: rescale the column");
    }
  }
  // The largest curvature weight of the local fits, |h_i| / nscale: at most
  // the total event weight over nscale.  Entries that the kernel rules refuse
  // are left out here.
  static double event_weight(const Eigen::VectorXd& wevent, long ngroup, int nscale) {
    double total = 0.0;
    for (long g = 0; g < ngroup && g < wevent.size(); ++g)
      if (std::isfinite(wevent[g]) && wevent[g] > 0) total += wevent[g];
    return total / std::max(nscale, 1);
  }

  // R's integer NA arrives as the smallest int.
  static std::string num(long v) { return v == R_NaInt ? std::string("NA") : std::to_string(v); }
  // A double as R prints it, near enough.
  static std::string real(double v) {
    if (std::isnan(v)) return R_IsNA(v) ? "NA" : "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
  }
  static std::string at(const char* name, long i) { return std::string(name) + "[" + num(i + 1) + "]"; }

 private:
  const char* fn_;
};

// Per-function rules, checked on the converted arguments before the function
// runs.  A function without rules of its own has none.
template <auto F>
struct Rules {
  template <typename... T>
  static void check(const char*, const T&...) {}
};

// VELKAN_RULES(function, (parameters as the function names them), checks...)
#define VELKAN_RULES(fn, params, ...)                                        \
  template <>                                                                \
  struct Rules<&fn> {                                                        \
    template <typename... T>                                                 \
    static void check(const char* name, const T&... args) {                  \
      const Check c(name);                                                   \
      [&c] params { __VA_ARGS__ }(args...);                                  \
    }                                                                        \
  };

// A dense matrix argument, copied or read in place (ReadMatrix).
using MatD = Eigen::Ref<const Eigen::MatrixXd>;
using MatS = Eigen::SparseMatrix<double>;
using MatSR = ReadSparse;
using VecD = Eigen::VectorXd;
using VecI = Eigen::VectorXi;
using ArrD = Eigen::ArrayXd;

// Shared by every penalized path: the sizes of the training data and the
// path settings.  A NaN alpha or level admits nothing, leaves the likelihood
// unchanged and so passes the convergence test at once: the fit would report
// a converged level with every coefficient 0.  So would a negative level or a
// mix outside [0, 1] (no threshold any score can pass, or one every score
// passes with a negative ridge term), a NaN or negative penalty weight, a
// status other than 0 or 1, an nscale that divides by zero or flips the
// likelihood's sign, and a covariate with a non-finite entry (held at 0, and
// left out by the largest level).  All are refused.  The rows of x are checked
// by each family (the network fits accept more rows than they read), and its
// content after its shape.
#define VELKAN_PATH_SETTINGS                                                 \
  c.count("N", N); c.fit_rows("N", N);                                       \
  c.count("p", p); c.count("nlambda", nlambda);                              \
  c.length("status", status, "N", N);                                        \
  c.at_least("lambda", lambda, "nlambda", nlambda);                          \
  c.levels("lambda", lambda, nlambda);                                       \
  c.mix("alpha", alpha);                                                     \
  c.length("wbeta", wbeta, "p", p);                                          \
  c.weights("wbeta", wbeta);                                                 \
  c.indicator("status", status);                                             \
  c.positive("nscale", nscale);
#define VELKAN_PATH_RULES(bound)                                             \
  c.count("N", N); c.count("p", p);                                          \
  c.matrix("x", x, "N", N, "p", p);                                          \
  VELKAN_PATH_SETTINGS c.design("x", x, N, p, bound);
// The whole-sample fits define a limit of 0 evaluations (or fewer): one
// evaluation, then flag 1 unless it converged.  Only NA is refused.
#define VELKAN_WHOLE_SAMPLE_RULES c.not_na("maxit", maxit);
// The evaluation data of the cross-validated whole-sample fits: exactly Nf
// rows, at least the p columns that are read.
#define VELKAN_EVAL_RULES                                                    \
  c.count("Nf", Nf);                                                         \
  c.wider("xf", xf, "Nf", Nf, true, "p", p);                                 \
  c.finite("xf", xf, Nf, p);                                                 \
  c.groups("f", nobsf, &neventf, gstartf, ngroupf, "Nf", Nf);
// ... and of the cross-validated local fits, with their kernel weights.
#define VELKAN_LOCAL_EVAL_RULES                                              \
  c.count("Nf", Nf);                                                         \
  c.matrix("xf", xf, "Nf", Nf, "p", p);                                      \
  c.finite("xf", xf);                                                        \
  c.groups("f", nobsf, &neventf, gstartf, ngroupf, "Nf", Nf);                \
  c.length("kweightf", kweightf, "Nf", Nf);                                  \
  c.kernel("kweightf", kweightf, Nf);
// Kernel weights and weighted event counts of the local fits.
#define VELKAN_KERNEL_RULES                                                  \
  c.length("kweight", kweight, "N", N);                                      \
  c.at_least("wevent", wevent, "ngroup", ngroup);                            \
  c.kernel("kweight", kweight, N);                                           \
  c.kernel("wevent", wevent, ngroup);
#define VELKAN_LOCAL_RULES                                                   \
  VELKAN_KERNEL_RULES c.kernel_total("kweight", kweight);                    \
  c.positive("maxit", maxit);

VELKAN_RULES(velkan::designC, (const MatD& x, const VecI& rows, int), c.rows("rows", rows, x.rows());)
VELKAN_RULES(velkan::sdesignC, (const MatSR& x, const VecI& rows, int, const VecD& weights),
  c.rows("rows", rows, x.rows());
  if (weights.size() > 0) { c.length("weights", weights, "the rows of x", x.rows()); c.kernel("weights", weights, x.rows()); })
VELKAN_RULES(velkan::sscoreC, (const MatSR& x, const VecD& center, const VecD& scale, const VecD& grad),
  c.length("center", center, "the columns of x", x.cols());
  c.length("scale", scale, "the columns of x", x.cols());
  c.length("grad", grad, "the rows of x", x.rows());)

VELKAN_RULES(velkan::OmegaC, (const MatD& adj, const VecI& sgn),
  c.matrix("adj", adj, "the length of sgn", sgn.size(), "the length of sgn", sgn.size());
  c.finite("adj", adj);
  c.signs("sgn", sgn);)

VELKAN_RULES(velkan::OmegaSC, (const MatS& adj, const VecI& sgn),
  c.matrix("adj", adj, "the length of sgn", sgn.size(), "the length of sgn", sgn.size());
  c.finite("adj", adj);
  c.signs("sgn", sgn);)

VELKAN_RULES(velkan::max_lambdaC,
  (const MatD& x, const VecD& status, int N, const VecI& nobs, const VecI& nevent,
   const VecI& gstart, int ngroup, double alpha, const VecD& wbeta, int nscale),
  c.count("N", N);
  c.matrix("x", x, "N", N, "", -1);
  c.length("status", status, "N", N);
  c.length("wbeta", wbeta, "the number of columns of x", x.cols());
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);
  c.mix("alpha", alpha); c.weights("wbeta", wbeta); c.indicator("status", status);
  c.positive("nscale", nscale); c.finite("x", x);)

VELKAN_RULES(velkan::pletaCm,
  (const VecD& eta, const VecD& exb, const VecI& nobs, const VecI& nevent, const VecI& gstart,
   int ngroup, int, int),
  c.length("exb", exb, "the length of eta", eta.size());
  c.groups("", nobs, &nevent, gstart, ngroup, "the length of eta", eta.size());)

VELKAN_RULES(velkan::cvtrimC,
  (const VecD& coef, int ncoef, int nout, const VecI& cindex, const MatD& xf, int Nf,
   const VecI& nobsf, const VecI& neventf, const VecI& gstartf, int ngroupf, const MatD& x,
   int N, const VecI& nobs, const VecI& nevent, const VecI& gstart, int ngroup, int, int),
  c.count("ncoef", ncoef); c.count("N", N); c.count("Nf", Nf);
  c.not_na("nout", nout);
  if (nout >= 1 && ncoef > nout)
    c.fail("ncoef is " + Check::num(ncoef) + " but nout is " + Check::num(nout));
  c.at_least("coef", coef, "ncoef", ncoef);
  c.at_least("cindex", cindex, "ncoef", ncoef);
  c.matrix("x", x, "N", N, "", -1);
  c.matrix("xf", xf, "Nf", Nf, "the number of columns of x", x.cols());
  c.columns("cindex", cindex, ncoef, x.cols());
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);
  c.groups("f", nobsf, &neventf, gstartf, ngroupf, "Nf", Nf);
  c.finite_columns("x", x, cindex, ncoef); c.finite_columns("xf", xf, cindex, ncoef);)

VELKAN_RULES(velkan::durmelC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, int N, const VecI& nobs, const VecI& nevent, const VecI& gstart,
   int ngroup, int p, int nscale, double, int maxit, int),
  VELKAN_PATH_RULES(N) VELKAN_WHOLE_SAMPLE_RULES
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);)

VELKAN_RULES(velkan::cvdurmelC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, int N, const VecI& nobs, const VecI& nevent, const VecI& gstart,
   int ngroup, int p, int nscale, double, int maxit, int, const MatD& xf, int Nf,
   const VecI& nobsf, const VecI& neventf, const VecI& gstartf, int ngroupf),
  VELKAN_PATH_RULES(N) VELKAN_WHOLE_SAMPLE_RULES
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);
  VELKAN_EVAL_RULES)

// The network fits read the first N rows and p columns of x, whatever more
// it holds.
#define VELKAN_NETWORK_RULES                                                 \
  c.count("N", N); c.count("p", p);                                          \
  c.wider("x", x, "N", N, false, "p", p);                                    \
  VELKAN_PATH_SETTINGS c.design("x", x, N, p, N);                            \
  VELKAN_WHOLE_SAMPLE_RULES                                                  \
  c.matrix("Omega", Omega, "p", p, "p", p);                                  \
  c.finite("Omega", Omega);                                                  \
  c.neighbours(loc, nadj, p);                                                \
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);

VELKAN_RULES(velkan::velkanC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, const MatS& Omega, const MatD& loc, const VecI& nadj, int N,
   const VecI& nobs, const VecI& nevent, const VecI& gstart, int ngroup, int p, int nscale,
   double, int maxit, int),
  VELKAN_NETWORK_RULES)

VELKAN_RULES(velkan::cvvelkanC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, const MatS& Omega, const MatD& loc, const VecI& nadj, int N,
   const VecI& nobs, const VecI& nevent, const VecI& gstart, int ngroup, int p, int nscale,
   double, int maxit, int, const MatD& xf, int Nf, const VecI& nobsf, const VecI& neventf,
   const VecI& gstartf, int ngroupf),
  VELKAN_NETWORK_RULES
  VELKAN_EVAL_RULES)

VELKAN_RULES(velkan::max_loclambdaC,
  (const MatD& x, const VecD& status, const VecD& kweight, const VecD& wevent, int N,
   const VecI& nobs, const VecI&, const VecI& gstart, int ngroup, double alpha,
   const VecD& wbeta, int nscale),
  c.count("N", N);
  c.matrix("x", x, "N", N, "", -1);
  c.length("status", status, "N", N);
  c.length("kweight", kweight, "N", N);
  c.at_least("wevent", wevent, "ngroup", ngroup);
  c.length("wbeta", wbeta, "the number of columns of x", x.cols());
  c.groups("", nobs, nullptr, gstart, ngroup, "N", N);
  c.mix("alpha", alpha); c.weights("wbeta", wbeta); c.indicator("status", status);
  c.positive("nscale", nscale); c.finite("x", x);
  c.kernel("kweight", kweight, N); c.kernel("wevent", wevent, ngroup);)

VELKAN_RULES(velkan::alocletaC,
  (const ArrD& eta, const VecD& status, const VecD& kweight, const VecD& wevent, int N,
   const VecI& nobs, const VecI&, const VecI& gstart, int ngroup),
  c.count("N", N);
  c.length("eta", eta, "N", N);
  c.length("status", status, "N", N);
  VELKAN_KERNEL_RULES
  c.groups("", nobs, nullptr, gstart, ngroup, "N", N);
  c.indicator("status", status);
  c.kernel_total("kweight", kweight);)

VELKAN_RULES(velkan::locletaC,
  (const ArrD& eta, const VecD& kweight, const VecI& nobs, const VecI& nevent,
   const VecI& gstart, int ngroup),
  c.length("kweight", kweight, "the length of eta", eta.size());
  c.groups("", nobs, &nevent, gstart, ngroup, "the length of eta", eta.size());
  c.kernel("kweight", kweight, kweight.size());)

VELKAN_RULES(velkan::loceobjF,
  (const VecD& beta, const ArrD& eta, const VecD& penv, double, const VecD& kweight,
   const VecI& nobs, const VecI& nevent, const VecI& gstart, int ngroup, int nscale),
  c.length("penv", penv, "the length of beta", beta.size());
  c.length("kweight", kweight, "the length of eta", eta.size());
  c.groups("", nobs, &nevent, gstart, ngroup, "the length of eta", eta.size());
  c.kernel("kweight", kweight, kweight.size());
  c.positive("nscale", nscale);)

VELKAN_RULES(velkan::loclbetaC,
  (const VecD& beta, const MatD& x, const VecD& kweight, int N, const VecI& nobs,
   const VecI& nevent, const VecI& gstart, int ngroup),
  c.count("N", N);
  c.matrix("x", x, "N", N, "the length of beta", beta.size());
  c.length("kweight", kweight, "N", N);
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);
  c.kernel("kweight", kweight, N);
  c.finite("x", x);)

#define VELKAN_LOCAL_PATH_RULES                                              \
  VELKAN_PATH_RULES(Check::event_weight(wevent, ngroup, nscale))             \
  VELKAN_LOCAL_RULES                                                         \
  c.groups("", nobs, &nevent, gstart, ngroup, "N", N);

VELKAN_RULES(velkan::lodurmelC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, const VecD& kweight, const VecD& wevent, int N, const VecI& nobs,
   const VecI& nevent, const VecI& gstart, int ngroup, int p, int nscale, double, double,
   int maxit),
  VELKAN_LOCAL_PATH_RULES)

VELKAN_RULES(velkan::cvlodurmelC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, const VecD& kweight, const VecD& wevent, int N, const VecI& nobs,
   const VecI& nevent, const VecI& gstart, int ngroup, int p, int nscale, double, double,
   int maxit, const MatD& xf, const VecD& kweightf, int Nf, const VecI& nobsf,
   const VecI& neventf, const VecI& gstartf, int ngroupf),
  VELKAN_LOCAL_PATH_RULES
  VELKAN_LOCAL_EVAL_RULES)

#define VELKAN_LOCAL_NETWORK_RULES                                           \
  VELKAN_LOCAL_PATH_RULES                                                    \
  c.matrix("Lap", Lap, "p", p, "p", p);                                      \
  c.matrix("Omega", Omega, "p", p, "p", p);                                  \
  c.finite("Lap", Lap); c.finite("Omega", Omega);

VELKAN_RULES(velkan::lovelkanC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, const MatD& Lap, const MatD& Omega, const VecD& kweight,
   const VecD& wevent, int N, const VecI& nobs, const VecI& nevent, const VecI& gstart,
   int ngroup, int p, int nscale, double, double, int maxit),
  VELKAN_LOCAL_NETWORK_RULES)

VELKAN_RULES(velkan::cvlovelkanC,
  (const MatD& x, const VecD& status, double alpha, const VecD& lambda, int nlambda,
   const VecD& wbeta, const MatD& Lap, const MatD& Omega, const VecD& kweight,
   const VecD& wevent, int N, const VecI& nobs, const VecI& nevent, const VecI& gstart,
   int ngroup, int p, int nscale, double, double, int maxit, const MatD& xf,
   const VecD& kweightf, int Nf, const VecI& nobsf, const VecI& neventf, const VecI& gstartf,
   int ngroupf),
  VELKAN_LOCAL_NETWORK_RULES
  VELKAN_LOCAL_EVAL_RULES)

}  // namespace velkan

#endif  // VELKAN_RULES_H
