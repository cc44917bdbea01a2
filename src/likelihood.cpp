// Log partial likelihoods over time groups and their derivative pieces: the
// plain Breslow form of unweighted right-censored rows, and the general form
// with Breslow's or Efron's ties, case weights, offsets (carried in eta),
// strata and (start, stop] rows (read through the layout of velkan.h, whose
// arrays are checked and completed here); the information of the general
// form, and coxpiecesC, the likelihood and its pieces at one point (through
// the retrying calls of likelihood.h).
#include "likelihood.h"
#include "kernels.h"

#include <stdexcept>
#include <string>

#include <cmath>
#include <limits>
#include <vector>

namespace velkan {

namespace {

// Risk-set sums S_g = sum of exb over groups g .. ngroup - 1.
void risk_sums(const double* exb, const Groups& grp, double* S) {
  backward_sums(grp, [exb](int k) { return exb[k]; }, S);
}

double total(const double* exb, int n) {
  double t = 0.0;
  for (int k = 0; k < n; ++k) t += exb[k];
  return t;
}

// ---------------------------------------------------------------------------
// The general likelihood: case weights, strata, (start, stop] rows and
// Efron's ties.  Every function below reads the layout through Groups (see
// velkan.h) and works on m = weight * exb, kept in the first n doubles of its
// scratch.

// The risk-set sum of group g taken directly: the rows of g and of the later
// groups of its stratum that entered at or before g.
double risk_set_sum(const double* m, const Groups& grp, int g) {
  double total = 0.0;
  for (int h = g;; ++h) {
    const int st = grp.first(h);
    for (int j = 0; j < grp.nobs[h]; ++j)
      if (grp.entry[st + j] <= g) total += m[st + j];
    if (grp.stratum_ends(h)) break;
  }
  return total;
}

// Below this a risk-set sum has lost digits to underflow (or is zero): the
// log of the sum is then taken from eta itself.
constexpr double kTinySum = 0x1p-960;

// log(S_g - f E_g) of group g from the linear predictor (log-sum-exp over
// the risk set), for a risk set whose exb all underflow beside the largest of
// the stratum: without it log(S_g) would be -Inf and the likelihood +Inf.
// S_g: the weighted exp(eta) of the rows of g and of the later groups of its
// stratum that entered at or before g; E_g: that of the events of g.
double log_risk_set(const double* eta, const Groups& grp, int g, double f) {
  auto at_risk = [&](int k) { return !grp.entry || grp.entry[k] <= g; };
  double top = -std::numeric_limits<double>::infinity();
  for (int h = g;; ++h) {
    const int st = grp.first(h);
    for (int j = 0; j < grp.nobs[h]; ++j)
      if (at_risk(st + j) && grp.case_weight(st + j) > 0) top = std::max(top, eta[st + j]);
    if (grp.stratum_ends(h)) break;
  }
  if (!std::isfinite(top)) return top;
  double total = 0.0;
  for (int h = g;; ++h) {
    const int st = grp.first(h);
    for (int j = 0; j < grp.nobs[h]; ++j)
      if (at_risk(st + j)) total += grp.case_weight(st + j) * std::exp(eta[st + j] - top);
    if (grp.stratum_ends(h)) break;
  }
  if (f != 0.0) {
    const int st = grp.first(g);
    for (int j = 0; j < grp.nevent[g]; ++j)
      total -= f * grp.case_weight(st + j) * std::exp(eta[st + j] - top);
  }
  return top + std::log(total);
}

// Risk-set sums S_g of m.  Two-pass (running = false): one backward
// accumulation per stratum; rows that enter after g are subtracted once the
// pass has gone below their entry group, so that S_g holds the rows with
// entry <= g <= own group.  Running sums (running = true): one forward pass
// per stratum that adds the rows entering at g (without start times: the
// stratum's total at its first group) and subtracts the rows of g after it.
// Returns whether the running total reached zero or below before a group,
// the sign that it has cancelled.
bool general_sums(const double* m, const Groups& grp, double* S, bool running) {
  const int G = grp.ngroup;
  if (!running && !grp.entry) {
    backward_sums(grp, [m](int k) { return m[k]; }, S);
    return false;
  }
  if (!running) {
    double acc = 0.0, sub = 0.0;
    for (int g = G - 1; g >= 0; --g) {
      if (grp.stratum_ends(g)) acc = sub = 0.0;
      const double* e = m + grp.first(g);
      for (int j = 0; j < grp.nobs[g]; ++j) acc += e[j];
      S[g] = acc - sub;
      // The difference has lost the digits of acc that sub cancelled: a risk
      // set small against the rows that end later (say one that entered late
      // with a large exb) is summed again over its own rows.
      if (!(S[g] > 1e-4 * acc)) S[g] = risk_set_sum(m, grp, g);
      for (int t = grp.enter_start[g]; t < grp.enter_start[g + 1]; ++t) sub += m[grp.enter_rows[t]];
    }
    return false;
  }
  bool lost = false;
  double T = 0.0;
  for (int g = 0; g < G; ++g) {
    if (grp.stratum_begins(g)) {
      T = 0.0;
      if (!grp.entry) {
        // the stratum's rows are those of its groups g .. h
        int h = g;
        while (!grp.stratum_ends(h)) ++h;
        const int lo = grp.first(g), hi = grp.first(h) + grp.nobs[h];
        for (int k = lo; k < hi; ++k) T += m[k];
      }
    }
    if (grp.entry)
      for (int t = grp.enter_start[g]; t < grp.enter_start[g + 1]; ++t) T += m[grp.enter_rows[t]];
    if (T <= 0) lost = true;
    S[g] = T;
    const double* e = m + grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) T -= e[j];
  }
  return lost;
}

// m = weight * exb into the scratch, then the risk-set sums after it.
bool general_prepare(const double* exb, int n, const Groups& grp, bool running, double* scratch) {
  double* m = scratch;
  if (grp.weight) {
    for (int k = 0; k < n; ++k) m[k] = grp.weight[k] * exb[k];
  } else {
    for (int k = 0; k < n; ++k) m[k] = exb[k];
  }
  return general_sums(m, grp, scratch + n, running);
}

// The weighted exb of the events of group g (Efron's E_g).
double event_sum(const double* m, const Groups& grp, int g) {
  const double* e = m + grp.first(g);
  double E = 0.0;
  for (int j = 0; j < grp.nevent[g]; ++j) E += e[j];
  return E;
}

// log L = sum over events of w_k eta_k - sum_g c_g, with
//   Breslow: c_g = d^w_g log S_g,
//   Efron:   c_g = (d^w_g / d_g) sum_{r < d_g} log(S_g - r / d_g E_g),
// d_g the events of group g, d^w_g their total weight, E_g their weighted exb.
double general_pleta(const double* eta, const double* exb, int n, const Groups& grp,
                     int ifast, int& itwo, double* scratch) {
  const bool running = ifast != 0 && itwo != 1;
  const bool lost = general_prepare(exb, n, grp, running, scratch);
  const double* m = scratch;
  const double* S = scratch + n;
  double result = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    const int d = grp.nevent[g];
    if (d == 0) continue;
    const int st = grp.first(g);
    for (int j = 0; j < d; ++j) result += grp.case_weight(st + j) * eta[st + j];
    const double wd = grp.events(g);
    // events of weight zero only: no term (their risk set may weigh nothing)
    if (!(wd > 0)) continue;
    const int dt = grp.tied(g);
    if (!grp.efron || dt == 1) {
      result -= wd * (S[g] > kTinySum ? std::log(S[g]) : log_risk_set(eta, grp, g, 0.0));
    } else {
      const double E = event_sum(m, grp, g), mw = wd / dt;
      for (int r = 0; r < dt; ++r) {
        const double f = static_cast<double>(r) / dt, D = S[g] - f * E;
        result -= mw * (D > kTinySum ? std::log(D) : log_risk_set(eta, grp, g, f));
      }
    }
  }
  if (lost) itwo = 1;
  return result;
}

// grad[k] = w_k status_k - m_k A_k and w[k] = m_k (A_k - m_k B_k), where A_k
// and B_k add, over the groups at which row k is at risk, a_g and b_g:
//   Breslow: a_g = d^w_g / S_g, b_g = d^w_g / S_g^2, for every row;
//   Efron:   a_g = (d^w_g / d_g) sum_r 1 / D_r, b_g = (d^w_g / d_g) sum_r 1 / D_r^2
//            for the rows still at risk after the tie, and with the factors
//            (1 - r / d_g) and (1 - r / d_g)^2 in the sums for its events,
//            D_r = S_g - r / d_g E_g.
// The sums over groups are cumulative within the stratum: inclusive (CA, CB)
// for the rows of g and exclusive (XA, XB) for the events of g and for the
// groups before a row's entry.  The running-sum mode flags a cancelled
// total, or a curvature piece below zero, as the plain mode does.
void general_dleta(const double* exb, const double* status, int n, const Groups& grp,
                   double* grad, double* w, int ifast, int& itwo, double* scratch) {
  const bool running = ifast != 0 && itwo != 1;
  bool lost = general_prepare(exb, n, grp, running, scratch);
  const int G = grp.ngroup;
  const double* m = scratch;
  const double* S = scratch + n;
  double* CA = scratch + n + G;
  double* CB = CA + G;
  double* XA = CB + G;
  double* XB = XA + G;
  double* DA = XB + G;  // the events' own a_g, b_g
  double* DB = DA + G;
  double A = 0.0, B = 0.0;
  for (int g = 0; g < G; ++g) {
    if (grp.stratum_begins(g)) A = B = 0.0;
    XA[g] = A;
    XB[g] = B;
    const int d = grp.nevent[g];
    double a = 0.0, b = 0.0, ad = 0.0, bd = 0.0;
    if (d > 0 && grp.events(g) > 0) {
      const double wd = grp.events(g);
      const int dt = grp.tied(g);
      if (!grp.efron || dt == 1) {
        a = ad = wd / S[g];
        b = bd = wd / (S[g] * S[g]);
      } else {
        const double E = event_sum(m, grp, g), mw = wd / dt;
        for (int r = 0; r < dt; ++r) {
          const double f = static_cast<double>(r) / dt, D = S[g] - f * E, q = 1.0 - f;
          a += 1.0 / D;
          b += 1.0 / (D * D);
          ad += q / D;
          bd += (q * q) / (D * D);
        }
        a *= mw; b *= mw; ad *= mw; bd *= mw;
      }
    }
    A += a;
    B += b;
    CA[g] = A;
    CB[g] = B;
    DA[g] = XA[g] + ad;
    DB[g] = XB[g] + bd;
  }
  for (int g = 0; g < G; ++g) {
    const int st = grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) {
      const int k = st + j;
      double Ak = j < grp.nevent[g] ? DA[g] : CA[g];
      double Bk = j < grp.nevent[g] ? DB[g] : CB[g];
      if (grp.entry) {
        Ak -= XA[grp.entry[k]];
        Bk -= XB[grp.entry[k]];
      }
      grad[k] = grp.case_weight(k) * status[k] - Ak * m[k];
      w[k] = m[k] * (Ak - Bk * m[k]);
      // A row alone in its risk sets has A_k = B_k m_k exactly; taken as
      // differences of cumulative sums the piece can come out a rounding
      // error below zero, which is no sign of cancelled running sums.
      if (w[k] < 0) {
        if (running && w[k] < -1e-10 * m[k] * Ak) lost = true;
        w[k] = 0.0;
      }
    }
  }
  if (lost) itwo = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The information H of a general layout (see likelihood.h).  With the pieces of
// general_dleta, row k of H x is
//   (H x)_k = (m A)_k x_k - m_k C_k,  C_k = sum of c_g over the groups at
//   which row k is at risk,
// where (m A)_k = w_k status_k - grad_k and, with S1_g the risk-set sum of
// m x and E1_g that of the events of g,
//   Breslow: c_g = d^w_g S1_g / S_g^2 for every row;
//   Efron:   c_g = (d^w_g / d_g) sum_r (S1_g - f_r E1_g) / D_r^2 for the rows
//            still at risk after the tie, with the factor (1 - f_r) in the
//            sum for its events (f_r = r / d_g, D_r = S_g - f_r E_g).
// So c_g = S1_g a_g - E1_g b_g (ad_g, bd_g for the events), with the
// per-group factors fixed at the point.
Information::Information(const Groups& grp, int n)
    : grp_(grp), n_(n), m_(n), ma_(n), S_(std::max(grp.ngroup, 0)), a_(S_.size()),
      b_(S_.size()), ad_(S_.size()), bd_(S_.size()), s1_(S_.size()), cc_(S_.size()),
      xc_(S_.size()), dc_(S_.size()) {}

void Information::at(const double* exb, const double* status, const double* grad) {
  for (int k = 0; k < n_; ++k) {
    m_[k] = grp_.case_weight(k) * exb[k];
    ma_[k] = grp_.case_weight(k) * status[k] - grad[k];
  }
  general_sums(m_.data(), grp_, S_.data(), false);
  for (int g = 0; g < grp_.ngroup; ++g) {
    double a = 0.0, b = 0.0, ad = 0.0, bd = 0.0;
    const double wd = grp_.events(g);
    if (grp_.nevent[g] > 0 && wd > 0) {
      const int dt = grp_.tied(g);
      const double S = S_[g];
      if (!grp_.efron || dt == 1) {
        a = ad = wd / (S * S);
      } else {
        const double E = event_sum(m_.data(), grp_, g), mw = wd / dt;
        for (int r = 0; r < dt; ++r) {
          const double f = static_cast<double>(r) / dt, D = S - f * E, q = 1.0 - f;
          const double D2 = 1.0 / (D * D);
          a += D2;
          b += f * D2;
          ad += q * D2;
          bd += (q * f) * D2;
        }
        a *= mw; b *= mw; ad *= mw; bd *= mw;
      }
    }
    a_[g] = a; b_[g] = b; ad_[g] = ad; bd_[g] = bd;
  }
}

double Information::apply(const double* x, double* hx) {
  const int G = grp_.ngroup;
  // m x in hx for the risk-set sums; signed, so without the positivity
  // fallback of general_sums
  for (int k = 0; k < n_; ++k) hx[k] = m_[k] * x[k];
  double acc = 0.0, sub = 0.0;
  for (int g = G - 1; g >= 0; --g) {
    if (grp_.stratum_ends(g)) acc = sub = 0.0;
    const double* e = hx + grp_.first(g);
    for (int j = 0; j < grp_.nobs[g]; ++j) acc += e[j];
    s1_[g] = acc - sub;
    if (grp_.entry)
      for (int t = grp_.enter_start[g]; t < grp_.enter_start[g + 1]; ++t) sub += hx[grp_.enter_rows[t]];
  }
  double C = 0.0;
  for (int g = 0; g < G; ++g) {
    if (grp_.stratum_begins(g)) C = 0.0;
    xc_[g] = C;
    const double E1 = (b_[g] != 0.0 || bd_[g] != 0.0) ? event_sum(hx, grp_, g) : 0.0;
    C += s1_[g] * a_[g] - E1 * b_[g];
    cc_[g] = C;
    dc_[g] = xc_[g] + (s1_[g] * ad_[g] - E1 * bd_[g]);
  }
  double q = 0.0, size = 0.0;
  for (int g = 0; g < G; ++g) {
    const int st = grp_.first(g);
    for (int j = 0; j < grp_.nobs[g]; ++j) {
      const int k = st + j;
      double Ck = j < grp_.nevent[g] ? dc_[g] : cc_[g];
      if (grp_.entry) Ck -= xc_[grp_.entry[k]];
      const double mx = ma_[k] * x[k];
      hx[k] = mx - m_[k] * Ck;
      q += x[k] * hx[k];
      size += mx * x[k];
    }
  }
  bound = size;
  return q;
}

// Log partial likelihood at the linear predictor `eta` (length n), with
// exb = exp(eta) kept by the caller.  Running-sum mode (ifast != 0 and
// itwo != 1) starts from the total of exb and subtracts each group once the
// pass has reached it; when a later risk set is small against the total the
// subtraction can cancel to zero or below, which raises itwo so that every
// later call of the same fit takes the two-pass mode.  The value of the call
// that raised it is still the running-sum value.  scratch: ngroup doubles.
double pleta(const double* eta, const double* exb, int n, const Groups& grp,
             int ifast, int& itwo, double* scratch, int threads) {
  if (grp.general()) return general_pleta(eta, exb, n, grp, ifast, itwo, scratch);
  if (ifast != 0 && itwo != 1) {
    double T = total(exb, n);
    if (grp.ngroup == 0) return 0.0;
    double result = 0.0;
    bool lost = false;
    for (int g = 0; g < grp.ngroup; ++g) {
      if (T <= 0) lost = true;
      const int st = grp.first(g);
      for (int j = 0; j < grp.nevent[g]; ++j) result += eta[st + j];
      const double L = std::log(T);
      for (int j = 0; j < grp.nobs[g]; ++j) T -= exb[st + j];
      result = result - static_cast<double>(grp.nevent[g]) * L;
    }
    if (lost) itwo = 1;
    return result;
  }
  if (grp.ngroup == 0) return 0.0;
  risk_sums(exb, grp, scratch);
  // The logarithms first (they are most of the cost and independent), then
  // the terms in event order.
  double* logS = scratch + grp.ngroup;
  kernel::parallel_for(grp.ngroup, threads, [&](int g) { logS[g] = std::log(scratch[g]); });
  double result = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    const int st = grp.first(g);
    if (grp.nevent[g] > 0 && !(scratch[g] > kTinySum)) logS[g] = log_risk_set(eta, grp, g, 0.0);
    for (int j = 0; j < grp.nevent[g]; ++j) result += (eta[st + j] - logS[g]);
  }
  return result;
}

// grad[k] = status[k] - A_g exb[k] and w[k] = exb[k] (A_g - B_g exb[k]) for
// every observation k of group g, with A_g = sum_{h<=g} d_h / S_h and
// B_g = sum_{h<=g} d_h / S_h^2.  Positions outside every group are not
// written.  The running-sum mode raises itwo when the running total reaches
// zero or below before a group, or a curvature piece comes out negative: the
// signs that the total has cancelled.  A curvature piece of exactly zero is
// not such a sign: every observation before the first event has one.
void dleta(const double* exb, const double* status, int n, const Groups& grp,
           double* grad, double* w, int ifast, int& itwo, double* scratch,
           bool sums_ready, int threads) {
  if (grp.general()) {
    general_dleta(exb, status, n, grp, grad, w, ifast, itwo, scratch);
    return;
  }
  if (ifast != 0 && itwo != 1) {
    double T = total(exb, n);
    if (grp.ngroup == 0) return;
    double A = 0.0, B = 0.0;
    bool lost = false;
    for (int g = 0; g < grp.ngroup; ++g) {
      if (T <= 0) lost = true;
      const double d = static_cast<double>(grp.nevent[g]);
      A += d / T;
      B += d / (T * T);
      const int st = grp.first(g);
      for (int j = 0; j < grp.nobs[g]; ++j) {
        const int k = st + j;
        grad[k] = status[k] - A * exb[k];
        w[k] = exb[k] * (A - B * exb[k]);
        if (w[k] < 0) lost = true;
        T -= exb[k];
      }
    }
    if (lost) itwo = 1;
    return;
  }
  if (grp.ngroup == 0) return;
  if (!sums_ready) risk_sums(exb, grp, scratch);
  // The cumulative sums A_g, B_g in group order, then the pieces of every
  // group from its own pair.
  double* Ag = scratch + grp.ngroup;
  double* Bg = Ag + grp.ngroup;
  // The divisions are independent and shared out; the sums stay in group
  // order.
  kernel::parallel_for(grp.ngroup, threads, [&](int g) {
    const double d = static_cast<double>(grp.nevent[g]);
    const double S = scratch[g];
    Ag[g] = d / S;
    Bg[g] = d / (S * S);
  });
  double A = 0.0, B = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    A += Ag[g];
    B += Bg[g];
    Ag[g] = A;
    Bg[g] = B;
  }
  kernel::parallel_for(grp.ngroup, threads, [&](int g) {
    const int st = grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) {
      const int k = st + j;
      grad[k] = status[k] - Ag[g] * exb[k];
      w[k] = exb[k] * (Ag[g] - Bg[g] * exb[k]);
    }
  });
}

// These two stay visible outside the library (the build hides every other
// symbol but the entry points): the suite calls them directly, with the
// breakdown flag passed by reference, which no entry point hands back.
attribute_visible double pletaCm(Eigen::VectorXd& eta, Eigen::VectorXd& exb, Eigen::VectorXi& nobs,
               Eigen::VectorXi& nevent, Eigen::VectorXi& gstart, int& ngroup,
               int& ifast, int& itwo) {
  Eigen::VectorXd scratch(scratch_size(ngroup));
  return pleta(eta.data(), exb.data(), static_cast<int>(exb.size()),
               Groups(nobs, nevent, gstart, ngroup), ifast, itwo, scratch.data());
}

attribute_visible void dletaCm(Eigen::VectorXd& exb, Eigen::VectorXd& status, Eigen::VectorXi& nobs,
             Eigen::VectorXi& nevent, Eigen::VectorXi& gstart, int& ngroup,
             Eigen::VectorXd& grad, Eigen::VectorXd& w, int& ifast, int& itwo) {
  Eigen::VectorXd scratch(scratch_size(ngroup));
  dleta(exb.data(), status.data(), static_cast<int>(exb.size()),
        Groups(nobs, nevent, gstart, ngroup), grad.data(), w.data(), ifast, itwo,
        scratch.data());
}

// ---------------------------------------------------------------------------
// The general layout (see velkan.h): the arrays R passes, checked and
// completed by the weighted event counts and the rows by entry group.
Layout::Layout(const char* what, const Eigen::MatrixXd& rowdata, const Eigen::VectorXi& groups,
               const Eigen::VectorXi& entry1, int ties, bool zero_weights_)
    : zero_weights(zero_weights_) {
  auto fail = [what](const std::string& text) {
    throw std::invalid_argument(std::string(what) + ": " + text);
  };
  if (rowdata.cols() != 3)
    fail("rowdata has " + std::to_string(rowdata.cols()) +
         " columns but must have 3 (status, weight, offset)");
  n = static_cast<int>(rowdata.rows());
  if (groups.size() % 4 != 0)
    fail("groups has " + std::to_string(groups.size()) +
         " entries but must hold four per group (nobs, nevent, gstart, stratum)");
  ngroup = static_cast<int>(groups.size() / 4);
  if (ties != 0 && ties != 1) fail("ties is " + std::to_string(ties) + " but must be 0 or 1");
  efron = ties == 1;
  status = rowdata.col(0);
  weight = rowdata.col(1);
  offset = rowdata.col(2);
  nobs = groups.segment(0, ngroup);
  nevent = groups.segment(ngroup, ngroup);
  gstart = groups.segment(2 * ngroup, ngroup);
  stratum = groups.segment(3 * ngroup, ngroup);
  // A group is checked to lie inside the rows before its status is read.
  auto text = [](int v) { return v == R_NaInt ? std::string("NA") : std::to_string(v); };
  int next = 1;
  for (int g = 0; g < ngroup; ++g) {
    const std::string at = "group " + std::to_string(g + 1);
    if (nobs[g] < 1 || nobs[g] > n - next + 1 || gstart[g] != next || nevent[g] < 0 ||
        nevent[g] > nobs[g])
      fail(at + " (nobs " + text(nobs[g]) + ", nevent " + text(nevent[g]) + ", gstart " +
           text(gstart[g]) + ") does not continue the tiling of 1 ... " + std::to_string(n));
    if (stratum[g] == R_NaInt) fail(at + ": its stratum code is NA");
    if (g > 0 && stratum[g] < stratum[g - 1]) fail(at + ": stratum codes must not decrease");
    for (int j = 0; j < nobs[g]; ++j)
      if (status[next - 1 + j] != (j < nevent[g] ? 1.0 : 0.0))
        fail(at + ": its first nevent rows must be events (status 1) and the others censored");
    next += nobs[g];
  }
  if (next != n + 1)
    fail("the groups cover " + std::to_string(next - 1) + " rows but rowdata has " +
         std::to_string(n));
  for (int k = 0; k < n; ++k) {
    if (!(std::isfinite(weight[k]) && (weight[k] > 0 || (zero_weights && weight[k] == 0))))
      fail("weight[" + std::to_string(k + 1) + "] must be finite and " +
           (zero_weights ? "non-negative" : "positive"));
    if (!std::isfinite(offset[k])) fail("offset[" + std::to_string(k + 1) + "] must be finite");
  }
  has_offset = (offset.array() != 0.0).any();
  wevent = Eigen::VectorXd::Zero(ngroup);
  for (int g = 0; g < ngroup; ++g)
    for (int j = 0; j < nevent[g]; ++j) wevent[g] += weight[gstart[g] - 1 + j];
  if (zero_weights) {
    ntied = Eigen::VectorXi::Zero(ngroup);
    for (int g = 0; g < ngroup; ++g)
      for (int j = 0; j < nevent[g]; ++j) ntied[g] += weight[gstart[g] - 1 + j] > 0;
  }
  has_entry = entry1.size() > 0;
  if (has_entry) {
    if (entry1.size() != n)
      fail("entry has " + std::to_string(entry1.size()) + " entries but there are " +
           std::to_string(n) + " rows");
    entry.resize(n);
    enter_start = Eigen::VectorXi::Zero(ngroup + 1);
    for (int g = 0; g < ngroup; ++g) {
      for (int j = 0; j < nobs[g]; ++j) {
        // tested before the subtraction, which an NA (the smallest int) would overflow
        const int k = gstart[g] - 1 + j, e = entry1[k] >= 1 ? entry1[k] - 1 : -1;
        if (!(e >= 0 && e <= g && stratum[e] == stratum[g]))
          fail("entry[" + std::to_string(k + 1) + "] must name a group of the row's stratum " +
               "at or before its own group " + std::to_string(g + 1));
        entry[k] = e;
        ++enter_start[e + 1];
      }
    }
    for (int g = 0; g < ngroup; ++g) enter_start[g + 1] += enter_start[g];
    enter_rows.resize(n);
    Eigen::VectorXi fill = enter_start.head(ngroup);
    for (int k = 0; k < n; ++k) enter_rows[fill[entry[k]]++] = k;
  }
  centre_offsets(what);
}

// The largest |eta| of a stratum that is left as it is: exp() of it, times
// n, squared, stays far inside the range of doubles.
constexpr double kEtaRange = 256.0;
// How far below the largest of its stratum an offset may lie (exp(-700) is
// still a normal double).
constexpr double kOffsetSpread = 700.0;

void Layout::normalise_weights(const char* what) {
  double top = 0.0;
  for (int k = 0; k < n; ++k) top = std::max(top, weight[k]);
  event_weight = wevent.sum();
  if (!(top > 0.0)) return;
  // a power of two, so that every product and sum of the fit is that of
  // the weights given scaled exactly (the scores, thresholds and admission
  // decisions included)
  top = std::ldexp(1.0, std::ilogb(top));
  if (top == 1.0) return;
  for (int k = 0; k < n; ++k) {
    weight[k] /= top;
    if (weight[k] < 0x1p-1000 && weight[k] != 0.0 && weight[k] * top != 0.0)
      throw std::invalid_argument(std::string(what) + ": weight[" + std::to_string(k + 1) +
                                  "] is more than 1e301 times smaller than the largest weight, " +
                                  "beyond what the risk-set sums can represent beside it");
  }
  wscale = top;
  wevent.setZero();
  for (int g = 0; g < ngroup; ++g)
    for (int j = 0; j < nevent[g]; ++j) wevent[g] += weight[gstart[g] - 1 + j];
  event_weight = wevent.sum();
}

// Runs of groups with one stratum code, as rows lo .. hi - 1: f(lo, hi).
template <class F>
void each_stratum(const Groups& grp, F&& f) {
  for (int g = 0; g < grp.ngroup;) {
    int h = g;
    while (!grp.stratum_ends(h)) ++h;
    f(grp.first(g), grp.first(h) + grp.nobs[h]);
    g = h + 1;
  }
}

// eta (n rows of the layout) moved by a constant per stratum where its
// largest value lies outside [-kEtaRange, kEtaRange].  Returns whether it
// moved anything.
bool centre_eta(const Groups& grp, double* eta) {
  bool moved = false;
  each_stratum(grp, [&](int lo, int hi) {
    double top = -std::numeric_limits<double>::infinity();
    for (int k = lo; k < hi; ++k) top = std::max(top, eta[k]);
    if (!(std::abs(top) > kEtaRange) || !std::isfinite(top)) return;
    for (int k = lo; k < hi; ++k) eta[k] -= top;
    moved = true;
  });
  return moved;
}

void Layout::centre_offsets(const char* what) {
  if (!has_offset) return;
  const Groups grp = groups();
  each_stratum(grp, [&](int lo, int hi) {
    double top = -std::numeric_limits<double>::infinity();
    for (int k = lo; k < hi; ++k) top = std::max(top, offset[k]);
    for (int k = lo; k < hi; ++k)
      if (offset[k] < top - kOffsetSpread)
        throw std::invalid_argument(
            std::string(what) + ": offset[" + std::to_string(k + 1) + "] lies more than " +
            std::to_string(static_cast<int>(kOffsetSpread)) +
            " below the largest offset of its stratum: exp() cannot represent its relative risk");
  });
  centre_eta(grp, offset.data());
  has_offset = (offset.array() != 0.0).any();
}

Groups Layout::groups() const {
  Groups grp(nobs.data(), nevent.data(), gstart.data(), ngroup);
  grp.weight = weight.data();
  grp.wevent = wevent.data();
  grp.stratum = stratum.data();
  if (has_entry) {
    grp.entry = entry.data();
    grp.enter_start = enter_start.data();
    grp.enter_rows = enter_rows.data();
  }
  grp.efron = efron;
  if (zero_weights) grp.ntied = ntied.data();
  grp.nrow = n;
  return grp;
}

// The general log partial likelihood at the linear predictor eta (n, the
// offset included) and its pieces: "loglik"; "grad" and "w", the derivative
// and the curvature piece of every row, as the fits use them; "score"
// (x' grad) and "info", the diagonal of the information -d2 loglik / d beta2
// computed exactly (two-pass); "itwo", raised when the running sums
// (ifast != 0) lost positivity, in which case every value is the two-pass
// one.  x: n x p.
List coxpiecesC(ReadMatrix x, Eigen::VectorXd eta, Eigen::MatrixXd rowdata,
                Eigen::VectorXi groups, Eigen::VectorXi entry, int ties, int ifast) {
  Layout lay("coxpiecesC", rowdata, groups, entry, ties);
  lay.normalise_weights("coxpiecesC");
  const int n = lay.n;
  if (eta.size() != n)
    throw std::invalid_argument("coxpiecesC: eta has " + std::to_string(eta.size()) +
                                " entries but there are " + std::to_string(n) + " rows");
  if (x.rows() != n)
    throw std::invalid_argument("coxpiecesC: x has " + std::to_string(x.rows()) +
                                " rows but there are " + std::to_string(n));
  if (!eta.allFinite() || !x.allFinite())
    throw std::invalid_argument("coxpiecesC: eta and x must be finite");
  const Groups grp = lay.groups();
  centre_eta(grp, eta.data());
  const kernel::Rows rows{n, kernel::nblocks(n), 1, nullptr};
  Eigen::VectorXd exb(n), grad(n), w(n), scratch(scratch_size(grp));
  path::exponentiate(rows, eta.data(), exb.data());
  int itwo = 0;
  Eigen::VectorXd ll(1);
  ll[0] = path::loglik(eta.data(), exb.data(), n, grp, ifast, itwo, scratch.data());
  path::derivatives(exb.data(), lay.status.data(), n, grp, grad.data(), w.data(), ifast, itwo,
                    scratch.data(), false);
  const Eigen::Index p = x.cols();
  Eigen::VectorXd score(p), info = Eigen::VectorXd::Zero(p);
  for (Eigen::Index j = 0; j < p; ++j) score[j] = rows.dot(x.col(j).data(), grad.data());

  // The information: risk-set sums of m x_j and m x_j^2 beside those of m.
  const int G = grp.ngroup;
  Eigen::VectorXd m(n), v1(n), v2(n), S(G), S1(G), S2(G);
  for (int k = 0; k < n; ++k) m[k] = lay.weight[k] * exb[k];
  general_sums(m.data(), grp, S.data(), false);
  for (Eigen::Index j = 0; j < p; ++j) {
    for (int k = 0; k < n; ++k) {
      v1[k] = m[k] * x(k, j);
      v2[k] = v1[k] * x(k, j);
    }
    general_sums(v1.data(), grp, S1.data(), false);
    general_sums(v2.data(), grp, S2.data(), false);
    double total = 0.0;
    for (int g = 0; g < G; ++g) {
      const int d = grp.nevent[g];
      if (d == 0) continue;
      const double wd = grp.events(g);
      if (!grp.efron || d == 1) {
        const double mean = S1[g] / S[g];
        total += wd * (S2[g] / S[g] - mean * mean);
      } else {
        const double E = event_sum(m.data(), grp, g), E1 = event_sum(v1.data(), grp, g),
                     E2 = event_sum(v2.data(), grp, g), mw = wd / d;
        for (int r = 0; r < d; ++r) {
          const double f = static_cast<double>(r) / d, D = S[g] - f * E;
          const double mean = (S1[g] - f * E1) / D;
          total += mw * ((S2[g] - f * E2) / D - mean * mean);
        }
      }
    }
    info[j] = total;
  }
  // back on the scale of the weights given: every piece scales with them
  if (lay.wscale != 1.0) {
    ll[0] = lay.loglik_given(ll[0]);
    grad *= lay.wscale;
    w *= lay.wscale;
    score *= lay.wscale;
    info *= lay.wscale;
  }
  List out;
  out.add("loglik", std::move(ll)).add("grad", std::move(grad)).add("w", std::move(w));
  out.add("score", std::move(score)).add("info", std::move(info)).add("itwo", itwo);
  return out;
}

// ---------------------------------------------------------------------------
// The kernel-weighted (local) likelihood pieces (see likelihood.h).

double loclik(const double* eta, const double* kweight, const Groups& grp,
              double* S) {
  if (grp.ngroup <= 0) return 0.0;
  backward_sums(grp, [&](int k) { return kweight[k] * std::exp(eta[k]); }, S);
  double ll = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    const int st = grp.first(g);
    const double logS = std::log(S[g]);
    for (int j = 0; j < grp.nevent[g]; ++j)
      ll += kweight[st + j] * (eta[st + j] - logS);
  }
  return ll;
}

void aloc_pieces(const double* eta, const double* status, const double* kweight,
                 const double* wevent, const Groups& grp, double* z, double* h, double* S) {
  const int* nobs = grp.nobs;
  const int* gstart = grp.gstart;
  const int ngroup = grp.ngroup;
  backward_sums(grp, [&](int i) {
    h[i] = kweight[i] * std::exp(eta[i]);
    return h[i];
  }, S);
  double A = 0.0, B = 0.0;
  for (int g = 0; g < ngroup; ++g) {
    if (grp.stratum && grp.stratum_begins(g)) A = B = 0.0;
    A += wevent[g] / S[g];
    B += wevent[g] / (S[g] * S[g]);
    const int st = gstart[g] - 1;
    for (int j = 0; j < nobs[g]; ++j) {
      const int i = st + j;
      const double m = h[i];
      h[i] = B * (m * m) - A * m;
      z[i] = eta[i] - (kweight[i] * status[i] - A * m) / h[i];
    }
  }
}

}  // namespace velkan
