// Column kernels of the coordinate sweeps, on raw storage and free of R, so
// that bench/kernel.cpp can time exactly the code the fits run.
//
// Every sum over observations is cut into fixed blocks of `block` rows; each
// block is summed in `lanes` independent partial sums (lane i takes the rows
// lo + i, lo + i + lanes, ... of the block, the rows left over at its end go
// to the lanes in turn) that are combined as (l0 + l1) + (l2 + l3), and the
// block sums are added in block order.  The partition depends on the row
// count alone, so a sum comes out the same to the last bit whether one
// thread takes all blocks or several threads take some each (threads.cpp):
// the thread count never changes a result.  Independent lanes break the chain
// of dependent additions and let the compiler keep them in vector registers
// at -O2.  The kernels themselves are in kernel-body.h, in a portable form
// and, on x86-64 processors with AVX2, a wide form with the same arithmetic.
// The per-row products are formed exactly as the scalar formulas read, so the
// kernels differ from a plain loop only in the order of the additions.
#ifndef VELKAN_KERNELS_H
#define VELKAN_KERNELS_H

#include <cstdint>


namespace velkan {
namespace kernel {

constexpr int lanes = 4;
constexpr int block = 512;

inline int nblocks(int n) { return n <= 0 ? 0 : (n + block - 1) / block; }

// The first position of `buffer` on a 64-byte boundary (one cache line); the
// buffer needs 8 doubles beyond what it is to hold.
inline double* aligned_start(double* buffer) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buffer);
  return buffer + ((64 - at % 64) % 64) / sizeof(double);
}

// The vector loops are unrolled four times, which lets the processor overlap
// the loads and stores of consecutive iterations (about a tenth faster); the
// order of the operations stays that of the loop.
#if defined(__clang__)
#define VELKAN_UNROLL _Pragma("clang loop unroll_count(4)")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define VELKAN_UNROLL _Pragma("GCC unroll 4")
#else
#define VELKAN_UNROLL
#endif

// The portable form: four lanes as two pairs, rows k, k + 1 in the first and
// k + 2, k + 3 in the second, which maps onto two registers of the vector
// unit every x86-64 and arm64 processor has.  The vectors move through
// __builtin_memcpy, not memcpy: a fortified memcpy (_FORTIFY_SOURCE, on in
// Debian's flags) is not always expanded inline and can keep the sums in
// memory.
namespace narrow {
#if defined(__GNUC__)
typedef double pair __attribute__((vector_size(2 * sizeof(double))));
inline pair load(const double* p) {
  pair v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, pair v) { __builtin_memcpy(p, &v, sizeof v); }
inline pair splat(double a) { return pair{a, a}; }
inline void spill(pair v, double* out) { __builtin_memcpy(out, &v, sizeof v); }
#else
struct pair {
  double l0, l1;
  friend pair operator+(pair a, pair b) { return {a.l0 + b.l0, a.l1 + b.l1}; }
  friend pair operator-(pair a, pair b) { return {a.l0 - b.l0, a.l1 - b.l1}; }
  friend pair operator*(pair a, pair b) { return {a.l0 * b.l0, a.l1 * b.l1}; }
};
inline pair load(const double* p) { return {p[0], p[1]}; }
inline void store(double* p, pair v) { p[0] = v.l0; p[1] = v.l1; }
inline pair splat(double a) { return {a, a}; }
inline void spill(pair v, double* out) { out[0] = v.l0; out[1] = v.l1; }
#endif

struct V {
  pair lo, hi;
  friend V operator+(V a, V b) { return {a.lo + b.lo, a.hi + b.hi}; }
  friend V operator-(V a, V b) { return {a.lo - b.lo, a.hi - b.hi}; }
  friend V operator*(V a, V b) { return {a.lo * b.lo, a.hi * b.hi}; }
  V& operator+=(V b) { return *this = *this + b; }
};
inline V load4(const double* p) { return {load(p), load(p + 2)}; }
inline void store4(double* p, V v) {
  store(p, v.lo);
  store(p + 2, v.hi);
}
inline V splat4(double a) { return {splat(a), splat(a)}; }
inline void spill4(V v, double* out) {
  spill(v.lo, out);
  spill(v.hi, out + 2);
}
inline V load4f(const float* p) {
  const double a[4] = {p[0], p[1], p[2], p[3]};
  return load4(a);
}

#include "kernel-body.h"
}  // namespace narrow

// The same kernels on one 256-bit register of four lanes, compiled for AVX2
// whatever flags the package is built with and used only where the processor
// has it (see `wide` below).  Only AVX2 is asked for, not FMA, so the
// compiler cannot fuse a product into an addition: the arithmetic stays that
// of the portable form.
#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 6))
#define VELKAN_WIDE 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace wide {
typedef double V __attribute__((vector_size(4 * sizeof(double))));
inline V load4(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
inline V splat4(double a) { return V{a, a, a, a}; }
inline void spill4(V v, double* out) { __builtin_memcpy(out, &v, sizeof v); }
typedef float F4 __attribute__((vector_size(4 * sizeof(float))));
inline V load4f(const float* p) {
  F4 f;
  __builtin_memcpy(&f, p, sizeof f);
  return __builtin_convertvector(f, V);
}

#include "kernel-body.h"
}  // namespace wide
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
#define VELKAN_WIDE 0
#endif

// Whether the wide kernels run: decided once, when the library is loaded,
// from what the processor offers; set_wide(false) keeps to the portable form
// (the tests compare the two).
inline bool have_wide() {
#if VELKAN_WIDE
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
inline bool wide_on = have_wide();
inline void set_wide(bool on) { wide_on = on && have_wide(); }

#if VELKAN_WIDE
#define VELKAN_KERNEL(name, ...) (wide_on ? wide::name(__VA_ARGS__) : narrow::name(__VA_ARGS__))
#else
#define VELKAN_KERNEL(name, ...) narrow::name(__VA_ARGS__)
#endif

// The kernels the fits call, in the form chosen above; the forms with a
// centre c (or cx, cy) read their columns as x - c.
inline void sums(const double* x, const double* w, const double* g, int lo, int hi, double& v,
                 double& r) {
  VELKAN_KERNEL(sums_at<false>, x, 0.0, w, g, lo, hi, v, r);
}
inline void sums(const double* x, double c, const double* w, const double* g, int lo, int hi,
                 double& v, double& r) {
  VELKAN_KERNEL(sums_at<true>, x, c, w, g, lo, hi, v, r);
}
inline void move(const double* x, const double* w, double d, int lo, int hi, double* grad,
                 double* eta) {
  VELKAN_KERNEL(move_at<false>, x, 0.0, w, d, lo, hi, grad, eta);
}
inline void move(const double* x, double c, const double* w, double d, int lo, int hi,
                 double* grad, double* eta) {
  VELKAN_KERNEL(move_at<true>, x, c, w, d, lo, hi, grad, eta);
}
inline void move_then_sums(const double* x, const double* y, const double* w, double d, int lo,
                           int hi, double* grad, double* eta, double& v, double& r) {
  VELKAN_KERNEL(move_then_sums_at<false>, x, 0.0, y, 0.0, w, d, lo, hi, grad, eta, v, r);
}
inline void move_then_sums(const double* x, double cx, const double* y, double cy,
                           const double* w, double d, int lo, int hi, double* grad, double* eta,
                           double& v, double& r) {
  VELKAN_KERNEL(move_then_sums_at<true>, x, cx, y, cy, w, d, lo, hi, grad, eta, v, r);
}
inline double dot(const double* x, const double* y, int lo, int hi) {
  return VELKAN_KERNEL(dot_at<false>, x, 0.0, y, lo, hi);
}
inline double dot(const double* x, double c, const double* y, int lo, int hi) {
  return VELKAN_KERNEL(dot_at<true>, x, c, y, lo, hi);
}
inline double dotf(const float* xf, const double* y, int lo, int hi) {
  return VELKAN_KERNEL(dotf, xf, y, lo, hi);
}
inline void local_sums(const double* x, const double* hs, const double* f, const double* u,
                       int lo, int hi, double& a, double& b) {
  VELKAN_KERNEL(local_sums, x, hs, f, u, lo, hi, a, b);
}
inline void local_move(const double* x, double delta, int lo, int hi, double* f) {
  VELKAN_KERNEL(local_move, x, delta, lo, hi, f);
}
inline void local_move_then_sums(const double* x, const double* y, const double* hs,
                                 const double* u, double delta, int lo, int hi, double* f,
                                 double& a, double& b) {
  VELKAN_KERNEL(local_move_then_sums, x, y, hs, u, delta, lo, hi, f, a, b);
}
#undef VELKAN_KERNEL
#undef VELKAN_UNROLL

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
  void sums(const double* x, double c, const double* w, const double* g, double& v,
            double& r) const {
    each_block([&](int b, int lo, int hi) {
      kernel::sums(x, c, w, g, lo, hi, part[2 * b], part[2 * b + 1]);
    });
    added(v, r);
  }
  void move(const double* x, const double* w, double d, double* grad, double* eta) const {
    each_block([&](int, int lo, int hi) { kernel::move(x, w, d, lo, hi, grad, eta); });
  }
  void move(const double* x, double c, const double* w, double d, double* grad,
            double* eta) const {
    each_block([&](int, int lo, int hi) { kernel::move(x, c, w, d, lo, hi, grad, eta); });
  }
  void move_then_sums(const double* x, const double* y, const double* w, double d,
                      double* grad, double* eta, double& v, double& r) const {
    each_block([&](int b, int lo, int hi) {
      kernel::move_then_sums(x, y, w, d, lo, hi, grad, eta, part[2 * b], part[2 * b + 1]);
    });
    added(v, r);
  }
  void move_then_sums(const double* x, double cx, const double* y, double cy, const double* w,
                      double d, double* grad, double* eta, double& v, double& r) const {
    each_block([&](int b, int lo, int hi) {
      kernel::move_then_sums(x, cx, y, cy, w, d, lo, hi, grad, eta, part[2 * b],
                             part[2 * b + 1]);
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
  double dotf(const float* xf, const double* y) const {
    double s = 0.0;
    for (int b = 0; b < nb; ++b) s += kernel::dotf(xf, y, b * block, b + 1 < nb ? (b + 1) * block : n);
    return s;
  }
  double dot(const double* x, double c, const double* y) const {
    double s = 0.0;
    for (int b = 0; b < nb; ++b)
      s += kernel::dot(x, c, y, b * block, b + 1 < nb ? (b + 1) * block : n);
    return s;
  }
};

}  // namespace kernel
}  // namespace velkan

#endif  // VELKAN_KERNELS_H
