# Local (varying-coefficient) fits along a continuous variable z: at every
# centre z0 the rows are weighted by a kernel in (z - z0) / bandwidth and a
# penalized, kernel-weighted Cox path is fitted.  velkan_local() fits the
# centres on all rows, cv_velkan_local() cross-validates them over folds and
# a grid of bandwidths.  Every (bandwidth, centre, fold) is one independent
# task for run_tasks().

#' Local (varying-coefficient) penalized Cox fits
#'
#' Estimates how the covariate effects change along a continuous variable
#' `z` (age, a biomarker, the calendar time of diagnosis). At each centre
#' \eqn{z_0} the observations are weighted by a kernel in
#' \eqn{(z - z_0)/h}{(z - z0)/h}, with \eqn{h} the bandwidth, and a whole path
#' of penalized, kernel-weighted Cox models is fitted: at each penalty level
#' \eqn{\lambda} the coefficients minimise
#' \deqn{-\ell_w(\beta)/n + \lambda\alpha\sum_j v_j|\beta_j| + \lambda(1-\alpha)/2 \sum_j \beta_j^2}{-l_w(beta)/n + lambda alpha sum_j v_j |beta_j| + lambda (1 - alpha)/2 sum_j beta_j^2}
#' (with a network, the ridge part is the network's quadratic form as in
#' [velkan()]), where
#' \deqn{\ell_w(\beta) = \sum_{\mathrm{events}\ i} w_i \left(x_i\beta - \log \sum_{k \in R(t_i)} w_k e^{x_k\beta}\right)}{l_w(beta) = sum over events i of w_i (x_i beta - log sum over the risk set of t_i of w_k exp(x_k beta))}
#' is the kernel-weighted Breslow log partial likelihood: every observation's
#' weight enters its own event term and its share of every risk set.
#'
#' With case weights (`weights`), an observation's weight at a centre is its
#' kernel weight times its case weight. At each centre the observations of
#' weight 0 (outside the window of the Epanechnikov kernel, or of case weight
#' 0) and those censored before the first event of positive weight carry no
#' information, and are left out of that centre's fit. The weights of the
#' remaining \eqn{n} observations are scaled to sum to \eqn{n}, and \eqn{n} is
#' the divisor of the likelihood, so that \eqn{\lambda} means what it means
#' in [velkan()]: with a bandwidth so wide that all kernel weights are equal,
#' the local fit is the fit of [velkan()] at the same \eqn{\lambda} (on data
#' without observations censored before the first event, which [velkan()]
#' counts in its divisor). Whole-number case weights are the same fit as the
#' observations repeated that many times, up to the standardisation of `x`,
#' which (as in [velkan()]) does not weigh the observations. The weights used
#' are returned (`weights`).
#'
#' All centres share one sequence of penalty levels (by default from the
#' largest top level over the centres), so that paths can be compared across
#' centres; each centre's path starts at zero coefficients and is fitted with
#' warm starts down the sequence. The centres are independent tasks run
#' through the future framework: with [future::plan()] set to
#' `multisession` or a cluster they run in parallel (the workers load Velkan
#' from the library this session loaded it from), and with progressr
#' handlers enabled (`progressr::with_progress()` or
#' `progressr::handlers(global = TRUE)`; under `Rscript` also
#' `options(progressr.enable = TRUE)`) each finished centre ticks once.
#'
#' With `standardize = TRUE` every column of `x` is centred and divided by
#' its standard deviation over the whole sample (divisor \eqn{n}; with case
#' weights the weighted one), not by a
#' kernel-weighted one at each centre. The penalty then weighs a covariate
#' alike at every centre and bandwidth, so that the paths of different
#' centres answer one question and can be compared and interpolated along
#' `z`; a scale of each window would make a covariate's penalty move with
#' `z`. The coefficients are returned on the original scale of `x`.
#'
#' A centre whose path stops early (the iteration limit, an objective that is
#' not a number, or a curvature value below `hmin`) keeps the levels it
#' completed and its `status` says why; one warning lists such centres. A
#' centre with fewer than two events of positive weight is not fitted (its
#' path has no levels), is reported in a warning, and does not stop the
#' others.
#'
#' @section Group penalties:
#' With `group` (and `group_factor`, `penalty`, `gamma`, as in [velkan()]:
#' the group lasso, group MCP, group SCAD or the sparse group lasso), every
#' centre fits the group path of its kernel-weighted likelihood. The groups
#' are orthonormalised once over the whole sample, as the columns are
#' standardised, so that every centre penalises the same norm of a group;
#' `alpha` is then the sparse group lasso's mixing weight (default 0) and
#' `hmin` is not used. [cv_velkan_local()] cross-validates them and the
#' bootstrap resamples them alike; the network penalty and a sparse `x`
#' are refused with a group penalty.
#'
#' @inheritParams velkan
#' @param penalty,gamma With `group`, the group penalty and its concavity as
#'   in [velkan()]; without `group` the local fits take the lasso only.
#' @param y The response: a right-censored [survival::Surv()] object, or a
#'   matrix or data frame of time (non-negative) and status (1 or `TRUE` for
#'   an event, 0 or `FALSE` for a censored observation), as for [velkan()];
#'   (start, stop] data (a `Surv(start, stop, event)` response) as for
#'   [velkan()]: a row is in the risk sets of the event times in
#'   (start, stop], with its kernel weight. At least two events are needed.
#' @param x Covariates: a numeric matrix (observations in rows), a data frame
#'   of numeric columns, or a sparse matrix ("dgCMatrix", or any other
#'   "sparseMatrix" of the Matrix package), which is kept sparse: the fits
#'   visit only its stored entries and apply the standardisation to their
#'   sums, never densifying it, and give the fits of its dense form (to
#'   rounding). Column names are kept; `V1`, `V2`, ... are used when there
#'   are none. Missing and infinite values are refused. A constant column is
#'   allowed; its coefficient stays 0.
#' @param z The variable along which the effects vary: a numeric vector with
#'   one finite value per row of `x`.
#' @param z0 The centres at which the local fits are made (finite; sorted, and
#'   duplicates dropped). By default 15 quantiles of `z`, from the 5% to the
#'   95% point.
#' @param bandwidth The bandwidth \eqn{h}: a positive number, on the scale of
#'   `z`. For the Epanechnikov kernel it is the half-width of the window (the
#'   weight is \eqn{1 - t^2}{1 - t^2} for \eqn{|t| < 1}, 0 outside), for the
#'   Gaussian kernel the standard deviation (weight \eqn{e^{-t^2/2}}{exp(-t^2/2)},
#'   cut to 0 beyond \eqn{|t| = 8}, where it is below 1.3e-14: further out the
#'   weights could not change the fit beyond rounding).
#'   The name of one of R's bandwidth rules (`"nrd0"`, `"nrd"`, `"ucv"`,
#'   `"bcv"`, `"SJ"`, see [stats::bw.nrd0()]) takes the rule's value as the
#'   kernel's standard deviation. These rules are made for density estimation;
#'   local Cox fits usually need a wider window, see [cv_velkan_local()].
#' @param kernel `"epanechnikov"` (the default) or `"gaussian"`.
#' @param lambda_min_ratio The smallest level of the default sequence as a
#'   fraction of the largest: `1e-3` when there are more observations than
#'   covariates, `1e-2` otherwise (the local fits rest on fewer events than
#'   a fit on all rows).
#' @param thresh Convergence tolerance: a level has converged when the
#'   relative change of the weighted log partial likelihood or of the
#'   objective between two iterations falls below it.
#' @param maxit The largest number of iterations per penalty level (each an
#'   update of the quadratic approximation followed by a sweep over the
#'   active covariates).
#' @param hmin The smallest magnitude allowed for the curvature of any
#'   observation's term; a smaller one ends the centre's path. The curvature is
#'   proportional to the observation's weight, which is small but harmless far
#'   from a centre with the Gaussian kernel, so the default `1e-200` only
#'   catches a curvature that vanishes numerically.
#' @param bootstrap The number of bootstrap resamples for bands of the
#'   coefficients along `z` (0, the default, for none): see
#'   [confint.velkan_local()].
#' @param id Optional subject of each row: the bootstrap draws subjects, with
#'   all their rows. By default each row is a subject.
#' @param weights Optional case weights (finite, non-negative, one per row of
#'   `x`), which multiply the kernel weights.
#' @param offset Optional offset of the linear predictor, one finite value per
#'   row, as in [velkan()]: the local fits are made at \eqn{\eta = o +
#'   x\beta(z_0)}{eta = o + x beta(z0)}, and predictions of new observations
#'   need theirs (`newoffset`).
#' @param strata Optional strata, as in [velkan()] (also those of a
#'   [glmnet::stratifySurv()] response): the kernel-weighted log partial
#'   likelihood is the sum over the strata, each with its own risk sets.
#' @param ties `"breslow"` or `"efron"`, the handling of tied event times
#'   in the kernel-weighted partial likelihood, as for [velkan()] (Efron's
#'   with the kernel weights as case weights, as `coxph(weights =)` takes
#'   them).
#' @param lower_limits,upper_limits Box constraints on the coefficients at
#'   every centre, as for [velkan()] (on the original scale of `x`, scaled
#'   with the columns for the fit on standardised columns).
#'
#' @return An object of class "velkan_local", a list with
#'   \item{beta}{a list with one sparse p x \eqn{L_m} "dgCMatrix" per centre:
#'     the coefficients (on the original scale of `x`) of the \eqn{L_m} levels
#'     that centre completed;}
#'   \item{lambda}{the penalty levels (common to all centres);}
#'   \item{z0, bandwidth, kernel}{the centres and the kernel;}
#'   \item{loglik, df, dev_ratio}{L x (number of centres) matrices of the
#'     weighted log partial likelihood, the number of non-zero coefficients
#'     and the fraction of the weighted null deviance explained, `NA` beyond a
#'     centre's completed levels;}
#'   \item{null_loglik}{the weighted log partial likelihood at zero
#'     coefficients, per centre;}
#'   \item{nfit, status, flag}{per centre the number of completed levels, a
#'     readable status ("converged", "iteration limit at level m", "objective
#'     not a number at level m", "curvature below hmin at level m", or "fewer
#'     than two events with positive weight") and the native flag (`NA` for a
#'     centre not fitted);}
#'   \item{nobs, nevent}{per centre the number of observations kept and of
#'     events among them;}
#'   \item{weights}{the n x (number of centres) matrix of the weights used, in
#'     the row order of `x` (0 for observations left out);}
#'   \item{alpha, penalty_factor, standardize, center, scale, constant,
#'     network, thresh, maxit, hmin}{the settings;}
#'   \item{x, z, y, call}{the data's covariates (as given, for predictions
#'     and curves of the training observations), `z`, the response and the
#'     call;}
#'   \item{bootstrap}{with `bootstrap = B`: the resamples (`rows`) and their
#'     coefficients, read by [confint.velkan_local()].}
#'
#' @seealso [cv_velkan_local()] to choose the penalty level and the bandwidth;
#'   [coef.velkan_local()], [predict.velkan_local()],
#'   [plot.velkan_local()]; [velkan()] for the fit on all rows.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "wt.loss")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno", "wt.loss")])
#' y <- Surv(d$time, d$status == 2)
#' age <- d$age
#' lf <- velkan_local(x, y, z = age, bandwidth = 10)
#' print(lf)
#' plot(lf, s = 0.05)
#' coef(lf, z = c(50, 60, 70), s = 0.05)
#' predict(lf, x[1:3, ], newz = age[1:3], s = 0.05, type = "risk")
#' @rdname velkan_local
#' @export
velkan_local.default <- function(x, y, z, z0 = NULL, bandwidth,
                         kernel = c("epanechnikov", "gaussian"), alpha = 1,
                         lambda = NULL, nlambda = 100,
                         lambda_min_ratio = if (n > p) 1e-3 else 1e-2,
                         penalty_factor = NULL, network = NULL, network_sign = NULL,
                         standardize = TRUE, thresh = 1e-10, maxit = 1000,
                         hmin = 1e-200, bootstrap = 0, id = NULL, weights = NULL,
                         offset = NULL, strata = NULL, ties = c("breslow", "efron"),
                         lower_limits = -Inf, upper_limits = Inf,
                         group = NULL, group_factor = NULL,
                         penalty = c("lasso", "MCP", "SCAD"), gamma = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velkan_local")
  refuse_stray_formula("velkan_local", if (!missing(y)) y)
  check_dots("velkan_local", ...)
  if (!is.null(group) && missing(alpha)) alpha <- 0
  setup <- local_setup(x, y, z, z0, kernel, alpha, penalty_factor, network, network_sign,
                       standardize, thresh, maxit, hmin, zname = z_label(substitute(z)),
                       weights = weights, offset = offset, strata = strata, ties = ties,
                       fun = "velkan_local", lower_limits = lower_limits,
                       upper_limits = upper_limits)
  setup <- local_group_setup(setup, group, group_factor, penalty, gamma, network)
  n <- setup$data$n  # for the default lambda_min_ratio
  p <- setup$data$p
  bootstrap <- check_bootstrap(bootstrap)
  # the subjects that the resamples draw: checked even when none is drawn
  id <- check_id(id, n, NULL, setup$data$time, setup$data$strata)
  bandwidth <- check_bandwidth(bandwidth, setup$z, setup$kernel)
  run <- local_run(setup, bandwidth, lambda, nlambda, lambda_min_ratio)
  obj <- local_group_fields(local_object(setup, run, 1L), setup)
  obj$call <- call
  if (bootstrap > 0L) obj$bootstrap <- local_bootstrap(obj, x, y, z, bootstrap, id, environment())
  obj
}

#' Cross-validated local penalized Cox fits
#'
#' K-fold cross-validation of [velkan_local()] at every centre, over one
#' bandwidth or a grid of them: chooses the penalty level per centre and the
#' bandwidth.
#'
#' For fold \eqn{k}, centre \eqn{z_0} and bandwidth \eqn{h}, the local path is
#' fitted on the observations outside the fold with their kernel weights (as
#' in [velkan_local()]), and the fold's contribution to the cross-validated
#' log partial likelihood is
#' \eqn{\ell_w(\hat\beta_{-k}) - \ell_{w,-k}(\hat\beta_{-k})}{l_w(b_-k) - l_w,-k(b_-k)}:
#' the weighted log partial likelihood of the whole sample, with its kernel
#' weights at the same centre, minus that of the training data, both on the
#' scale of the whole sample's weights. The contribution of every fold is
#' divided by the weight of its events, and the curve `cvm` is their
#' weighted mean, times -2: the cross-validated deviance per weighted event,
#' with standard error `cvsd`. `lambda_min` is the level of least `cvm`,
#' `lambda_1se` the largest level within one standard error of it.
#'
#' Bandwidths are compared by the total over the centres of the least
#' cross-validated deviance of each centre, measured from that of the model
#' without covariates at the same centre:
#' \deqn{D(h) = \sum_{z_0} \left(\min_\lambda \mathrm{cvm}_{z_0,h}(\lambda) - \mathrm{cvm}_{z_0,h}(\infty)\right).}{D(h) = sum over the centres of (min over lambda of cvm(lambda) - cvm(infinity)).}
#' The null model's deviance is subtracted because the size of the risk sets,
#' and with it the deviance of every model, grows with the number of
#' observations in the window; the difference measures what the covariates
#' add at that bandwidth. The bandwidth of least \eqn{D(h)} is chosen and
#' the local fit at that bandwidth on all rows is returned (`fit`).
#'
#' Folds, centres and bandwidths are independent tasks run through the
#' future framework (see [velkan_local()]); the folds are drawn before the
#' tasks are dispatched, so the result does not depend on the plan. A fold
#' whose training data have fewer than two events of positive weight at a
#' centre is left out of that centre's curve; levels that a fold's path did
#' not complete are averaged over the other folds.
#'
#' @inheritParams velkan_local.default
#' @param bandwidth One bandwidth or a grid of them (positive numbers), or the
#'   name of a rule (see [velkan_local()]).
#' @param nfolds The number of folds (at least 3), when `foldid` is not given.
#' @param type_measure `"deviance"` (the default, described above) or `"C"`:
#'   Harrell's concordance of each fold's held-out observations in the window
#'   of the centre, every comparable pair weighted by the product of the two
#'   kernel weights (as [survival::concordance()] with `weights`), with the
#'   linear predictors of the fold's training fit; the folds are averaged
#'   with the weight of their events, `lambda_min` is the level of largest C
#'   and `lambda_1se` the largest level within one standard error of it. The
#'   bandwidth chosen is then the one of largest mean over the centres of the
#'   best C (`concordance`). A fold without a comparable pair at a centre is
#'   left out of that centre's curve.
#' @param bootstrap The number of bootstrap resamples (0, the default, for
#'   none), refitted at the chosen bandwidth, for bands of the coefficients
#'   at each centre's chosen level: see [confint.cv_velkan_local()]. `id`
#'   makes them draw subjects.
#' @param foldid Optional fold number of every row (at least three folds).
#'   By default events and censored observations are dealt out to `nfolds`
#'   folds at random, so that the folds hold about as many events; with
#'   `id`, whole subjects are dealt (a subject with an event counting as
#'   one), and a given `foldid` must keep each subject's rows in one fold.
#'
#' @return An object of class "cv_velkan_local", a list with
#'   \item{lambda}{the penalty levels (common to all centres and bandwidths);}
#'   \item{z0, bandwidth, kernel}{the centres, the bandwidths and the kernel;}
#'   \item{cvm, cvsd, nfold}{L x (centres) x (bandwidths) arrays of the
#'     cross-validated deviance per weighted event (or C), its standard error and
#'     the number of folds behind it;}
#'   \item{cvm_null, cvm_min}{(centres) x (bandwidths): the cross-validated
#'     deviance of the model without covariates, and that at `lambda_min`;}
#'   \item{lambda_min, lambda_1se}{(centres) x (bandwidths) matrices of the
#'     chosen levels;}
#'   \item{deviance}{\eqn{D(h)} per bandwidth (with `type_measure =
#'     "deviance"`);}
#'   \item{concordance}{with `type_measure = "C"`, the mean over the centres
#'     of the concordance at `lambda_min`, per bandwidth;}
#'   \item{type_measure}{the measure;}
#'   \item{bandwidth_min}{the chosen bandwidth;}
#'   \item{fit}{the "velkan_local" fit on all rows at `bandwidth_min`;}
#'   \item{foldid, call}{the folds and the call.}
#'
#' @seealso [velkan_local()], [plot.cv_velkan_local()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "wt.loss")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno", "wt.loss")])
#' y <- Surv(d$time, d$status == 2)
#' age <- d$age
#' set.seed(1)
#' cvf <- cv_velkan_local(x, y, z = age, bandwidth = c(5, 10, 20), nfolds = 5,
#'                        nlambda = 30)
#' print(cvf)
#' plot(cvf)
#' plot(cvf, type = "curve")
#' plot(cvf, type = "coefficients")
#' @rdname cv_velkan_local
#' @export
cv_velkan_local.default <- function(x, y, z, z0 = NULL, bandwidth,
                            kernel = c("epanechnikov", "gaussian"), alpha = 1,
                            lambda = NULL, nlambda = 100,
                            lambda_min_ratio = if (n > p) 1e-3 else 1e-2,
                            penalty_factor = NULL, network = NULL, network_sign = NULL,
                            standardize = TRUE, thresh = 1e-10, maxit = 1000,
                            hmin = 1e-200, nfolds = 10, foldid = NULL,
                            type_measure = c("deviance", "C"), weights = NULL, offset = NULL,
                            strata = NULL, ties = c("breslow", "efron"), bootstrap = 0,
                            id = NULL, lower_limits = -Inf, upper_limits = Inf,
                            group = NULL, group_factor = NULL,
                            penalty = c("lasso", "MCP", "SCAD"), gamma = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velkan_local")
  refuse_stray_formula("cv_velkan_local", if (!missing(y)) y)
  check_dots("cv_velkan_local", ...)
  bootstrap <- check_bootstrap(bootstrap)
  type_measure <- check_choice(type_measure, "type_measure", c("deviance", "C"))
  if (!is.null(group) && missing(alpha)) alpha <- 0
  setup <- local_setup(x, y, z, z0, kernel, alpha, penalty_factor, network, network_sign,
                       standardize, thresh, maxit, hmin, zname = z_label(substitute(z)),
                       weights = weights, offset = offset, strata = strata, ties = ties,
                       fun = "cv_velkan_local", lower_limits = lower_limits,
                       upper_limits = upper_limits)
  setup <- local_group_setup(setup, group, group_factor, penalty, gamma, network)
  n <- setup$data$n  # for the default lambda_min_ratio
  p <- setup$data$p
  bandwidths <- check_bandwidth(bandwidth, setup$z, setup$kernel, several = TRUE)
  # a subject's rows go to one fold, as they go to one resample
  id <- check_id(id, setup$data$n, NULL, setup$data$time, setup$data$strata)
  foldid <- cv_folds(setup$data$status, nfolds, foldid, setup$data$strata, id)
  run <- local_run(setup, bandwidths, lambda, nlambda, lambda_min_ratio, foldid,
                   type_measure)
  curves <- local_cv_curves(setup, run, foldid, type_measure)
  fit <- local_group_fields(local_object(setup, run, curves$bmin), setup)
  fit$call <- call
  # resamples at the chosen bandwidth, for confint()
  if (bootstrap > 0L) fit$bootstrap <- local_bootstrap(fit, x, y, z, bootstrap, id, environment())
  local_cv_object(setup, run, curves, fit, foldid, type_measure, call)
}
