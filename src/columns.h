// The column sources of the whole-sample fits: the columns of a dense x read
// in place, the packed copy of the admitted columns for the sweeps, and the
// single-precision copy for the scans of the columns left out.  The sparse
// column source is sparse::Columns (sparse.h).
#ifndef VELKAN_COLUMNS_H
#define VELKAN_COLUMNS_H

#include "velkan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace velkan {
namespace path {

// The columns of a dense x, read in place by the kernels of kernels.h.  The
// other column source is sparse::Columns (sparse.h), a compressed column x
// with its standardisation carried beside it.
struct DenseColumns {
  static constexpr bool dense = true;
  const double* data;
  Eigen::Index ld;
  explicit DenseColumns(const MatrixView& x) : data(x.data()), ld(x.rows()) {}
  const double* col(int j) const { return data + ld * j; }
};

// ---------------------------------------------------------------------------
// The admitted columns of a dense x copied side by side, in admission order,
// for the sweeps.  A sweep reads every active column once, in that order;
// when the columns are short and scattered over a wide x, the reads cost
// more than the arithmetic (each column lies on pages of its own, and the
// processor cannot fetch ahead across them), while the packed copies stream
// as one.  The copies hold the same values, so nothing computed changes.
// Only short columns are packed, and at most a quarter of x (at least 256
// columns): beyond that the admitted columns are read in place.  Storage
// comes in chunks of about 256 KB, taken when an admission needs one.
class PackedColumns {
 public:
  PackedColumns(int n, int p)
      : n_(n), ld_((n + 7) / 8 * 8),
        capacity_(n > 0 && n <= max_rows ? std::min(p, std::max(256, p / 4)) : 0),
        per_chunk_(std::max(1, static_cast<int>(chunk_bytes / (sizeof(double) * std::max(ld_, 8))))) {}
  int count() const { return count_; }
  // Column a of the packed ones (a < count()).
  const double* col(int a) const { return chunks_[a / per_chunk_].get() + offset(a); }
  // Packs column xj as the next one, if there is room: it must be the
  // column at position count() of the active list.
  void add(const double* xj) {
    if (count_ >= capacity_) return;
    if (count_ / per_chunk_ >= static_cast<int>(chunks_.size()))
      chunks_.emplace_back(new double[static_cast<std::size_t>(per_chunk_) * ld_]);
    std::copy(xj, xj + n_, chunks_[count_ / per_chunk_].get() + offset(count_));
    ++count_;
  }

 private:
  static constexpr int max_rows = 4096;
  static constexpr std::size_t chunk_bytes = 256 * 1024;
  std::size_t offset(int a) const { return static_cast<std::size_t>(a % per_chunk_) * ld_; }
  int n_, ld_, capacity_, per_chunk_, count_ = 0;
  std::vector<std::unique_ptr<double[]>> chunks_;
};

// A single-precision copy of a short, wide x for the scans of the columns
// left out (admission and optimality check).  On such data a path makes a
// hundred or more scans of all p columns, each bound by the memory reads of
// x; the copy halves them.  The test of a scan is |x_j . grad| > t_j; the
// copy gives rs = xf_j . grad (in double precision), and where
//   |rs| + bound(j, ||grad||) <= t_j
// the exact score lies inside the threshold too and is not computed: the
// covariate would not have been admitted.  Otherwise the exact score is
// computed from x as without the copy, so every decision is the one the
// exact scores make.  The bound: each entry of the copy lies within uf |x|
// of the double (uf = 2^-24; below the smallest normal float, within
// 2^-150), so the exact sums differ by at most uf ||x_j|| ||g|| +
// n 2^-150 ||g||; each computed sum lies within gamma_{n+2} ||x_j|| ||g|| of
// its exact value (twice: the screened sum and the exact one that it stands
// for, hence 2.1); margin, 1 + 1e-6, is a safety factor on the bound for the
// rounding of the norms and of the bound's own arithmetic, both below 1e-12
// relative for the columns kept here (n <= 4096).  A NaN or an
// infinity fails the comparison, and the score is then computed exactly.
// The copy is made during the first scan, which reads every column anyway;
// it costs half the memory of x, so it is kept only where the columns are
// short (the wide case) and the copy takes at most 1 GiB, and not where the
// scans read shifted or scaled columns.
class ScanCopy {
 public:
  ScanCopy(int n, int p, bool allowed)
      : n_(n), p_(p), ld_((n + 15) / 16 * 16),
        on_(allowed && screening_on && n > 0 && n <= 4096 && p >= 2 &&
            static_cast<double>(p) * ld_ * sizeof(float) <= max_bytes),
        gamma2_(2.1 * (n + 2.0) * unit / (1.0 - (n + 2.0) * unit)) {}
  bool on() const { return on_; }
  bool filled() const { return filled_; }
  // Called before the first scan: storage for every column.
  void reserve() {
    if (!on_ || copy_) return;
    copy_.reset(new float[static_cast<std::size_t>(p_) * ld_]);
    norm_.assign(static_cast<std::size_t>(p_), 0.0);
    screened_.assign(static_cast<std::size_t>(p_), 0);
  }
  // Column j copied from xj (every column once, in the first scan).
  void fill(int j, const double* xj) {
    float* to = copy_.get() + static_cast<std::size_t>(j) * ld_;
    double ss = 0.0;
    for (int k = 0; k < n_; ++k) {
      to[k] = static_cast<float>(xj[k]);
      ss += xj[k] * xj[k];
    }
    norm_[j] = std::sqrt(ss) * margin;
  }
  void done() { filled_ = on_ && copy_; }
  const float* col(int j) const { return copy_.get() + static_cast<std::size_t>(j) * ld_; }
  // A scan of the screened kind starts, at a gradient of norm at most gn.
  void scan_at(double gn) { gn_ = gn; }
  // Whether the screened score rs of column j at the gradient of the scan
  // leaves the exact one inside t.
  bool inside(int j, double rs, double t) const {
    const double bound = ((uf + gamma2_) * norm_[j] * gn_ + n_ * 1e-45 * gn_) * margin;
    return (std::abs(rs) + bound) * margin <= t;
  }
  // Whether the score kept for column j is a screened one (certified inside
  // the thresholds of its scan only), and marking it so.
  bool screened(int j) const { return on_ && copy_ && screened_[j]; }
  void mark(int j, bool screened) {
    if (copy_) screened_[j] = screened;
  }
  static constexpr double margin = 1.0 + 1e-6;

 private:
  static constexpr double unit = 0x1p-53, uf = 0x1p-24;
  static constexpr double max_bytes = 1024.0 * 1024.0 * 1024.0;  // at most 1 GiB
  int n_, p_, ld_;
  bool on_, filled_ = false;
  double gamma2_, gn_ = 0.0;
  std::unique_ptr<float[]> copy_;
  std::vector<double> norm_;
  std::vector<char> screened_;
};

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_COLUMNS_H
