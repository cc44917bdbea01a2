// The thread setting of the fits (velkan_threads() in R) and the rule that
// turns it into a thread count for one pass.  The setting is the only state
// of the library that lives between calls; it is read, never written, while
// a fit runs, and the worker threads never call into R.
#include "velkan.h"
#include "kernels.h"

#include <R_ext/Visibility.h>

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

namespace velkan {
namespace {

int requested = 1;

// The process that asked for threads.  A process forked from it (the
// workers of future's multicore plan, parallel::mclapply) inherits the
// setting but not the threads of the OpenMP runtime, whose pool it still
// believes running: its first parallel region would wait for them forever.
// Such a process runs every pass on one thread.  The test is made at every
// pass that could be shared, so a fork is caught whenever it happened.
#ifndef _WIN32
pid_t owner = 0;
bool forked() { return owner != 0 && getpid() != owner; }
void own() {
  if (owner == 0) owner = getpid();
}
#else
bool forked() { return false; }
void own() {}
#endif

// The thread count in force in this process.
int in_force() { return requested > 1 && !forked() ? requested : 1; }

// Rows below which a pass over the observations stays on one thread: under
// this the start of a parallel loop costs more than the shares save (about
// 8000 rows on the machine the thresholds were measured on, bench/kernel.R).
constexpr int min_rows = 8192;
// Work (rows times columns) below which a scan of the columns stays on one
// thread.
constexpr double min_scan = 1e5;

}  // namespace

int row_threads(int n) {
  if (requested <= 1 || n < min_rows) return 1;
  return std::min(in_force(), kernel::nblocks(n));
}

int scan_threads(int n, int ncol) {
  if (requested <= 1 || ncol < 2 || static_cast<double>(n) * ncol < min_scan) return 1;
  return std::min(in_force(), ncol);
}

}  // namespace velkan

// velkan_threads(n): sets the thread count when n is a positive number
// (capped at what OpenMP offers; 1 in a build without OpenMP) and returns the
// count in force before the call; with NULL it only reports it.  In a
// forked process the count in force is 1, whatever the setting.
extern "C" attribute_visible SEXP Velkan_threads(SEXP n) {
  const int before = velkan::in_force();
  if (!Rf_isNull(n)) {
    const double v = Rf_asReal(n);
    if (!(v >= 1.0) || v > 1024.0) Rf_error("the number of threads must be between 1 and 1024");
#ifdef _OPENMP
    velkan::requested = std::min(static_cast<int>(v), omp_get_num_procs());
    if (velkan::requested > 1) velkan::own();
#else
    velkan::requested = 1;
#endif
  }
  return Rf_ScalarInteger(before);
}

// Whether the library was built with OpenMP, for velkan_threads().
extern "C" attribute_visible SEXP Velkan_threads_available() {
#ifdef _OPENMP
  return Rf_ScalarInteger(omp_get_num_procs());
#else
  return Rf_ScalarInteger(1);
#endif
}

// Which form of the column kernels runs (kernels.h): with TRUE the wide one
// where the processor has it, with FALSE the portable one, with NULL no
// change.  Returns whether the wide form was in force before the call.  The
// two forms give the same results to the last bit; the switch is there so
// that the tests and benchmarks can show it.
extern "C" attribute_visible SEXP Velkan_simd(SEXP on) {
  const bool before = velkan::kernel::wide_on;
  if (!Rf_isNull(on)) {
    const int v = Rf_asLogical(on);
    if (v == NA_LOGICAL) Rf_error("'on' must be TRUE or FALSE");
    velkan::kernel::set_wide(v != 0);
  }
  return Rf_ScalarLogical(before);
}

// Whether the path fits screen their scans with a single-precision copy of
// x (columns.h, ScanCopy): with TRUE where the data allow it, with FALSE never,
// with NULL no change.  Returns the setting before the call.  Every decision
// of a screened scan is the one the exact scores make, so the two settings
// give the same paths to the last bit; the switch is there so that the tests
// can show it.
extern "C" attribute_visible SEXP Velkan_screening(SEXP on) {
  const bool before = velkan::screening_on;
  if (!Rf_isNull(on)) {
    const int v = Rf_asLogical(on);
    if (v == NA_LOGICAL) Rf_error("'on' must be TRUE or FALSE");
    velkan::screening_on = v != 0;
  }
  return Rf_ScalarLogical(before);
}
