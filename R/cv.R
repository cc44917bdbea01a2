#' Cross-validation of a penalized Cox path
#'
#' Fits the path of [velkan()] on all the data and scores every penalty level
#' of it by K-fold cross-validation, to choose the level (and, with several
#' `alpha`, the mixing parameter).
#'
#' The penalty levels are those of the fit on all the data; every fold fits
#' the same levels on the observations outside it. With `standardize = TRUE`
#' each fold standardises the columns by the means and standard deviations of
#' its own training observations, as a fit on those observations alone would.
#' Given the same `foldid` and `lambda`, on right-censored data with
#' Breslow's ties (the default; tied times or not) the scores, their
#' standard errors and the chosen levels are those of
#' `glmnet::cv.glmnet(x, y, family = "cox", foldid = , lambda = )` for both
#' measures, to the accuracy of the two fits; with offsets the deviance is
#' too. Elsewhere the two measure different things:
#' * `ties = "efron"`: glmnet has Breslow's ties only, so on tied data the
#'   fits and both measures differ.
#' * Case weights: the concordance agrees, the deviance does not (glmnet
#'   rescales the weights; see below).
#' * Strata: the deviance is the same sum over the strata (that of a
#'   [glmnet::stratifySurv()] response, to the accuracy of glmnet's
#'   stratified fit, about 1e-4 in the coefficients); the concordance
#'   compares pairs within a stratum only, as [survival::concordance()] with
#'   `strata()` does, where `cv.glmnet()` compares pairs across strata too.
#' * Offsets: the concordance reads the held-out linear predictors with their
#'   offsets; `cv.glmnet()` ranks them without.
#' * (start, stop] rows: glmnet 4.1 fits some such data away from the
#'   optimum of the partial likelihood that its own `coxnet.deviance()`
#'   measures (on simulated data with late entries its penalized objective
#'   lay above that of zero coefficients), and its curves differ with its
#'   fits.
#'
#' With `type_measure = "deviance"` the score is the cross-validated partial
#' likelihood deviance of the "grouped" kind: fold k's path is fitted on the
#' observations outside the fold, and its deviance at a level is that of the
#' whole sample minus that of the training observations, both at the
#' training coefficients and each measured from its own saturated model
#' under the fit's ties (`deviance.velkan()`; the saturated term matters
#' only with tied event times). This uses the held-out observations in the risk sets of the whole
#' sample, which makes it stable for small folds. The curve `cvm` is the mean
#' over the folds of each fold's deviance per event, weighted by the fold's
#' number of events (equivalently: the folds' deviances summed and divided by
#' the number of events). `cvsd` is the weighted standard error of that mean
#' over the folds.
#'
#' With `type_measure = "C"` the score of a fold is Harrell's concordance
#' ([survival::concordance()], a higher linear predictor predicting an earlier
#' event) of the linear predictors of the held-out observations; `cvm` and
#' `cvsd` are its mean and standard error over the folds, weighted by their
#' numbers of observations. A fold whose held-out observations hold no
#' comparable pair has no concordance and is left out of the mean, with a
#' warning.
#'
#' A fold whose path stopped early (iteration limit, see `maxit`) scores only
#' the levels it reached. Levels that some fold did not reach are averaged
#' over the folds that did, marked `FALSE` in `complete`, and left out of the
#' choice of `lambda_min` and `lambda_1se`; a warning names the folds.
#'
#' The folds and the fit on all the data (one for each `alpha`) are
#' independent tasks, run through [future.apply::future_lapply()]: they run
#' in the current R session unless a [future::plan()] says otherwise, for
#' instance `plan(multisession)` for the cores of this machine or
#' `plan(cluster, workers = c("node1", "node2"))` for other machines. Only
#' the largest penalty level is computed before they start. Every task reads
#' the same standardised, time-sorted copy of x that [velkan()] fits on (a
#' fold gives its held-out rows case weight zero and applies its own
#' standardisation inside the fit, so no fold copies x); it is sent once to
#' each worker, in one batch of tasks per worker, and not at all under
#' `plan(multicore)`, whose forked workers share the session's memory (the
#' future framework refuses data beyond `getOption("future.globals.maxSize")`,
#' 500 MB by default; raise that option for a larger `x`). With `dfmax` or
#' `pmax` the fits on all the data run first, as the folds fit only the
#' levels they reach. The folds are drawn before any task is dispatched, so
#' the result does not depend on the plan. With \pkg{progressr} installed,
#' `progressr::with_progress(cv_velkan(...))` (or
#' `progressr::handlers(global = TRUE)`) reports each finished fold and fit.
#'
#' With `type_measure = "auc"`, `"brier"` or `"ibs"`, fold k's path gives
#' every held-out observation its predicted survival at the horizons `times`
#' (the Breslow baseline of the training observations at the training
#' coefficients, as in [survfit.velkan()]), and the fold's score is the
#' time-dependent AUC, the Brier score or the integrated Brier score of
#' these predictions on the held-out observations, with censoring weights
#' from the held-out observations (as [velkan_assess()] and
#' [riskRegression::Score()] compute them on the fold's data). `cvm` and
#' `cvsd` are the mean and standard error over the folds, weighted by their
#' numbers of observations;
#' `cvm_times` and `cvsd_times` hold the curves at each horizon. A larger
#' AUC, a smaller Brier score is better. The AUC of a fold at a horizon
#' needs a held-out case (an event by then) and a control (a time beyond
#' it): a fold that lacks one at a horizon is left out of that horizon's
#' curve and, with a warning, of `cvm` (use fewer folds, or later horizons,
#' when few events come early).
#'
#' With case weights, offsets, strata or (start, stop] data (the fitting
#' arguments `weights`, `offset`, `strata` of [velkan()], or a
#' `Surv(start, stop, event)` or [glmnet::stratifySurv()] response), every
#' fold's path is fitted with them on its training rows and scored with
#' them: the deviance of the whole sample and of the training rows are the
#' weighted, offset, stratified (start, stop] log partial likelihoods of the
#' fit, the concordance compares pairs within strata only, weights each pair
#' by the product of its case weights and reads the offsets in the linear
#' predictors (as [survival::concordance()] with `strata()` and
#' `weights`), and the folds are averaged with their weighted numbers of
#' events (deviance) or their total weights (C). The weights enter both
#' likelihoods as given. `cv.glmnet()` differs here: it rescales the weights
#' to mean 1 in the whole sample and, separately, in each fold's training
#' rows before it takes the difference of the two deviances, so its weighted
#' curve is close to this one divided by the mean weight but not equal to
#' it, and its standard errors differ more. The folds are drawn within
#' the strata, and with `id` (a fitting argument of [velkan()]) by subject:
#' every row of a subject falls in the subject's fold, also when its rows lie
#' in several strata (a subject is then dealt with the stratum of its first
#' row). (start, stop] rows without `id` are dealt one by one, with a
#' warning: a subject's later intervals could then be held out apart from
#' its earlier ones.
#'
#' Several values of `alpha` are cross-validated on the same folds (one path
#' and one set of folds per value); the result then describes the value with
#' the best score at its `lambda_min`, and holds every curve in `curves`.
#'
#' @param x,y Covariates and response, as for [velkan()].
#' @param ... Further fitting arguments of [velkan()]: `lambda`, `nlambda`,
#'   `lambda_min_ratio`, `penalty_factor`, `network_sign`, `standardize`,
#'   `thresh`, `maxit`, `running_sums`, `exclude`, `lower_limits`,
#'   `upper_limits` (every fold fits under the same limits), `dfmax`, `pmax`,
#'   and the data settings `weights`, `offset`, `strata`, `ties`, `id`; and
#'   the group penalties' `group`, `group_factor` and `penalty` (see
#'   "Group penalties" in [velkan()]): each fold then fits the group path on
#'   its training rows at the levels of the fit on all the data.
#' @param nfolds The number of folds, at least 3 and at most the number of
#'   events (with `id`, of subjects with an event). The folds are drawn with
#'   R's random number generator (so [set.seed()] makes them reproducible),
#'   stratified by event status and by stratum: every fold receives nearly
#'   the same number of events and of censored observations, overall and in
#'   every stratum; with `id`, whole subjects are dealt. Ignored when
#'   `foldid` is given.
#' @param foldid Optional fold of each observation: whole numbers, one per
#'   row of `x`, with at least three distinct values, each fold holding at
#'   least one event, and the same number for every row of a subject when
#'   `id` is given. Messages name the folds by these numbers. Use the same
#'   `foldid` to compare fits on equal terms.
#' @param type_measure `"deviance"` (the default) for the cross-validated
#'   partial-likelihood deviance, `"C"` for Harrell's concordance, `"auc"`,
#'   `"brier"` or `"ibs"` for the accuracy of the held-out predicted survival
#'   at the horizons `times` (see below).
#' @param times The horizons of `type_measure = "auc"`, `"brier"` (one or
#'   several increasing times; with several, `cvm` is the mean over them) and
#'   `"ibs"` (at least two: the range of the integral), none beyond the last
#'   follow-up time of `y` (see [velkan_assess()]). A fold does not score a
#'   horizon beyond the last time of its held-out rows, as
#'   [riskRegression::Score()] would not on the fold's data: it is left out
#'   there (and of the mean or integral over the horizons), with a warning.
#' @param alpha The elastic-net mixing parameter in \[0, 1\] (see
#'   [velkan()]), or several values to choose between.
#' @param network `NULL`, or the covariate network of [velkan()].
#' @param gamma With `relax = TRUE` among the fitting arguments: the mixing
#'   values of the relaxed fits to cross-validate with the penalty levels
#'   (numbers in \[0, 1\]; 1 is the penalized fit, 0 the unpenalised refit),
#'   as `glmnet::cv.glmnet(relax = TRUE, gamma = )`; the pair (gamma,
#'   lambda) is then chosen over the grid (see [cv_velkan_relaxed]).
#'   With `penalty = "MCP"` or `"SCAD"` among the fitting arguments: the
#'   penalty's concavity, one value or several to choose between with lambda
#'   on the same folds (`gamma_min` is the chosen one). Without `group` the
#'   default is MCP's `c(1.5, 3, 6, 12)` or SCAD's `c(2.5, 3.7, 6, 12)`, and
#'   `relax = TRUE` is refused, its gamma being another; with `group` the
#'   values give one curve each, as for several `alpha`. Not used otherwise.
#' @param keep Whether to return `fit_preval`, the out-of-fold linear
#'   predictors (`fit.preval` of `cv.glmnet()`).
#'
#' @return An object of class "cv_velkan", a list with
#'   \item{lambda}{the penalty levels;}
#'   \item{cvm, cvsd}{the cross-validated score per level and its standard
#'     error;}
#'   \item{cvup, cvlo}{`cvm + cvsd` and `cvm - cvsd`;}
#'   \item{nzero}{the number of non-zero coefficients of the fit on all the
#'     data per level;}
#'   \item{complete, nfold}{whether every fold reached the level, and how many
#'     did;}
#'   \item{lambda_min}{the level with the best score (the smallest deviance or
#'     the largest concordance) among the complete levels;}
#'   \item{lambda_1se}{the largest complete level whose score is within one
#'     standard error (at `lambda_min`) of the best;}
#'   \item{index}{the positions of `lambda_min` and `lambda_1se` in
#'     `lambda`;}
#'   \item{fit}{the "velkan" fit on all the data;}
#'   \item{foldid, nfolds}{the fold of every observation (with the labels
#'     given in `foldid`) and the number of folds;}
#'   \item{fit_preval}{with `keep = TRUE`, the n x L matrix of out-of-fold
#'     linear predictors: row i holds \eqn{x_i^T\beta}{x_i' beta} (plus the
#'     offset of row i, if any) at the coefficients of the fold that held
#'     observation i out (NA at the levels that fold did not reach);
#'     otherwise `NULL`;}
#'   \item{fold_nlambda, fold_status}{the number of levels each fold reached,
#'     and how its path ended;}
#'   \item{type_measure, name}{the score and its readable name;}
#'   \item{alpha}{the mixing parameter of this curve;}
#'   \item{curves, alpha_min}{with several `alpha`: the "cv_velkan" object of
#'     each value (same folds) and the value chosen; otherwise `NULL` and
#'     `alpha`;}
#'   \item{gamma_min, gamma_curves}{with MCP or SCAD over several `gamma`:
#'     the value chosen (this object is its curve) and the "cv_velkan" object
#'     of every value;}
#'   \item{relaxed}{with `relax = TRUE`: the curves of the relaxed fits per
#'     `gamma` and the chosen pairs (gamma, lambda); the object then has
#'     class "cv_velkan_relaxed" (see [cv_velkan_relaxed]);}
#'   \item{call}{the call.}
#'
#' @seealso [velkan()]; [coef.cv_velkan()], [predict.cv_velkan()],
#'   [survfit.cv_velkan()], [summary.cv_velkan()] and [plot.cv_velkan()] for
#'   the result.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "pat.karno", "meal.cal", "wt.loss")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' set.seed(1)
#' cv <- cv_velkan(x, y, nfolds = 5)
#' print(cv)
#' plot(cv)
#' coef(cv)
#' predict(cv, "lambda_min", x[1:3, ], type = "risk")
#'
#' # Concordance, and a choice between two alpha values on the same folds
#' cv2 <- cv_velkan(x, y, foldid = cv$foldid, type_measure = "C",
#'                  alpha = c(0.5, 1))
#' cv2$alpha_min
#' plot(cv2)
#'
#' # MCP with gamma chosen over a grid with lambda
#' cvm <- cv_velkan(x, y, penalty = "MCP", gamma = c(1.5, 3, 10), foldid = cv$foldid)
#' cvm$gamma_min
#' coef(cvm)
#'
#' # As coxph would be written: strata, Efron ties; and the same subjects
#' # split into (start, stop] rows, each subject's rows kept in one fold
#' cvf <- cv_velkan(Surv(time, status) ~ age + sex + ph.ecog + strata(inst),
#'                  data = lung, ties = "efron", nfolds = 5)
#' print(cvf)
#' d$id <- seq_len(nrow(d))
#' d2 <- survSplit(Surv(time, status) ~ ., data = d, cut = c(180, 365),
#'                 start = "tstart")
#' cvs <- cv_velkan(Surv(tstart, time, status) ~ age + sex + ph.ecog,
#'                  data = d2, id = id, nfolds = 5)
#' coef(cvs)
#'
#' \dontrun{
#' # The folds in parallel on 4 cores of this machine
#' future::plan(future::multisession, workers = 4)
#' cv <- cv_velkan(x, y)
#' future::plan(future::sequential)
#' }
#' @rdname cv_velkan
#' @export
cv_velkan.default <- function(x, y, ..., nfolds = 10, foldid = NULL,
                              type_measure = c("deviance", "C", "auc", "brier", "ibs"),
                              times = NULL, alpha = 1, network = NULL, keep = FALSE,
                              gamma = c(0, 0.25, 0.5, 0.75, 1)) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velkan")
  refuse_stray_formula("cv_velkan", if (!missing(y)) y)
  type_measure <- check_type_measure(type_measure)
  times <- check_measure_times(type_measure, times)
  keep <- check_flag(keep, "keep")
  dots <- check_fit_args(list(...))
  if (!is.null(dots$group))
    return(cv_velkan_grouped(x, y, c(dots, list(network = network)), nfolds, foldid, type_measure,
                             if (missing(alpha)) 0 else alpha, if (!missing(gamma)) gamma,
                             keep, call))
  if (is_concave(dots[["penalty"]])) {
    grid <- concave_cv_grid(dots, if (!missing(gamma)) gamma)
    if (length(grid) > 1L)
      return(cv_velkan_concave(grid, x, y, dots, nfolds, foldid, type_measure, times, alpha,
                               network, keep, call))
    dots$gamma <- grid
    gamma <- NULL
  }
  gamma <- relax_cv_setting(dots, gamma, type_measure)
  alpha <- unique(check_alpha(alpha, several = TRUE))
  # The fit on all the data, prepared as velkan() prepares it.  Its design
  # (the one sorted copy of x, which every fold reads too) serves every
  # alpha, and only the largest level of each path is needed before the fits
  # start: the fits on all the data run among the folds.
  job <- do.call(velkan_job, c(list(x, y, alpha = alpha[1L], network = network,
                                 indexed = TRUE), dots))
  data <- job$data
  if (type_measure %in% horizon_measures && data_has_settings(data))
    stop(sprintf("type_measure = \"%s\" does not support case weights, offsets, strata or (start, stop] data; use \"deviance\" or \"C\"",
                 type_measure), call. = FALSE)
  if (!is.null(times)) check_followup(times, data$time)
  if (is.null(foldid)) warn_unkept_subjects(data)
  foldid <- cv_folds(data$status, nfolds, foldid, data$strata, data$id)
  jobs <- lapply(alpha, function(a) {
    job$alpha <- a
    if (a != alpha[1L]) job$lambda <- job_levels(job, a)
    job
  })

  folds <- sort(unique(foldid))
  tasks <- cv_tasks(alpha, folds)
  shared <- cv_shared(job, foldid, type_measure, times, keep, gamma)
  shared$alpha_of <- alpha
  shared$lambda <- lapply(jobs, `[[`, "lambda")
  # A path limited by dfmax or pmax ends where the fit on all the data
  # reaches the limit: those fits run first, and the folds fit their levels.
  whole <- vapply(tasks, function(t) is.null(t$fold), logical(1))
  if (!is.null(job$dfmax) || !is.null(job$pmax)) {
    paths <- run_tasks(tasks[whole], cv_fold, shared, label = "fold")
    fits <- Map(velkan_object, jobs, paths)
    shared$lambda <- lapply(fits, `[[`, "lambda")
    scores <- run_tasks(tasks[!whole], cv_fold, shared, label = "fold")
  } else {
    out <- run_tasks(tasks, cv_fold, shared, label = "fold")
    fits <- Map(velkan_object, jobs, out[whole])
    scores <- out[!whole]
  }
  tasks <- tasks[!whole]
  curve_of <- vapply(tasks, `[[`, integer(1), "curve")
  scores <- Map(function(sc, a) fold_levels(sc, length(fits[[a]]$lambda)), scores, curve_of)
  for (a in seq_along(alpha)) fits[[a]]$call <- fit_call(call, alpha[a], fits[[a]][["gamma"]])

  weights <- fold_weights(data, foldid, folds, type_measure)
  curves <- lapply(seq_along(alpha), function(a) {
    mine <- scores[curve_of == a]
    obj <- cv_curve(mine, weights, fits[[a]], type_measure, folds)
    if (!is.null(times)) obj <- horizon_curves(obj, mine, weights, times)
    obj$foldid <- foldid
    obj$nfolds <- length(folds)
    if (keep) obj$fit_preval <- cv_preval(mine, foldid, folds, fits[[a]])
    if (!is.null(gamma)) obj <- relax_curve(obj, mine, weights, gamma)
    obj$call <- call
    obj
  })
  if (length(alpha) == 1L) {
    out <- curves[[1L]]
    out$alpha_min <- alpha
    return(out)
  }
  pick <- best_curve(curves, type_measure)
  out <- curves[[pick]]
  out$curves <- curves
  names(out$curves) <- format(alpha)
  out$alpha_min <- alpha[pick]
  out
}

check_type_measure <- function(type_measure) {
  choices <- c("deviance", "C", horizon_measures)
  if (identical(type_measure, choices)) return("deviance")
  if (!is.character(type_measure) || length(type_measure) != 1L ||
      !(type_measure %in% choices))
    stop_arg("type_measure", "must be one of ", paste0("\"", choices, "\"", collapse = ", "),
             ", not ",
             paste(deparse(type_measure), collapse = " "))
  type_measure
}

data_has_settings <- function(data) {
  !is.null(data$weights) || !is.null(data$offset) || !is.null(data$strata) ||
    !is.null(data$start)
}

# The fitting arguments of velkan() that may travel through `...`.
check_fit_args <- function(dots) {
  allowed <- setdiff(names(formals(velkan.default)), c("x", "y", "alpha", "network", "..."))
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(nm == "")))
    stop("the arguments in '...' of cv_velkan() must be named fitting arguments of ",
         "velkan()", call. = FALSE)
  bad <- setdiff(nm, allowed)
  if (length(bad))
    stop(sprintf("unknown argument%s %s%s; the fitting arguments are those of velkan(): %s",
                 if (length(bad) > 1L) "s" else "", paste0("'", bad, "'", collapse = ", "),
                 spelling_hint(bad, c(allowed, names(formals(cv_velkan.default)))),
                 paste(allowed, collapse = ", ")), call. = FALSE)
  dots
}

# The call of the fit on all the data, as the user would have written it.
fit_call <- function(call, alpha, gamma = NULL) {
  call[[1L]] <- quote(velkan)
  call <- call[!(names(call) %in% c("nfolds", "foldid", "type_measure", "times", "keep",
                                         "gamma"))]
  call$alpha <- alpha
  # (the gamma of MCP or SCAD, which the fit takes)
  if (!is.null(gamma)) call$gamma <- gamma
  call
}
