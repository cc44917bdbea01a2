// Path fits scored on held-out data at every level, and the start of every
// path on a general layout, shared by the whole-sample entry points
// (paths.cpp), the cross-validated ones (crossval.cpp, which also defines
// given_scale) and the sparse ones (sparse.cpp).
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

// The pieces every path on a general layout starts from (gpathC, foldpathC,
// spathC; defined in paths.cpp).
// The layout R passes (rowdata, groups, entry, ties), checked against the
// rows a fit may have, its weights on the fitting scale.
Layout fit_layout(const Check& c, const char* what, const Eigen::MatrixXd& rowdata,
                  const Eigen::VectorXi& groups, const Eigen::VectorXi& entry, int ties);
// The layout of a fold of it: the same rows with the fold's case weights
// (one a row, zero for the rows it holds out), on the fitting scale.
Layout fold_layout(const Check& c, const char* what, const Eigen::MatrixXd& rowdata,
                   const Eigen::VectorXi& groups, const Eigen::VectorXi& entry, int ties,
                   const Eigen::VectorXd& weight);
// The setup of a path on the layout `lay` (x: its n rows, p columns; or 0 x 0
// for a sparse source): the settings, the offsets as the start of the
// linear predictor, the exact sweeps of a stratified layout and the box
// constraints, checked.  It refers to x, lay, lambda, wbeta and the limits,
// which must outlive it.
path::Setup layout_setup(const Check& c, const MatrixView& x, const Layout& lay, int p,
                         double alpha, const Eigen::VectorXd& lambda, int nlambda,
                         const Eigen::VectorXd& wbeta, double nscale, double thresh, int maxit,
                         int ifast, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

// A path fit with the held-out likelihood of the evaluation data (xf, Nf,
// grpf) recorded at every level as "lf".
// With the layouts of the two (train, held), the likelihoods come back on
// the scale of their weights.
void given_scale(Eigen::VectorXd& ll, int count, const Layout& lay);

// The result of a path fitted with the scorer `score` (any held-out scorer
// with its "lf"), both likelihoods on the scale of their layouts' weights.
template <class Score>
List scored_result(path::Path fit, Score& score, const Layout* train, const Layout* held) {
  if (train) given_scale(fit.ll, fit.count, *train);
  if (held) given_scale(score.lf, fit.count, *held);
  return cv_path_result(std::move(fit.beta), std::move(fit.flag), std::move(fit.ll),
                        std::move(score.lf), fit.count);
}

template <class Penalty>
List scored_path(const path::Setup& setup, Penalty& pen, const MatrixView& xf, int Nf,
                 Groups grpf, const double* offsetf = nullptr, const Layout* train = nullptr,
                 const Layout* held = nullptr) {
  path::Holdout score(xf, Nf, grpf, setup.nlambda, offsetf, setup.scale);
  return scored_result(path::fit(setup, pen, score), score, train, held);
}

}  // namespace velkan

#endif  // VELKAN_SCORED_H
