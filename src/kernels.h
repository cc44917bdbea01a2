// Column kernels of the coordinate sweeps, on raw storage and free of R, so
// that bench/kernel.cpp can time exactly the code the fits run.
//
// Every sum over observations is cut into fixed blocks of `block` rows; each
// block is summed in `lanes` independent partial sums (lane i takes the rows
// lo + i, lo + i + lanes, ... of the block, the rows left over at its end go
// to the lanes in turn) that are combined as (l0 + l1) + (l2 + l3), and the
// block sums are added in block order.  The partition depends on the row
// count alone, so a sum comes out the same to the last bit whether one
// thread takes all blocks or several threads take some each (threads.h):
// the thread count never changes a result.  Independent lanes break the chain
// of dependent additions and let the compiler keep them in vector registers
// at -O2; where the compiler offers vector types (GCC, clang) the lanes are
// two such pairs, elsewhere four plain doubles with the same arithmetic.
// The per-row products are formed exactly as the scalar formulas read, so the
// kernels differ from a plain loop only in the order of the additions.
#ifndef VELKAN_KERNELS_H
#define VELKAN_KERNELS_H

#include <cstring>

namespace velkan {
namespace kernel {

constexpr int lanes = 4;
constexpr int block = 512;

inline int nblocks(int n) { return n <= 0 ? 0 : (n + block - 1) / block; }

// Four lanes as two pairs: rows k, k + 1 in the first, k + 2, k + 3 in the
// second, which maps onto two registers of the vector unit every x86-64 and
// arm64 processor has (a wider type costs stack traffic where the processor
// lacks it).
#if defined(__GNUC__)
typedef double pair __attribute__((vector_size(2 * sizeof(double))));
inline pair load(const double* p) {
  pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, pair v) { std::memcpy(p, &v, sizeof v); }
inline pair splat(double a) { return pair{a, a}; }
inline void spill(pair v, double* out) { std::memcpy(out, &v, sizeof v); }
#else
struct pair {
  double l0, l1;
  friend pair operator+(pair a, pair b) { return {a.l0 + b.l0, a.l1 + b.l1}; }
  friend pair operator-(pair a, pair b) { return {a.l0 - b.l0, a.l1 - b.l1}; }
  friend pair operator*(pair a, pair b) { return {a.l0 * b.l0, a.l1 * b.l1}; }
  pair& operator+=(pair b) { return *this = *this + b; }
};
inline pair load(const double* p) { return {p[0], p[1]}; }
inline void store(double* p, pair v) { p[0] = v.l0; p[1] = v.l1; }
inline pair splat(double a) { return {a, a}; }
inline void spill(pair v, double* out) { out[0] = v.l0; out[1] = v.l1; }
#endif

// The four lanes of a sum in plain storage, for the rows left over after the
// vector loop (kept out of the loop, so that its sums stay in registers).
struct Tail {
  double l[lanes];
  Tail(pair lo, pair hi) {
    spill(lo, l);
    spill(hi, l + 2);
  }
  double sum() const { return (l[0] + l[1]) + (l[2] + l[3]); }
};

// Rows [lo, hi) of one block.
//   sums: v = sum w x^2 and r = sum g x.
inline void sums(const double* __restrict x, const double* __restrict w,
                 const double* __restrict g, int lo, int hi, double& v, double& r) {
  pair v0 = splat(0.0), v1 = v0, r0 = v0, r1 = v0;
  int k = lo;
  for (; k + lanes <= hi; k += lanes) {
    const pair x0 = load(x + k), x1 = load(x + k + 2);
    v0 += (load(w + k) * x0) * x0;
    v1 += (load(w + k + 2) * x1) * x1;
    r0 += load(g + k) * x0;
    r1 += load(g + k + 2) * x1;
  }
  Tail tv(v0, v1), tr(r0, r1);
  for (int i = 0; k < hi; ++k, ++i) {
    tv.l[i] += (w[k] * x[k]) * x[k];
    tr.l[i] += g[k] * x[k];
  }
  v = tv.sum();
  r = tr.sum();
}

//   move: after a coefficient moved by -d, grad += d (w x) and eta -= d x.
inline void move(const double* __restrict x, const double* __restrict w, double d, int lo,
                 int hi, double* __restrict grad, double* __restrict eta) {
  const pair dd = splat(d);
  int k = lo;
  for (; k + 2 <= hi; k += 2) {
    const pair xk = load(x + k);
    store(grad + k, load(grad + k) + dd * (load(w + k) * xk));
    store(eta + k, load(eta + k) - dd * xk);
  }
  for (; k < hi; ++k) {
    grad[k] += d * (w[k] * x[k]);
    eta[k] -= d * x[k];
  }
}

//   move_then_sums: move along column x, then the sums of column y with the
//   gradient just updated, in one pass over the rows.
inline void move_then_sums(const double* __restrict x, const double* __restrict y,
                           const double* __restrict w, double d, int lo, int hi,
                           double* __restrict grad, double* __restrict eta, double& v,
                           double& r) {
  const pair dd = splat(d);
  pair v0 = splat(0.0), v1 = v0, r0 = v0, r1 = v0;
  int k = lo;
  for (; k + lanes <= hi; k += lanes) {
    const pair x0 = load(x + k), x1 = load(x + k + 2);
    const pair y0 = load(y + k), y1 = load(y + k + 2);
    const pair w0 = load(w + k), w1 = load(w + k + 2);
    const pair g0 = load(grad + k) + dd * (w0 * x0);
    const pair g1 = load(grad + k + 2) + dd * (w1 * x1);
    store(grad + k, g0);
    store(grad + k + 2, g1);
    store(eta + k, load(eta + k) - dd * x0);
    store(eta + k + 2, load(eta + k + 2) - dd * x1);
    v0 += (w0 * y0) * y0;
    v1 += (w1 * y1) * y1;
    r0 += g0 * y0;
    r1 += g1 * y1;
  }
  Tail tv(v0, v1), tr(r0, r1);
  for (int i = 0; k < hi; ++k, ++i) {
    grad[k] += d * (w[k] * x[k]);
    eta[k] -= d * x[k];
    tv.l[i] += (w[k] * y[k]) * y[k];
    tr.l[i] += grad[k] * y[k];
  }
  v = tv.sum();
  r = tr.sum();
}

//   dot: sum x y.
inline double dot(const double* __restrict x, const double* __restrict y, int lo, int hi) {
  pair a0 = splat(0.0), a1 = a0;
  int k = lo;
  for (; k + lanes <= hi; k += lanes) {
    a0 += load(x + k) * load(y + k);
    a1 += load(x + k + 2) * load(y + k + 2);
  }
  Tail t(a0, a1);
  for (int i = 0; k < hi; ++k, ++i) t.l[i] += x[k] * y[k];
  return t.sum();
}

// The local fits' coordinate visit, on the weighted least-squares form with
// curvature hs, working term u and fitted values f:
//   local_sums: a = sum (hs x) x and b = sum (f hs - u) x.
inline void local_sums(const double* __restrict x, const double* __restrict hs,
                       const double* __restrict f, const double* __restrict u, int lo, int hi,
                       double& a, double& b) {
  pair a0 = splat(0.0), a1 = a0, b0 = a0, b1 = a0;
  int k = lo;
  for (; k + lanes <= hi; k += lanes) {
    const pair x0 = load(x + k), x1 = load(x + k + 2);
    const pair h0 = load(hs + k), h1 = load(hs + k + 2);
    a0 += (h0 * x0) * x0;
    a1 += (h1 * x1) * x1;
    b0 += (load(f + k) * h0 - load(u + k)) * x0;
    b1 += (load(f + k + 2) * h1 - load(u + k + 2)) * x1;
  }
  Tail ta(a0, a1), tb(b0, b1);
  for (int i = 0; k < hi; ++k, ++i) {
    ta.l[i] += (hs[k] * x[k]) * x[k];
    tb.l[i] += (f[k] * hs[k] - u[k]) * x[k];
  }
  a = ta.sum();
  b = tb.sum();
}

//   local_move: f += delta x.
inline void local_move(const double* __restrict x, double delta, int lo, int hi,
                       double* __restrict f) {
  const pair dd = splat(delta);
  int k = lo;
  for (; k + 2 <= hi; k += 2) store(f + k, load(f + k) + dd * load(x + k));
  for (; k < hi; ++k) f[k] += delta * x[k];
}

//   local_move_then_sums: f += delta x, then the sums of column y with the
//   new f, in one pass.
inline void local_move_then_sums(const double* __restrict x, const double* __restrict y,
                                 const double* __restrict hs, const double* __restrict u,
                                 double delta, int lo, int hi, double* __restrict f, double& a,
                                 double& b) {
  const pair dd = splat(delta);
  pair a0 = splat(0.0), a1 = a0, b0 = a0, b1 = a0;
  int k = lo;
  for (; k + lanes <= hi; k += lanes) {
    const pair y0 = load(y + k), y1 = load(y + k + 2);
    const pair h0 = load(hs + k), h1 = load(hs + k + 2);
    const pair f0 = load(f + k) + dd * load(x + k);
    const pair f1 = load(f + k + 2) + dd * load(x + k + 2);
    store(f + k, f0);
    store(f + k + 2, f1);
    a0 += (h0 * y0) * y0;
    a1 += (h1 * y1) * y1;
    b0 += (f0 * h0 - load(u + k)) * y0;
    b1 += (f1 * h1 - load(u + k + 2)) * y1;
  }
  Tail ta(a0, a1), tb(b0, b1);
  for (int i = 0; k < hi; ++k, ++i) {
    f[k] += delta * x[k];
    ta.l[i] += (hs[k] * y[k]) * y[k];
    tb.l[i] += (f[k] * hs[k] - u[k]) * y[k];
  }
  a = ta.sum();
  b = tb.sum();
}

// ---------------------------------------------------------------------------
// f(i) for i = 0 .. n - 1, the indices shared out statically between
// `threads` threads (OpenMP; in order on one thread otherwise).  Every pass
// that spreads independent items over threads goes through here.
template <class F>
void parallel_for(int n, int threads, F&& f) {
#ifdef _OPENMP
  if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < n; ++i) f(i);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) f(i);
}

// ---------------------------------------------------------------------------
// Passes over all n rows, block by block, on `threads` threads (OpenMP; one
// thread where the build has no OpenMP support).  The per-block sums land in
// `part` (2 doubles per block, owned by the caller) and are added in block
// order afterwards, so the result does not depend on the thread count.
struct Rows {
  int n, nb, threads;
  double* part;

  template <class F>
  void each_block(F&& f) const {
    parallel_for(nb, threads,
                 [&](int b) { f(b, b * block, b + 1 < nb ? (b + 1) * block : n); });
  }
  void added(double& v, double& r) const {
    v = 0.0;
    r = 0.0;
    for (int b = 0; b < nb; ++b) {
      v += part[2 * b];
      r += part[2 * b + 1];
    }
  }

  void sums(const double* x, const double* w, const double* g, double& v, double& r) const {
    each_block([&](int b, int lo, int hi) {
      kernel::sums(x, w, g, lo, hi, part[2 * b], part[2 * b + 1]);
    });
    added(v, r);
  }
  void move(const double* x, const double* w, double d, double* grad, double* eta) const {
    each_block([&](int, int lo, int hi) { kernel::move(x, w, d, lo, hi, grad, eta); });
  }
  void move_then_sums(const double* x, const double* y, const double* w, double d,
                      double* grad, double* eta, double& v, double& r) const {
    each_block([&](int b, int lo, int hi) {
      kernel::move_then_sums(x, y, w, d, lo, hi, grad, eta, part[2 * b], part[2 * b + 1]);
    });
    added(v, r);
  }
  void local_sums(const double* x, const double* hs, const double* f, const double* u,
                  double& a, double& b) const {
    each_block([&](int blk, int lo, int hi) {
      kernel::local_sums(x, hs, f, u, lo, hi, part[2 * blk], part[2 * blk + 1]);
    });
    added(a, b);
  }
  void local_move(const double* x, double delta, double* f) const {
    each_block([&](int, int lo, int hi) { kernel::local_move(x, delta, lo, hi, f); });
  }
  void local_move_then_sums(const double* x, const double* y, const double* hs,
                            const double* u, double delta, double* f, double& a,
                            double& b) const {
    each_block([&](int blk, int lo, int hi) {
      kernel::local_move_then_sums(x, y, hs, u, delta, lo, hi, f, part[2 * blk],
                                   part[2 * blk + 1]);
    });
    added(a, b);
  }
  double dot(const double* x, const double* y) const {
    double s = 0.0;
    for (int b = 0; b < nb; ++b) s += kernel::dot(x, y, b * block, b + 1 < nb ? (b + 1) * block : n);
    return s;
  }
};

}  // namespace kernel
}  // namespace velkan

#endif  // VELKAN_KERNELS_H
