// Sparse covariates: the column source of the path driver for a compressed
// column x, and the design pass that builds it.
//
// The fits work on standardised columns x~_j = (x_j - c_j) / s_j.  A sparse
// column is never densified: c_j and s_j stay beside the stored values, and
// every sum over the rows is split into a sum over the stored entries and a
// whole-column total,
//   sum_k g_k x~_kj     = (sum_nz g_k x_kj - c_j G) / s_j,          G = sum_k g_k
//   sum_k w_k x~_kj^2   = (sum_nz w_k (x_kj - c_j)^2 + c_j^2 (W - W_nz)) / s_j^2,
// W = sum_k w_k and W_nz its part on the stored rows of column j (the second
// form keeps every term non-negative: no cancellation, whatever c_j).
//
// A move of beta_j by -d changes every row by a constant as well,
//   eta_k  -= d (x_kj - c_j) / s_j,   grad_k += d w_k (x_kj - c_j) / s_j;
// only the stored rows are written, and the constant parts are carried as
// two scalars: `shift`, with grad_k (true) = grad_k (stored) - w_k shift, and
// `pending`, added to eta on every row once per sweep (settle).  The log
// partial likelihood and its derivatives do not change when eta moves by a
// constant within a stratum, so eta could even keep the constant; adding it
// keeps eta the centred predictor that the dense fit has, far from the range
// where exp() overflows.  A visit of column j thus costs O(nnz_j).
#ifndef VELKAN_SPARSE_H
#define VELKAN_SPARSE_H

#include "velkan.h"
#include "debug.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velkan {
namespace sparse {

// The stored entries of column j: rows inner[outer[j] .. outer[j + 1] - 1]
// (0-based, increasing) with their values, of a compressed Eigen matrix or
// a view of one.  The matrix is read in place.
struct Matrix {
  int rows = 0, cols = 0;
  const int* outer = nullptr;
  const int* inner = nullptr;
  const double* value = nullptr;
  template <class Sparse>
  explicit Matrix(const Sparse& x)
      : rows(static_cast<int>(x.rows())), cols(static_cast<int>(x.cols())),
        outer(x.outerIndexPtr()), inner(x.innerIndexPtr()), value(x.valuePtr()) {}
  int begin(int j) const { return outer[j]; }
  int end(int j) const { return outer[j + 1]; }
  long nnz() const { return cols > 0 ? outer[cols] : 0; }
};

// The sum of n doubles, in order: the whole-column totals G and W, here and
// wherever a score is to match the sweep's to the last bit.
inline double total(const double* v, int n) {
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += v[k];
  return s;
}

// The score of a standardised column at the gradient grad (n rows) whose
// sum is G: sum_k grad_k x~_kj.  The admission test of the fits and the top
// of their path compute it here.
inline double score(const Matrix& x, int j, double c, double s, const double* grad, double G) {
  double a = 0.0;
  for (int e = x.begin(j); e < x.end(j); ++e) a += grad[x.inner[e]] * x.value[e];
  return (a - c * G) / s;
}

// The Euclidean norm of the fitting column (x_j - c) / s over the x.rows
// rows, the zeros that are not stored included, without overflow of its
// squares.
inline double column_norm(const Matrix& x, int j, double c, double s) {
  double top = std::abs(c);
  for (int e = x.begin(j); e < x.end(j); ++e) top = std::max(top, std::abs(x.value[e] - c));
  if (!(top > 0.0) || !std::isfinite(top)) return top / s;
  double ss = 0.0;
  for (int e = x.begin(j); e < x.end(j); ++e) {
    const double d = (x.value[e] - c) / top;
    ss += d * d;
  }
  ss += ((c / top) * (c / top)) * static_cast<double>(x.rows - (x.end(j) - x.begin(j)));
  return (top * std::sqrt(ss)) / s;
}

// The fitting column (x_j - c) / s on every one of the x.rows rows, into out.
inline void fill_column(const Matrix& x, int j, double c, double s, double* out) {
  std::fill(out, out + x.rows, (0.0 - c) / s);
  for (int e = x.begin(j); e < x.end(j); ++e) out[x.inner[e]] = (x.value[e] - c) / s;
}

// The column source of the engine for a sparse x (n x p, rows in the time
// order of the layout) with centres c and scales s (p each, s > 0).
// Contract with the driver:
//   refresh(grad, w)  after every evaluation of the derivatives: the stored
//                     grad is the true one again (shift 0), G and W are its
//                     and w's totals;
//   score(j, grad, w) the admission score of column j, after a refresh;
//   sums(j, ...)      v and r of the coordinate update of column j;
//   move(j, d, ...)   beta_j moved by -d: the stored rows of grad and eta,
//                     G, and the two constants;
//   settle(eta)       end of a sweep: eta on every row is exact again.
// No allocation: every call is O(nnz_j), settle and refresh O(n).
class Columns {
 public:
  static constexpr bool dense = false;
  Columns(const Matrix& x, const double* center, const double* scale)
      : x_(x), c_(center), s_(scale) {}

  int rows() const { return x_.rows; }
  // nonzeros per column, the work of one score (for the thread count)
  int work() const { return x_.cols > 0 ? static_cast<int>(x_.nnz() / x_.cols) + 1 : 1; }

  void refresh(const double* grad, const double* w) {
    G_ = total(grad, x_.rows);
    W_ = total(w, x_.rows);
    shift_ = 0.0;
  }

  // The driver scores only at fresh derivatives (after refresh), where the
  // stored grad is the true one.
  double score(int j, const double* grad, const double*) const {
    VELKAN_ASSERT(shift_ == 0.0);
    return sparse::score(x_, j, c_[j], s_[j], grad, G_);
  }

  // ||x~_j|| over the n rows.
  double norm(int j) const { return column_norm(x_, j, c_[j], s_[j]); }

  void sums(int j, const double* w, const double* grad, double& v, double& r) const {
    const double c = c_[j], s = s_[j];
    double a = 0.0, b = 0.0, q = 0.0, wn = 0.0;
    for (int e = x_.begin(j); e < x_.end(j); ++e) {
      const int k = x_.inner[e];
      const double xk = x_.value[e], wk = w[k], dk = xk - c;
      a += grad[k] * xk;
      b += wk * xk;
      q += (wk * dk) * dk;
      wn += wk;
    }
    r = ((a - shift_ * b) - c * (G_ - shift_ * W_)) / s;
    v = (q + (c * c) * std::max(W_ - wn, 0.0)) / (s * s);
    if (!std::isfinite(v) || s < 1e-140) {
      // a column of huge values, whose squares overflow, or of tiny ones,
      // whose squares underflow: on the fitting scale
      double qs = 0.0;
      for (int e = x_.begin(j); e < x_.end(j); ++e) {
        const double dk = (x_.value[e] - c) / s;
        qs += (w[x_.inner[e]] * dk) * dk;
      }
      v = qs + ((c / s) * (c / s)) * std::max(W_ - wn, 0.0);
    }
  }

  void move(int j, double d, const double* w, double* grad, double* eta) {
    const double ds = d / s_[j];
    double b = 0.0;
    for (int e = x_.begin(j); e < x_.end(j); ++e) {
      const int k = x_.inner[e];
      const double xk = x_.value[e], wxk = w[k] * xk;
      grad[k] += ds * wxk;
      eta[k] -= ds * xk;
      b += wxk;
    }
    G_ += ds * b;
    // the constant parts: -d w_k c / s on grad (G follows it through
    // shift), +d c / s on eta
    const double cs = ds * c_[j];
    shift_ += cs;
    pending_ += cs;
  }

  // Column j as the fit reads it, (x_j - c_j) / s_j on every row, into out
  // (n doubles): for the sweeps that need whole columns.
  void column(int j, double* out) const { fill_column(x_, j, c_[j], s_[j], out); }

  void settle(double* eta) {
    if (pending_ == 0.0) return;
    for (int k = 0; k < x_.rows; ++k) eta[k] += pending_;
    pending_ = 0.0;
  }

 private:
  Matrix x_;
  const double* c_;
  const double* s_;
  double G_ = 0.0, W_ = 0.0, shift_ = 0.0, pending_ = 0.0;
};

// The linear predictor of standardised sparse columns, eta += sum_j b_j x~_j
// over the columns listed (b_j = beta[j]): the stored rows take b_j / s_j
// x_kj, every row the constant -sum_j b_j c_j / s_j.  eta: x.rows entries.
inline void add_predictor(const Matrix& x, const double* center, const double* scale,
                          const double* beta, const int* cols, int ncols, double* eta) {
  double constant = 0.0;
  for (int a = 0; a < ncols; ++a) {
    const int j = cols[a];
    if (beta[j] == 0.0) continue;
    const double bs = beta[j] / scale[j];
    for (int e = x.begin(j); e < x.end(j); ++e) eta[x.inner[e]] += bs * x.value[e];
    constant -= bs * center[j];
  }
  if (constant != 0.0)
    for (int k = 0; k < x.rows; ++k) eta[k] += constant;
}

// The sparse column source of the local scheme (see the interface above
// LocalDenseColumns, columns.h): the raw values of a compressed column matrix
// standardised on the fly, x~_ij = (x_ij - center_j) / scale_j, never
// densified.  A visit of column j costs its stored entries: every sum over
// all rows splits into the stored rows and the others, on which x~_j is the
// constant -center_j / scale_j, and the part of the others is had from
// totals over all rows kept up to date (H = sum hs, U = sum u, G = sum g hs).
// A move along x~_j adds delta x_ij / scale_j to the stored rows of g and
// -delta center_j / scale_j to every row; the latter is kept as the shift K,
// f = g + K, which is folded into g at the start of every outer iteration.
// `center` and `scale` hold p entries.
struct LocalColumns {
  static constexpr bool exact = false;
  Matrix x;
  int n;
  const double* center;
  const double* scale;
  double K = 0.0, H = 0.0, U = 0.0, G = 0.0;
  const double* hs_ = nullptr;  // the curvature of the current iteration
  // sum hs x_j of the column summed last, which its move needs for G (the
  // scheme sums a column before it moves it, so a move rarely recomputes it)
  int cached = -1;
  double hx = 0.0;
  double rsum = 0.0;  // sum of the residual of the latest screening
  LocalColumns(const Matrix& x_, const Eigen::VectorXd& center_, const Eigen::VectorXd& scale_)
      : x(x_), n(x.rows), center(center_.data()), scale(scale_.data()) {}

  void model(const double* hs, const double* u, double* f) {
    hs_ = hs;
    H = U = G = 0.0;
    for (int i = 0; i < n; ++i) {
      f[i] += K;
      H += hs[i];
      U += u[i];
      G += f[i] * hs[i];
    }
    K = 0.0;
    cached = -1;
  }
  void sums(int j, const double* hs, const double* f, const double* u, double& a,
            double& b) {
    const double c = center[j];
    double hn = 0.0, hd2 = 0.0, hxj = 0.0, rn = 0.0, rd = 0.0;
    for (int e = x.begin(j); e < x.end(j); ++e) {
      const int i = x.inner[e];
      const double v = x.value[e], d = v - c;
      const double r = (f[i] + K) * hs[i] - u[i];
      hn += hs[i];
      hd2 += (hs[i] * d) * d;
      hxj += hs[i] * v;
      rn += r;
      rd += r * d;
    }
    const double s = scale[j], rtotal = G + K * H - U;
    a = (hd2 + (c * c) * (H - hn)) / (s * s);
    if (!std::isfinite(a) || s < 1e-140) {
      // a column of huge values, whose squares overflow, or of tiny ones,
      // whose squares underflow: on the fitting scale
      double q = 0.0;
      for (int e = x.begin(j); e < x.end(j); ++e) {
        const double d = (x.value[e] - c) / s;
        q += (hs[x.inner[e]] * d) * d;
      }
      a = q + ((c / s) * (c / s)) * (H - hn);
    }
    b = (rd - c * (rtotal - rn)) / s;
    cached = j;
    hx = hxj;
  }
  void move(int j, double delta, double* f) {
    if (cached != j) {
      hx = 0.0;
      for (int e = x.begin(j); e < x.end(j); ++e) hx += hs_[x.inner[e]] * x.value[e];
      cached = j;
    }
    const double step = delta / scale[j];
    for (int e = x.begin(j); e < x.end(j); ++e) f[x.inner[e]] += step * x.value[e];
    K -= step * center[j];
    G += step * hx;
  }
  void move_then_sums(int j, int next, const double* hs, const double* u, double delta,
                      double* f, double& a, double& b) {
    move(j, delta, f);
    sums(next, hs, f, u, a, b);
  }
  void residual(int m, const double* f, const double* hs, const double* u, double* resid) {
    for (int i = 0; i < m; ++i) resid[i] = (f[i] + K) * hs[i] - u[i];
    rsum = total(resid, m);
  }
  double product(int j, const double* resid) const {
    return score(x, j, center[j], scale[j], resid, rsum);
  }
  double norm(int j) const { return column_norm(x, j, center[j], scale[j]); }
  const double* full_column(int j, double* out) const {
    fill_column(x, j, center[j], scale[j], out);
    return out;
  }
  void before_products(const double* resid, int m) { rsum = total(resid, m); }
  void predict(const int* js, int nj, const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
    add_predictor(x, center, scale, beta.data(), js, nj, eta.data());
  }
  bool begin_scan(const double*, int, bool) { return false; }
  double scan(int j, const double* resid, bool, bool admitted, double, double current) const {
    return admitted ? current : product(j, resid);
  }
  void end_scan(bool) {}
  void admit(int, int) {}
};

}  // namespace sparse
}  // namespace velkan

#endif  // VELKAN_SPARSE_H
