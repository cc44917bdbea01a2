// Whole-sample penalized path fits and the network weights.
#include "velkan.h"

#include <stdexcept>

namespace velkan {

List durmelC(Eigen::MatrixXd, Eigen::VectorXd, double, Eigen::VectorXd, int, Eigen::VectorXd,
             int, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int, int, double,
             int, int) {
  throw std::logic_error("durmelC is not available yet");
}
List OmegaC(Eigen::MatrixXd&, Eigen::VectorXi&) {
  throw std::logic_error("OmegaC is not available yet");
}
List OmegaSC(Eigen::SparseMatrix<double>&, Eigen::VectorXi&) {
  throw std::logic_error("OmegaSC is not available yet");
}
List velkanC(Eigen::MatrixXd&, Eigen::VectorXd, double, Eigen::VectorXd, int, Eigen::VectorXd,
             Eigen::SparseMatrix<double>&, Eigen::MatrixXd, Eigen::VectorXi, int,
             Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int, int, double, int,
             int) {
  throw std::logic_error("velkanC is not available yet");
}

}  // namespace velkan
