// Path fits scored on held-out data at every level, shared by the
// whole-sample entry points (paths.cpp) and the cross-validated ones
// (crossval.cpp, which also defines given_scale).
#ifndef VELKAN_SCORED_H
#define VELKAN_SCORED_H

#include "whole-scheme.h"
#include "scorers.h"

namespace velkan {

class Check;

// Box constraints lower, upper of a path, checked and set in its setup
// (paths.cpp).
void set_limits(const Check& c, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                int p, path::Setup& setup);

// A path fit with the held-out likelihood of the evaluation data (xf, Nf,
// grpf) recorded at every level as "lf".
// With the layouts of the two (train, held), the likelihoods come back on
// the scale of their weights.
void given_scale(Eigen::VectorXd& ll, int count, const Layout& lay);

template <class Penalty>
List scored_path(const path::Setup& setup, Penalty& pen, const MatrixView& xf, int Nf,
                 Groups grpf, const double* offsetf = nullptr, const Layout* train = nullptr,
                 const Layout* held = nullptr) {
  path::Holdout score(xf, Nf, grpf, setup.nlambda, offsetf, setup.scale);
  path::Path fit = path::fit(setup, pen, score);
  if (train) given_scale(fit.ll, fit.count, *train);
  if (held) given_scale(score.lf, fit.count, *held);
  return cv_path_result(std::move(fit.beta), std::move(fit.flag), std::move(fit.ll),
                        std::move(score.lf), fit.count);
}

}  // namespace velkan

#endif  // VELKAN_SCORED_H
