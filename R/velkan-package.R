#' Velkan: penalized Cox regression paths
#'
#' Velkan fits penalized Cox proportional-hazards models to survival data as
#' [survival::coxph()] takes them: right-censored or (start, stop] rows
#' (delayed entry, time-varying covariates), tied event times by Breslow's
#' method (the default, as glmnet) or Efron's, case weights, offsets and
#' strata, through a matrix interface or a formula with `strata()` and
#' `offset()` terms. The local fits take right-censored rows with Breslow's
#' ties, with weights, offsets and strata. It is meant for data with more
#' covariates than a plain [survival::coxph()] fit can take, or where a
#' sparse, interpretable model is wanted: the penalty selects the covariates
#' and shrinks their effects.
#'
#' @section Where to start:
#' * [velkan()] fits a whole path of models, one per penalty level, with the
#'   elastic-net penalty (lasso to ridge, set by `alpha`), or with a network
#'   penalty that pulls the effects of linked covariates together
#'   (`network`).
#' * [cv_velkan()] chooses the penalty level by K-fold cross-validation of
#'   the partial likelihood.
#' * [velkan_local()] and [cv_velkan_local()] fit local
#'   (varying-coefficient) models: kernel-weighted fits at centres along a
#'   continuous variable such as age, so that the effects may change with
#'   it.
#' * [velkan_assess()] scores predicted survival at horizons (time-dependent
#'   AUC, Brier and integrated Brier scores), which [cv_velkan()] can also
#'   cross-validate (`type_measure = "auc"`, `"brier"`, `"ibs"`);
#'   riskRegression and pec score the fits through [predictRisk.velkan()].
#' * [velkan_stability()] gives selection probabilities over subsamples and
#'   a stable set with a bound on its false selections;
#'   `velkan_local(..., bootstrap = B)` and [confint.velkan_local()] give
#'   bootstrap bands of local effects; [tidy.velkan()] turns fits into data
#'   frames.
#' * The fitted paths have [print()][print.velkan()], [summary()][summary.velkan()],
#'   [coef()][coef.velkan()], [predict()][predict.velkan()],
#'   [plot()][plot.velkan()] and [survival::survfit()] ([survfit.velkan()])
#'   methods; cross-validations ([coef.cv_velkan()], [plot.cv_velkan()]) and
#'   local fits ([coef.velkan_local()], [plot.velkan_local()],
#'   [plot.cv_velkan_local()]) have theirs.
#'
#' The vignette, `vignette("velkan", package = "Velkan")`, walks through a
#' whole analysis of the `pbc` data of the survival package.
#'
#' @section Parallel and distributed work:
#' The cross-validation folds and the local centres are independent tasks,
#' run through the future framework: after `future::plan(future::multisession,
#' workers = 4)` they run on four cores of this machine, and with a cluster
#' plan (`future::plan(future::cluster, workers = c("node1", "node2"))`, or a
#' batch-scheduler backend) on other machines. The results do not depend on
#' the plan. Progress is reported through the progressr package when it is
#' asked for (`progressr::with_progress()`). Within one fit,
#' [velkan_threads()] lets the passes over the observations of large data
#' sets share several threads.
#'
#' @section For package authors:
#' The numerical functions of the compiled core are documented, with their
#' argument order, on [Velkan-native]: they can be called with `.Call()` on
#' data in the time-group layout of [velkan_groups()], and from other
#' packages' compiled code through
#' `R_GetCCallable("Velkan", "Velkan_<name>")`.
#'
#' @useDynLib Velkan
#' @importFrom future plan
#' @importFrom Rcpp evalCpp
#' @importFrom methods new is as
#' @importClassesFrom Matrix dgCMatrix
#' @importFrom Matrix sparseMatrix
#' @importFrom survival survfit Surv
"_PACKAGE"
