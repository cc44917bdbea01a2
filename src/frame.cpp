// The host boundary: every .Call entry point, every registered callable and
// the signature validator are generated here from the one function table of
// velkan.h.  Nothing in this file knows about Cox models.
//
// Per function there are two levels:
//   guarded call  converts the arguments by their declared types, runs the
//                 argument rules, calls the function and converts its result;
//                 every failure comes back as a value (a "try-error" or an
//                 "interrupted-error" object), never as a jump.  This is what
//                 other packages get as the callable.
//   entry point   Velkan_<name>: enters the random-number scope, runs the
//                 guarded call and turns a failure value into an R error or
//                 R's interrupt.
#include "velkan.h"
#include "rules.h"

#include <R_ext/Rdynload.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <set>
#include <tuple>
#include <type_traits>

extern "C" void Rf_onintr(void);

namespace velkan {
namespace {

// ---------------------------------------------------------------------------
// Argument conversion, by declared type.  Every conversion makes a fresh copy
// of the R data; the R object passed is never written.

bool dense_type(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
      return true;
    default:
      return false;
  }
}

// The object as an R vector of type RTYPE, coerced by R's own rules.
template <int RTYPE>
SEXP coerced(SEXP x) {
  if (!dense_type(x)) throw std::invalid_argument("not compatible with requested type");
  return TYPEOF(x) == RTYPE ? x : Rf_coerceVector(x, RTYPE);
}

// A conversion failure that concerns the argument as a whole; the frame puts
// the function's name and the argument's position in front of the text.
struct ArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string count_text(R_xlen_t n) { return n == NA_INTEGER ? "NA" : std::to_string(n); }

// The native code indexes its vectors with int.
R_xlen_t indexable_length(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (n > std::numeric_limits<int>::max())
    throw ArgumentError("has " + std::to_string(n) + " entries, more than the " +
                        std::to_string(std::numeric_limits<int>::max()) +
                        " that the native code can index");
  return n;
}

// Rows and columns of a dense matrix argument.  The "dim" attribute must
// describe the object's own elements: readRDS() and unserialize() accept any
// attribute, so a matrix may claim more elements than it holds.
std::pair<int, int> matrix_extents(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_xlength(dim) != 2) throw std::invalid_argument("not a matrix");
  if (TYPEOF(dim) != INTSXP)
    throw ArgumentError(std::string("has a \"dim\" attribute of type ") +
                        Rf_type2char(TYPEOF(dim)) + " (it must be integer)");
  const int rows = INTEGER_ELT(dim, 0), cols = INTEGER_ELT(dim, 1);
  const std::string extents = count_text(rows) + " x " + count_text(cols);
  if (rows == NA_INTEGER || cols == NA_INTEGER || rows < 0 || cols < 0)
    throw ArgumentError("has dim " + extents + " (both must be non-negative and not NA)");
  const R_xlen_t n = Rf_xlength(x);
  if (n != static_cast<R_xlen_t>(rows) * cols)
    throw ArgumentError("has dim " + extents + " but " + std::to_string(n) + " elements");
  return {rows, cols};
}

template <int RTYPE, typename T>
T scalar(SEXP x) {
  if (Rf_xlength(x) != 1) throw std::invalid_argument("expecting a single value");
  Rcpp::Shield<SEXP> y(coerced<RTYPE>(x));
  return static_cast<T*>(dataptr(y))[0];
}

template <int RTYPE, typename Dense>
Dense dense(SEXP x, Eigen::Index rows, Eigen::Index cols) {
  Rcpp::Shield<SEXP> y(coerced<RTYPE>(x));
  using Scalar = typename Dense::Scalar;
  Dense out(rows, cols);
  if (out.size() > 0)
    std::memcpy(out.data(), dataptr(y), sizeof(Scalar) * out.size());
  return out;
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
    if (!dense_type(x)) throw std::invalid_argument("not compatible with requested type");
    return dense<REALSXP, Eigen::VectorXd>(x, indexable_length(x), 1);
  }
};
template <> struct From<Eigen::ArrayXd> {
  static Eigen::ArrayXd convert(SEXP x) {
    if (!dense_type(x)) throw std::invalid_argument("not compatible with requested type");
    return dense<REALSXP, Eigen::ArrayXd>(x, indexable_length(x), 1);
  }
};
template <> struct From<Eigen::VectorXi> {
  static Eigen::VectorXi convert(SEXP x) {
    if (!dense_type(x)) throw std::invalid_argument("not compatible with requested type");
    return dense<INTSXP, Eigen::VectorXi>(x, indexable_length(x), 1);
  }
};
template <> struct From<Eigen::MatrixXd> {
  static Eigen::MatrixXd convert(SEXP x) {
    if (!dense_type(x)) throw std::invalid_argument("not compatible with requested type");
    const auto [rows, cols] = matrix_extents(x);
    return dense<REALSXP, Eigen::MatrixXd>(x, rows, cols);
  }
};
template <> struct From<Eigen::SparseMatrix<double>> {
  static Eigen::SparseMatrix<double> convert(SEXP x) {
    if (!Rf_isS4(x)) throw std::invalid_argument("not an S4 object");
    for (const char* slot : {"Dim", "i", "p", "x"})
      if (!R_has_slot(x, Rf_install(slot))) throw std::invalid_argument("no such slot");
    const char* valid[] = {"dgCMatrix", ""};
    if (R_check_class_etc(x, valid) < 0)
      throw std::invalid_argument("Need S4 class dgCMatrix for a sparse matrix");
    Eigen::VectorXi dim = From<Eigen::VectorXi>::convert(R_do_slot(x, Rf_install("Dim")));
    Eigen::VectorXi outer = From<Eigen::VectorXi>::convert(R_do_slot(x, Rf_install("p")));
    Eigen::VectorXi inner = From<Eigen::VectorXi>::convert(R_do_slot(x, Rf_install("i")));
    Eigen::VectorXd value = From<Eigen::VectorXd>::convert(R_do_slot(x, Rf_install("x")));
    check_sparse_slots(dim, outer, inner, value);
    Eigen::Map<const Eigen::SparseMatrix<double>> view(
        dim[0], dim[1], outer[dim[1]], outer.data(), inner.data(), value.data());
    return Eigen::SparseMatrix<double>(view);
  }
};

// ---------------------------------------------------------------------------
// Result conversion.

SEXP to_r(double value) { return Rf_ScalarReal(value); }
SEXP to_r(int value) { return Rf_ScalarInteger(value); }

template <int RTYPE, typename Dense>
SEXP dense_to_r(const Dense& value, bool with_dim) {
  Rcpp::Shield<SEXP> out(Rf_allocVector(RTYPE, value.size()));
  if (value.size() > 0)
    std::memcpy(dataptr(out), value.data(), sizeof(typename Dense::Scalar) * value.size());
  if (with_dim) {
    Rcpp::Shield<SEXP> dim(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(value.rows());
    INTEGER(dim)[1] = static_cast<int>(value.cols());
    Rf_setAttrib(out, R_DimSymbol, dim);
  }
  return out;
}

SEXP to_r(const Eigen::VectorXd& value) { return dense_to_r<REALSXP>(value, false); }
SEXP to_r(const Eigen::VectorXi& value) { return dense_to_r<INTSXP>(value, false); }
SEXP to_r(const Eigen::MatrixXd& value) { return dense_to_r<REALSXP>(value, true); }
SEXP to_r(const Eigen::MatrixXi& value) { return dense_to_r<INTSXP>(value, true); }

SEXP to_r(const Eigen::SparseMatrix<double>& value) {
  // A new object of the class as the running process defines it; the class
  // is Matrix's, which the package imports, so it is there whenever we are.
  Rcpp::Shield<SEXP> klass(Rf_mkString("dgCMatrix"));
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("new"), klass));
  Rcpp::Shield<SEXP> where(Rf_mkString("methods"));
  Rcpp::Shield<SEXP> methods(R_FindNamespace(where));
  int failed = 0;
  Rcpp::Shield<SEXP> obj(R_tryEvalSilent(call, methods, &failed));
  if (failed || !Rf_inherits(obj, "dgCMatrix"))
    throw std::runtime_error("error creating object of S4 class : dgCMatrix");
  Eigen::SparseMatrix<double> packed(value);
  packed.makeCompressed();
  const Eigen::Index nnz = packed.nonZeros();
  Rcpp::Shield<SEXP> dim(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(packed.rows());
  INTEGER(dim)[1] = static_cast<int>(packed.cols());
  Rcpp::Shield<SEXP> i(Rf_allocVector(INTSXP, nnz));
  Rcpp::Shield<SEXP> p(Rf_allocVector(INTSXP, packed.cols() + 1));
  Rcpp::Shield<SEXP> x(Rf_allocVector(REALSXP, nnz));
  if (nnz > 0) {
    std::memcpy(INTEGER(i), packed.innerIndexPtr(), sizeof(int) * nnz);
    std::memcpy(REAL(x), packed.valuePtr(), sizeof(double) * nnz);
  }
  std::memcpy(INTEGER(p), packed.outerIndexPtr(), sizeof(int) * (packed.cols() + 1));
  R_do_slot_assign(obj, Rf_install("Dim"), dim);
  R_do_slot_assign(obj, Rf_install("i"), i);
  R_do_slot_assign(obj, Rf_install("p"), p);
  R_do_slot_assign(obj, Rf_install("x"), x);
  return obj;
}

SEXP to_r(const List& list) {
  const R_xlen_t n = static_cast<R_xlen_t>(list.items.size());
  Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, n));
  Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, n));
  for (R_xlen_t k = 0; k < n; ++k) {
    const auto& item = list.items[k];
    SET_STRING_ELT(names, k, Rf_mkChar(item.first.c_str()));
    SET_VECTOR_ELT(out, k, std::visit([](const auto& v) { return to_r(v); }, item.second));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

// ---------------------------------------------------------------------------
// Failure values.

SEXP try_error(const std::string& message) {
  Rcpp::Shield<SEXP> text(Rf_mkString(message.c_str()));
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("simpleError"), text));
  Rcpp::Shield<SEXP> condition(Rf_eval(call, R_GlobalEnv));
  Rcpp::Shield<SEXP> out(Rf_mkString(message.c_str()));
  Rcpp::Shield<SEXP> klass(Rf_mkString("try-error"));
  Rf_setAttrib(out, R_ClassSymbol, klass);
  Rf_setAttrib(out, Rf_install("condition"), condition);
  return out;
}

SEXP interrupt_object() {
  Rcpp::Shield<SEXP> out(Rf_mkString(""));
  Rcpp::Shield<SEXP> klass(Rf_mkString("interrupted-error"));
  Rf_setAttrib(out, R_ClassSymbol, klass);
  return out;
}

// ---------------------------------------------------------------------------
// The frame, generic over the function's signature.

template <typename T> struct as_sexp { using type = SEXP; };

template <typename Sig, Sig F> struct FrameOf;

template <typename R, typename... A, R (*F)(A...)>
struct FrameOf<R (*)(A...), F> {
  static constexpr std::size_t N = sizeof...(A);
  using Values = std::tuple<std::decay_t<A>...>;
  template <std::size_t K>
  using Param = std::tuple_element_t<K, std::tuple<A...>>;

  template <std::size_t K, bool ByRef>
  static void convert(const char* name, Values& values, const std::array<SEXP, N>& in) {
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
  static SEXP run(const char* name, const std::array<SEXP, N>& in,
                  std::index_sequence<K...>) {
    Values values;
    // By-reference parameters first, in order; then the by-value ones from
    // the last to the first.  The first conversion that fails is reported.
    (convert<K, true>(name, values, in), ...);
    (convert<N - 1 - K, false>(name, values, in), ...);
    std::apply([name](const auto&... v) { Rules<F>::check(name, v...); }, values);
    return to_r(F(pass<K>(values)...));
  }

  static SEXP guarded(const char* name, const std::array<SEXP, N>& in) {
    std::string message;
    try {
      return run(name, in, std::index_sequence_for<A...>{});
    } catch (Rcpp::internal::InterruptedException&) {
      return interrupt_object();
    } catch (std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "c++ exception (unknown reason)";
    }
    return try_error(message);
  }

  static SEXP entry(const char* name, const std::array<SEXP, N>& in) {
    Rcpp::internal::enterRNGScope();
    SEXP result = PROTECT(guarded(name, in));
    Rcpp::internal::exitRNGScope();
    if (Rf_inherits(result, "interrupted-error")) {
      UNPROTECT(1);
      Rf_onintr();
    }
    if (Rf_inherits(result, "try-error")) {
      const char* message = CHAR(Rf_asChar(result));
      UNPROTECT(1);
      Rf_error("%s", message);
    }
    UNPROTECT(1);
    return result;
  }
};

template <auto F> using Frame = FrameOf<decltype(F), F>;

// ---------------------------------------------------------------------------
// Signature strings and the validator of the callables.

#define VELKAN_SIGNATURE(name, nargs, result, params) #result "(*" #name ")" #params,
const char* const signatures[] = {VELKAN_FUNCTIONS(VELKAN_SIGNATURE)};
#undef VELKAN_SIGNATURE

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

extern "C" attribute_visible SEXP Velkan_RcppExport_registerCCallable() {
#define VELKAN_REGISTER(name, nargs, result, params)                           \
  R_RegisterCCallable("Velkan", "Velkan_" #name, (DL_FUNC)Velkan_guarded_##name);
  VELKAN_FUNCTIONS(VELKAN_REGISTER)
#undef VELKAN_REGISTER
  R_RegisterCCallable("Velkan", "Velkan_RcppExport_validate", (DL_FUNC)velkan::validate);
  return R_NilValue;
}

// The entry points are also registered with their argument counts when the
// library is loaded, so that R rejects a .Call with the wrong number of
// arguments ("Incorrect number of arguments ...") instead of the entry point
// reading arguments that were never passed.  Lookups by plain name keep
// working; the callables for other packages are registered only by
// Velkan_RcppExport_registerCCallable above.
extern "C" attribute_visible void R_init_Velkan(DllInfo* dll) {
#define VELKAN_CALL_METHOD(name, nargs, result, params) \
  {"Velkan_" #name, (DL_FUNC)Velkan_##name, nargs},
  static const R_CallMethodDef methods[] = {
      VELKAN_FUNCTIONS(VELKAN_CALL_METHOD)
      {"Velkan_RcppExport_registerCCallable", (DL_FUNC)Velkan_RcppExport_registerCCallable, 0},
      {nullptr, nullptr, 0}};
#undef VELKAN_CALL_METHOD
  R_registerRoutines(dll, nullptr, methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
