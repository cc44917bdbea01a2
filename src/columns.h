// The column sources of the engine.  For the whole-sample scheme: the
// columns of a dense x read in place, the packed copy of the admitted columns
// for the sweeps, and the single-precision copy for the scans of the columns
// left out.  For the local scheme, whose sweeps work on a working response
// and curvature: the dense columns with their row blocks, and the source of
// the stratified fits that takes the model with the full information.  The
// sparse sources are sparse::Columns and sparse::LocalColumns (sparse.h).
#ifndef VELKAN_COLUMNS_H
#define VELKAN_COLUMNS_H

#include "velkan.h"
#include "likelihood.h"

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

// ---------------------------------------------------------------------------
// The column sources of the local scheme (local-scheme.h).  The scheme reads
// the standardised design only through one of these: the coordinate sums,
// the move of the fitted values along a column, the screening products and
// the linear predictor.  The fitted values f live in the scheme's storage; a
// source may keep part of them aside (the sparse one keeps a shift common to
// every row).  The interface:
//   exact                      whether the model is the full information's
//   model(hs, u, f)            start of an outer iteration, with its
//                              curvature hs = h / n and working term u
//   sums(j, hs, f, u, a, b)    a = sum hs x_j^2, b = sum (f hs - u) x_j
//   move(j, delta, f)          f += delta x_j
//   move_then_sums(j, next, hs, u, delta, f, a, b)  the move, then the sums
//                              of column next at the new f
//   residual(n, f, hs, u, r)   r = f hs - u over all rows, before products
//   product(j, r)              x_j . r (on the scan threads: const)
//   norm(j)                    ||x_j||
//   full_column(j, out)        x_j on every row (in place, or into out)
//   before_products(r, n)      what product needs of r besides r itself
//   predict(js, nj, beta, eta) eta += sum of beta_j x_j over the nj indices
//                              js, in their order
//   begin_scan(r, n, allowed)  start of a screening at the residual r;
//                              true when its scores may be screened
//   scan(j, r, screened, admitted, t, current)  the screening score of
//                              column j: current when j is admitted; else
//                              x_j . r, or a screened value certainly
//                              inside the threshold t (which the screening
//                              then leaves out, as it would the exact one)
//   end_scan(screened)         end of a screening
//   admit(j, a)                column j joins the active list at position a

// Dense columns, read in place: every row of column j at x.col(j), through
// the blocked kernels, on the row threads.  The admitted columns are read by
// the sweeps from their packed copy where there is room (PackedColumns), and
// the screenings after the first are screened from the single-precision copy
// of x where one is kept (ScanCopy); both copies hold the same values or
// certify the same decisions, so nothing computed changes.  The local
// scheme screens after every coordinate pass, many times per level, over x
// whose rows are those of one kernel window: an x that the processor's
// caches hold is read faster in double precision than converted from
// single, so the copy is kept only for an x of at least scan_copy_bytes
// (on 500 rows: 12 MB of x screened 17% slower, 80 MB 16% faster).
struct LocalDenseColumns {
  static constexpr bool exact = false;
  const MatrixView& x;
  std::vector<double> part;
  kernel::Rows rows;
  PackedColumns packed;
  ScanCopy copy;
  std::vector<int> slot;  // the packed position of each column, or -1
  bool scanning = false;  // the screening under way may fill or read the copy
  explicit LocalDenseColumns(const MatrixView& x_)
      : x(x_), part(2 * static_cast<std::size_t>(kernel::nblocks(x_.rows())) + 2),
        rows{static_cast<int>(x_.rows()), kernel::nblocks(x_.rows()),
             row_threads(static_cast<int>(x_.rows())), part.data()},
        packed(static_cast<int>(x_.rows()), static_cast<int>(x_.cols())),
        copy(static_cast<int>(x_.rows()), static_cast<int>(x_.cols()),
             static_cast<double>(x_.rows()) * static_cast<double>(x_.cols()) *
                     sizeof(double) >= scan_copy_bytes) {}
  static constexpr double scan_copy_bytes = 32.0 * 1024 * 1024;
  LocalDenseColumns(const LocalDenseColumns&) = delete;  // rows points into part
  const double* col(int j) const { return x.col(j).data(); }
  // Column j as the sweeps read it.
  const double* swept(int j) const {
    const int a = slot.empty() ? -1 : slot[j];
    return a >= 0 ? packed.col(a) : col(j);
  }
  void model(const double*, const double*, double*) {}
  void sums(int j, const double* hs, const double* f, const double* u, double& a,
            double& b) {
    rows.local_sums(swept(j), hs, f, u, a, b);
  }
  void move(int j, double delta, double* f) { rows.local_move(swept(j), delta, f); }
  void move_then_sums(int j, int next, const double* hs, const double* u, double delta,
                      double* f, double& a, double& b) {
    rows.local_move_then_sums(swept(j), swept(next), hs, u, delta, f, a, b);
  }
  void admit(int j, int a) {
    if (packed.count() != a) return;
    packed.add(col(j));
    if (packed.count() == a + 1) {
      if (slot.empty()) slot.assign(static_cast<std::size_t>(x.cols()), -1);
      slot[j] = a;
    }
  }
  bool begin_scan(const double* resid, int n, bool allowed) {
    scanning = allowed && copy.on();
    if (!scanning) return false;
    if (!copy.filled()) {
      copy.reserve();
      return false;
    }
    double gn = 0.0;
    for (int i = 0; i < n; ++i) gn += resid[i] * resid[i];
    copy.scan_at(std::sqrt(gn) * ScanCopy::margin);
    return true;
  }
  double scan(int j, const double* resid, bool screened, bool admitted, double t,
              double current) {
    if (scanning && !screened) copy.fill(j, col(j));
    if (admitted) return current;
    if (screened) {
      const double rs = rows.dotf(copy.col(j), resid);
      if (copy.inside(j, rs, t)) return rs;
    }
    return product(j, resid);
  }
  void end_scan(bool screened) {
    if (scanning && !screened) copy.done();
  }
  void residual(int n, const double* f, const double* hs, const double* u, double* resid) {
    for (int i = 0; i < n; ++i) resid[i] = f[i] * hs[i] - u[i];
  }
  double product(int j, const double* resid) const { return rows.dot(col(j), resid); }
  double norm(int j) const { return x.col(j).stableNorm(); }
  const double* full_column(int j, double*) const { return swept(j); }
  void before_products(const double*, int) {}
  void predict(const int* js, int nj, const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
    for (int t = 0; t < nj; ++t) {
      const int j = js[t];
      if (beta[j] != 0) eta.noalias() += beta[j] * x.col(j);
    }
  }
};

// The column source of a stratified local fit: the columns of `base`, with
// the quadratic model of an outer iteration taken with the full information
// H of the kernel-weighted likelihood (Information, likelihood.h) instead of
// its diagonal h, which in small strata is half the curvature or many times
// it (see the exact sweeps of whole-scheme.h).  The model's gradient r =
// g / n - H (f - f0) / n is kept as a vector: a move of f by delta x_j
// changes it by -delta H x_j / n, and the sums of column j are a =
// -x_j' H x_j / n and b = x_j' r, as the diagonal model's are with h in
// place of -H.  The model needs no working response, so a row alone in its
// risk sets (curvature h = 0, working response 0 / 0) is no failure here:
// the scheme skips its hmin test for this source.
template <class Base>
struct ExactLocalColumns {
  static constexpr bool exact = true;
  Base& base;
  Groups grp;
  const double* status;
  const double* offset;  // N, or null
  int n;
  double scale;  // the scheme's divisor
  Information info;
  std::vector<double> r, hx, xt, exb, g, S;
  int cached = -1;  // the column whose H x is in hx
  // Efron's ties or start times: the derivative comes from the general
  // likelihood (dleta), with its diagonal wd and scratch
  bool general;
  std::vector<double> wd, scratch;
  int itwo = 0;
  ExactLocalColumns(Base& base_, const Groups& grp_, const double* status_,
                    const double* offset_, int n_, double nscale)
      : base(base_), grp(grp_), status(status_), offset(offset_), n(n_), scale(nscale),
        info(grp_, n_), r(n_), hx(n_), xt(n_), exb(n_), g(n_),
        S(std::max(grp_.ngroup, 0)), general(grp_.efron || grp_.entry) {
    if (general) {
      wd.resize(n_);
      scratch.resize(static_cast<std::size_t>(scratch_size(grp_)));
    }
  }
  void model(const double* hs, const double* u, double* f) {
    base.model(hs, u, f);  // f as the base keeps it (all of x beta here)
    for (int i = 0; i < n; ++i) exb[i] = std::exp(offset ? f[i] + offset[i] : f[i]);
    if (general) {
      dleta(exb.data(), status, n, grp, g.data(), wd.data(), 0, itwo, scratch.data());
      for (int i = 0; i < n; ++i) r[i] = g[i] / scale;
    } else {
      breslow_gradient();
    }
    info.at(exb.data(), status, g.data());
    cached = -1;
  }
  // The derivative of the likelihood of Breslow's ties without start times:
  // g_i = w_i status_i - A_g w_i exb_i.
  void breslow_gradient() {
    backward_sums(grp, [&](int i) { return grp.case_weight(i) * exb[i]; }, S.data());
    double A = 0.0;
    for (int gi = 0; gi < grp.ngroup; ++gi) {
      if (grp.stratum_begins(gi)) A = 0.0;
      if (grp.events(gi) > 0) A += grp.events(gi) / S[gi];
      const int st = grp.first(gi);
      for (int j = 0; j < grp.nobs[gi]; ++j) {
        const int i = st + j;
        g[i] = grp.case_weight(i) * status[i] - A * (grp.case_weight(i) * exb[i]);
        r[i] = g[i] / scale;
      }
    }
  }
  double norm(int j) const { return base.norm(j); }
  // The size of the terms of the residual r (the bound on its rounding, as
  // the plain sources take it from f hs and u): |g_i| + 2 w_i status_i.
  double terms_norm() const {
    return gradient_terms_norm(n, grp, status, g.data()) / scale;
  }
  void sums(int j, const double*, const double*, const double*, double& a, double& b) {
    const double* col = base.full_column(j, xt.data());
    const double q = info.apply(col, hx.data());
    cached = j;
    double dot = 0.0;
    for (int i = 0; i < n; ++i) dot += col[i] * r[i];
    // a curvature within the rounding of its terms is none
    a = q > 1e-13 * info.bound ? -q / scale : 0.0;
    b = dot;
  }
  void move(int j, double delta, double* f) {
    const double* col = base.full_column(j, xt.data());
    if (cached != j) {
      info.apply(col, hx.data());
      cached = j;
    }
    for (int i = 0; i < n; ++i) {
      f[i] += delta * col[i];
      r[i] -= delta * hx[i] / scale;
    }
  }
  void move_then_sums(int j, int next, const double* hs, const double* u, double delta,
                      double* f, double& a, double& b) {
    move(j, delta, f);
    sums(next, hs, f, u, a, b);
  }
  void residual(int m, const double*, const double*, const double*, double* resid) {
    std::copy(r.begin(), r.begin() + m, resid);
    base.before_products(resid, m);
  }
  double product(int j, const double* resid) const { return base.product(j, resid); }
  void predict(const int* js, int nj, const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
    base.predict(js, nj, beta, eta);
  }
  bool begin_scan(const double* resid, int m, bool allowed) {
    return base.begin_scan(resid, m, allowed);
  }
  double scan(int j, const double* resid, bool screened, bool admitted, double t,
              double current) {
    return base.scan(j, resid, screened, admitted, t, current);
  }
  void end_scan(bool screened) { base.end_scan(screened); }
  void admit(int j, int a) { base.admit(j, a); }
};

}  // namespace path
}  // namespace velkan

#endif  // VELKAN_COLUMNS_H
