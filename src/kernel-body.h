// The column kernels, written once for a vector type V of four lanes.
// kernels.h includes this file twice, in two namespaces: with V made of two
// pairs of doubles (every processor) and with V one 256-bit register (x86-64
// processors with AVX2).  Both forms do the same arithmetic in the same
// order, lane for lane, so they give the same result to the last bit; the
// wide one only issues half as many instructions.  No include guard, on
// purpose.  The enclosing namespace provides
//   V                 four doubles, with +, - and * lane by lane
//   load4(p), store4(p, v), splat4(a), spill4(v, out)
//   load4f(p)         four floats read as doubles
// and kernels.h's `lanes` (4) and VELKAN_UNROLL (unrolling changes nothing in
// the arithmetic).

// The four lanes of a sum in plain storage, for the rows left over after the
// vector loop (kept out of the loop, so that its sums stay in registers).
struct Tail {
  double l[lanes];
  explicit Tail(V v) { spill4(v, l); }
  double sum() const { return (l[0] + l[1]) + (l[2] + l[3]); }
};

// Rows [lo, hi) of one block.  Each kernel of the whole-sample sweeps is
// written once over Centred: with it, a column x is read as x - c (c the
// column's centre), the cross-validation folds' own centring applied without
// a centred copy of x; without it, c is not read and the arithmetic is that
// of x itself.
//   sums: v = sum w x^2 and r = sum g x.
template <bool Centred>
inline void sums_at(const double* __restrict x, double c, const double* __restrict w,
                    const double* __restrict g, int lo, int hi, double& v, double& r) {
  const V cc = splat4(c);
  V v0 = splat4(0.0), r0 = v0;
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) {
    V x0 = load4(x + k);
    if constexpr (Centred) x0 = x0 - cc;
    v0 += (load4(w + k) * x0) * x0;
    r0 += load4(g + k) * x0;
  }
  Tail tv(v0), tr(r0);
  for (int i = 0; k < hi; ++k, ++i) {
    const double xk = Centred ? x[k] - c : x[k];
    tv.l[i] += (w[k] * xk) * xk;
    tr.l[i] += g[k] * xk;
  }
  v = tv.sum();
  r = tr.sum();
}

//   move: after a coefficient moved by -d, grad += d (w x) and eta -= d x.
template <bool Centred>
inline void move_at(const double* __restrict x, double c, const double* __restrict w, double d,
                    int lo, int hi, double* __restrict grad, double* __restrict eta) {
  const V dd = splat4(d), cc = splat4(c);
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) {
    V xk = load4(x + k);
    if constexpr (Centred) xk = xk - cc;
    store4(grad + k, load4(grad + k) + dd * (load4(w + k) * xk));
    store4(eta + k, load4(eta + k) - dd * xk);
  }
  for (; k < hi; ++k) {
    const double xk = Centred ? x[k] - c : x[k];
    grad[k] += d * (w[k] * xk);
    eta[k] -= d * xk;
  }
}

//   move_then_sums: move along column x, then the sums of column y with the
//   gradient just updated, in one pass over the rows (cx, cy their centres).
template <bool Centred>
inline void move_then_sums_at(const double* __restrict x, double cx, const double* __restrict y,
                              double cy, const double* __restrict w, double d, int lo, int hi,
                              double* __restrict grad, double* __restrict eta, double& v,
                              double& r) {
  const V dd = splat4(d), ccx = splat4(cx), ccy = splat4(cy);
  V v0 = splat4(0.0), r0 = v0;
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) {
    V x0 = load4(x + k), y0 = load4(y + k);
    if constexpr (Centred) {
      x0 = x0 - ccx;
      y0 = y0 - ccy;
    }
    const V w0 = load4(w + k);
    const V g0 = load4(grad + k) + dd * (w0 * x0);
    store4(grad + k, g0);
    store4(eta + k, load4(eta + k) - dd * x0);
    v0 += (w0 * y0) * y0;
    r0 += g0 * y0;
  }
  Tail tv(v0), tr(r0);
  for (int i = 0; k < hi; ++k, ++i) {
    const double xk = Centred ? x[k] - cx : x[k], yk = Centred ? y[k] - cy : y[k];
    grad[k] += d * (w[k] * xk);
    eta[k] -= d * xk;
    tv.l[i] += (w[k] * yk) * yk;
    tr.l[i] += grad[k] * yk;
  }
  v = tv.sum();
  r = tr.sum();
}

//   dot: sum x y (x read as x - c when Centred).
template <bool Centred>
inline double dot_at(const double* __restrict x, double c, const double* __restrict y, int lo,
                     int hi) {
  const V cc = splat4(c);
  V a0 = splat4(0.0);
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) {
    V x0 = load4(x + k);
    if constexpr (Centred) x0 = x0 - cc;
    a0 += x0 * load4(y + k);
  }
  Tail t(a0);
  for (int i = 0; k < hi; ++k, ++i) t.l[i] += (Centred ? x[k] - c : x[k]) * y[k];
  return t.sum();
}

// The local fits' coordinate visit, on the weighted least-squares form with
// curvature hs, working term u and fitted values f:
//   local_sums: a = sum (hs x) x and b = sum (f hs - u) x.
inline void local_sums(const double* __restrict x, const double* __restrict hs,
                       const double* __restrict f, const double* __restrict u, int lo, int hi,
                       double& a, double& b) {
  V a0 = splat4(0.0), b0 = a0;
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) {
    const V x0 = load4(x + k), h0 = load4(hs + k);
    a0 += (h0 * x0) * x0;
    b0 += (load4(f + k) * h0 - load4(u + k)) * x0;
  }
  Tail ta(a0), tb(b0);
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
  const V dd = splat4(delta);
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) store4(f + k, load4(f + k) + dd * load4(x + k));
  for (; k < hi; ++k) f[k] += delta * x[k];
}

//   local_move_then_sums: f += delta x, then the sums of column y with the
//   new f, in one pass.
inline void local_move_then_sums(const double* __restrict x, const double* __restrict y,
                                 const double* __restrict hs, const double* __restrict u,
                                 double delta, int lo, int hi, double* __restrict f, double& a,
                                 double& b) {
  const V dd = splat4(delta);
  V a0 = splat4(0.0), b0 = a0;
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) {
    const V y0 = load4(y + k), h0 = load4(hs + k);
    const V f0 = load4(f + k) + dd * load4(x + k);
    store4(f + k, f0);
    a0 += (h0 * y0) * y0;
    b0 += (f0 * h0 - load4(u + k)) * y0;
  }
  Tail ta(a0), tb(b0);
  for (int i = 0; k < hi; ++k, ++i) {
    f[k] += delta * x[k];
    ta.l[i] += (hs[k] * y[k]) * y[k];
    tb.l[i] += (f[k] * hs[k] - u[k]) * y[k];
  }
  a = ta.sum();
  b = tb.sum();
}

//   dotf: sum xf y for a single-precision xf, in double precision (the
//   screening scans of whole-scheme.h).
inline double dotf(const float* __restrict xf, const double* __restrict y, int lo, int hi) {
  V a0 = splat4(0.0);
  int k = lo;
  VELKAN_UNROLL
  for (; k + lanes <= hi; k += lanes) a0 += load4f(xf + k) * load4(y + k);
  Tail t(a0);
  for (int i = 0; k < hi; ++k, ++i) t.l[i] += static_cast<double>(xf[k]) * y[k];
  return t.sum();
}
