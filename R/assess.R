# Accuracy of predicted survival at horizons: the time-dependent AUC
# (cumulative cases, dynamic controls) and the Brier score, both weighted by
# the inverse probability of censoring, and the integrated Brier score; the
# scores of cross-validation folds from their held-out predicted survival;
# and the methods through which riskRegression and pec score a fit.

# The measures that score predicted survival at horizons, and whether a
# larger value is better.
horizon_measures <- c("auc", "brier", "ibs")

measure_maximize <- function(type_measure) type_measure %in% c("C", "auc")

measure_name <- function(type_measure, times = NULL) {
  at <- if (length(times) == 1L) sprintf(" at t = %s", format(signif(times, 4)))
        else if (length(times) > 1L) sprintf(" (mean over %d times)", length(times))
        else ""
  switch(type_measure,
         deviance = "Partial-likelihood deviance",
         C = "Harrell's C",
         auc = paste0("Time-dependent AUC", at),
         brier = paste0("Brier score", at),
         ibs = if (length(times) < 2L) "Integrated Brier score"
               else sprintf("Integrated Brier score over [%s, %s]",
                            format(signif(min(times), 4)), format(signif(max(times), 4))))
}

# The horizons of a measure: none for the likelihood and the concordance, at
# least one for the AUC and the Brier score, at least two for the integrated
# Brier score.
check_measure_times <- function(type_measure, times) {
  if (!(type_measure %in% horizon_measures)) {
    if (!is.null(times))
      stop_arg("times", sprintf("is only used by type_measure \"auc\", \"brier\" or \"ibs\", not \"%s\"",
                                type_measure))
    return(NULL)
  }
  if (is.null(times))
    stop_arg("times", sprintf("must be given for type_measure = \"%s\": the horizons at which survival is predicted",
                              type_measure))
  times <- check_horizons(times)
  if (type_measure == "ibs" && length(times) < 2L)
    stop_arg("times", "must hold at least two times for the integrated Brier score")
  times
}

check_horizons <- function(times, arg = "times") {
  if (!is.numeric(times) || length(times) == 0L || anyNA(times) ||
      any(!is.finite(times)) || any(times <= 0))
    stop_arg(arg, "must hold positive, finite times")
  if (anyDuplicated(times) || is.unsorted(times))
    stop_arg(arg, "must be increasing, without repeated values")
  as.numeric(times)
}

# Horizons beyond the last observed time (event or censoring) of the data
# that score them: nothing is observed there, and the censoring weights of
# the Brier score and the AUC rest on an estimate that ends before them.
# riskRegression::Score() leaves such horizons out (and stops when none is
# left); here they are refused, so that a result always has the horizons
# asked for.
check_followup <- function(times, time, arg = "times") {
  last <- max(time)
  if (any(beyond <- times > last))
    stop_arg(arg, sprintf(paste0("must not lie beyond the last follow-up time of the data ",
                                 "(%s): nothing is observed at %s"),
                          format(last), paste(format(times[beyond]), collapse = ", ")))
  invisible(times)
}

# ---------------------------------------------------------------------------
# Inverse probability of censoring weights.
#
# The censoring survival G is the reverse Kaplan-Meier estimate: censorings
# are the events, and at a time tied between events and censorings the
# events are taken to happen first (they leave the risk set of the
# censorings), as in riskRegression and pec.  A case (event at T_i <= t) is
# weighted by 1/G(T_i-), a control (T_j > t) by 1/G(t); a row censored
# before t carries no weight.
censoring_km <- function(time, status) {
  ut <- sort(unique(time))
  idx <- match(time, ut)
  nt <- length(ut)
  at_risk <- rev(cumsum(rev(tabulate(idx, nbins = nt))))
  nevent <- tabulate(idx[status == 1], nbins = nt)
  ncens <- tabulate(idx[status == 0], nbins = nt)
  left <- at_risk - nevent
  G <- cumprod(ifelse(left > 0, 1 - ncens / left, 1))
  list(time = ut, surv = G)
}

# G(t) and G(t-) at the values t.
censoring_at <- function(cens, t, before = FALSE) {
  c(1, cens$surv)[findInterval(t, cens$time, left.open = before) + 1L]
}

# The weights of the rows at horizon t, and who is a case and a control.
horizon_weights <- function(time, status, t, cens) {
  case <- time <= t & status == 1
  control <- time > t
  w <- numeric(length(time))
  w[case] <- 1 / censoring_at(cens, time[case], before = TRUE)
  w[control] <- 1 / censoring_at(cens, t)
  list(w = w, case = case, control = control)
}

# The AUC and Brier score at each horizon of predicted survival `surv`
# (rows: observations, columns: the horizons `times`).  The AUC compares
# the predicted risks 1 - S(t) of every case with those of every control,
# a tie counting one half; it is NA without a case or without a control.
# The Brier score is the weighted mean over all rows of (1{T <= t} - risk)^2.
horizon_scores <- function(surv, time, status, times, cens = censoring_km(time, status)) {
  auc <- brier <- numeric(length(times))
  for (k in seq_along(times)) {
    risk <- 1 - surv[, k]
    hw <- horizon_weights(time, status, times[k], cens)
    brier[k] <- mean(hw$w * (as.numeric(hw$case) - risk)^2)
    ctrl <- sort(risk[hw$control])
    if (!any(hw$case) || length(ctrl) == 0L) {
      auc[k] <- NA_real_
      next
    }
    rc <- risk[hw$case]
    below <- findInterval(rc, ctrl, left.open = TRUE)   # controls of lower risk
    tied <- findInterval(rc, ctrl) - below
    wc <- hw$w[hw$case]
    # the controls' weights are all 1/G(t): they cancel
    auc[k] <- sum(wc * (below + tied / 2)) / (sum(wc) * length(ctrl))
  }
  list(auc = auc, brier = brier)
}

# The integrated Brier score: the trapezoidal integral of the Brier curve
# over the horizons, divided by their range.
integrated_brier <- function(times, brier) {
  k <- length(times)
  sum(diff(times) * (brier[-1L] + brier[-k]) / 2) / (times[k] - times[1L])
}

# ---------------------------------------------------------------------------
# Cross-validation folds.

# Breslow survival at the horizons of held-out rows, for every level of a
# path fitted on training rows: eta_train (training rows x levels) and
# eta_held (held-out rows x levels) are linear predictors on one scale.
# Returns an array held-out rows x horizons x levels.  The linear predictors
# are centred on their training mean, so that exp() stays in range.
fold_survival <- function(eta_train, time, status, eta_held, times) {
  m <- ncol(eta_train)
  centre <- colMeans(eta_train)
  ord <- order(time)
  t_sorted <- time[ord]
  r <- exp(sweep(eta_train[ord, , drop = FALSE], 2L, centre))
  at_risk <- apply(r, 2L, function(v) rev(cumsum(rev(v))))
  dim(at_risk) <- dim(r)
  etime <- sort(unique(time[status == 1]))
  first <- match(etime, t_sorted)           # first sorted row at each event time
  d <- tabulate(match(time[status == 1], etime), nbins = length(etime))
  cumhaz <- apply(d / at_risk[first, , drop = FALSE], 2L, cumsum)
  dim(cumhaz) <- c(length(etime), m)
  H <- rbind(0, cumhaz)[findInterval(times, etime) + 1L, , drop = FALSE]
  rel <- exp(sweep(eta_held, 2L, centre))
  out <- array(0, c(nrow(eta_held), length(times), m))
  for (l in seq_len(m)) out[, , l] <- exp(-outer(rel[, l], H[, l]))
  out
}

# The score of one fold per level for a horizon measure, and the AUC or
# Brier score of every level at every horizon (levels x horizons).  The
# censoring weights come from the held-out rows, as riskRegression::Score()
# would compute them on the fold's data; as Score does, the fold does not
# score a horizon beyond the last time of its held-out rows (NA there, and
# so for its mean or integral over the horizons).
horizon_fold_scores <- function(type_measure, times, eta_train, train, eta_held, held) {
  S <- fold_survival(eta_train, train$time, train$status, eta_held, times)
  cens <- censoring_km(held$time, held$status)
  observed <- times <= max(held$time)
  m <- dim(S)[3L]
  per_time <- matrix(NA_real_, m, length(times))
  score <- numeric(m)
  for (l in seq_len(m)) {
    # (rows x horizons, also for a single horizon)
    sc <- horizon_scores(array(S[, , l], dim(S)[1:2]), held$time, held$status, times, cens)
    per_time[l, ] <- if (type_measure == "auc") sc$auc else sc$brier
    per_time[l, !observed] <- NA_real_
    score[l] <- if (!all(observed)) NA_real_
                else if (type_measure == "ibs") integrated_brier(times, sc$brier)
                else mean(per_time[l, ])
  }
  list(score = score, per_time = per_time)
}

# The per-horizon curves of a cross-validation with a horizon measure: the
# fold-weighted mean and standard error at each horizon, levels x horizons.
horizon_curves <- function(cv, scores, weights, times) {
  L <- length(cv$lambda)
  per <- lapply(scores, function(s) {
    out <- matrix(NA_real_, L, length(times))
    if (s$nlambda > 0L) out[seq_len(s$nlambda), ] <- s$per_time
    out
  })
  cvm <- cvsd <- matrix(NA_real_, L, length(times),
                        dimnames = list(NULL, format(times)))
  for (k in seq_along(times)) {
    st <- cv_stats(do.call(rbind, lapply(per, function(m) m[, k])), weights)
    cvm[, k] <- st$cvm
    cvsd[, k] <- st$cvsd
  }
  cv$times <- times
  cv$cvm_times <- cvm
  cv$cvsd_times <- cvsd
  cv$name <- measure_name(cv$type_measure, times)
  cv
}

# ---------------------------------------------------------------------------
# Scoring a fit on data.

#' Accuracy of predicted survival at horizons
#'
#' Scores predicted survival probabilities against observed right-censored
#' survival at one or several horizons \eqn{t}: the time-dependent AUC
#' (cumulative cases, dynamic controls) and the Brier score, both weighted
#' by the inverse probability of censoring, and the integrated Brier score.
#'
#' With predicted risks \eqn{r_i(t) = 1 - \hat S_i(t)}{r_i(t) = 1 - S_i(t)},
#' the cases at \eqn{t} are the observations with an event at
#' \eqn{T_i \le t}{T_i <= t}, weighted by \eqn{1/\hat G(T_i-)}{1/G(T_i-)}, and
#' the controls those still event-free, \eqn{T_j > t}, weighted by
#' \eqn{1/\hat G(t)}{1/G(t)}; observations censored before \eqn{t} have
#' weight 0. \eqn{\hat G}{G} is the Kaplan-Meier estimate of the censoring
#' distribution (events before censorings at tied times). The AUC is the
#' weighted proportion of (case, control) pairs in which the case has the
#' higher predicted risk, a tie counting one half (Uno et al. 2007); the
#' Brier score is the weighted mean of \eqn{(1\{T_i \le t\} - r_i(t))^2}{(1{T_i <= t} - r_i(t))^2}
#' over all observations (Graf et al. 1999). These are the estimates of
#' [riskRegression::Score()] with its default Kaplan-Meier censoring model.
#' The integrated Brier score is the trapezoidal integral of the Brier curve
#' over the horizons, divided by their range (so it has the scale of a
#' Brier score; include early horizons to integrate from near 0).
#'
#' @param object A fitted "velkan", "cv_velkan", "velkan_local" or
#'   "cv_velkan_local" object, or a matrix of predicted survival
#'   probabilities (one row per observation of `y`, one column per value of
#'   `times`).
#' @param newx Covariates of the observations to score (as for
#'   [predict.velkan()]; for a fit made with a formula, a data frame read
#'   through its terms); missing: the training data.
#' @param y Their observed survival: a right-censored [survival::Surv()]
#'   object or two columns of time and status; missing for a fit: its
#'   training response.
#' @param times Increasing positive horizons, none beyond the last follow-up
#'   time (event or censoring) of `y`: nothing is observed there, and
#'   [riskRegression::Score()] does not score such horizons either (it drops
#'   them with a message; here they are an error).
#' @param s The penalty level (one value; for cross-validated fits also
#'   `"lambda_1se"`, the default, or `"lambda_min"`; a relaxed
#'   cross-validation is scored at the pair that `coef()` reads, see
#'   [predictRisk.velkan()]). Needed for "velkan" and "velkan_local" fits.
#' @param newz For local fits: the value of `z` of each observation
#'   (missing: the training `z`). An error for the other fits.
#' @return A data frame with one row per horizon: `times`, `auc`, `brier`,
#'   with the integrated Brier score as attribute `"ibs"` (with at least two
#'   horizons).
#' @seealso [cv_velkan()] with `type_measure = "auc"`, `"brier"` or `"ibs"`;
#'   [predictRisk.velkan()] to score fits with riskRegression or pec.
#' @references Uno H, Cai T, Tian L, Wei LJ (2007). Evaluating prediction
#'   rules for t-year survivors with censored regression models. JASA 102,
#'   527-537. Graf E, Schmoor C, Sauerbrei W, Schumacher M (1999).
#'   Assessment and comparison of prognostic classification schemes for
#'   survival data. Statistics in Medicine 18, 2529-2545.
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime",
#'                      "edema", "ascites")])
#' x <- as.matrix(transform(d[, -(1:2)], bili = log(bili)))
#' y <- Surv(d$time / 365.25, d$status == 2)
#' fit <- velkan(x[1:200, ], y[1:200])
#' velkan_assess(fit, x[-(1:200), ], y[-(1:200)], times = c(1, 3, 5), s = 0.02)
#'
#' # The cross-validated model: lambda chosen by the AUC at 1, 3 and 5 years,
#' # its cross-validated AUC at each, and its accuracy on the held-out rows
#' # (5 folds: each must hold a death within the first year)
#' set.seed(1)
#' cv <- cv_velkan(x[1:200, ], y[1:200], type_measure = "auc", times = c(1, 3, 5),
#'                 nfolds = 5)
#' cv$cvm_times[cv$index[["min"]], ]
#' acc <- velkan_assess(cv, x[-(1:200), ], y[-(1:200)], times = c(1, 3, 5),
#'                      s = "lambda_min")
#' acc
#' # riskRegression scores the same predicted risks alike
#' if (requireNamespace("riskRegression", quietly = TRUE)) {
#'   held <- data.frame(time = y[-(1:200), 1], status = y[-(1:200), 2])
#'   risk <- riskRegression::predictRisk(cv, as.data.frame(x[-(1:200), ]),
#'                                       times = c(1, 3, 5), s = "lambda_min")
#'   sc <- riskRegression::Score(list(velkan = risk), Surv(time, status) ~ 1,
#'                               data = held, times = c(1, 3, 5), null.model = FALSE,
#'                               metrics = c("auc", "brier"), conf.int = FALSE)
#'   cbind(acc, Score_auc = sc$AUC$score$AUC, Score_brier = sc$Brier$score$Brier)
#' }
#' @export
velkan_assess <- function(object, newx = NULL, y = NULL, times, s = NULL, newz = NULL) {
  times <- check_horizons(times)
  if (is.numeric(object) && !is.null(dim(object))) {
    if (is.null(y)) stop_arg("y", "must be given with a matrix of predicted survival")
    surv <- object
    resp <- prepare_y(y)
    if (nrow(surv) != length(resp$time) || ncol(surv) != length(times))
      stop_arg("object", sprintf("must have one row per observation of y (%d) and one column per time (%d), not %d x %d",
                                 length(resp$time), length(times), nrow(surv), ncol(surv)))
    if (anyNA(surv) || any(surv < 0 | surv > 1))
      stop_arg("object", "must hold survival probabilities in [0, 1]")
  } else {
    if (is.null(y)) {
      if (!is.null(newx)) stop_arg("y", "must be given with 'newx'")
      y <- object$y
      if (is.null(y) && !is.null(object$fit)) y <- object$fit$y
    }
    resp <- prepare_y(y)
    if (!is.null(resp$start))
      stop_arg("y", "must be a right-censored Surv(time, status) response")
    fit <- if (!is.null(object$fit)) object$fit else object
    surv <- if (is.data.frame(newx) && !is.null(fit$terms))
      predicted_survival(object, NULL, times, s, newz, newdata = newx)
    else predicted_survival(object, newx, times, s, newz)
    if (nrow(surv) != length(resp$time))
      stop_arg("y", sprintf("must hold one observation per row of newx (%d), not %d",
                            nrow(surv), length(resp$time)))
  }
  check_followup(times, resp$time)
  sc <- horizon_scores(unname(as.matrix(surv)), resp$time, resp$status, times)
  out <- data.frame(times = times, auc = sc$auc, brier = sc$brier)
  if (length(times) > 1L) attr(out, "ibs") <- integrated_brier(times, sc$brier)
  out
}

# Predicted survival (rows x times) of any of the package's fits, at one
# penalty level, for covariates newx (a matrix), or newdata (a data frame,
# for fits made with a formula).
predicted_survival <- function(object, newx, times, s, newz = NULL, newdata = NULL,
                               newoffset = NULL, newstrata = NULL) {
  if (!is.null(newz) && !inherits(object, c("velkan_local", "cv_velkan_local")))
    stop_arg("newz", "is for local fits (velkan_local(), cv_velkan_local()); this \"",
             class(object)[1L], "\" fit has no z")
  if (inherits(object, "cv_velkan")) {
    # the model the object stands for: a relaxed one at its (gamma, lambda)
    model <- fitted_model(object, if (is.null(s)) "lambda_1se" else s)
    return(predicted_survival(model$fit, newx, times, model$s, newdata = newdata,
                              newoffset = newoffset, newstrata = newstrata))
  }
  if (inherits(object, c("velkan_local", "cv_velkan_local"))) {
    fit <- if (inherits(object, "cv_velkan_local")) object$fit else object
    if (!is.null(newdata)) {
      # covariates and offset() terms through the fit's terms
      nd <- formula_newdata(fit, newdata)
      newx <- nd$x
      if (is.null(newoffset)) newoffset <- nd$offset
      if (is.null(newz)) newz <- local_z_of(fit, newdata)
    }
    if (is.null(newx)) {
      if (is.null(fit$x))
        stop_arg("newx", "must be given: this local fit does not keep its training covariates")
      newx <- fit$x
    }
    if (is.null(newz)) {
      if (nrow(as.matrix(newx)) != length(fit$z)) stop_arg("newz", "must be given with 'newx'")
      newz <- fit$z
    }
    if (is.null(s)) {
      s <- if (inherits(object, "cv_velkan_local")) "lambda_1se"
           else if (length(object$lambda) == 1L) object$lambda
           else stop_arg("s", "must be given: one penalty level (pec() cannot pass it: ",
                         "score a cv_velkan_local() fit, at each centre's lambda_1se by ",
                         "default, or a local fit at the one level, velkan_local(..., lambda = s))")
    }
    if (!is.null(newstrata))
      stop_arg("newstrata", "is not used: survival curves of a local fit with strata are not available")
    out <- tryCatch(stats::predict(object, newx = newx, newz = newz, s = s,
                                   type = "survival", times = times, newoffset = newoffset),
                    error = function(e)
                      stop("survival predictions of the local fit failed: ",
                           conditionMessage(e), call. = FALSE))
    return(as.matrix(out))
  }
  if (!inherits(object, "velkan"))
    stop_arg("object", "must be a fit of the package or a matrix of survival probabilities")
  if (is.null(s)) {
    # a path of one level is that level's model; pec() cannot pass `s`
    if (length(object$lambda) != 1L)
      stop_arg("s", "must be given: one penalty level of the path (pec() cannot pass it: ",
               "score a cv_velkan() fit, at lambda_1se by default, or a path fitted at ",
               "the one level, velkan(..., lambda = s))")
    s <- object$lambda
  }
  if (!is.numeric(s) || length(s) != 1L) stop_arg("s", "must be a single penalty level")
  stats::predict(object, s = s, newx = newx, newdata = newdata, type = "survival",
                 times = times, newoffset = newoffset, newstrata = newstrata)
}

# The z of new rows of a local fit: the column named in the call, or the
# expression given for z in a formula fit, evaluated in newdata.
local_z_of <- function(fit, newdata) {
  zname <- if (is.null(fit$zname)) "z" else fit$zname
  if (zname %in% names(newdata)) return(newdata[[zname]])
  expr <- tryCatch(str2lang(zname), error = function(e) NULL)
  z <- if (!is.null(expr) && !is.null(fit$terms))
    tryCatch(eval(expr, newdata, environment(fit$terms)), error = function(e) NULL)
  if (is.null(z) || length(z) != nrow(newdata))
    stop_arg("newz", sprintf("must be given: newdata has no column '%s'", zname))
  z
}

# ---------------------------------------------------------------------------
# riskRegression and pec.

#' Predicted risks and survival for riskRegression and pec
#'
#' Methods of [riskRegression::predictRisk()] and [pec::predictSurvProb()]
#' for the package's fits, so that [riskRegression::Score()] and
#' [pec::pec()] score them next to other models. They are registered when
#' riskRegression or pec is loaded (both are optional). `predictRisk()` gives
#' the predicted probability of an event by each time, \eqn{1 - \hat S(t)}{1 - S(t)},
#' `predictSurvProb()` the predicted survival \eqn{\hat S(t)}{S(t)} (see
#' [predict.velkan()] with `type = "survival"` for the Breslow baseline).
#'
#' `newdata` is a data frame holding the fitted covariates as columns (by
#' name; other columns are ignored) and, for local fits, the variable `z`
#' under the name it had in the call (or give `newz`). The penalty level is
#' `s`: needed for "velkan" and "velkan_local" fits (a path of a single
#' level is scored at that level), cross-validated fits use `"lambda_1se"`
#' by default. [pec::pec()] passes no further arguments to
#' `predictSurvProb()`: score a cross-validated fit ([cv_velkan()],
#' [cv_velkan_local()]), or a fit at the one level, `velkan(..., lambda = s)`
#' or `velkan_local(..., lambda = s)`. A relaxed cross-validation
#' (`cv_velkan(relax = TRUE)`) is scored as the model its `coef()` and
#' `predict()` give: the mixed fit at the chosen pair (`s = "lambda_1se"`
#' with `gamma_1se`, `"lambda_min"` with `gamma_min`, a number with
#' `gamma_1se`; see [cv_velkan_relaxed]). A fit made with a formula rebuilds its
#' covariates, offset and strata from `newdata` through its terms.
#' Through `Score()`, pass `s` with its `predictRisk.args`, a list keyed by
#' a class of the fit (Score passes on the entries of `predictRisk.args`
#' named by any of the classes of a model): `predictRisk.args = list(velkan =
#' list(s = 0.05))` for "velkan" fits, `list(cv_velkan = list(s =
#' "lambda_min"))` for cross-validated ones (relaxed ones included, whose
#' classes are "cv_velkan_relaxed" and "cv_velkan"), `list(velkan_local =
#' list(s = 0.05))` for local ones. The arguments of a class hold for every
#' model of that class in the list: two "velkan" fits scored at different
#' levels need two calls of `Score()`.
#'
#' @param object A "velkan", "cv_velkan", "velkan_local" or
#'   "cv_velkan_local" fit.
#' @param newdata A data frame of the covariates of the observations.
#' @param times Increasing positive times.
#' @param cause Only single-event survival is modelled: missing or 1.
#' @param s The penalty level, as above.
#' @param newz For local fits, the value of `z` of each row of `newdata`.
#' @param newoffset,newstrata For fits made with a matrix that have an offset
#'   or strata: the offset and the stratum of each row of `newdata`, or the
#'   name of the column of `newdata` that holds them (a name that is a column
#'   is read as one). A name is what `Score()` and `pec()` need: they pass
#'   the arguments unchanged to the rows they draw, e.g.
#'   `predictRisk.args = list(velkan = list(s = 0.05, newoffset = "off", newstrata = "centre"))`.
#'   A fit made with a formula reads both from `newdata` through its terms.
#' @param ... Not used (an error if given).
#' @return A matrix with one row per row of `newdata` and one column per
#'   time.
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime")])
#' d$status <- as.numeric(d$status == 2)
#' x <- as.matrix(transform(d[, -(1:2)], bili = log(bili)))
#' fit <- velkan(x, Surv(d$time, d$status))
#' nd <- as.data.frame(x[1:3, ])
#' if (requireNamespace("riskRegression", quietly = TRUE))
#'   riskRegression::predictRisk(fit, nd, times = c(1000, 2000), s = 0.02)
#' if (requireNamespace("pec", quietly = TRUE))
#'   pec::predictSurvProb(fit, nd, times = c(1000, 2000), s = 0.02)
#' @name predictRisk.velkan
#' @rawNamespace S3method(riskRegression::predictRisk, velkan)
#' @rawNamespace S3method(riskRegression::predictRisk, cv_velkan)
#' @rawNamespace S3method(riskRegression::predictRisk, velkan_local)
#' @rawNamespace S3method(riskRegression::predictRisk, cv_velkan_local)
#' @rawNamespace S3method(pec::predictSurvProb, velkan)
#' @rawNamespace S3method(pec::predictSurvProb, cv_velkan)
#' @rawNamespace S3method(pec::predictSurvProb, velkan_local)
#' @rawNamespace S3method(pec::predictSurvProb, cv_velkan_local)
predictRisk.velkan <- function(object, newdata, times, cause = 1, s = NULL,
                               newz = NULL, newoffset = NULL, newstrata = NULL, ...) {
  1 - survprob_newdata(object, newdata, times, cause, s, newz, newoffset, newstrata, ...)
}

#' @rdname predictRisk.velkan
predictRisk.cv_velkan <- predictRisk.velkan
#' @rdname predictRisk.velkan
predictRisk.velkan_local <- predictRisk.velkan
#' @rdname predictRisk.velkan
predictRisk.cv_velkan_local <- predictRisk.velkan

#' @rdname predictRisk.velkan
predictSurvProb.velkan <- function(object, newdata, times, s = NULL, newz = NULL,
                                   newoffset = NULL, newstrata = NULL, ...) {
  survprob_newdata(object, newdata, times, 1, s, newz, newoffset, newstrata, ...)
}

#' @rdname predictRisk.velkan
predictSurvProb.cv_velkan <- predictSurvProb.velkan
#' @rdname predictRisk.velkan
predictSurvProb.velkan_local <- predictSurvProb.velkan
#' @rdname predictRisk.velkan
predictSurvProb.cv_velkan_local <- predictSurvProb.velkan

# The survival matrix of newdata for the riskRegression and pec methods.
survprob_newdata <- function(object, newdata, times, cause, s, newz, newoffset = NULL,
                             newstrata = NULL, ...) {
  extra <- list(...)
  if (length(extra))
    stop(sprintf("unknown argument%s %s", if (length(extra) > 1L) "s" else "",
                 paste0("'", names(extra), "'", collapse = ", ")), call. = FALSE)
  if (!identical(as.numeric(cause), 1))
    stop_arg("cause", "must be 1: the fit models a single event type")
  if (!is.numeric(times) || length(times) == 0L || anyNA(times) || any(times < 0))
    stop_arg("times", "must hold non-negative times")
  fit <- if (inherits(object, c("cv_velkan", "cv_velkan_local"))) object$fit else object
  newdata <- as.data.frame(newdata)
  # Score() hands its predictRisk.args over through unlist(): beside the name
  # of a column, a penalty level arrives as a string
  if (is.character(s) && length(s) == 1L && !(s %in% c("lambda_1se", "lambda_min")) &&
      !is.na(suppressWarnings(as.numeric(s))))
    s <- as.numeric(s)
  # pec and riskRegression may ask for unsorted or repeated times
  ord <- order(times)
  uniq <- unique(times[ord])
  if (!is.null(fit$terms)) {
    # a formula fit rebuilds its covariates (factors, offset, strata) from newdata
    S <- predicted_survival(object, NULL, uniq, s, newz, newdata = newdata,
                            newoffset = newoffset, newstrata = newstrata)
    return(unname(as.matrix(S))[, match(times, uniq), drop = FALSE])
  }
  missing_cols <- setdiff(fit$names, names(newdata))
  if (length(missing_cols))
    stop_arg("newdata", "lacks the covariate", if (length(missing_cols) > 1L) "s", " ",
             paste(utils::head(missing_cols, 10L), collapse = ", "))
  newx <- prepare_x(newdata[, fit$names, drop = FALSE], "newdata")
  if (inherits(fit, "velkan_local") && is.null(newz)) newz <- local_z_of(fit, newdata)
  for (arg in c("newoffset", "newstrata")) {
    what <- if (arg == "newoffset") "offset" else "strata"
    if (!is.null(fit[[what]]) && is.null(get(arg)) &&
        (arg == "newoffset" || !inherits(fit, "velkan_local")))
      stop_arg(arg, sprintf(paste0("must be given: the fit has %s; give the %s of the rows ",
                                   "of newdata or the name of its column holding them ",
                                   "(pec() passes no such argument: fit with a formula ",
                                   "and an %s() term, which newdata then carries)"),
                            if (what == "offset") "an offset" else "strata",
                            if (what == "offset") "offsets" else "strata", what))
  }
  S <- predicted_survival(object, newx, uniq, s, newz,
                          newoffset = newdata_column(newoffset, newdata, "newoffset"),
                          newstrata = newdata_column(newstrata, newdata, "newstrata"))
  S <- unname(as.matrix(S))[, match(times, uniq), drop = FALSE]
  S
}

# The offsets or strata of the rows of newdata for a fit made with a matrix:
# given per row, or as the name of the column of newdata that holds them (so
# that Score() and pec() can pass them through their argument lists while
# they resample the rows).
newdata_column <- function(value, newdata, arg) {
  if (is.character(value) && length(value) == 1L && value %in% names(newdata))
    return(newdata[[value]])
  value
}
