// Rate of the sweep's column kernels next to a streaming read of the same
// columns, in one run:  kernel N ncol [sweeps] [threads]
// (bench/kernel.R builds it with the compiler and flags R uses for packages).
//
//   stream      one pass over the ncol columns, summing them (the memory limit)
//   sweep       the coordinate visit of the path fits as they run it: each
//               column's move fused with the next column's sums (kernels.h),
//               through the block driver, on `threads` threads, in the
//               kernels' wide form where the processor has AVX2
//   sweep-portable  the same in the kernels' portable form
//   sweep-plain the same visit with the sums and the move in separate passes
//   before      the visit as the fits ran it before kernels.h: two passes,
//               two accumulators per sum
// Rates are GB/s of the columns of x (N * ncol * 8 bytes per sweep).
#include "../src/kernels.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using velkan::kernel::Rows;

void before_sums(const double* __restrict x, const double* __restrict w,
                 const double* __restrict grad, int n, double& v, double& r) {
  double v0 = 0.0, v1 = 0.0, r0 = 0.0, r1 = 0.0;
  int k = 0;
  for (; k + 1 < n; k += 2) {
    const double a = x[k], b = x[k + 1];
    v0 += w[k] * a * a;
    v1 += w[k + 1] * b * b;
    r0 += grad[k] * a;
    r1 += grad[k + 1] * b;
  }
  if (k < n) {
    v0 += w[k] * x[k] * x[k];
    r0 += grad[k] * x[k];
  }
  v = v0 + v1;
  r = r0 + r1;
}

void before_move(const double* __restrict x, const double* __restrict w, double d, int n,
                 double* __restrict grad, double* __restrict eta) {
  int k = 0;
  for (; k + 1 < n; k += 2) {
    grad[k] += d * (w[k] * x[k]);
    grad[k + 1] += d * (w[k + 1] * x[k + 1]);
    eta[k] -= d * x[k];
    eta[k + 1] -= d * x[k + 1];
  }
  if (k < n) {
    grad[k] += d * (w[k] * x[k]);
    eta[k] -= d * x[k];
  }
}

double seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int ncol = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 20;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> z;
  // The working vectors on 64-byte boundaries, as the fits keep them
  // (AlignedVector in velkan.h); x as R keeps a large matrix (also aligned).
  std::vector<double> xs(static_cast<std::size_t>(n) * ncol + 8), ws(n + 8), gs(n + 8),
      es(n + 8, 0.0);
  auto aligned = [](std::vector<double>& v) { return velkan::kernel::aligned_start(v.data()); };
  struct Span {
    double* p;
    std::size_t n;
    double* data() const { return p; }
    double& operator[](std::size_t i) const { return p[i]; }
    double* begin() const { return p; }
    double* end() const { return p + n; }
  };
  const Span x{aligned(xs), static_cast<std::size_t>(n) * ncol}, w{aligned(ws), std::size_t(n)},
      grad{aligned(gs), std::size_t(n)}, eta{aligned(es), std::size_t(n)};
  for (double& e : x) e = z(rng);
  for (int k = 0; k < n; ++k) {
    w[k] = 0.5 + 0.1 * z(rng) * z(rng);
    grad[k] = z(rng);
  }
  const int nb = velkan::kernel::nblocks(n);
  std::vector<double> part(2 * nb + 2);
  const Rows rows{n, nb, threads, part.data()};
  const Rows serial{n, nb, 1, part.data()};
  auto col = [&](int j) { return x.data() + static_cast<std::size_t>(n) * j; };
  double sink = 0.0;
  // A tiny step keeps the vectors where they are while doing every operation.
  const double d = 1e-300;

  auto stream = [&] {
    for (int j = 0; j < ncol; ++j) {
      const double* c = col(j);
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int k = 0;
      for (; k + 4 <= n; k += 4) {
        s0 += c[k];
        s1 += c[k + 1];
        s2 += c[k + 2];
        s3 += c[k + 3];
      }
      for (; k < n; ++k) s0 += c[k];
      sink += (s0 + s1) + (s2 + s3);
    }
  };
  auto sweep = [&](const Rows& r) {
    double v, s;
    r.sums(col(0), w.data(), grad.data(), v, s);
    for (int j = 0; j < ncol; ++j) {
      sink += v + s;
      if (j + 1 < ncol) r.move_then_sums(col(j), col(j + 1), w.data(), d, grad.data(),
                                         eta.data(), v, s);
      else r.move(col(j), w.data(), d, grad.data(), eta.data());
    }
  };
  auto sweep_plain = [&] {
    for (int j = 0; j < ncol; ++j) {
      double v, s;
      serial.sums(col(j), w.data(), grad.data(), v, s);
      sink += v + s;
      serial.move(col(j), w.data(), d, grad.data(), eta.data());
    }
  };
  auto before = [&] {
    for (int j = 0; j < ncol; ++j) {
      double v, s;
      before_sums(col(j), w.data(), grad.data(), n, v, s);
      sink += v + s;
      before_move(col(j), w.data(), d, n, grad.data(), eta.data());
    }
  };

  auto rate = [&](auto&& f) {
    f();  // warm
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
      const double t0 = seconds();
      f();
      best = std::min(best, seconds() - t0);
    }
    return static_cast<double>(n) * ncol * 8.0 / best / 1e9;
  };
  const double rs = rate(stream);
  velkan::kernel::set_wide(false);
  const double rn = rate([&] { sweep(serial); });
  velkan::kernel::set_wide(true);
  const bool wide = velkan::kernel::wide_on;
  const double rf = rate([&] { sweep(serial); });
  const double rt = threads > 1 ? rate([&] { sweep(rows); }) : rf;
  const double rp = rate(sweep_plain);
  const double rb = rate(before);
  std::printf("N %d, %d columns (%.1f MB), best of %d\n", n, ncol, n * 8.0 * ncol / 1e6, reps);
  std::printf("  stream       %6.2f GB/s\n", rs);
  std::printf("  sweep        %6.2f GB/s  (%.2f of stream, %s form)\n", rf, rf / rs,
              wide ? "wide" : "portable");
  std::printf("  sweep-portable %4.2f GB/s  (%.2f of stream)\n", rn, rn / rs);
  if (threads > 1)
    std::printf("  sweep, %2d th %6.2f GB/s  (%.2f of stream, %.2f x one thread)\n", threads, rt,
                rt / rs, rt / rf);
  std::printf("  sweep-plain  %6.2f GB/s  (%.2f of stream)\n", rp, rp / rs);
  std::printf("  before       %6.2f GB/s  (%.2f of stream)\n", rb, rb / rs);
  return sink == 12345.0 ? 1 : 0;
}
