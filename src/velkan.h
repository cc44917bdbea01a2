// Velkan: shared declarations of the native core.
//
// Everything the numerical files and the boundary have in common lives here:
// the one table of functions (from which the declarations, the entry points,
// the callables and their signature strings are all generated), the named
// result list that the numerics hand to the boundary, the time-group layout,
// and the result-list builders.
#ifndef VELKAN_H
#define VELKAN_H

#include <RcppEigen.h>

#include "kernels.h"
#include "filemap.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkan {

// ---------------------------------------------------------------------------
// A dense double result as large as the data (a reordered copy of x): its
// storage is the R matrix it becomes, allocated by the boundary (frame.cpp),
// so that returning it copies nothing and the call never holds the matrix
// twice.  The numerics see only the doubles, column-major; the R object is
// kept from the collector while the numerics fill it.
class ResultMatrix {
 public:
  ResultMatrix(Eigen::Index rows, Eigen::Index cols);
  ResultMatrix(ResultMatrix&& other) noexcept
      : handle_(other.handle_), data_(other.data_), rows_(other.rows_), cols_(other.cols_) {
    other.handle_ = nullptr;
  }
  ResultMatrix(const ResultMatrix&) = delete;
  ResultMatrix& operator=(const ResultMatrix&) = delete;
  ResultMatrix& operator=(ResultMatrix&&) = delete;
  ~ResultMatrix();
  double* col(Eigen::Index j) { return data_ + j * rows_; }
  Eigen::Index rows() const { return rows_; }
  Eigen::Index cols() const { return cols_; }
  void* handle() const { return handle_; }  // the R object, for the boundary

 private:
  void* handle_;
  double* data_;
  Eigen::Index rows_, cols_;
};

// A double vector result whose length the caller asks for (the scores of
// cvtrimC): its storage, too, is the R vector it becomes, so that the call
// never holds the answer twice.
class ResultVector {
 public:
  explicit ResultVector(Eigen::Index n);
  ResultVector(ResultVector&& other) noexcept
      : handle_(other.handle_), data_(other.data_), size_(other.size_) {
    other.handle_ = nullptr;
  }
  ResultVector(const ResultVector&) = delete;
  ResultVector& operator=(const ResultVector&) = delete;
  ResultVector& operator=(ResultVector&&) = delete;
  ~ResultVector();
  double* data() { return data_; }
  double& operator[](Eigen::Index k) { return data_[k]; }
  Eigen::Index size() const { return size_; }
  void* handle() const { return handle_; }  // the R object, for the boundary

 private:
  void* handle_;
  double* data_;
  Eigen::Index size_;
};

// ---------------------------------------------------------------------------
// Named results.  The numerics never build R objects; they fill a List, and
// the boundary converts it element by element after the function returned.
using Element = std::variant<int, Eigen::VectorXd, Eigen::VectorXi,
                             Eigen::MatrixXd, Eigen::MatrixXi,
                             Eigen::SparseMatrix<double>, ResultMatrix>;

struct List {
  std::vector<std::pair<std::string, Element>> items;
  List& add(const char* name, Element value) {
    items.emplace_back(name, std::move(value));
    return *this;
  }
};

// ---------------------------------------------------------------------------
// Time groups: observations sorted by ascending time, cut into `ngroup`
// consecutive groups of tied times.  Group g starts at the 1-based position
// gstart[g], holds nobs[g] observations, and its first nevent[g] are events.
// The risk set of group g is every observation of groups g .. ngroup - 1.
//
// The general likelihood (coxph's) adds to this, each piece optional:
//   weight   n case weights (> 0) of the rows, and wevent the weighted event
//            count of each group;
//   stratum  a code per group, non-decreasing: the groups of one stratum are
//            consecutive and the risk set of g stops at its stratum's last
//            group;
//   entry    per row, the first group (0-based) at which it is at risk, for
//            (start, stop] data: the row is in the risk sets of groups
//            entry .. its own; enter_rows lists the rows by entry group,
//            those of group g at enter_start[g] .. enter_start[g + 1] - 1;
//   efron    Efron's approximation for tied events instead of Breslow's.
// With none of them the layout is the plain one above, and every function
// computes exactly what it computes for it.
struct Groups {
  const int* nobs;
  const int* nevent;
  const int* gstart;
  int ngroup;
  const double* weight = nullptr;
  const double* wevent = nullptr;
  const int* stratum = nullptr;
  const int* entry = nullptr;
  const int* enter_start = nullptr;
  const int* enter_rows = nullptr;
  bool efron = false;
  // Efron's count of tied events per group, where it is not nevent: the
  // events of positive weight, when some events carry weight zero (the rows
  // a cross-validation fold holds out keep their place in the layout).
  const int* ntied = nullptr;
  int nrow = 0;  // rows covered, when general
  Groups(const Eigen::VectorXi& nobs_, const Eigen::VectorXi& nevent_,
         const Eigen::VectorXi& gstart_, int ngroup_)
      : nobs(nobs_.data()), nevent(nevent_.data()), gstart(gstart_.data()),
        ngroup(ngroup_) {}
  Groups(const int* nobs_, const int* nevent_, const int* gstart_, int ngroup_)
      : nobs(nobs_), nevent(nevent_), gstart(gstart_), ngroup(ngroup_) {}
  int first(int g) const { return gstart[g] - 1; }  // 0-based
  bool general() const { return weight || stratum || entry || efron; }
  bool stratum_begins(int g) const { return g == 0 || (stratum && stratum[g] != stratum[g - 1]); }
  bool stratum_ends(int g) const {
    return g == ngroup - 1 || (stratum && stratum[g] != stratum[g + 1]);
  }
  double case_weight(int k) const { return weight ? weight[k] : 1.0; }
  double events(int g) const { return wevent ? wevent[g] : static_cast<double>(nevent[g]); }
  int tied(int g) const { return ntied ? ntied[g] : nevent[g]; }
};

// Risk-set sums S_g = sum of value(k) over the rows k of groups g .. to the
// last group of g's stratum, by one backward accumulation, reset only where a
// stratum ends (never, in a plain layout).  value(k) is asked once per row:
// groups from the last to the first, rows of a group in order.  S: ngroup
// doubles.
template <class Value>
void backward_sums(const Groups& grp, Value&& value, double* S) {
  double acc = 0.0;
  for (int g = grp.ngroup - 1; g >= 0; --g) {
    if (grp.stratum && grp.stratum_ends(g)) acc = 0.0;
    const int st = grp.first(g);
    for (int j = 0; j < grp.nobs[g]; ++j) acc += value(st + j);
    S[g] = acc;
  }
}

// The derivative of the log partial likelihood in every linear predictor at
// eta = 0, with optional case (or kernel) weights w:
//   grad[k] = w_k status_k - A_g w_k,  A_g = sum_{h <= g} d_h / S_h,
// d_h the (weighted) event count of group h, S_h the weight still at risk:
// `total` (the weight of all rows) less that of the groups before h.  Without
// weights d_h is nevent[h], S_h loses a group's count at once and
// grad[k] = status_k - A_g.  The groups must tile the rows.
inline void gradient_at_zero(const Groups& grp, const double* status, const double* weight,
                             const double* wevent, double total, double* grad) {
  double S = total, A = 0.0;
  for (int g = 0; g < grp.ngroup; ++g) {
    const int st = grp.first(g);
    if (!weight) {
      A += grp.nevent[g] / S;
      S -= grp.nobs[g];
      for (int j = 0; j < grp.nobs[g]; ++j) grad[st + j] = status[st + j] - A;
      continue;
    }
    A += wevent[g] / S;
    for (int j = 0; j < grp.nobs[g]; ++j) {
      const int i = st + j;
      S -= weight[i];
      grad[i] = weight[i] * status[i] - A * weight[i];
    }
  }
}

// The storage behind a general layout, built once per call from the arrays
// R passes (likelihood.cpp), with every check of their consistency:
//   rowdata  n x 3: status (0/1), case weight (> 0), offset (finite)
//   groups   4 ngroup integers: nobs, nevent, gstart (1-based), stratum
//   entry    n 1-based entry groups, or none (no start times)
//   ties     0 Breslow, 1 Efron
// The groups tile 1 .. n, the first nevent rows of a group are its events
// and its other rows are censored, and an entry group lies in the row's
// stratum at or before the row's own group.
struct Layout {
  int n = 0, ngroup = 0;
  Eigen::VectorXd status, weight, offset, wevent;
  Eigen::VectorXi nobs, nevent, gstart, stratum, entry, enter_start, enter_rows, ntied;
  bool has_entry = false, has_offset = false, efron = false, zero_weights = false;
  // zero_weights: weights of zero are accepted (rows that count for nothing,
  // kept in their place); otherwise every weight must be positive.
  Layout(const char* what, const Eigen::MatrixXd& rowdata, const Eigen::VectorXi& groups,
         const Eigen::VectorXi& entry1, int ties, bool zero_weights = false);
  Groups groups() const;
  const double* offset_or_null() const { return has_offset ? offset.data() : nullptr; }
  // The scale of the case weights (see normalise_weights) and the total
  // weight of the events on the fitting scale.
  double wscale = 1.0, event_weight = 0.0;
  // The case weights divided by a power of two that brings the largest into
  // [1, 2): the partial likelihood of weights c w is c l_w - c log(c) D_w
  // (D_w the events' weight), the objective divides it by a total weight
  // that scales alike, so every fit is the same on this scale, and the
  // risk-set sums and their squares can neither overflow nor underflow
  // whatever c.  A weight too small beside the largest to be represented is
  // refused by row.  Not for the local fits, whose divisor does not scale
  // with the weights.
  void normalise_weights(const char* what);
  // A log partial likelihood on the fitting scale back on the scale of the
  // weights given.
  double loglik_given(double ll) const {
    return wscale == 1.0 ? ll : wscale * (ll - std::log(wscale) * event_weight);
  }
  // The offsets moved by a constant per stratum that changes no partial
  // likelihood, where they lie so far from zero that exp() would overflow or
  // underflow; an offset too far below the largest of its stratum for exp()
  // to represent their ratio is refused by row.
  void centre_offsets(const char* what);
  // Whether the groups lie in more than one stratum (codes do not decrease).
  bool stratified() const { return ngroup > 0 && stratum[0] != stratum[ngroup - 1]; }
};

// ---------------------------------------------------------------------------
// A working vector of the column kernels: n doubles whose storage starts on a
// 64-byte boundary (one cache line).  The column kernels run over the rows from block starts
// that are multiples of 4, so their 32-byte loads and stores of these vectors
// never straddle two cache lines, which would cost the wide kernels up to a
// third of their speed; Eigen's own vectors are only 16-byte aligned here.
// Used like an Eigen vector; it owns its storage, so it is neither copied
// nor moved.
struct AlignedStorage {
  std::vector<double> buffer;
  double* start;
  AlignedStorage(Eigen::Index n, double value)
      : buffer(static_cast<std::size_t>(std::max<Eigen::Index>(n, 0)) + 8, value),
        start(kernel::aligned_start(buffer.data())) {}
};
class AlignedVector : private AlignedStorage, public Eigen::Map<Eigen::VectorXd> {
 public:
  AlignedVector(Eigen::Index n, double value)
      : AlignedStorage(n, value), Eigen::Map<Eigen::VectorXd>(start, std::max<Eigen::Index>(n, 0)) {}
  AlignedVector(const AlignedVector&) = delete;
  AlignedVector& operator=(const AlignedVector&) = delete;
  using Eigen::Map<Eigen::VectorXd>::operator=;
};

// ---------------------------------------------------------------------------
// A dense matrix argument that the function only reads, read where R keeps
// it: a view of the R matrix itself when that is a plain double matrix, and
// otherwise of a converted copy that the object owns.  Nothing writes
// through it.  The R object outlives the call that reads it.
using MatrixView = Eigen::Map<const Eigen::MatrixXd>;

class ReadMatrix : public MatrixView {
 public:
  ReadMatrix() : MatrixView(nullptr, 0, 0) {}
  ReadMatrix(const double* data, Eigen::Index rows, Eigen::Index cols)
      : MatrixView(rows * cols > 0 ? data : nullptr, rows, cols) {}
  explicit ReadMatrix(Eigen::MatrixXd own) : MatrixView(nullptr, 0, 0), own_(std::move(own)) {
    point(own_.data(), own_.rows(), own_.cols());
  }
  ReadMatrix(ReadMatrix&& other) noexcept : MatrixView(nullptr, 0, 0) { take(other); }
  ReadMatrix& operator=(ReadMatrix&& other) noexcept {
    take(other);
    return *this;
  }
  ReadMatrix(const ReadMatrix&) = delete;
  ReadMatrix& operator=(const ReadMatrix&) = delete;

 private:
  Eigen::MatrixXd own_;
  // Eigen's way of pointing a map elsewhere: construct it anew in place.
  void point(const double* data, Eigen::Index rows, Eigen::Index cols) {
    new (static_cast<MatrixView*>(this)) MatrixView(rows * cols > 0 ? data : nullptr, rows, cols);
  }
  void take(ReadMatrix& other) {
    const bool owned = other.own_.size() > 0 && other.data() == other.own_.data();
    const Eigen::Index rows = other.rows(), cols = other.cols();
    const double* data = other.data();
    own_ = std::move(other.own_);
    point(owned ? own_.data() : data, rows, cols);
  }
};

// The element types of a file-backed big.matrix (bigmemory's names:
// "double", "float", "integer", "short", "char", "raw"), and the C type of
// each.  "char" is bigmemory's plain char, read as bigmemory reads it.
enum class EntryType { real64, real32, int32, int16, int8, uint8 };

// f(T{}) for the C type T of the element type e: the one switch that turns
// an element type into a template argument.
template <typename F>
decltype(auto) by_entry_type(EntryType e, F&& f) {
  switch (e) {
    case EntryType::real32: return f(float{});
    case EntryType::int32: return f(std::int32_t{});
    case EntryType::int16: return f(std::int16_t{});
    case EntryType::int8: return f(char{});
    case EntryType::uint8: return f(static_cast<unsigned char>(0));
    case EntryType::real64: break;
  }
  return f(double{});
}

// A column-major matrix argument of any element type, read where it lies:
// either a double matrix of R (read as a ReadMatrix is), or a file of
// entries of one type mapped read-only for the life of the object.  Entry
// (i, j) is col<T>(j)[i] for the T of type().
class TypedMatrix {
 public:
  TypedMatrix() = default;
  explicit TypedMatrix(ReadMatrix doubles)
      : doubles_(std::move(doubles)), rows_(doubles_.rows()), cols_(doubles_.cols()) {}
  TypedMatrix(FileMapping file, EntryType type, Eigen::Index rows, Eigen::Index cols)
      : file_(std::move(file)), type_(type), mapped_(true), rows_(rows), cols_(cols) {}
  TypedMatrix(TypedMatrix&&) = default;
  TypedMatrix& operator=(TypedMatrix&&) = default;

  EntryType type() const { return type_; }
  Eigen::Index rows() const { return rows_; }
  Eigen::Index cols() const { return cols_; }
  template <typename T>
  const T* col(Eigen::Index j) const {
    return static_cast<const T*>(data()) + static_cast<std::size_t>(rows_) * j;
  }

 private:
  const void* data() const { return mapped_ ? file_.data() : doubles_.data(); }
  ReadMatrix doubles_;
  FileMapping file_;
  EntryType type_ = EntryType::real64;
  bool mapped_ = false;
  Eigen::Index rows_ = 0, cols_ = 0;
};

// A sparse matrix argument that the function only reads, read where R keeps
// it: a view of the slots of the "dgCMatrix" itself (integer "p" and "i",
// double "x", as the class stores them; checked by the boundary before the
// view is made), or of a converted copy that the object owns when a slot has
// another type.  Nothing writes through it.
using SparseView = Eigen::Map<const Eigen::SparseMatrix<double>>;

class ReadSparse : public SparseView {
 public:
  ReadSparse() : SparseView(0, 0, 0, empty_outer(), nullptr, nullptr) {}
  ReadSparse(Eigen::Index rows, Eigen::Index cols, Eigen::Index nnz, const int* outer,
             const int* inner, const double* value)
      : SparseView(rows, cols, nnz, outer, inner, value) {}
  explicit ReadSparse(Eigen::SparseMatrix<double> own) : ReadSparse() {
    own_ = std::move(own);
    own_.makeCompressed();
    point_own();
  }
  ReadSparse(ReadSparse&& other) noexcept : ReadSparse() { take(other); }
  ReadSparse& operator=(ReadSparse&& other) noexcept {
    take(other);
    return *this;
  }
  ReadSparse(const ReadSparse&) = delete;
  ReadSparse& operator=(const ReadSparse&) = delete;

 private:
  Eigen::SparseMatrix<double> own_;
  bool owned_ = false;
  static const int* empty_outer() {
    static const int zero = 0;
    return &zero;
  }
  void point(Eigen::Index rows, Eigen::Index cols, Eigen::Index nnz, const int* outer,
             const int* inner, const double* value) {
    new (static_cast<SparseView*>(this)) SparseView(rows, cols, nnz, outer, inner, value);
  }
  void point_own() {
    owned_ = true;
    point(own_.rows(), own_.cols(), own_.nonZeros(), own_.outerIndexPtr(), own_.innerIndexPtr(),
          own_.valuePtr());
  }
  void take(ReadSparse& other) {
    if (other.owned_) {
      own_ = std::move(other.own_);
      point_own();
    } else {
      owned_ = false;
      point(other.rows(), other.cols(), other.nonZeros(), other.outerIndexPtr(),
            other.innerIndexPtr(), other.valuePtr());
    }
  }
};

// VELKAN_IN(T) in the table marks such an argument: the function takes a
// ReadMatrix (by value for T = Eigen::MatrixXd, by reference for
// Eigen::MatrixXd&), and the signature string spells it T.
template <typename T> struct InOf;
template <> struct InOf<Eigen::MatrixXd> { using type = ReadMatrix; };
template <> struct InOf<Eigen::MatrixXd&> { using type = const ReadMatrix&; };
template <typename T> using In = typename InOf<T>::type;
#define VELKAN_IN(T) velkan::In<T>

// VELKAN_OUT(T) in the table marks a result built in its R object: the
// function returns a ResultVector for T = Eigen::VectorXd, and the signature
// string spells it T.
template <typename T> struct OutOf;
template <> struct OutOf<Eigen::VectorXd> { using type = ResultVector; };
template <typename T> using Out = typename OutOf<T>::type;
#define VELKAN_OUT(T) velkan::Out<T>

// The function table.  One row per numerical function reached from R:
//   X(name, number of arguments, result type, parameter list)
// The parameter list is written without spaces: it is stringised into the
// signature string that the validator of the callables compares byte for
// byte, so its spelling is part of the interface.
#define VELKAN_FUNCTIONS(X)                                                   \
  X(scaleC, 1, List, (Eigen::MatrixXd))                                        \
  X(softC, 2, double, (double,double))                                         \
  X(OmegaC, 2, List, (VELKAN_IN(Eigen::MatrixXd&),Eigen::VectorXi&))                      \
  X(OmegaSC, 2, List, (Eigen::SparseMatrix<double>&,Eigen::VectorXi&))         \
  X(max_lambdaC, 10, double, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int)) \
  X(pletaCm, 8, double, (Eigen::VectorXd&,Eigen::VectorXd&,Eigen::VectorXi&,Eigen::VectorXi&,Eigen::VectorXi&,int&,int&,int&)) \
  X(cvtrimC, 18, VELKAN_OUT(Eigen::VectorXd), (Eigen::VectorXd,int,int,Eigen::VectorXi,VELKAN_IN(Eigen::MatrixXd),int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,VELKAN_IN(Eigen::MatrixXd),int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int)) \
  X(durmelC, 16, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int)) \
  X(cvdurmelC, 22, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int,VELKAN_IN(Eigen::MatrixXd),int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)) \
  X(velkanC, 19, List, (VELKAN_IN(Eigen::MatrixXd&),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int)) \
  X(cvvelkanC, 25, List, (VELKAN_IN(Eigen::MatrixXd&),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int,VELKAN_IN(Eigen::MatrixXd),int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)) \
  X(max_loclambdaC, 12, double, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int)) \
  X(alocletaC, 9, Eigen::MatrixXd, (Eigen::ArrayXd,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)) \
  X(locletaC, 6, double, (Eigen::ArrayXd,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)) \
  X(loceobjF, 10, double, (Eigen::VectorXd,Eigen::ArrayXd,Eigen::VectorXd,double,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int)) \
  X(loclbetaC, 8, double, (Eigen::VectorXd,VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)) \
  X(lodurmelC, 18, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int)) \
  X(cvlodurmelC, 25, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int,VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)) \
  X(lovelkanC, 20, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int)) \
  X(coxpiecesC, 7, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,int)) \
  X(gpathC, 23, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd)) \
  X(glocalC, 17, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,double,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi)) \
  X(cvlovelkanC, 27, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int,VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int))

// Internal functions: entry points for the package's own R code, in the same
// frame, but neither registered as callables nor known to the validator.
#define VELKAN_INTERNAL_FUNCTIONS(X)                                          \
  X(designC, 3, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXi,int))      \
  X(glocalGC, 22, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,double,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,Eigen::VectorXd)) \
  X(glocalSC, 24, List, (ReadSparse,Eigen::VectorXd,Eigen::VectorXd,Eigen::MatrixXd,Eigen::VectorXi,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,double,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,int,ReadSparse,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,Eigen::VectorXd)) \
  X(foldpathC, 21, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd)) \
  X(foldmomentsC, 4, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXd)) \
  X(sdesignC, 4, List, (ReadSparse,Eigen::VectorXi,int,Eigen::VectorXd)) \
  X(sscoreC, 4, Eigen::VectorXd, (ReadSparse,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd)) \
  X(smomentsC, 4, List, (ReadSparse,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXd)) \
  X(spathC, 21, List, (ReadSparse,Eigen::VectorXd,Eigen::VectorXd,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd)) \
  X(ncvfoldpathC, 23, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,double)) \
  X(ncvspathC, 23, List, (ReadSparse,Eigen::VectorXd,Eigen::VectorXd,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd,int,double)) \
  X(ncvpathC, 25, List, (VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,int,VELKAN_IN(Eigen::MatrixXd),Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd,int,double)) \
  X(grouppathC, 16, List, (ReadMatrix,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXi,Eigen::VectorXd,int,double,double,Eigen::VectorXd,Eigen::VectorXd,int,double,double,int)) \
  X(mpathC, 28, List, (TypedMatrix,Eigen::VectorXi,Eigen::MatrixXd,int,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,double,double,Eigen::VectorXd,int,Eigen::VectorXd,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd,int,double)) \
  X(mfoldpathC, 25, List, (TypedMatrix,Eigen::VectorXi,Eigen::MatrixXd,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,double,double,int,int,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,double)) \
  X(mrecipeC, 2, Eigen::MatrixXd, (VELKAN_IN(Eigen::MatrixXd),Eigen::VectorXi)) \
  X(mlambdaC, 12, double, (TypedMatrix,Eigen::VectorXi,Eigen::MatrixXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int)) \
  X(mcrossC, 4, Eigen::VectorXd, (TypedMatrix,Eigen::VectorXi,Eigen::MatrixXd,Eigen::VectorXd)) \
  X(mfoldmomentsC, 6, List, (TypedMatrix,Eigen::VectorXi,Eigen::MatrixXd,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXd))

// Declarations of the table's functions, so that every definition has to
// match the table exactly.
#define VELKAN_DECLARE(name, nargs, result, params) result name params;
VELKAN_FUNCTIONS(VELKAN_DECLARE)
VELKAN_INTERNAL_FUNCTIONS(VELKAN_DECLARE)
#undef VELKAN_DECLARE

// ---------------------------------------------------------------------------
// Whether the path fits may screen their scans with a single-precision copy
// of x (whole-scheme.h); set only between calls (Velkan_screening, threads.cpp).
inline bool screening_on = true;

// Threads of one pass (threads.cpp): over n observations, and over ncol
// columns of n rows each.  1 unless velkan_threads() asked for more and the
// pass is long enough for threads to pay.
int row_threads(int n);
int scan_threads(int n, int ncol);

// Soft-threshold rule shared by every coordinate update.
inline double soft(double z, double g) {
  if (z > g) return z - g;
  if (z < -g) return z + g;
  return 0.0;
}

// Top of a penalty path: the largest |r_j| / nscale / wbeta_j / alpha, divided
// in that order, over the scores r_j of the covariates at beta = 0.  A NaN
// ratio (zero weight with zero score) can never pass an admission test and is
// left out; with no covariate at all the result is 0.
inline double largest_level(const Eigen::VectorXd& r, double nscale, const Eigen::VectorXd& wbeta,
                            double alpha) {
  double best = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index j = 0; j < r.size(); ++j) {
    double v = std::abs(r[j]) / nscale;
    v = (v / wbeta[j]) / alpha;
    if (std::isnan(v)) continue;
    if (std::isnan(best) || v > best) best = v;
  }
  return r.size() == 0 ? 0.0 : best;
}

// The top of a whole-sample path: largest_level raised, where it must be, to
// the first double at which the admission test of the path fits,
// |r_j| > (wbeta_j (alpha lambda)) nscale, passes no covariate.  The
// quotient, multiplied back in that order, can fall an ulp short of |r_j|,
// and the first level of the path would then admit a covariate with a
// coefficient of the size of a rounding error.
inline double admission_level(const Eigen::VectorXd& r, double nscale, const Eigen::VectorXd& wbeta,
                              double alpha) {
  double top = largest_level(r, nscale, wbeta, alpha);
  if (!(top > 0) || !std::isfinite(top)) return top;
  for (Eigen::Index j = 0; j < r.size(); ++j) {
    const double v = (std::abs(r[j]) / nscale / wbeta[j]) / alpha;
    if (std::isnan(v) || !std::isfinite(v)) continue;
    while ((wbeta[j] * (alpha * top)) * nscale < std::abs(r[j]))
      top = std::nextafter(top, std::numeric_limits<double>::infinity());
  }
  return top;
}

// The Euclidean norm of the n values term(k), without overflow: scaled by
// the largest of them (two passes; the squares of weights near 1e300 would
// overflow).
template <class Term>
double norm_of_terms(int n, Term&& term) {
  double top = 0.0;
  for (int k = 0; k < n; ++k) top = std::max(top, std::abs(term(k)));
  if (!(top > 0.0) || !std::isfinite(top)) return top;
  double ss = 0.0;
  for (int k = 0; k < n; ++k) {
    const double r = term(k) / top;
    ss += r * r;
  }
  return top * std::sqrt(ss);
}

// The size of the terms of the likelihood's gradient grad_k = w_k status_k -
// (its risk-set part), the bound on the rounding of a residual taken from it:
// the norm of |grad_k| + 2 w_k |status_k| over the n rows of grp.
inline double gradient_terms_norm(int n, const Groups& grp, const double* status,
                                  const double* grad) {
  return norm_of_terms(n, [&](int k) {
    return std::abs(grad[k]) + 2.0 * grp.case_weight(k) * std::abs(status[k]);
  });
}

// Lets a user stop a long fit from R (frame.cpp): a user interrupt, or an R
// error raised while polling, leaves the fit as a C++ exception that the
// boundary hands back to R as the interrupt or the error it was.  Cheap, but
// not free: call it between penalty levels and every few sweeps, never per
// coordinate.
void poll_interrupt();

// ---------------------------------------------------------------------------
// Result-list builders.

// Whole-sample path fits: "Beta", "flag", "ll", ["lf",] "nlambda".
inline List path_result(Eigen::MatrixXd beta, Eigen::VectorXi flag,
                        Eigen::VectorXd ll, int nlambda) {
  List out;
  out.add("Beta", std::move(beta)).add("flag", std::move(flag));
  out.add("ll", std::move(ll)).add("nlambda", nlambda);
  return out;
}
inline List cv_path_result(Eigen::MatrixXd beta, Eigen::VectorXi flag,
                           Eigen::VectorXd ll, Eigen::VectorXd lf,
                           int nlambda) {
  List out;
  out.add("Beta", std::move(beta)).add("flag", std::move(flag));
  out.add("ll", std::move(ll)).add("lf", std::move(lf));
  out.add("nlambda", nlambda);
  return out;
}

// Local fits: sparse "Beta", "ll", ["lf",] "flag", "nzero", "nlambda".
inline List local_result(Eigen::SparseMatrix<double> beta, Eigen::VectorXd ll,
                         int flag, Eigen::VectorXi nzero, int nlambda) {
  List out;
  out.add("Beta", std::move(beta)).add("ll", std::move(ll));
  out.add("flag", flag).add("nzero", std::move(nzero));
  out.add("nlambda", nlambda);
  return out;
}
inline List cv_local_result(Eigen::SparseMatrix<double> beta,
                            Eigen::VectorXd ll, Eigen::VectorXd lf, int flag,
                            Eigen::VectorXi nzero, int nlambda) {
  List out;
  out.add("Beta", std::move(beta)).add("ll", std::move(ll));
  out.add("lf", std::move(lf)).add("flag", flag);
  out.add("nzero", std::move(nzero)).add("nlambda", nlambda);
  return out;
}

// Network weights: "nadj", "loc", "Omega".
inline List network_result(Eigen::VectorXi nadj, Eigen::MatrixXi loc,
                           Eigen::SparseMatrix<double> omega) {
  List out;
  out.add("nadj", std::move(nadj)).add("loc", std::move(loc));
  out.add("Omega", std::move(omega));
  return out;
}

}  // namespace velkan

#endif  // VELKAN_H
