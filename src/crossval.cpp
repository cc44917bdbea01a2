// Cross-validated path fits and held-out scoring of nested models.
#include "velkan.h"

#include <stdexcept>

namespace velkan {

Eigen::VectorXd cvtrimC(Eigen::VectorXd, int, int, Eigen::VectorXi, Eigen::MatrixXd, int,
                        Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, Eigen::MatrixXd,
                        int, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int, int) {
  throw std::logic_error("cvtrimC is not available yet");
}
List cvdurmelC(Eigen::MatrixXd, Eigen::VectorXd, double, Eigen::VectorXd, int, Eigen::VectorXd,
               int, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int, int, double,
               int, int, Eigen::MatrixXd, int, Eigen::VectorXi, Eigen::VectorXi,
               Eigen::VectorXi, int) {
  throw std::logic_error("cvdurmelC is not available yet");
}
List cvvelkanC(Eigen::MatrixXd&, Eigen::VectorXd, double, Eigen::VectorXd, int, Eigen::VectorXd,
               Eigen::SparseMatrix<double>&, Eigen::MatrixXd, Eigen::VectorXi, int,
               Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int, int, double, int,
               int, Eigen::MatrixXd, int, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi,
               int) {
  throw std::logic_error("cvvelkanC is not available yet");
}

}  // namespace velkan
