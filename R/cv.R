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
#'   and the data settings `weights`, `offset`, `strata`, `ties`, `id`.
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
#'   Not used otherwise.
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
  for (a in seq_along(alpha)) fits[[a]]$call <- fit_call(call, alpha[a])

  # The folds' weights in the mean over folds: their total case weight for C,
  # the AUC and the Brier scores (as cv.glmnet weighs them: they are means
  # over observations), their weighted number of events for the deviance
  # (which is per event).
  w <- if (is.null(data$weights)) rep(1, data$n) else data$weights
  if (type_measure == "deviance") w <- w * data$status
  weights <- vapply(folds, function(k) sum(w[foldid == k]), numeric(1))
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
  best <- vapply(curves, cv_best, numeric(1))
  pick <- if (measure_maximize(type_measure)) which.max(best) else which.min(best)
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

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop_arg(arg, "must be TRUE or FALSE")
  value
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
fit_call <- function(call, alpha) {
  call[[1L]] <- quote(velkan)
  call <- call[!(names(call) %in% c("nfolds", "foldid", "type_measure", "times", "keep",
                                         "gamma"))]
  call$alpha <- alpha
  call
}

# The fold of every observation: checked when given, otherwise drawn with the
# caller's random number generator.  The units dealt to the folds are the
# rows, or with `id` the subjects (all the rows of a subject go to one fold;
# a subject counts as an event when any of its rows is one).  The units are
# dealt in turn, first those with an event, stratum by stratum, then the
# censored ones in the same way, continuing the deal: the numbers of units
# and of units with an event differ by at most one between the folds, and so
# do, within every stratum, the numbers with an event and the numbers
# censored.
cv_folds <- function(status, nfolds, foldid, strata = NULL, id = NULL) {
  n <- length(status)
  unit <- if (is.null(id)) seq_len(n) else match(id, unique(id))
  if (!is.null(foldid)) {
    if (!is.numeric(foldid) || !is.null(dim(foldid)))
      stop_arg("foldid", "must be a numeric vector of fold labels, not ",
               if (is.matrix(foldid)) "a matrix" else class(foldid)[1L])
    if (length(foldid) != n)
      stop_arg("foldid", sprintf("must hold one fold number per observation (%d), not %d",
                                 n, length(foldid)))
    if (anyNA(foldid) || any(foldid != round(foldid)))
      stop_arg("foldid", "must hold whole numbers without missing values")
    folds <- sort(unique(foldid))
    if (length(folds) < 3L)
      stop_arg("foldid", sprintf("must define at least 3 folds, not %d", length(folds)))
    empty <- folds[vapply(folds, function(k) sum(status[foldid == k]) == 0,
                          logical(1))]
    if (length(empty))
      stop_arg("foldid", "must give every fold at least one event; without events: ",
               paste(empty, collapse = ", "))
    if (!is.null(id)) {
      split <- tapply(foldid, unit, function(f) any(f != f[1L]))
      if (any(split))
        stop_arg("foldid", "must keep the rows of a subject in one fold; split across ",
                 "folds: subject ", paste(utils::head(unique(id)[split], 5L),
                                          collapse = ", "))
    }
    return(as.integer(foldid))
  }
  if (!is.numeric(nfolds) || length(nfolds) != 1L || is.na(nfolds) ||
      nfolds != round(nfolds) || nfolds < 3)
    stop_arg("nfolds", "must be a whole number of at least 3")
  nunit <- max(unit)
  event <- as.numeric(tapply(status, unit, max))
  stratum <- if (is.null(strata)) rep.int(1L, nunit) else as.integer(strata)[match(seq_len(nunit), unit)]
  nevent <- sum(event)
  if (nfolds > nevent)
    stop_arg("nfolds", sprintf("is %d but there are only %d %s: each fold needs one",
                               as.integer(nfolds), as.integer(nevent),
                               if (is.null(id)) "events" else "subjects with an event"))
  nfolds <- as.integer(nfolds)
  ufold <- integer(nunit)
  dealt <- 0L
  for (e in c(1, 0)) {
    members <- which(event == e)
    members <- members[order(stratum[members])]
    deal <- (dealt + seq_along(members) - 1L) %% nfolds + 1L
    # within each stratum the positions of the deal are shuffled
    within <- split(seq_along(members), stratum[members])
    for (w in within) deal[w] <- deal[w][sample.int(length(w))]
    ufold[members] <- deal
    dealt <- dealt + length(members)
  }
  sample.int(nfolds)[ufold[unit]]
}

# (start, stop] rows without `id` are dealt to the folds one by one: the
# rows of a subject with several intervals (time-varying covariates) would
# be held out apart, so that a fold is scored partly on subjects it was
# trained on.  The rows alone cannot tell a subject's later interval from a
# late entry, so any row that starts after 0 is warned about; rows that
# begin where another ends, as a subject's later intervals do, are counted.
warn_unkept_subjects <- function(data) {
  if (is.null(data$start) || !is.null(data$id) || !any(data$start > 0))
    return(invisible())
  chained <- sum(data$start > 0 & data$start %in% data$time)
  warning(sprintf(paste0("(start, stop] rows without 'id' are dealt to the folds one by one, ",
                         "so the rows of a subject may fall in different folds%s; give ",
                         "id = (the subject of each row) to keep them together (with one ",
                         "row per subject, id = seq_len(n))"),
                  if (chained > 0L) sprintf(" (%d of the %d rows begin where another row ends, as a subject's later intervals do)",
                                            chained, data$n) else ""),
          call. = FALSE)
  invisible()
}

# The tasks of a cross-validation: for every alpha the fit on all the data
# (no `fold`) and the folds.  All of them read the same rows of the same x,
# so they cost about the same: the dispatcher only has to share them out
# evenly.
cv_tasks <- function(alpha, folds) {
  several <- length(alpha) > 1L
  label <- function(what, a) if (several) sprintf("%s (alpha = %g)", what, alpha[a]) else what
  whole <- lapply(seq_along(alpha), function(a)
    list(id = label("all data", a), curve = a, fold = NULL))
  each <- lapply(seq_len(length(alpha) * length(folds)), function(i) {
    a <- (i - 1L) %/% length(folds) + 1L
    k <- folds[(i - 1L) %% length(folds) + 1L]
    list(id = if (several) label(k, a) else k, curve = a, fold = k)
  })
  c(whole, each)
}

# What every task reads.  The design's x is the one sorted, standardised
# copy of x that velkan() fits on (the rows of the layout of all the data);
# the few rows outside that layout (censored before the first event of their
# stratum, or of weight zero) follow on the same scale in `xrest`, and `pos`
# maps every row of the data to its place in the one or the other (negative:
# in xrest).  The data travel without their own x: the relaxed refits read
# its columns from these (shared_columns()).
cv_shared <- function(job, foldid, type_measure, times, keep, gamma = NULL) {
  data <- job$data
  design <- job$design
  whole <- job$layout
  rest <- setdiff(seq_len(data$n), whole$rows)
  pos <- integer(data$n)
  pos[whole$rows] <- seq_along(whole$rows)
  pos[rest] <- -seq_along(rest)
  xrest <- x_rows(data$x, rest)
  # (a sparse design keeps x as it is, its standardisation beside it; a dense
  # one is centred even when not standardised)
  if (!design$sparse)
    xrest <- scale_columns(xrest, design$center, design$scale)
  if (length(rest) && any(design$constant)) xrest[, design$constant] <- 0
  general <- general_form(whole)
  list(design = design, whole = whole, general = general, xrest = xrest, rest = rest,
       pos = pos, data = data[names(data) != "x"],
       foldid = foldid, gamma = gamma,
       saturated = saturated_loglik(whole), control = job$control, running_sums = job$running_sums,
       type_measure = type_measure, times = times, keep = keep)
}

# One task of a cross-validation.  The fit on all the data returns its native
# path.  A fold fits its path on the observations outside it and scores it
# level by level: it returns the fold's score per level (NA beyond the levels
# it reached), the number of levels reached, how the path ended, and (with
# `keep`) the linear predictors of the held-out rows.
#
# A fold reads the same sorted x as the fit on all the data: its held-out
# rows keep their place with case weight zero, which leaves the likelihood
# that of the training rows, and with standardisation it fits the columns
# centred and scaled by the moments of its training rows, applied inside the
# native path.  The whole sample is scored on the same x.
cv_fold <- function(task, shared) {
  alpha <- shared$alpha_of[task$curve]
  lambda <- shared$lambda[[task$curve]]
  if (is.null(task$fold))
    return(fit_path(shared$design, shared$whole, alpha, lambda, shared$control,
                    shared$running_sums))
  data <- shared$data
  L <- length(lambda)
  train <- shared$foldid != task$fold
  held <- which(!train)
  w <- if (is.null(data$weights)) rep(1, data$n) else data$weights
  fold <- fold_scaling(shared, train, w)
  fold$weight <- ifelse(train[shared$whole$rows], shared$general$rowdata[, 2L], 0)
  fold$nscale <- sum(w[train])
  res <- fit_path(fold, shared$general, alpha, lambda, shared$control, shared$running_sums,
                  path = fold_path)
  m <- res$nlambda
  reached <- seq_len(m)
  score <- rep(NA_real_, L)
  eta <- per_time <- NULL
  beta <- NULL
  if (m > 0L) {
    beta <- unscale_beta(res$Beta[, reached, drop = FALSE],
                         list(scale = fold$unscale, constant = fold$constant,
                              limits = fold$limits))
  }
  if (m > 0L && (shared$type_measure == "C" || shared$keep)) {
    eta <- design_eta(shared, held, beta)
    if (!is.null(data$offset)) eta <- eta + data$offset[held]
  }
  if (m > 0L) {
    if (shared$type_measure == "deviance") {
      # The deviance of the whole sample minus that of the training rows, each
      # measured from its own saturated model (which differs from the
      # likelihood itself only with tied event times); the fold's are those
      # of the whole layout with the fold's weights, zero on the held-out rows.
      sat <- shared$saturated - saturated_loglik(shared$general, fold$weight)
      score[reached] <- 2 * sat - 2 * (res$lf[reached] - res$ll[reached])
    } else if (!is.null(shared$times)) {
      train_rows <- which(train)
      sc <- horizon_fold_scores(
        shared$type_measure, shared$times, design_eta(shared, train_rows, beta),
        list(time = data$time[train_rows], status = data$status[train_rows]),
        design_eta(shared, held, beta),
        list(time = data$time[held], status = data$status[held]))
      score[reached] <- sc$score
      per_time <- sc$per_time
    } else {
      score[reached] <- held_concordance(eta, data, held)
    }
  }
  list(score = score, nlambda = m, status = path_status(res$flag, m, L),
       per_time = per_time, eta = if (shared$keep) eta,
       relaxed = if (!is.null(shared$gamma))
         relax_fold_scores(res, fold_relax_design(shared, fold), surv_layout(data, which(train)),
                           which(train), held, shared, score))
}

# The design that the relaxed refits of a fold read (see relax_fold_scores()):
# the fold's scales and constant columns and the limits.  Where the limits
# make a refit a native path, it fits the refitted columns centred by the
# design (the likelihood does not depend on the centres) and scaled by the
# fold.
fold_relax_design <- function(shared, fold) {
  design <- shared$design
  list(scale = fold$unscale, constant = fold$constant, limits = design$limits,
       wbeta = fold$wbeta, network = NULL, p = design$p, rows = NULL, x = NULL,
       center = if (design$standardize) design$center else rep(0, design$p),
       standardize = design$standardize)
}

# The columns `cols` of x, as given, on the data's rows `rows`, read from
# the design's sorted x and xrest that every task holds (see cv_shared()).
shared_columns <- function(shared, rows, cols) {
  design <- shared$design
  out <- stored_columns(shared, rows, cols)
  # a dense design holds (x - center) / scale; a sparse one x itself
  if (!design$sparse) {
    out <- sweep(out, 2L, design$scale[cols], "*")
    out <- sweep(out, 2L, design$center[cols], "+")
  }
  out
}

# A fold's scores cut to the first L levels, those that the fit on all the
# data reached (the folds ran beside it on all the levels asked for): the
# levels before L are those of a path that ends at L, and a fold that went
# past L has reached all of them.
fold_levels <- function(sc, L) {
  if (length(sc$score) == L) return(sc)
  keep <- seq_len(L)
  sc$score <- sc$score[keep]
  if (sc$nlambda >= L) {
    sc$nlambda <- L
    sc$status <- "converged"
  }
  m <- seq_len(min(sc$nlambda, L))
  if (!is.null(sc$eta)) sc$eta <- sc$eta[, m, drop = FALSE]
  if (!is.null(sc$per_time)) sc$per_time <- sc$per_time[m, , drop = FALSE]
  if (!is.null(sc$relaxed)) sc$relaxed <- sc$relaxed[, keep, drop = FALSE]
  sc
}

# The standardisation of a fold, as a fit on its training rows alone would
# take it (weighted moments with case weights, divisor their total), on the
# scale of the design's x: the fold fits the columns (x_j - center_j)
# scale_j, which are its training rows' standardised columns.  A column
# constant on the training rows is held at zero by an infinite penalty
# weight.  `unscale` maps the fold's coefficients back to the scale of the
# data's x.  Without standardisation the design's own x is fitted as it is.
# The moments come from the stored values of the design's x (the layout's
# rows) and of xrest: a dense design stores the standardised columns, a
# sparse one x as given, which its fold then fits as (x_j - center_j) /
# scale_j, its scale being the training rows' standard deviation itself.
fold_scaling <- function(shared, train, w) {
  design <- shared$design
  out <- list(x = design$x, wbeta = design$wbeta, network = design$network, p = design$p,
              center = numeric(0), scale = numeric(0), unscale = design$scale,
              constant = design$constant, limits = design$limits, sparse = design$sparse)
  rows <- shared$whole$rows
  ws <- w[rows] * train[rows]
  wr <- w[shared$rest] * train[shared$rest]
  total <- sum(ws) + sum(wr)
  mu <- (design_crossprod(design$x, ws) +
           as.numeric(Matrix::crossprod(shared$xrest, wr))) / total
  if (!design$standardize) {
    # unstandardised columns are centred on the training rows' (weighted)
    # mean, as the fit on those rows alone centres them (see prepare_design())
    mu[design$constant] <- 0
    out$center <- mu
    out$scale <- rep(1, design$p)
    return(out)
  }
  moments <- if (design$sparse) "smomentsC" else "foldmomentsC"
  a <- block_moments(design$x, moments, ws, as.integer(train[rows]), mu)
  b <- native(moments, shared$xrest, wr, as.integer(train[shared$rest]), mu)
  const <- pmin(a$lo, b$lo) == pmax(a$hi, b$hi)
  # the training rows' standard deviation on the scale of the data's x
  stored <- if (design$sparse) 1 else design$scale
  held <- sqrt((a$ss + b$ss) / total)
  sd <- stored * held
  # columns of huge or tiny values whose sums of squares overflow or
  # underflow (a sparse design holds the values as given): on the column
  # scaled by a power of two
  for (j in which((!is.finite(sd) | !(held >= 1e-140)) & !const)) {
    f <- 2^-ceiling(log2(design$scale[j]))
    xj <- if (is_indexed(design$x)) indexed_columns(design$x, j) else design$x[, j, drop = FALSE]
    aj <- native(moments, xj * f, ws, as.integer(train[rows]), mu[j] * f)
    bj <- native(moments, shared$xrest[, j, drop = FALSE] * f, wr,
                 as.integer(train[shared$rest]), mu[j] * f)
    sd[j] <- stored[min(j, length(stored))] * sqrt((aj$ss + bj$ss) / total) / f
  }
  sd[const | sd == 0] <- 1
  mu[const] <- 0
  out$center <- mu
  out$scale <- if (design$sparse) sd else design$scale / sd
  out$scale[const] <- 1
  out$unscale <- sd
  out$wbeta[const] <- Inf
  out$constant <- const
  out
}

# The native path of a fold (a path for fit_path(); see cv_fold()).
fold_path <- function(fold, layout, alpha, lambda, thresh, maxit, ifast = 0L, eval = NULL) {
  net <- network_args(fold$network)
  box <- design_limits(list(limits = fold$limits, scale = fold$unscale))
  if (fold$sparse)
    return(sparse_fold_path(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box))
  if (is_indexed(fold$x))
    return(indexed_fold_path(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box))
  native("foldpathC", fold$x, layout$rowdata, layout$groups, layout$entry, layout$ties,
         fold$weight, alpha, lambda, length(lambda), fold$wbeta, as.numeric(fold$nscale),
         thresh, as.integer(maxit), as.integer(ifast), net$omega, net$loc, net$nadj,
         fold$center, fold$scale, box[[1]], box[[2]])
}

# x_i' beta (coefficients on the scale of the data's x, one column per level)
# for the data rows `rows`, from the design's x and xrest: x = center + scale
# x~ column by column, read a block of columns at a time, never as a copy of
# the rows.
design_eta <- function(shared, rows, beta) {
  design <- shared$design
  if (design$sparse) return(sparse_rows_eta(shared, rows, beta))
  b <- beta * design$scale
  eta <- matrix(as.numeric(crossprod(design$center, beta)), length(rows), ncol(beta),
                byrow = TRUE)
  nz <- which(rowSums(b != 0) > 0)
  for (blk in split(nz, (seq_along(nz) - 1L) %/% 64L))
    eta <- eta + stored_columns(shared, rows, blk) %*% b[blk, , drop = FALSE]
  eta
}

# The columns `cols` of the data's rows `rows` as the design stores them (a
# dense design standardised, a sparse one as given), as a dense matrix: from
# the design's x for the rows of the layout, from xrest for the others.
stored_columns <- function(shared, rows, cols) {
  pos <- shared$pos[rows]
  inx <- pos > 0
  out <- matrix(0, length(rows), length(cols))
  if (any(inx))
    out[inx, ] <- if (is_indexed(shared$design$x)) indexed_columns(shared$design$x, cols, pos[inx])
                  else as.matrix(shared$design$x[pos[inx], cols, drop = FALSE])
  if (any(!inx)) out[!inx, ] <- as.matrix(shared$xrest[-pos[!inx], cols, drop = FALSE])
  out
}

# Harrell's C of every column of eta, the linear predictors (offsets
# included) of the data's held-out rows `held`, with their strata and case
# weights.
held_concordance <- function(eta, data, held) {
  apply(eta, 2L, harrell_c, y = data_surv(data, held), strata = data$strata[held],
        weights = data$weights[held])
}

# Harrell's concordance of a linear predictor (a higher one predicting an
# earlier event), with pairs compared within strata and weighted by the case
# weights, as survival::concordance() counts them; NA without a comparable
# pair.
harrell_c <- function(eta, y, strata = NULL, weights = NULL) {
  if (length(eta) < 2L || anyNA(eta)) return(NA_real_)
  if (!is.null(weights) && !any(weights > 0)) return(NA_real_)
  # divided by a power of two near the largest, so that the pair weights can
  # neither overflow nor underflow as a whole
  weights <- weights_near_one(weights)
  cf <- survival::concordancefit(y, eta, strata = strata, weights = weights,
                                 reverse = TRUE)
  count <- cf$count
  if (is.matrix(count)) count <- colSums(count)
  if (sum(count[c("concordant", "discordant", "tied.x")]) == 0) return(NA_real_)
  unname(cf$concordance)
}

# The out-of-fold linear predictors of a curve: one row per observation, one
# column per level, NA at the levels its fold did not reach.
cv_preval <- function(scores, foldid, folds, fit) {
  L <- length(fit$lambda)
  out <- matrix(NA_real_, length(foldid), L,
                dimnames = list(NULL, paste0("s", seq_len(L) - 1L)))
  for (k in seq_along(folds)) {
    eta <- scores[[k]]$eta
    if (!is.null(eta)) out[foldid == folds[k], seq_len(ncol(eta))] <- eta
  }
  out
}

# The best score of a curve: at its lambda_min.
cv_best <- function(cv) cv$cvm[cv$index[["min"]]]

# The curve of one alpha from its fold scores: weighted means and standard
# errors over the folds, and the chosen levels.  `folds` are the user's fold
# labels, in the order of the scores.
cv_curve <- function(scores, weights, fit, type_measure, folds) {
  raw <- do.call(rbind, lapply(scores, `[[`, "score"))
  if (type_measure == "deviance") raw <- raw / weights
  reached <- vapply(scores, `[[`, integer(1), "nlambda")
  status <- vapply(scores, `[[`, "", "status")
  L <- length(fit$lambda)
  nfold <- vapply(seq_len(L), function(l) sum(reached >= l), integer(1))
  complete <- nfold == length(scores)
  stats <- cv_stats(raw, weights)
  plural <- function(k) if (length(k) > 1L) "s" else ""
  if (!any(complete))
    stop(sprintf("no penalty level was fitted in every fold: the path stopped at its first level in fold%s %s (%s); try a larger 'maxit'",
                 plural(which(reached == 0L)), paste(folds[reached == 0L], collapse = ", "),
                 paste(unique(status[reached == 0L]), collapse = "; ")), call. = FALSE)
  # what a fold lacks when its held-out rows cannot be scored
  lack <- if (type_measure == "auc") {
    what <- "at some horizon no held-out case (an event by then) or no control (a time beyond it)"
    list(what = what, none = paste("every fold has", what),
         measure = "the time-dependent AUC", fix = "fewer folds or other horizons")
  } else if (type_measure %in% c("brier", "ibs")) {
    what <- "a horizon beyond the last time of its held-out rows"
    list(what = what, none = paste("every fold has", what),
         measure = if (type_measure == "brier") "the Brier score" else "the integrated Brier score",
         fix = "fewer folds or earlier horizons")
  } else list(what = "no comparable pair of held-out observations",
            none = "no fold has a comparable pair of held-out observations",
            measure = "Harrell's C", fix = "fewer folds or type_measure = \"deviance\"")
  if (!any(complete & !is.na(stats$cvm)))
    stop(sprintf("%s, so %s cannot score any level; use %s", lack$none, lack$measure, lack$fix),
         call. = FALSE)
  unscored <- rowSums(!is.na(raw)) == 0 & reached > 0L
  if (any(unscored))
    warning(sprintf("fold%s %s %s %s and %s left out of %s",
                    plural(which(unscored)), paste(folds[unscored], collapse = ", "),
                    if (sum(unscored) > 1L) "have" else "has", lack$what,
                    if (sum(unscored) > 1L) "are" else "is", lack$measure), call. = FALSE)
  if (!all(complete)) {
    short <- which(reached < L)
    warning(sprintf(paste0("the path stopped early in fold%s %s (%s): levels from %d on ",
                           "are left out of the choice of lambda"),
                    plural(short), paste(folds[short], collapse = ", "),
                    paste(unique(status[short]), collapse = "; "),
                    min(reached) + 1L), call. = FALSE)
  }
  choice <- cv_choice(fit$lambda, stats$cvm, stats$cvsd, complete,
                      maximize = measure_maximize(type_measure))
  out <- list(
    lambda = fit$lambda, cvm = stats$cvm, cvsd = stats$cvsd,
    cvup = stats$cvm + stats$cvsd, cvlo = stats$cvm - stats$cvsd,
    nzero = fit$df, complete = complete, nfold = nfold,
    lambda_min = fit$lambda[choice[["min"]]], lambda_1se = fit$lambda[choice[["1se"]]],
    index = choice, fit = fit, foldid = NULL, nfolds = NULL,
    fold_nlambda = reached, fold_status = status,
    type_measure = type_measure,
    name = measure_name(type_measure),
    alpha = fit$alpha, curves = NULL, alpha_min = NULL, fit_preval = NULL, call = NULL)
  class(out) <- "cv_velkan"
  out
}

# Weighted mean and standard error over the folds (rows of raw) per level,
# from the folds that have a score there.
cv_stats <- function(raw, weights) {
  w <- ifelse(is.na(raw), 0, weights)
  raw0 <- ifelse(is.na(raw), 0, raw)
  sw <- colSums(w)
  cvm <- colSums(w * raw0) / sw
  nk <- colSums(w > 0)
  dev2 <- colSums(w * sweep(raw0, 2L, ifelse(is.finite(cvm), cvm, 0))^2) / sw
  cvsd <- sqrt(dev2 / (nk - 1))
  cvm[nk == 0] <- NA_real_
  cvsd[nk < 2] <- NA_real_
  list(cvm = unname(cvm), cvsd = unname(cvsd))
}

# The positions of lambda_min (best score among the complete levels; the
# largest lambda at a tie) and lambda_1se (the largest complete lambda whose
# score is within one standard error of the best).
cv_choice <- function(lambda, cvm, cvsd, complete, maximize = FALSE) {
  sign <- if (maximize) -1 else 1
  ok <- complete & !is.na(cvm)
  score <- ifelse(ok, sign * cvm, Inf)
  imin <- which.min(score)
  bound <- score[imin] + if (is.na(cvsd[imin])) 0 else cvsd[imin]
  i1se <- which(ok & score <= bound)
  i1se <- i1se[which.max(lambda[i1se])]
  c(min = imin, `1se` = i1se)
}

# ---------------------------------------------------------------------------
# Methods.

#' Print a cross-validation
#'
#' Prints the call, the number of folds and the measure, with several `alpha`
#' the best score of each, and a table of the two chosen levels
#' (`lambda_min` and `lambda_1se`): the level, its position on the path, its
#' score and standard error, and the number of non-zero coefficients.
#'
#' @param x A "cv_velkan" object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [cv_velkan()], [plot.cv_velkan()], [coef.cv_velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' set.seed(2)
#' cv <- cv_velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2),
#'                 nfolds = 5, alpha = c(0.5, 1))
#' print(cv)
#' @method print cv_velkan
#' @exportS3Method print cv_velkan
print.cv_velkan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d-fold cross-validation, measure: %s\n", x$nfolds, x$name))
  if (!is.null(x$curves)) {
    best <- vapply(x$curves, cv_best, numeric(1))
    cat("\nBest score per alpha (chosen: alpha = ", format(x$alpha_min), ")\n", sep = "")
    print(data.frame(alpha = vapply(x$curves, `[[`, numeric(1), "alpha"),
                     best = best, row.names = NULL), row.names = FALSE,
          digits = distinct_digits(best, digits))
  }
  # Formatted as cv.glmnet prints its table, so that the two read alike.
  i <- x$index
  tab <- data.frame(Lambda = x$lambda[i], Index = unname(i), Measure = x$cvm[i],
                    SE = x$cvsd[i], Nonzero = x$nzero[i], row.names = c("min", "1se"))
  cat("\n")
  print(tab, digits = digits)
  if (!all(x$complete))
    cat(sprintf("\n%d of %d levels were not reached by every fold (left out of the choice)\n",
                sum(!x$complete), length(x$complete)))
  invisible(x)
}

# The name of a level chosen by cross-validation: "lambda_1se" or
# "lambda_min" (s is a character vector).
check_cv_choice <- function(s) {
  if (length(s) != 1L || !(s %in% c("lambda_1se", "lambda_min")))
    stop_arg("s", "must be \"lambda_1se\", \"lambda_min\" or penalty levels, not ",
             paste(deparse(s), collapse = " "), spelling_hint(s, quote = "\""))
  s
}

# The penalty level named by s: "lambda_1se", "lambda_min" or numbers.
cv_lambda <- function(object, s) {
  if (is.character(s)) return(object[[check_cv_choice(s)]])
  if (!is.numeric(s))
    stop_arg("s", "must be \"lambda_1se\", \"lambda_min\" or penalty levels, not ",
             if (is.null(s)) "NULL" else paste("of class", class(s)[1L]))
  s
}

# The model a fitted object stands for, read by every consumer of it (coef,
# predict, survfit, augment, velkan_assess, predictRisk, predictSurvProb):
# the "velkan" path `fit` and its level `s` that together are the model.  A
# path stands for itself at s (which may be NULL: every level); a
# cross-validation for its fit on all the data at the level s names
# ("lambda_1se", "lambda_min" or numbers); a relaxed cross-validation for
# the mixture of its fit on all the data at the (gamma, lambda) pair s and
# gamma name, reduced to that one level (see relax_pick() and
# relax_level_fit()).  `gamma` only has a meaning for the relaxed form.
fitted_model <- function(object, s = NULL, gamma = NULL) {
  if (inherits(object, "cv_velkan_relaxed")) {
    pick <- relax_pick(object, s, gamma)
    return(list(fit = relax_level_fit(object, pick$lambda, pick$gamma), s = pick$lambda,
                gamma = pick$gamma))
  }
  if (!is.null(gamma))
    stop_arg("gamma", "is only used by relaxed cross-validations (cv_velkan(relax = TRUE))")
  if (inherits(object, "cv_velkan"))
    return(list(fit = object$fit, s = cv_lambda(object, s)))
  list(fit = object, s = s)
}

# `s` comes second in every coef and predict method; a matrix or data frame
# in its place is the new data of a call written as predict(cv, newx), as
# glmnet's users write it.
cv_newdata_first <- function(s) {
  is.matrix(s) || is.data.frame(s) || inherits(s, "Matrix")
}

#' Coefficients, predictions, survival curves and summary at a
#' cross-validated penalty level
#'
#' The coefficients, predictions, survival curves and summary of the fit on
#' all the data (`object$fit`) at the level chosen by cross-validation,
#' through [coef.velkan()], [predict.velkan()], [survfit.velkan()] and
#' [summary.velkan()]. Every method uses the same level by default,
#' `lambda_1se` (as glmnet does), so that `predict(cv, newx)` is
#' `newx %*% coef(cv)`.
#'
#' @param object,formula A "cv_velkan" object.
#' @param s The penalty level: `"lambda_1se"` (the default: the largest level
#'   within one standard error of the best score), `"lambda_min"` (the level
#'   with the best score), or numeric levels (see [coef.velkan()] for the
#'   interpolation between the levels of the path). A matrix or data frame
#'   given in second place is taken as `newx`, so that `predict(cv, newx)`
#'   works.
#' @param newx New covariates, as for [predict.velkan()].
#' @param type As for [predict.velkan()] (`"link"`, `"risk"`, `"survival"`,
#'   ...); `"response"`, the name glmnet uses, is the relative risk
#'   (`"risk"`).
#' @param ... Further arguments of [predict.velkan()] (such as `times`), of
#'   [survfit.velkan()] (such as `se.fit` or `bootstrap`) or of
#'   [summary.velkan()]; with `inference`, of its method (see
#'   [confint.velkan()]).
#' @param inference,level For `summary()`: the method of [confint.velkan()]
#'   whose intervals and p-values the summary adds (`NULL` for none), and
#'   their level.
#' @param bootstrap_cv For `survfit()` with `bootstrap` resamples: whether
#'   each resample repeats the cross-validation (with the same number of
#'   folds and measure, the folds drawn before the resamples are fitted, the
#'   copies of a subject in one fold) and takes its own level `s`
#'   (`"lambda_1se"` or `"lambda_min"`), so that the bands include the
#'   uncertainty of the choice; by default each resample refits the path
#'   and reads it at the level chosen on all the data.
#' @return As [coef.velkan()], [predict.velkan()] and [survfit.velkan()].
#'   `summary()` gives an object of class "summary.cv_velkan": the summary
#'   of the fit at the level (a "summary.velkan"), with `which` (the name of
#'   the level), `lambda`, `cvm`, `cvsd`, `name` and `nfolds`.
#' @seealso [cv_velkan()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' x <- as.matrix(d[, -(1:2)])
#' set.seed(2)
#' cv <- cv_velkan(x, Surv(d$time, d$status == 2), nfolds = 5)
#' coef(cv)
#' predict(cv, x[1:4, ], type = "risk")
#' predict(cv, "lambda_min", x[1:4, ])
#' summary(cv)
#' plot(survfit(cv, newx = x[1:2, ]), col = 1:2)
#' # the model at lambda_min with p-values and intervals by multi-sample
#' # splitting (each half cross-validated as cv was; B = 50 by default)
#' summary(cv, s = "lambda_min", inference = "split", B = 10)
#' @name cv_velkan-methods
NULL

#' @rdname cv_velkan-methods
#' @export
coef.cv_velkan <- function(object, s = "lambda_1se", ...) {
  model <- fitted_model(object, s)
  stats::coef(model$fit, s = model$s, ...)
}

#' @rdname cv_velkan-methods
#' @export
predict.cv_velkan <- function(object, s = "lambda_1se", newx = NULL, type = "link", ...) {
  if (cv_newdata_first(s)) {
    if (!is.null(newx))
      stop_arg("s", "must be a penalty level: new data go in 'newx'")
    newx <- s
    s <- "lambda_1se"
  }
  model <- fitted_model(object, s)
  stats::predict(model$fit, newx = newx, s = model$s, type = type, ...)
}

#' @rdname cv_velkan-methods
#' @export
survfit.cv_velkan <- function(formula, s = "lambda_1se", newx = NULL, ...,
                              bootstrap_cv = FALSE) {
  if (cv_newdata_first(s)) {
    if (!is.null(newx))
      stop_arg("s", "must be a penalty level: new data go in 'newx'")
    newx <- s
    s <- "lambda_1se"
  }
  out <- if (check_flag(bootstrap_cv, "bootstrap_cv")) {
    cv_bootstrap_survfit(formula, s, newx, ...)
  } else {
    model <- fitted_model(formula, s)
    survival::survfit(model$fit, newx = newx, s = model$s, ...)
  }
  out$call <- match.call()
  out
}

#' @rdname cv_velkan-methods
#' @method summary cv_velkan
#' @export
summary.cv_velkan <- function(object, s = "lambda_1se", inference = NULL, level = 0.95, ...) {
  which <- if (is.character(s)) s else "given"
  inference <- check_inference(inference)
  lambda <- cv_lambda(object, s)
  if (length(lambda) != 1L) stop_arg("s", "must be a single penalty level")
  out <- if (is.null(inference)) summary(object$fit, s = lambda, ...)
         else summary(object$fit, s = lambda)
  # the splits select by cross-validation on their halves, as this object did
  if (!is.null(inference))
    out$inference <- stats::confint(object, s = s, level = level, method = inference, ...)
  k <- match(lambda, object$lambda)
  out$which <- which
  out$lambda <- lambda
  out$cvm <- if (is.na(k)) NA_real_ else object$cvm[k]
  out$cvsd <- if (is.na(k)) NA_real_ else object$cvsd[k]
  out$name <- object$name
  out$nfolds <- object$nfolds
  out$cv_call <- object$call
  class(out) <- c("summary.cv_velkan", class(out))
  out
}

#' @rdname cv_velkan-methods
#' @param x A "summary.cv_velkan" object.
#' @param digits Significant digits to print.
#' @method print summary.cv_velkan
#' @export
print.summary.cv_velkan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCross-validation: ", paste(deparse(x$cv_call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d folds, %s %s at %s = %s\n", x$nfolds, x$name,
              format(x$cvm, digits = digits),
              if (x$which == "given") "lambda" else x$which,
              format(x$lambda, digits = digits)),
      sprintf("(standard error %s)\n", format(x$cvsd, digits = digits)), sep = "")
  NextMethod()
}
