// Kernel-weighted (local) partial likelihood and the local path fits.
#include "velkan.h"

#include <stdexcept>

namespace velkan {

double max_loclambdaC(Eigen::MatrixXd, Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd, int,
                      Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, double,
                      Eigen::VectorXd, int) {
  throw std::logic_error("max_loclambdaC is not available yet");
}
Eigen::MatrixXd alocletaC(Eigen::ArrayXd, Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd, int,
                          Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int) {
  throw std::logic_error("alocletaC is not available yet");
}
double locletaC(Eigen::ArrayXd, Eigen::VectorXd, Eigen::VectorXi, Eigen::VectorXi,
                Eigen::VectorXi, int) {
  throw std::logic_error("locletaC is not available yet");
}
double loceobjF(Eigen::VectorXd, Eigen::ArrayXd, Eigen::VectorXd, double, Eigen::VectorXd,
                Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int) {
  throw std::logic_error("loceobjF is not available yet");
}
double loclbetaC(Eigen::VectorXd, Eigen::MatrixXd, Eigen::VectorXd, int, Eigen::VectorXi,
                 Eigen::VectorXi, Eigen::VectorXi, int) {
  throw std::logic_error("loclbetaC is not available yet");
}
List lodurmelC(Eigen::MatrixXd, Eigen::VectorXd, double, Eigen::VectorXd, int, Eigen::VectorXd,
               Eigen::VectorXd, Eigen::VectorXd, int, Eigen::VectorXi, Eigen::VectorXi,
               Eigen::VectorXi, int, int, int, double, double, int) {
  throw std::logic_error("lodurmelC is not available yet");
}
List cvlodurmelC(Eigen::MatrixXd, Eigen::VectorXd, double, Eigen::VectorXd, int,
                 Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd, int, Eigen::VectorXi,
                 Eigen::VectorXi, Eigen::VectorXi, int, int, int, double, double, int,
                 Eigen::MatrixXd, Eigen::VectorXd, int, Eigen::VectorXi, Eigen::VectorXi,
                 Eigen::VectorXi, int) {
  throw std::logic_error("cvlodurmelC is not available yet");
}
List lovelkanC(Eigen::MatrixXd, Eigen::VectorXd, double, Eigen::VectorXd, int, Eigen::VectorXd,
               Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd, Eigen::VectorXd, int,
               Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int, int, int, double, double,
               int) {
  throw std::logic_error("lovelkanC is not available yet");
}
List cvlovelkanC(Eigen::MatrixXd, Eigen::VectorXd, double, Eigen::VectorXd, int,
                 Eigen::VectorXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd,
                 Eigen::VectorXd, int, Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int,
                 int, int, double, double, int, Eigen::MatrixXd, Eigen::VectorXd, int,
                 Eigen::VectorXi, Eigen::VectorXi, Eigen::VectorXi, int) {
  throw std::logic_error("cvlovelkanC is not available yet");
}

}  // namespace velkan
