// The host boundary: every .Call entry point, every registered callable and
// the signature validator are generated here from the one function table of
// velkan.h.  Nothing in this file knows about Cox models.
//
// Per function there are three pieces:
//   attempt       converts the arguments by their declared types, runs the
//                 argument rules, calls the function and converts its result;
//                 a failure comes back as a value (a "try-error" or an
//                 "interrupted-error" object).
//   callable      what other packages get from the registry: the attempt
//                 under an R handler for errors and interrupts, so that no
//                 failure of any kind jumps out of the client's C code.
//   entry point   Velkan_<name>: runs the attempt and turns a failure value
//                 into an R error or R's interrupt.
//
// No numerical function draws random numbers, so no frame opens R's
// random-number scope: doing so would read and write .Random.seed on every
// call (creating it in a session that had none, which future reports as a
// call that "unexpectedly generated random numbers").
//
// R calls from C++.  An R error is a longjmp; so are an interrupt, a warning
// caught by an exiting handler (tryCatch(warning = )) and a restart.  Passing
// over C++ frames it skips their destructors: the argument copies and the
// result would leak.  Every R API call made from C++ therefore runs through
// r_call, under R_UnwindProtect.  A jump out of it stops there and becomes
// the C++ exception RJump; once every C++ object of the call is gone the
// entry point resumes the jump as it was, and a callable reports it as a
// value.
#include "velkan.h"
#include "rules.h"

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velkan {
namespace {

// ---------------------------------------------------------------------------
// Protected R calls.

// An R jump caught by r_call; the continuation is in unwind_token.  Not a
// std::exception, so that no handler of ordinary failures takes it.
struct RJump {};

// The continuation token of R_UnwindProtect, made once at load and kept for
// the life of the process.  One token serves every call, nested ones
// included: each interception writes the jump into it before the jump is
// resumed, and nothing else runs R code in between.
SEXP unwind_token = nullptr;

SEXP token() {
  if (unwind_token == nullptr) {
    unwind_token = R_MakeUnwindCont();
    R_PreserveObject(unwind_token);
  }
  return unwind_token;
}

// Runs fn(), which returns a SEXP and makes R calls, under R_UnwindProtect.
// fn must not throw, and it must keep no object with a destructor of its own
// across an R call (a jump would pass over it): PROTECT, not Rcpp::Shield.
//
// R_UnwindProtect hands fn's value back through the token, which keeps it
// until the token is used again; a result of several GB would stay in memory
// after the user dropped it, until the next call.  So the token lets go of
// it here, and the value is unprotected when r_call returns: its caller
// protects it, or returns it, before anything else allocates.
template <typename Fn>
SEXP r_call(Fn&& fn) {
  struct Data {
    std::remove_reference_t<Fn>* fn;
    std::jmp_buf jump;
  } data{&fn, {}};
  if (setjmp(data.jump)) throw RJump{};
  SEXP value = R_UnwindProtect(
      [](void* d) -> SEXP { return (*static_cast<Data*>(d)->fn)(); }, &data,
      [](void* d, Rboolean jumped) {
        if (jumped) std::longjmp(static_cast<Data*>(d)->jump, 1);
      },
      &data, token());
  SETCAR(token(), R_NilValue);
  return value;
}

// ---------------------------------------------------------------------------
// Argument conversion, by declared type.  Every conversion but that of a
// matrix read in place (ReadMatrix) makes a fresh copy of the R data; the R
// object passed is never written.

bool dense_type(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
      return true;
    default:
      return false;
  }
}

// A conversion failure that concerns the argument as a whole; the frame puts
// the function's name and the argument's position in front of the text.
struct ArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string count_text(R_xlen_t n) { return n == NA_INTEGER ? "NA" : std::to_string(n); }

[[noreturn]] void incompatible() {
  throw std::invalid_argument("not compatible with requested type");
}

// Copies the n values of x, coerced by R's own rules to RTYPE, to out.  The
// coercion can warn (an error under options(warn = 2), a jump to an exiting
// handler); an ALTREP object is read by regions, never expanded.
template <int RTYPE, typename Scalar>
void copy_coerced(SEXP x, Scalar* out, R_xlen_t n) {
  r_call([&] {
    SEXP y = PROTECT(TYPEOF(x) == RTYPE ? x : Rf_coerceVector(x, RTYPE));
    if (n > 0) {
      if (!ALTREP(y))
        std::memcpy(out, dataptr(y), sizeof(Scalar) * n);
      else if constexpr (RTYPE == REALSXP)
        REAL_GET_REGION(y, 0, n, reinterpret_cast<double*>(out));
      else
        INTEGER_GET_REGION(y, 0, n, reinterpret_cast<int*>(out));
    }
    UNPROTECT(1);
    return R_NilValue;
  });
}

template <int RTYPE, typename T>
T scalar(SEXP x) {
  R_xlen_t n = 0;
  r_call([&] {
    n = Rf_xlength(x);
    return R_NilValue;
  });
  if (n != 1) throw std::invalid_argument("expecting a single value");
  if (!dense_type(x)) incompatible();
  T value{};
  copy_coerced<RTYPE>(x, &value, 1);
  return value;
}

// The number of entries of a vector argument; the native code indexes its
// vectors with int.
R_xlen_t vector_length(SEXP x) {
  if (!dense_type(x)) incompatible();
  R_xlen_t n = 0;
  r_call([&] {
    n = Rf_xlength(x);
    return R_NilValue;
  });
  if (n > std::numeric_limits<int>::max())
    throw ArgumentError("has " + std::to_string(n) + " entries, more than the " +
                        std::to_string(std::numeric_limits<int>::max()) +
                        " that the native code can index");
  return n;
}

template <int RTYPE, typename Dense>
Dense dense(SEXP x, Eigen::Index rows, Eigen::Index cols) {
  Dense out(rows, cols);
  copy_coerced<RTYPE>(x, out.data(), out.size());
  return out;
}

// Rows and columns of a dense matrix argument.  The "dim" attribute must
// describe the object's own elements: readRDS() and unserialize() accept any
// attribute, so a matrix may claim more elements than it holds.
std::pair<int, int> matrix_extents(SEXP x) {
  if (!dense_type(x)) incompatible();
  // type 0: no dim of length 2
  int type = 0, rows = 0, cols = 0;
  R_xlen_t n = 0;
  r_call([&] {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    n = Rf_xlength(x);
    if (!Rf_isNull(dim) && Rf_xlength(dim) == 2) {
      type = TYPEOF(dim);
      if (type == INTSXP) {
        rows = INTEGER_ELT(dim, 0);
        cols = INTEGER_ELT(dim, 1);
      }
    }
    return R_NilValue;
  });
  if (type == 0) throw std::invalid_argument("not a matrix");
  if (type != INTSXP)
    throw ArgumentError(std::string("has a \"dim\" attribute of type ") + Rf_type2char(type) +
                        " (it must be integer)");
  const std::string extents = count_text(rows) + " x " + count_text(cols);
  if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 0 || cols < 0)
    throw ArgumentError("has dim " + extents + " (both must be non-negative and not NA)");
  if (n != static_cast<R_xlen_t>(rows) * cols)
    throw ArgumentError("has dim " + extents + " but " + std::to_string(n) + " elements");
  return {rows, cols};
}

template <typename T> struct From;

template <> struct From<double> {
  static double convert(SEXP x) { return scalar<REALSXP, double>(x); }
};
template <> struct From<int> {
  static int convert(SEXP x) { return scalar<INTSXP, int>(x); }
};
template <> struct From<Eigen::VectorXd> {
  static Eigen::VectorXd convert(SEXP x) {
    return dense<REALSXP, Eigen::VectorXd>(x, vector_length(x), 1);
  }
};
template <> struct From<Eigen::ArrayXd> {
  static Eigen::ArrayXd convert(SEXP x) {
    return dense<REALSXP, Eigen::ArrayXd>(x, vector_length(x), 1);
  }
};
template <> struct From<Eigen::VectorXi> {
  static Eigen::VectorXi convert(SEXP x) {
    return dense<INTSXP, Eigen::VectorXi>(x, vector_length(x), 1);
  }
};
template <> struct From<Eigen::MatrixXd> {
  static Eigen::MatrixXd convert(SEXP x) {
    const auto [rows, cols] = matrix_extents(x);
    return dense<REALSXP, Eigen::MatrixXd>(x, rows, cols);
  }
};
// A matrix that the function only reads: the R data in place when they are
// plain doubles, otherwise converted as any matrix argument is.  R gives a
// matrix whose names were set after it was made (colnames(x) <- ...) as an
// ALTREP wrapper around the same doubles; their storage is read in place
// too, rather than copied.
template <> struct From<ReadMatrix> {
  static ReadMatrix convert(SEXP x) {
    const auto [rows, cols] = matrix_extents(x);
    if (TYPEOF(x) == REALSXP) {
      const double* data = nullptr;
      r_call([&] {
        data = ALTREP(x) ? REAL_OR_NULL(x) : REAL_RO(x);
        return R_NilValue;
      });
      if (data != nullptr) return ReadMatrix(data, rows, cols);
    }
    return ReadMatrix(dense<REALSXP, Eigen::MatrixXd>(x, rows, cols));
  }
};
// A matrix of any element type that the function only reads: a double
// matrix as a ReadMatrix, or the description of a file of entries of one
// type, list(file, type, nrow, ncol) with type one of bigmemory's names,
// which is mapped read-only for the call once its size is checked.
template <> struct From<TypedMatrix> {
  static TypedMatrix convert(SEXP x) {
    bool described = false;
    r_call([&] {
      described = TYPEOF(x) == VECSXP;
      return R_NilValue;
    });
    if (!described) return TypedMatrix(From<ReadMatrix>::convert(x));
    static const char* const fields[] = {"file", "type", "nrow", "ncol"};
    // pointers into x (which the caller keeps) and R's buffer of the
    // expanded name, made into strings once no R call is left to jump
    const char* text[2] = {nullptr, nullptr};
    double extent[2] = {-1, -1};
    int missing = -1;
    r_call([&] {
      SEXP names = Rf_getAttrib(x, R_NamesSymbol);
      const R_xlen_t n = Rf_isNull(names) ? 0 : Rf_xlength(x);
      SEXP part[4] = {nullptr, nullptr, nullptr, nullptr};
      for (int k = 0; k < 4 && missing < 0; ++k) {
        for (R_xlen_t i = 0; i < n; ++i)
          if (std::strcmp(CHAR(STRING_ELT(names, i)), fields[k]) == 0) part[k] = VECTOR_ELT(x, i);
        if (part[k] == nullptr) missing = k;
      }
      if (missing >= 0) return R_NilValue;
      for (int k = 0; k < 2; ++k)
        if (TYPEOF(part[k]) == STRSXP && Rf_xlength(part[k]) == 1 &&
            STRING_ELT(part[k], 0) != NA_STRING)
          text[k] = CHAR(STRING_ELT(part[k], 0));
      for (int k = 2; k < 4; ++k)
        if ((TYPEOF(part[k]) == REALSXP || TYPEOF(part[k]) == INTSXP) && Rf_xlength(part[k]) == 1)
          extent[k - 2] = Rf_asReal(part[k]);
      if (text[0] != nullptr) text[0] = R_ExpandFileName(text[0]);
      return R_NilValue;
    });
    if (missing >= 0)
      throw ArgumentError(std::string("is a list but not the description of a file-backed "
                                      "matrix: it has no '") + fields[missing] + "'");
    if (text[0] == nullptr || text[0][0] == '\0')
      throw ArgumentError("names its file by something other than one file name");
    const std::string file = text[0], type = text[1] != nullptr ? text[1] : "NA";
    static const char* const types[] = {"double", "float", "integer", "short", "char", "raw"};
    static const int sizes[] = {8, 4, 4, 2, 1, 1};
    int t = 0;
    while (t < 6 && type != types[t]) ++t;
    if (t == 6)
      throw ArgumentError("describes a file of entries of type \"" + type +
                          "\"; the types read are double, float, integer, short, char and raw");
    for (double e : extent)
      if (!(e >= 0 && e <= std::numeric_limits<int>::max() && e == std::floor(e)))
        throw ArgumentError("describes a file-backed matrix whose nrow and ncol are not counts of "
                            "at most 2^31 - 1");
    const EntryType element = static_cast<EntryType>(t);
    const double bytes = extent[0] * extent[1] * sizes[t];
    try {
      FileMapping map(file, bytes, "the file-backed matrix");
      return TypedMatrix(std::move(map), element, static_cast<Eigen::Index>(extent[0]),
                         static_cast<Eigen::Index>(extent[1]));
    } catch (std::runtime_error& e) {
      throw ArgumentError(std::string("cannot be read: ") + e.what() + " (a " +
                          count_text(static_cast<R_xlen_t>(extent[0])) + " x " +
                          count_text(static_cast<R_xlen_t>(extent[1])) + " \"" + type + "\" matrix)");
    }
  }
};

// The four slots of a "dgCMatrix" ("Dim", "p", "i", "x"), held by x.
void dgc_slots(SEXP x, SEXP (&slots)[4]);

template <> struct From<Eigen::SparseMatrix<double>> {
  static Eigen::SparseMatrix<double> convert(SEXP x) {
    SEXP slots[4] = {nullptr, nullptr, nullptr, nullptr};
    dgc_slots(x, slots);
    Eigen::VectorXi dim = From<Eigen::VectorXi>::convert(slots[0]);
    Eigen::VectorXi outer = From<Eigen::VectorXi>::convert(slots[1]);
    Eigen::VectorXi inner = From<Eigen::VectorXi>::convert(slots[2]);
    Eigen::VectorXd value = From<Eigen::VectorXd>::convert(slots[3]);
    check_sparse_slots(dim, outer, inner, value);
    // The slots are copied into the compressed storage as they are.  Eigen's
    // sparse assignment would reserve twice the larger dimension first, so a
    // forged "Dim" of 2^31 rows would ask for tens of GB before the size
    // rules could refuse it.
    const Eigen::Index nnz = value.size();
    Eigen::SparseMatrix<double> out(dim[0], dim[1]);
    out.resizeNonZeros(nnz);
    std::copy(outer.data(), outer.data() + outer.size(), out.outerIndexPtr());
    std::copy(inner.data(), inner.data() + nnz, out.innerIndexPtr());
    std::copy(value.data(), value.data() + nnz, out.valuePtr());
    return out;
  }
};

// A "dgCMatrix" read in place: its slots, when they have the class's own
// types, checked as the copying conversion checks them; otherwise a copy.
template <> struct From<ReadSparse> {
  static ReadSparse convert(SEXP x) {
    SEXP slots[4] = {nullptr, nullptr, nullptr, nullptr};
    dgc_slots(x, slots);
    const int* ints[3] = {nullptr, nullptr, nullptr};
    const double* value = nullptr;
    R_xlen_t length[4] = {0, 0, 0, 0};
    bool plain = false;
    r_call([&] {
      plain = TYPEOF(slots[0]) == INTSXP && TYPEOF(slots[1]) == INTSXP &&
              TYPEOF(slots[2]) == INTSXP && TYPEOF(slots[3]) == REALSXP;
      if (plain) {
        for (int k = 0; k < 4; ++k) length[k] = Rf_xlength(slots[k]);
        for (int k = 0; k < 3; ++k) ints[k] = INTEGER(slots[k]);
        value = REAL(slots[3]);
      }
      return R_NilValue;
    });
    if (!plain || length[2] > std::numeric_limits<int>::max())
      return ReadSparse(From<Eigen::SparseMatrix<double>>::convert(x));
    using Ints = Eigen::Map<const Eigen::VectorXi>;
    const Ints dim(ints[0], length[0]), outer(ints[1], length[1]), inner(ints[2], length[2]);
    check_sparse_slots(dim, outer, inner, Eigen::Map<const Eigen::VectorXd>(value, length[3]));
    return ReadSparse(dim[0], dim[1], length[3], ints[1], ints[2], value);
  }
};

void dgc_slots(SEXP x, SEXP (&slots)[4]) {
  // The checks in their documented order: S4-ness, the four slots one by
  // one, the class (whose test may run R code for a derived class).
  static const char* const failures[] = {nullptr, "not an S4 object", "no such slot",
                                         "Need S4 class dgCMatrix for a sparse matrix"};
  int failure = 0;
  r_call([&] {
    static const char* const names[] = {"Dim", "p", "i", "x"};
    static const char* valid[] = {"dgCMatrix", ""};
    if (!Rf_isS4(x)) {
      failure = 1;
      return R_NilValue;
    }
    for (const char* slot : {"Dim", "i", "p", "x"})
      if (!R_has_slot(x, Rf_install(slot))) {
        failure = 2;
        return R_NilValue;
      }
    if (R_check_class_etc(x, valid) < 0) {
      failure = 3;
      return R_NilValue;
    }
    // Slots are held by x, which the caller protects.
    for (int k = 0; k < 4; ++k) slots[k] = R_do_slot(x, Rf_install(names[k]));
    return R_NilValue;
  });
  if (failure) throw std::invalid_argument(failures[failure]);
}

// ---------------------------------------------------------------------------
// Result conversion.  These run inside one r_call and build R objects only:
// no C++ object is made on the way.  A sparse matrix must already be in
// compressed form (see compress below).  A null result means that the class
// "dgCMatrix" could not be instantiated.

SEXP to_r(double value) { return Rf_ScalarReal(value); }
SEXP to_r(int value) { return Rf_ScalarInteger(value); }

template <int RTYPE, typename Dense>
SEXP dense_to_r(const Dense& value, bool with_dim) {
  SEXP out = PROTECT(Rf_allocVector(RTYPE, value.size()));
  if (value.size() > 0)
    std::memcpy(dataptr(out), value.data(), sizeof(typename Dense::Scalar) * value.size());
  if (with_dim) {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(value.rows());
    INTEGER(dim)[1] = static_cast<int>(value.cols());
    Rf_setAttrib(out, R_DimSymbol, dim);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

// A matrix or vector whose storage already is its R object.
SEXP to_r(const ResultMatrix& value) { return static_cast<SEXP>(value.handle()); }
SEXP to_r(const ResultVector& value) { return static_cast<SEXP>(value.handle()); }

SEXP to_r(const Eigen::VectorXd& value) { return dense_to_r<REALSXP>(value, false); }
SEXP to_r(const Eigen::VectorXi& value) { return dense_to_r<INTSXP>(value, false); }
SEXP to_r(const Eigen::MatrixXd& value) { return dense_to_r<REALSXP>(value, true); }
SEXP to_r(const Eigen::MatrixXi& value) { return dense_to_r<INTSXP>(value, true); }

SEXP to_r(const Eigen::SparseMatrix<double>& packed) {
  // A new object of the class as the running process defines it; the class
  // is Matrix's, which the package imports, so it is there whenever we are.
  SEXP klass = PROTECT(Rf_mkString("dgCMatrix"));
  SEXP call = PROTECT(Rf_lang2(Rf_install("new"), klass));
  SEXP where = PROTECT(Rf_mkString("methods"));
  SEXP methods = PROTECT(R_FindNamespace(where));
  int failed = 0;
  SEXP obj = PROTECT(R_tryEvalSilent(call, methods, &failed));
  if (failed || !Rf_inherits(obj, "dgCMatrix")) {
    UNPROTECT(5);
    return nullptr;
  }
  const Eigen::Index nnz = packed.nonZeros();
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(packed.rows());
  INTEGER(dim)[1] = static_cast<int>(packed.cols());
  SEXP i = PROTECT(Rf_allocVector(INTSXP, nnz));
  SEXP p = PROTECT(Rf_allocVector(INTSXP, packed.cols() + 1));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, nnz));
  if (nnz > 0) {
    std::memcpy(INTEGER(i), packed.innerIndexPtr(), sizeof(int) * nnz);
    std::memcpy(REAL(x), packed.valuePtr(), sizeof(double) * nnz);
  }
  std::memcpy(INTEGER(p), packed.outerIndexPtr(), sizeof(int) * (packed.cols() + 1));
  R_do_slot_assign(obj, Rf_install("Dim"), dim);
  R_do_slot_assign(obj, Rf_install("i"), i);
  R_do_slot_assign(obj, Rf_install("p"), p);
  R_do_slot_assign(obj, Rf_install("x"), x);
  UNPROTECT(9);
  return obj;
}

SEXP to_r(const List& list) {
  const R_xlen_t n = static_cast<R_xlen_t>(list.items.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t k = 0; k < n; ++k) {
    const auto& item = list.items[k];
    SET_STRING_ELT(names, k, Rf_mkChar(item.first.c_str()));
    SEXP element = std::visit([](const auto& v) { return to_r(v); }, item.second);
    if (element == nullptr) {
      UNPROTECT(2);
      return nullptr;
    }
    SET_VECTOR_ELT(out, k, element);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// The sparse elements of a result in compressed form, before any R object is
// built from them.
template <typename T> void compress(T&) {}
void compress(List& list) {
  for (auto& item : list.items)
    if (auto* sparse = std::get_if<Eigen::SparseMatrix<double>>(&item.second))
      sparse->makeCompressed();
}

template <typename T>
SEXP result_to_r(T& value) {
  compress(value);
  SEXP out = r_call([&] { return to_r(value); });
  if (out == nullptr) throw std::runtime_error("error creating object of S4 class : dgCMatrix");
  return out;
}

// ---------------------------------------------------------------------------
// Failure values.  Both are built inside an r_call.

// The condition is made by base R's own simpleError, whatever a user may
// have defined under that name elsewhere.
SEXP try_error(const char* message) {
  SEXP text = PROTECT(Rf_mkString(message));
  SEXP fun = PROTECT(Rf_findVarInFrame(R_BaseNamespace, Rf_install("simpleError")));
  SEXP call = PROTECT(Rf_lang2(fun, text));
  SEXP condition = PROTECT(Rf_eval(call, R_BaseNamespace));
  SEXP out = PROTECT(Rf_mkString(message));
  SEXP klass = PROTECT(Rf_mkString("try-error"));
  Rf_setAttrib(out, R_ClassSymbol, klass);
  Rf_setAttrib(out, Rf_install("condition"), condition);
  UNPROTECT(6);
  return out;
}

SEXP interrupt_object() {
  SEXP out = PROTECT(Rf_mkString(""));
  SEXP klass = PROTECT(Rf_mkString("interrupted-error"));
  Rf_setAttrib(out, R_ClassSymbol, klass);
  UNPROTECT(2);
  return out;
}

// Hands an interrupt to R through R's own condition system, as R does for a
// user interrupt: the condition of class "interrupt" goes to the handlers
// (tryCatch(interrupt = ), withCallingHandlers()), and when none ends the
// call the "abort" restart returns to the top level.  Does not return.
[[noreturn]] void raise_interrupt() {
  SEXP klass = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(klass, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(klass, 1, Rf_mkChar("condition"));
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 0));
  Rf_setAttrib(condition, R_ClassSymbol, klass);
  SEXP signal = PROTECT(Rf_findVarInFrame(R_BaseNamespace, Rf_install("signalCondition")));
  SEXP call = PROTECT(Rf_lang2(signal, condition));
  Rf_eval(call, R_BaseNamespace);
  SEXP restart = PROTECT(Rf_findVarInFrame(R_BaseNamespace, Rf_install("invokeRestart")));
  SEXP abort = PROTECT(Rf_lang2(restart, Rf_mkString("abort")));
  Rf_eval(abort, R_BaseNamespace);
  UNPROTECT(6);
  Rf_error("interrupted");  // not reached: the restart does not return
}

// ---------------------------------------------------------------------------
// The two frames around an attempt, written once for every function.

// An attempt returns the result or a failure value and throws only RJump.
using Attempt = SEXP (*)(const char* name, const SEXP* in);

// Entry point: failure values become an R error or R's interrupt; a jump out
// of an R call is resumed as it was (an R error keeps its condition, an
// interrupt stays an interrupt, an exiting handler gets its condition), once
// the attempt's C++ objects are gone.
SEXP entry_frame(const char* name, const SEXP* in, Attempt attempt) {
  SEXP result = R_NilValue;
  bool jumped = false;
  try {
    result = attempt(name, in);
  } catch (RJump&) {
    jumped = true;
  }
  PROTECT(result);
  if (jumped) {
    UNPROTECT(1);
    R_ContinueUnwind(token());
  }
  if (Rf_inherits(result, "interrupted-error")) {
    UNPROTECT(1);
    raise_interrupt();
  }
  if (Rf_inherits(result, "try-error")) {
    const char* message = CHAR(Rf_asChar(result));
    UNPROTECT(1);
    Rf_error("%s", message);
  }
  UNPROTECT(1);
  return result;
}

// Callable: the attempt runs inside R_tryCatch with a handler for errors and
// interrupts.  A jump out of one of its R calls is resumed once its C++
// objects are gone: an error or an interrupt then reaches the handler and is
// reported as a try-error or an interrupt object; any other jump (a warning
// caught by a client's exiting handler, a restart) passes the handler and is
// stopped by the r_call around it, and reported as a try-error too.  The
// client's C code never sees a jump.
struct Pending {
  const char* name;
  const SEXP* in;
  Attempt attempt;
};

SEXP pending_body(void* data) {
  const Pending& p = *static_cast<Pending*>(data);
  SEXP value = R_NilValue;
  bool jumped = false;
  try {
    value = p.attempt(p.name, p.in);
  } catch (RJump&) {
    jumped = true;
  }
  if (jumped) R_ContinueUnwind(token());
  return value;
}

// The handler's value is what R_tryCatch returns: the failure value itself.
SEXP pending_failure(SEXP condition, void*) {
  if (Rf_inherits(condition, "interrupt")) return interrupt_object();
  const char* message = "an R error ended the call";
  if (TYPEOF(condition) == VECSXP && Rf_xlength(condition) > 0) {
    SEXP text = VECTOR_ELT(condition, 0);
    if (TYPEOF(text) == STRSXP && Rf_xlength(text) > 0) message = CHAR(STRING_ELT(text, 0));
  }
  return try_error(message);
}

SEXP callable_frame(const char* name, const SEXP* in, Attempt attempt) {
  Pending p{name, in, attempt};
  try {
    return r_call([&p] {
      SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
      SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
      SEXP out = R_tryCatch(pending_body, &p, classes, pending_failure, nullptr, nullptr, nullptr);
      UNPROTECT(1);
      return out;
    });
  } catch (RJump&) {
  }
  try {
    return r_call([] {
      return try_error("the call was ended by an R condition handled outside it "
                       "(such as a warning caught by tryCatch)");
    });
  } catch (RJump&) {
    // Not even a message could be made: memory is exhausted.
    return R_NilValue;
  }
}

// ---------------------------------------------------------------------------
// The attempt, generic over the function's signature.

template <typename T> struct as_sexp { using type = SEXP; };

template <typename Sig, Sig F> struct FrameOf;

template <typename R, typename... A, R (*F)(A...)>
struct FrameOf<R (*)(A...), F> {
  static constexpr std::size_t N = sizeof...(A);
  using Values = std::tuple<std::decay_t<A>...>;
  template <std::size_t K>
  using Param = std::tuple_element_t<K, std::tuple<A...>>;

  template <std::size_t K, bool ByRef>
  static void convert(const char* name, Values& values, const SEXP* in) {
    if constexpr (std::is_reference_v<Param<K>> == ByRef) {
      try {
        std::get<K>(values) = From<std::decay_t<Param<K>>>::convert(in[K]);
      } catch (SlotError& e) {
        throw std::invalid_argument(std::string(name) + ": argument " + std::to_string(K + 1) +
                                    " is a \"dgCMatrix\" with inconsistent slots: " + e.what());
      } catch (ArgumentError& e) {
        throw std::invalid_argument(std::string(name) + ": argument " + std::to_string(K + 1) +
                                    " " + e.what());
      }
    }
  }

  // A by-value parameter is moved into the call, a by-reference one is the
  // converted copy itself.
  template <std::size_t K>
  static decltype(auto) pass(Values& values) {
    if constexpr (std::is_reference_v<Param<K>>) return (std::get<K>(values));
    else return std::move(std::get<K>(values));
  }

  template <std::size_t... K>
  static SEXP run(const char* name, const SEXP* in, std::index_sequence<K...>) {
    Values values;
    // By-reference parameters first, in order; then the by-value ones from
    // the last to the first.  The first conversion that fails is reported.
    (convert<K, true>(name, values, in), ...);
    (convert<N - 1 - K, false>(name, values, in), ...);
    std::apply([name](const auto&... v) { Rules<F>::check(name, v...); }, values);
    R value = F(pass<K>(values)...);
    return result_to_r(value);
  }

  static SEXP attempt(const char* name, const SEXP* in) {
    std::string message;
    try {
      return run(name, in, std::index_sequence_for<A...>{});
    } catch (RJump&) {
      throw;
    } catch (Rcpp::internal::InterruptedException&) {
      return r_call([] { return interrupt_object(); });
    } catch (std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "c++ exception (unknown reason)";
    }
    return r_call([&message] { return try_error(message.c_str()); });
  }

  static SEXP guarded(const char* name, const std::array<SEXP, N>& in) {
    return callable_frame(name, in.data(), &attempt);
  }

  static SEXP entry(const char* name, const std::array<SEXP, N>& in) {
    return entry_frame(name, in.data(), &attempt);
  }
};

template <auto F> using Frame = FrameOf<decltype(F), F>;

}  // namespace

// The R matrix behind a ResultMatrix: allocated with its dimensions and
// preserved until the result is destroyed, which happens after the result
// list holding it has been built (or when the call fails).
namespace {
// A fresh R object from allocate(), preserved until its owner releases it.
template <class Allocate>
SEXP preserved(Allocate&& allocate) {
  return r_call([&] {
    SEXP out = PROTECT(allocate());
    R_PreserveObject(out);
    UNPROTECT(1);
    return out;
  });
}
}  // namespace

ResultMatrix::ResultMatrix(Eigen::Index rows, Eigen::Index cols)
    : handle_(nullptr), data_(nullptr), rows_(rows), cols_(cols) {
  SEXP out = preserved(
      [&] { return Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols)); });
  handle_ = out;
  data_ = REAL(out);
}

ResultMatrix::~ResultMatrix() {
  if (handle_ != nullptr) R_ReleaseObject(static_cast<SEXP>(handle_));
}

ResultVector::ResultVector(Eigen::Index n) : handle_(nullptr), data_(nullptr), size_(n) {
  SEXP out = preserved([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); });
  handle_ = out;
  data_ = REAL(out);
}

ResultVector::~ResultVector() {
  if (handle_ != nullptr) R_ReleaseObject(static_cast<SEXP>(handle_));
}

// The numerics poll between penalty levels and every few sweeps.  A user
// interrupt, or an error raised while polling (setTimeLimit's "reached
// elapsed time limit"), leaves as the jump R made, through the frame.
void poll_interrupt() {
  r_call([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

namespace {

// ---------------------------------------------------------------------------
// Signature strings and the validator of the callables.

// The parameter list is expanded before it is stringised, with VELKAN_IN(T)
// spelt as T: an argument read in place has the signature of its type.
#define VELKAN_STRING(...) #__VA_ARGS__
#define VELKAN_EXPANDED_STRING(...) VELKAN_STRING(__VA_ARGS__)
#pragma push_macro("VELKAN_IN")
#pragma push_macro("VELKAN_OUT")
#undef VELKAN_IN
#undef VELKAN_OUT
#define VELKAN_IN(T) T
#define VELKAN_OUT(T) T
#define VELKAN_SIGNATURE(name, nargs, result, params) \
  VELKAN_EXPANDED_STRING(result) "(*" #name ")(" VELKAN_EXPANDED_STRING params ")",
const char* const signatures[] = {VELKAN_FUNCTIONS(VELKAN_SIGNATURE)};
#undef VELKAN_SIGNATURE
#pragma pop_macro("VELKAN_OUT")
#pragma pop_macro("VELKAN_IN")
#undef VELKAN_EXPANDED_STRING
#undef VELKAN_STRING

int validate(const char* signature) {
  static const std::set<std::string> known(std::begin(signatures), std::end(signatures));
  return known.count(signature) ? 1 : 0;
}

}  // namespace
}  // namespace velkan

// ---------------------------------------------------------------------------
// Exported symbols.  The argument lists are spelt out by arity, so that each
// symbol is a plain C function taking exactly its function's arguments.
#define VK_P1 SEXP a1
#define VK_P2 VK_P1, SEXP a2
#define VK_P3 VK_P2, SEXP a3
#define VK_P4 VK_P3, SEXP a4
#define VK_P5 VK_P4, SEXP a5
#define VK_P6 VK_P5, SEXP a6
#define VK_P7 VK_P6, SEXP a7
#define VK_P8 VK_P7, SEXP a8
#define VK_P9 VK_P8, SEXP a9
#define VK_P10 VK_P9, SEXP a10
#define VK_P11 VK_P10, SEXP a11
#define VK_P12 VK_P11, SEXP a12
#define VK_P13 VK_P12, SEXP a13
#define VK_P14 VK_P13, SEXP a14
#define VK_P15 VK_P14, SEXP a15
#define VK_P16 VK_P15, SEXP a16
#define VK_P17 VK_P16, SEXP a17
#define VK_P18 VK_P17, SEXP a18
#define VK_P19 VK_P18, SEXP a19
#define VK_P20 VK_P19, SEXP a20
#define VK_P21 VK_P20, SEXP a21
#define VK_P22 VK_P21, SEXP a22
#define VK_P23 VK_P22, SEXP a23
#define VK_P24 VK_P23, SEXP a24
#define VK_P25 VK_P24, SEXP a25
#define VK_P26 VK_P25, SEXP a26
#define VK_P27 VK_P26, SEXP a27
#define VK_P28 VK_P27, SEXP a28

#define VK_A1 a1
#define VK_A2 VK_A1, a2
#define VK_A3 VK_A2, a3
#define VK_A4 VK_A3, a4
#define VK_A5 VK_A4, a5
#define VK_A6 VK_A5, a6
#define VK_A7 VK_A6, a7
#define VK_A8 VK_A7, a8
#define VK_A9 VK_A8, a9
#define VK_A10 VK_A9, a10
#define VK_A11 VK_A10, a11
#define VK_A12 VK_A11, a12
#define VK_A13 VK_A12, a13
#define VK_A14 VK_A13, a14
#define VK_A15 VK_A14, a15
#define VK_A16 VK_A15, a16
#define VK_A17 VK_A16, a17
#define VK_A18 VK_A17, a18
#define VK_A19 VK_A18, a19
#define VK_A20 VK_A19, a20
#define VK_A21 VK_A20, a21
#define VK_A22 VK_A21, a22
#define VK_A23 VK_A22, a23
#define VK_A24 VK_A23, a24
#define VK_A25 VK_A24, a25
#define VK_A26 VK_A25, a26
#define VK_A27 VK_A26, a27
#define VK_A28 VK_A27, a28

#define VELKAN_EXPORT(name, nargs, result, params)                             \
  static_assert(velkan::Frame<&velkan::name>::N == nargs,                      \
                "argument count of " #name " disagrees with its parameters");  \
  static SEXP Velkan_guarded_##name(VK_P##nargs) {                             \
    return velkan::Frame<&velkan::name>::guarded(#name, {{VK_A##nargs}});      \
  }                                                                            \
  extern "C" attribute_visible SEXP Velkan_##name(VK_P##nargs) {              \
    return velkan::Frame<&velkan::name>::entry(#name, {{VK_A##nargs}});        \
  }
VELKAN_FUNCTIONS(VELKAN_EXPORT)
#undef VELKAN_EXPORT
// The internal functions have no callable, so no guarded form.
#define VELKAN_EXPORT_INTERNAL(name, nargs, result, params)                    \
  extern "C" attribute_visible SEXP Velkan_##name(VK_P##nargs) {              \
    return velkan::Frame<&velkan::name>::entry(#name, {{VK_A##nargs}});        \
  }
VELKAN_INTERNAL_FUNCTIONS(VELKAN_EXPORT_INTERNAL)
#undef VELKAN_EXPORT_INTERNAL

extern "C" attribute_visible SEXP Velkan_RcppExport_registerCCallable() {
#define VELKAN_REGISTER(name, nargs, result, params)                           \
  R_RegisterCCallable("Velkan", "Velkan_" #name, (DL_FUNC)Velkan_guarded_##name);
  VELKAN_FUNCTIONS(VELKAN_REGISTER)
#undef VELKAN_REGISTER
  R_RegisterCCallable("Velkan", "Velkan_RcppExport_validate", (DL_FUNC)velkan::validate);
  return R_NilValue;
}

// The settings of the library, defined with the thread rule (threads.cpp).
extern "C" SEXP Velkan_threads(SEXP n);
extern "C" SEXP Velkan_threads_available();
extern "C" SEXP Velkan_simd(SEXP on);
extern "C" SEXP Velkan_screening(SEXP on);
// File-backed matrices read in place (bigmatrix.cpp).
extern "C" SEXP Velkan_mapC(SEXP path, SEXP nrow, SEXP ncol);
extern "C" SEXP Velkan_mappedC(SEXP x);
namespace velkan { void register_mapped(DllInfo* dll); }

// Every entry point, those of the table and the settings above, is also
// registered with its argument count when the library is loaded, so that R
// rejects a .Call with the wrong number of arguments ("Incorrect number of
// arguments ...") instead of the entry point reading arguments that were
// never passed.  Lookups by plain name keep working; the callables for other
// packages are registered only by Velkan_RcppExport_registerCCallable above.
extern "C" attribute_visible void R_init_Velkan(DllInfo* dll) {
#define VELKAN_CALL_METHOD(name, nargs, result, params) \
  {"Velkan_" #name, (DL_FUNC)Velkan_##name, nargs},
  static const R_CallMethodDef methods[] = {
      VELKAN_FUNCTIONS(VELKAN_CALL_METHOD)
      VELKAN_INTERNAL_FUNCTIONS(VELKAN_CALL_METHOD)
      {"Velkan_RcppExport_registerCCallable", (DL_FUNC)Velkan_RcppExport_registerCCallable, 0},
      {"Velkan_threads", (DL_FUNC)Velkan_threads, 1},
      {"Velkan_threads_available", (DL_FUNC)Velkan_threads_available, 0},
      {"Velkan_simd", (DL_FUNC)Velkan_simd, 1},
      {"Velkan_screening", (DL_FUNC)Velkan_screening, 1},
      {"Velkan_mapC", (DL_FUNC)Velkan_mapC, 3},
      {"Velkan_mappedC", (DL_FUNC)Velkan_mappedC, 1},
      {nullptr, nullptr, 0}};
#undef VELKAN_CALL_METHOD
  R_registerRoutines(dll, nullptr, methods, nullptr, nullptr);
  velkan::register_mapped(dll);
  velkan::token();
  R_useDynamicSymbols(dll, TRUE);
}
