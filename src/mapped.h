// The column source of the path driver for a file-backed x read through the
// sort order, with no sorted copy of it.
//
// The file holds x as given (N rows in the data's order, p columns, column
// after column), mapped read-only, its entries of any of the element types
// of a big.matrix (velkan.h): each entry is read as the double it holds,
// static_cast<double>(v), exactly as R reads the big.matrix.  The element
// type is looked at once per column; the loops over a column's entries
// are compiled for each type.  The fit's rows are rows
// order[0 .. n-1] of the file, in the time order of the layout, and its
// column j is the standardised column the design pass describes by its
// recipe (kind, a, b, c), applied to every entry v of the file's column:
//   0  a constant column: 0
//   1  (v - a) * b        centred and scaled, b = 1 / sd
//   2  (v * a - b) * c    the same on the column scaled by a power of two a
//   3  v - a              centred only
//   4  (v - a) / b        the weighted moments
// These are the operations of the design pass, so a column built here holds
// the doubles a sorted copy of the standardised x would hold, to the last bit.
//
// Contract with the driver (that of sparse::Columns):
//   refresh(grad, w)  after every evaluation of the derivatives: grad is laid
//                     out in the file's row order (zero on the rows the fit
//                     does not hold), for the scans;
//   score(j, ...)     the admission score of column j, read once from the
//                     file in its own order (sequential, never gathered);
//   norm, sums, move, column
//                     on the admitted column gathered into the fit's order,
//                     once, with the kernels and in the order of the dense
//                     source, so that the sweeps compute the numbers the
//                     dense fit of a sorted copy computes;
//   settle(eta)       nothing is pending.
// A score differs from the dense source's by the order of its sum only,
// within the rounding bound that every admission decision keeps clear of.
// Memory: 2 N doubles (the file-ordered gradient and one raw column) plus n
// per admitted column, whatever p.
#ifndef VELKAN_MAPPED_H
#define VELKAN_MAPPED_H

#include "velkan.h"
#include "kernels.h"
#include "whole-scheme.h"
#include "scorers.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace velkan {
namespace mapped {

// The recipe of column j from the p x 4 matrix of recipes (column-major).
struct Recipe {
  int kind;
  double a, b, c;
  double at(double v) const {
    switch (kind) {
      case 1: return (v - a) * b;
      case 2: return (v * a - b) * c;
      case 3: return v - a;
      case 4: return (v - a) / b;
      default: return 0.0;
    }
  }
};

// Column xj of the file (N entries of type T) standardised by its recipe
// and taken on the rows order[0 .. n-1], into out; raw: N doubles of
// scratch, into which the column is first read in the file's own order.
template <typename T>
void gather_column(const T* xj, int N, const int* order, int n, const Recipe& r, double* raw,
                   double* out) {
  std::copy(xj, xj + N, raw);
  for (int k = 0; k < n; ++k) out[k] = r.at(raw[order[k]]);
}

// Column j of x (N x p, any element type) gathered as gather_column does.
inline void gather_column(const TypedMatrix& x, int j, const int* order, int n, const Recipe& r,
                          double* raw, double* out) {
  by_entry_type(x.type(), [&](auto v) {
    using T = decltype(v);
    gather_column(x.col<T>(j), static_cast<int>(x.rows()), order, n, r, raw, out);
  });
}

// sum_i g_i (x~_ij - c) over the N entries of a file's column of type T, in
// four interleaved partial sums, in the file's order.
template <typename T>
double file_dot(const T* xj, int N, const double* g, const Recipe& r, double c) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= N; i += 4) {
    s0 += g[i] * (r.at(static_cast<double>(xj[i])) - c);
    s1 += g[i + 1] * (r.at(static_cast<double>(xj[i + 1])) - c);
    s2 += g[i + 2] * (r.at(static_cast<double>(xj[i + 2])) - c);
    s3 += g[i + 3] * (r.at(static_cast<double>(xj[i + 3])) - c);
  }
  for (; i < N; ++i) s0 += g[i] * (r.at(static_cast<double>(xj[i])) - c);
  return (s0 + s1) + (s2 + s3);
}

class Columns {
 public:
  static constexpr bool dense = false;
  // x: N x p (the mapped file, any element type); order: n 0-based rows of the file;
  // recipe: p x 4; center, scale: the fit's own standardisation of the
  // columns, (x~_j - center_j) scale_j, as a fold's (p each, or null).
  Columns(const TypedMatrix& x, const int* order, int n, const double* recipe,
          const double* center, const double* scale)
      : x_(x), order_(order), n_(n), N_(static_cast<int>(x.rows())),
        p_(static_cast<int>(x.cols())), recipe_(recipe), center_(center), scale_(scale),
        gfile_(static_cast<std::size_t>(N_), 0.0), raw_(static_cast<std::size_t>(N_), 0.0),
        part_(2 * static_cast<std::size_t>(kernel::nblocks(n)) + 2),
        rows_{n, kernel::nblocks(n), row_threads(n), part_.data()}, gathered_(p_),
        repeated_(lists_a_row_twice(order, n, N_)) {}

  int rows() const { return n_; }
  int work() const { return N_; }

  // A row that the fit holds more than once (a resample) takes the sum of
  // its copies' gradients: the score is the same sum in another order.
  void refresh(const double* grad, const double*) {
    if (!repeated_) {
      for (int k = 0; k < n_; ++k) gfile_[order_[k]] = grad[k];
      return;
    }
    for (int k = 0; k < n_; ++k) gfile_[order_[k]] = 0.0;
    for (int k = 0; k < n_; ++k) gfile_[order_[k]] += grad[k];
  }

  double score(int j, const double*, const double*) const {
    const Recipe r = recipe(j);
    const double c = center_ ? center_[j] : 0.0;
    const double dot = by_entry_type(x_.type(), [&](auto v) {
      using T = decltype(v);
      return file_dot(x_.col<T>(j), N_, gfile_.data(), r, c);
    });
    return scale_ ? dot * scale_[j] : dot;
  }

  // ||x~_j|| over the fit's rows, as the dense source takes it.
  double norm(int j) {
    const double* xj = column_of(j);
    const double c = center_ ? center_[j] : 0.0;
    double ss = 0.0;
    for (int k = 0; k < n_; ++k) ss += (xj[k] - c) * (xj[k] - c);
    return std::sqrt(ss) * scale_of(j);
  }

  void sums(int j, const double* w, const double* grad, double& v, double& r) {
    const double* xj = column_of(j);
    if (center_) rows_.sums(xj, center_[j], w, grad, v, r);
    else rows_.sums(xj, w, grad, v, r);
    if (scale_) {
      v *= scale_[j] * scale_[j];
      r *= scale_[j];
    }
  }

  void move(int j, double d, const double* w, double* grad, double* eta) {
    const double* xj = column_of(j);
    const double dx = d * scale_of(j);
    if (center_) rows_.move(xj, center_[j], w, dx, grad, eta);
    else rows_.move(xj, w, dx, grad, eta);
  }

  void column(int j, double* out) {
    const double* xj = column_of(j);
    if (!center_ && !scale_) {
      std::copy(xj, xj + n_, out);
      return;
    }
    const double c = center_ ? center_[j] : 0.0, sc = scale_of(j);
    for (int k = 0; k < n_; ++k) out[k] = (xj[k] - c) * sc;
  }

  void settle(double*) {}

  // Column j in the fit's order (x~_j, before the fit's own standardisation).
  const double* column_of(int j) {
    if (!gathered_[j]) gather(j);
    return gathered_[j].get();
  }

 private:
  Recipe recipe(int j) const {
    return Recipe{static_cast<int>(recipe_[j]), recipe_[p_ + j], recipe_[2 * p_ + j],
                  recipe_[3 * p_ + j]};
  }
  double scale_of(int j) const { return scale_ ? scale_[j] : 1.0; }
  // Column j gathered into the fit's order on its first use: the file's
  // column is read once, in its own order, then taken row by row.
  void gather(int j) {
    std::unique_ptr<double[]> col(new double[static_cast<std::size_t>(std::max(n_, 1))]);
    gather_column(x_, j, order_, n_, recipe(j), raw_.data(), col.get());
    gathered_[j] = std::move(col);
  }

  // Whether order lists a row more than once.
  static bool lists_a_row_twice(const int* order, int n, int N) {
    std::vector<char> seen(static_cast<std::size_t>(N), 0);
    for (int k = 0; k < n; ++k)
      if (seen[order[k]]++) return true;
    return false;
  }

  const TypedMatrix& x_;
  const int* order_;
  int n_, N_, p_;
  const double* recipe_;
  const double* center_;
  const double* scale_;
  std::vector<double> gfile_, raw_, part_;
  kernel::Rows rows_;
  std::vector<std::unique_ptr<double[]>> gathered_;
  bool repeated_;
};

// The held-out scorer of a fold (path::Holdout's arithmetic) on the same
// rows as the fit, read from its admitted columns: the log partial
// likelihood of the evaluation layout at every recorded level, into lf[m].
struct AdmittedColumn {
  Columns* cols;
  const double* operator()(int j) const { return cols->column_of(j); }
};
struct Holdout : path::HeldOut<AdmittedColumn> {
  Holdout(Columns& cols, Groups grp, int nlambda, const double* offset, const double* scale)
      : path::HeldOut<AdmittedColumn>(AdmittedColumn{&cols}, cols.rows(), grp, nlambda, offset,
                                      scale) {}
};

}  // namespace mapped
}  // namespace velkan

#endif  // VELKAN_MAPPED_H
