// The boundary's argument rules: what the converted arguments of each
// function must satisfy before the function may run.
#ifndef VELKAN_RULES_H
#define VELKAN_RULES_H

#include "velkan.h"

#include <stdexcept>

namespace velkan {

// The slots of a "dgCMatrix" must describe a valid compressed column matrix
// before anything is built from them.
inline void check_sparse_slots(const Eigen::VectorXi& dim, const Eigen::VectorXi& p,
                               const Eigen::VectorXi& i, const Eigen::VectorXd& x) {
  auto fail = [](const std::string& what) {
    throw std::invalid_argument("sparse matrix: " + what);
  };
  if (dim.size() != 2 || dim[0] < 0 || dim[1] < 0)
    fail("\"Dim\" must hold two non-negative integers");
  const int ncol = dim[1];
  if (p.size() != static_cast<Eigen::Index>(ncol) + 1)
    fail("\"p\" has " + std::to_string(p.size()) + " entries but the matrix has " +
         std::to_string(ncol) + " columns (it needs one more)");
  if (p[0] != 0) fail("\"p\" must start at 0");
  if (i.size() != x.size())
    fail("\"i\" has " + std::to_string(i.size()) + " entries but \"x\" has " +
         std::to_string(x.size()));
  if (p[ncol] != i.size())
    fail("\"p\" ends at " + std::to_string(p[ncol]) + " but there are " +
         std::to_string(i.size()) + " stored entries");
  for (int j = 0; j < ncol; ++j)
    if (p[j + 1] < p[j]) fail("\"p\" must not decrease");
  for (int j = 0; j < ncol; ++j) {
    for (int k = p[j]; k < p[j + 1]; ++k) {
      if (i[k] < 0 || i[k] >= dim[0])
        fail("row index " + std::to_string(i[k]) + " in column " + std::to_string(j + 1) +
             " is outside 0 ... " + std::to_string(dim[0] - 1));
      if (k > p[j] && i[k] <= i[k - 1])
        fail("row indices must increase strictly within column " + std::to_string(j + 1));
    }
  }
}

// Per-function rules; a function without rules of its own has none.
template <auto F>
struct Rules {
  template <typename... T>
  static void check(const char*, const T&...) {}
};

}  // namespace velkan

#endif  // VELKAN_RULES_H
