// The entry point of the group penalties' whole-sample paths on any layout
// in the general form: case weights, offsets, strata, (start, stop] rows and
// Efron's ties.
#include "penalty-group.h"
#include "likelihood.h"
#include "scored.h"
#include "rules.h"

#include <utility>

namespace velkan {

// Group penalty path on a general layout: the engine's whole-sample scheme
// (whole-scheme.h) with the group penalty (penalty-group.h) in its slot,
// which admits groups whole and sweeps them by block updates.  Minimises at
// each level -l/nscale + sum_g P_g(beta_g).
//   x: n x q (the layout's rows, groups' columns contiguous and centred),
//   first: G + 1 column offsets, mult: G multipliers, kind: 0 group lasso,
//   1 group MCP, 2 group SCAD; gamma: their concavity; alpha: the L1 share
//   (sparse group lasso, kind 0 only) with the L1 weights wl1 (q).
// Returns "Beta" (q x nlambda), "flag", "ll" (on the scale of the weights
// given), "nlambda" (levels reported).
List grouppathC(ReadMatrix x, Eigen::MatrixXd rowdata, Eigen::VectorXi groups,
                Eigen::VectorXi entry, int ties, Eigen::VectorXi first, Eigen::VectorXd mult,
                int kind, double gamma, double alpha, Eigen::VectorXd wl1,
                Eigen::VectorXd lambda, int nlambda, double nscale, double thresh, int maxit) {
  const Check c("grouppathC");
  Layout lay("grouppathC", rowdata, groups, entry, ties);
  c.fit_rows("the number of rows of rowdata", lay.n);
  lay.normalise_weights("grouppathC");
  const int n = lay.n, q = static_cast<int>(x.cols());
  c.matrix("x", x, "the rows of rowdata", n, "", -1);
  c.finite("x", x);
  c.general_path(alpha, lambda, nlambda, wl1, q, nscale, maxit);
  if (kind < 0 || kind > 2) c.fail("kind must be 0 (lasso), 1 (MCP) or 2 (SCAD)");
  if (kind != 0 && alpha != 0.0) c.fail("alpha must be 0 for group MCP and group SCAD");
  if (kind == 1 && !(gamma > 1.0)) c.fail("gamma must exceed 1 for MCP");
  if (kind == 2 && !(gamma > 2.0)) c.fail("gamma must exceed 2 for SCAD");
  if (!(thresh > 0.0)) c.fail("thresh must be positive");
  const int G = static_cast<int>(mult.size());
  c.length("first", first, "the number of groups plus one", G + 1);
  if (G > 0 && (first[0] != 0 || first[G] != q)) c.fail("first must run from 0 to q");
  for (int g = 0; g < G; ++g) {
    if (first[g + 1] <= first[g]) c.fail("first must increase strictly");
    if (!(mult[g] >= 0.0)) c.fail("mult must be non-negative");
  }
  if (G == 0 && q != 0) c.fail("columns without groups");
  group::Table tab;
  tab.first.assign(first.data(), first.data() + G + 1);
  tab.mult.assign(mult.data(), mult.data() + G);
  group::Level lv;
  lv.kind = static_cast<group::Kind>(kind);
  lv.nscale = nscale / lay.wscale;
  lv.alpha = alpha;
  lv.gamma = gamma;
  lv.wl1 = wl1.data();
  // Data without weights, offsets, strata, start times or Efron's ties are
  // fitted through the plain likelihood, the same function of eta at less
  // cost.
  bool plain = !lay.has_entry && !lay.efron && !lay.has_offset && !lay.stratified();
  for (int k = 0; plain && k < n; ++k) plain = lay.weight[k] == 1.0;
  const Groups grp = plain ? Groups(lay.nobs, lay.nevent, lay.gstart, lay.ngroup) : lay.groups();
  // the engine's whole-sample scheme with the group penalty in its slot: its
  // own alpha and L1 weights are those of no coordinate penalty
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(q);
  path::Setup setup{x, lay.status, 1.0, lambda, nlambda, ones, n, grp, q, lv.nscale, thresh,
                    maxit, 0};
  setup.offset = lay.offset_or_null();
  setup.exact = lay.stratified();
  path::GroupPenalty pen(tab, lv);
  path::NoScore score;
  path::Path res = path::fit(setup, pen, score);
  given_scale(res.ll, res.count, lay);
  return path_result(std::move(res.beta), std::move(res.flag), std::move(res.ll), res.count);
}

}  // namespace velkan
