#' Velkan: penalized Cox regression paths
#'
#' Velkan fits penalized Cox proportional-hazards regression with Breslow
#' ties: whole paths of elastic-net and network-penalized fits by coordinate
#' descent with warm starts ([velkan()]), their cross-validated forms
#' ([cv_velkan()]), and kernel-weighted local (varying-coefficient) fits
#' along a continuous variable ([velkan_local()], [cv_velkan_local()]).
#' Fitted paths have [print()][print.velkan()], [coef()][coef.velkan()],
#' [predict()][predict.velkan()], [plot()][plot.velkan()] and
#' [survfit()][survfit.velkan()] methods. Cross-validation folds and local
#' centres run through the future framework: set [future::plan()] to run
#' them in parallel or on a cluster.
#'
#' The native functions are reached from R through their entry points
#' `Velkan_<name>`, called with `.Call(..., PACKAGE = "Velkan")` on data in
#' the time-group layout of [velkan_groups()], and from other packages'
#' compiled code through `R_GetCCallable("Velkan", "Velkan_<name>")`.
#'
#' @keywords internal
#' @useDynLib Velkan
#' @importFrom Rcpp evalCpp
#' @importFrom methods new is as
#' @importClassesFrom Matrix dgCMatrix
#' @importFrom Matrix sparseMatrix
#' @importFrom survival survfit Surv
"_PACKAGE"
