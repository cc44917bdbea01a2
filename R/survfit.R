# Survival curves of a fitted path at one penalty level: the baseline
# cumulative hazard of the training data at that level's coefficients (per
# stratum, Breslow or Efron), carried to new covariates by their relative
# risk.

check_times <- function(times) {
  if (is.null(times)) stop_arg("times", "must be given for survival probabilities")
  if (!is.numeric(times) || length(times) == 0L || anyNA(times) ||
      any(!is.finite(times)) || any(times < 0))
    stop_arg("times", "must hold non-negative, finite times")
  as.numeric(times)
}

# The baseline cumulative hazard of every stratum of the training data at
# penalty s, the centre of the linear predictors, and the rows' curves: for
# each row of new_rows() its stratum and its relative risk against the
# centre.  Every survival curve of a path (predict(type = "survival") and
# survfit()) comes from here.  The linear predictors are centred on their
# training mean (as survival::coxph centres its covariates), so that exp()
# stays in range.
path_curves <- function(object, s, nr) {
  unreached_levels(object, s, refuse = TRUE)
  train <- rows_link(object, new_rows(object), s)[, 1L]
  center <- mean(train)
  base <- stratum_baselines(object, exp(train - center))
  eta <- rows_link(object, nr, s)[, 1L]
  stratum <- if (is.null(object$strata)) rep(1L, length(eta)) else nr$strata
  list(base = base, stratum = stratum, eta = eta, risk = exp(eta - center))
}

# The baselines of the strata (one list for an unstratified fit) from the
# training rows' relative risks r.  Rows of weight 0 take no part.
stratum_baselines <- function(object, r) {
  y <- object$y
  counting <- identical(attr(y, "type"), "counting")
  stop <- y[, if (counting) "stop" else "time"]
  status <- y[, "status"]
  n <- length(stop)
  w <- if (is.null(object$weights)) rep(1, n) else object$weights
  strata <- if (is.null(object$strata)) rep(1L, n) else object$strata
  K <- if (is.null(object$strata)) 1L else length(attr(object$strata, "levels"))
  lapply(seq_len(K), function(k) {
    i <- which(strata == k & w > 0)
    hazard_steps(stop[i], if (counting) y[i, "start"], status[i], w[i], r[i],
                 efron = identical(object$ties, "efron"))
  })
}

# The baseline of one stratum at each of its distinct stop times: the
# weighted counts a "survfit" object reports and the cumulative hazard, as
# survival::survfit.coxph computes it.  The risk set at t holds the rows with
# start < t <= stop.  Breslow: the increment is the weighted number of
# events d_w over the weighted risk R; Efron: with d tied events whose
# weighted risk is E, d_w times the mean of 1 / (R - k/d E), k = 0..d-1.
hazard_steps <- function(stop, start, status, w, r, efron) {
  if (length(stop) == 0L)
    return(list(time = numeric(0), n.risk = numeric(0), n.event = numeric(0),
                n.censor = numeric(0), cumhaz = numeric(0)))
  time <- sort(unique(stop))
  idx <- match(stop, time)
  group_sum <- function(v) as.numeric(rowsum(v, idx, reorder = TRUE))
  at_risk <- function(v) {
    total <- rev(cumsum(rev(group_sum(v))))
    if (is.null(start)) return(total)
    # less the rows that enter at or after t
    o <- order(start)
    later <- c(rev(cumsum(rev(v[o]))), 0)
    total - later[findInterval(time, start[o], left.open = TRUE) + 1L]
  }
  n_event <- group_sum(w * status)
  risk <- at_risk(w * r)
  if (efron) {
    d <- group_sum(status)
    e <- group_sum(w * r * status)
    hazard <- vapply(seq_along(time), function(g) {
      if (d[g] == 0) return(0)
      n_event[g] * mean(1 / (risk[g] - (seq_len(d[g]) - 1) / d[g] * e[g]))
    }, numeric(1))
  } else {
    hazard <- ifelse(n_event > 0, n_event / risk, 0)
  }
  list(time = time, n.risk = at_risk(w), n.event = n_event,
       n.censor = group_sum(w * (1 - status)), cumhaz = cumsum(hazard))
}

# A baseline's cumulative hazard at the given times (0 before its first).
cumhaz_at <- function(base, times) {
  c(0, base$cumhaz)[findInterval(times, base$time) + 1L]
}

#' Survival curves from a fitted penalized Cox path
#'
#' Predicted survival curves for new observations at one penalty level. The
#' baseline cumulative hazard is the Breslow estimate on the training data at
#' that level's coefficients,
#' \deqn{\hat H_0(t) = \sum_{t_i \le t} \frac{d_i}{\sum_{k: t_k \ge t_i} \exp(x_k^T\hat\beta)},}{H0(t) = sum over event times t_i <= t of d_i / sum_{k: t_k >= t_i} exp(x_k' beta),}
#' and the curve of an observation with covariates \eqn{x} is
#' \eqn{\exp(-\hat H_0(t)\exp(x^T\hat\beta))}{exp(-H0(t) exp(x' beta))}: what
#' [survival::survfit.coxph()] gives for a Cox model with these coefficients
#' and Breslow ties. With case weights the sums are weighted; with
#' (start, stop] data the risk set at \eqn{t_i} holds the rows with
#' start < \eqn{t_i} <= stop; a stratified fit has one baseline per stratum,
#' from that stratum's rows; with `ties = "efron"` the increment at a time
#' with \eqn{d} tied events is Efron's, as `survfit.coxph` computes it for
#' an Efron fit. The linear predictor includes the offset.
#'
#' With `se.fit = TRUE` the curves carry the standard errors that
#' `survfit.coxph` gives for a Cox model with the level's coefficients and
#' the inverse information of its active covariates at them (see
#' [residuals.velkan()]), and pointwise limits of the kind `conf.type`. For
#' the unpenalised refit of a relaxed fit (`gamma = 0`) these are the usual
#' standard errors of the Cox model on the selected covariates; for a
#' penalized level they treat the selected covariates and the shrunken
#' coefficients as given, and `bootstrap` bands are the sounder choice: each
#' of `bootstrap` resamples of the subjects (the rows, or the rows of each
#' `id` together) is fitted again with the same settings and levels, and the
#' percentiles of the resampled curves at each time give the limits. The
#' resamples are drawn before they are fitted, as tasks of the package's
#' dispatcher (so `future::plan()` decides where, and the bands do not
#' depend on it); the settings of the fit's call are evaluated where
#' `survfit()` is called. [survfit.cv_velkan()] with `bootstrap_cv = TRUE`
#' repeats the cross-validation on each resample. Percentile bands inherit
#' the shrinkage of the penalized estimate: in simulations of a lasso fit
#' chosen by cross-validation, 95% bands covered the true curve of a
#' patient at 0.90 to 0.93, while the model-based limits of the relaxed
#' refit (`gamma = 0`) covered it at about 0.95.
#'
#' @param formula A fitted "velkan" object (the argument is named after the
#'   generic [survival::survfit()]).
#' @param newx Covariates of the observations whose curves are wanted (as in
#'   [predict.velkan()]); missing: the training observations.
#' @param s A single penalty level (interpolated between the fitted levels as
#'   in [coef.velkan()]). A level below the last one of a path that stopped
#'   early is refused.
#' @param newdata For a fit made with a formula: a data frame of the new
#'   observations, from which covariates, offset and strata are built as in
#'   [predict.velkan()].
#' @param newoffset,newstrata The offset and the strata of the rows of `newx`
#'   (see [predict.velkan()]); with a stratified fit each curve uses its
#'   stratum's own baseline, so the strata must be given.
#' @param se.fit Whether to give the model-based standard errors (see
#'   Details).
#' @param conf.int The level of the pointwise limits.
#' @param conf.type The scale of the limits from the standard errors, as for
#'   [survival::survfit.coxph()]: `"log"` (the default), `"log-log"`,
#'   `"plain"`, `"logit"`, `"arcsin"` or `"none"`.
#' @param bootstrap The number of bootstrap resamples for percentile bands
#'   (0, the default: none); not with `se.fit`.
#' @param id For `bootstrap`: optional subject identifiers, one per
#'   training row, so that the rows of a subject are resampled together.
#' @param ... Not used: an argument the method does not know is an error.
#' @return An object of class "survfit" (and "survfitcox", as the curves
#'   of a Cox model) with one curve per row of `newx`, which `plot()`,
#'   `summary(..., times = )`, `quantile()`, `print()` and `[` of the
#'   survival package understand. Its elements: `n` (training
#'   observations), `time` (the distinct training times), `n.risk`,
#'   `n.event`, `n.censor` (weighted, with case weights), `surv` and
#'   `cumhaz` (one column per curve when there are several), `type`,
#'   `conf.type` (`"none"` without standard errors or bands), `s` and
#'   `call`; with `se.fit`, also `std.err` and `std.chaz` (the standard
#'   error of the cumulative hazard, as survfit.coxph gives both),
#'   `logse`, `conf.int`, `lower` and `upper`; with `bootstrap`, `lower`,
#'   `upper`, `std.err` (the bootstrap standard deviation of the cumulative
#'   hazard), `conf.type = "bootstrap"` and `bootstrap` (a list: `B`, the
#'   resampled rows `rows`, their folds `foldid` when the cross-validation
#'   is repeated, the resampled curves `surv`, one matrix of
#'   times x resamples per curve, and `failed`, the resamples that could
#'   not be fitted). For a stratified fit the curves
#'   (each on its stratum's times) follow one another, with `strata` the
#'   number of time points of each and `n` the training observations of its
#'   stratum, as [survival::survfit.coxph()] returns them for new data with
#'   strata.
#' @seealso [velkan()], [predict.velkan()] with `type = "survival"`,
#'   [survival::survfit.coxph()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' x <- as.matrix(d[, -(1:2)])
#' fit <- velkan(x, Surv(d$time, d$status == 2))
#' sf <- survfit(fit, x[1:3, ], s = 0.05)
#' plot(sf, col = 1:3)
#' summary(sf, times = c(180, 365))
#' quantile(sf)
#'
#' # Standard errors and limits, as survfit.coxph gives them
#' sfse <- survfit(fit, x[1:2, ], s = 0.05, se.fit = TRUE)
#' summary(sfse, times = 365)[c("surv", "std.err", "lower", "upper")]
#' plot(sfse, col = 1:2, conf.int = TRUE)
#'
#' # Bootstrap bands: the path refitted on 50 resamples of the patients
#' set.seed(1)
#' sfb <- survfit(fit, x[1:2, ], s = 0.05, bootstrap = 50)
#' plot(sfb, col = 1:2, conf.int = TRUE)
#'
#' # The model of a cross-validated formula fit, for new patients
#' set.seed(2)
#' cvf <- cv_velkan(Surv(time, status) ~ age + sex + ph.ecog, data = lung, nfolds = 5)
#' summary(survfit(cvf, newdata = lung[1:2, ], s = "lambda_min", se.fit = TRUE),
#'         times = 365)
#'
#' # Curves from each row's own stratum
#' sfit <- velkan(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
#' plot(survfit(sfit, newdata = lung[1:2, ], s = 0.02), col = 1:2)
#' @method survfit velkan
#' @export
survfit.velkan <- function(formula, newx = NULL, s = NULL, newdata = NULL,
                           newoffset = NULL, newstrata = NULL, se.fit = FALSE,
                           conf.int = 0.95, conf.type = "log", bootstrap = 0, id = NULL,
                           ...) {
  object <- formula
  check_dots("survfit", ...)
  se.fit <- check_flag(se.fit, "se.fit")
  conf.int <- check_conf_int(conf.int)
  conf.type <- check_choice(conf.type, "conf.type", survfit_conf_types)
  bootstrap <- check_bootstrap(bootstrap)
  if (se.fit && bootstrap > 0)
    stop_arg("bootstrap", "and 'se.fit' give two kinds of limits: ask for one")
  if (!is.null(id) && bootstrap == 0) stop_arg("id", "is only used with 'bootstrap'")
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level for the curves")
  nr <- new_rows(object, newx, newdata, newoffset, newstrata, strata = TRUE)
  if (!all(nr$complete))
    stop_arg("newdata", "has missing values in row ", which(!nr$complete)[1L],
             ": a survival curve needs every variable")
  cv <- path_curves(object, s, nr)
  curve <- function(i) {
    b <- cv$base[[cv$stratum[i]]]
    list(time = b$time, n.risk = b$n.risk, n.event = b$n.event, n.censor = b$n.censor,
         cumhaz = b$cumhaz * cv$risk[i])
  }
  call <- match.call()
  call[[1L]] <- as.name("survfit")
  out <- list(n = nrow(object$y), type = "right", conf.type = "none", s = s, call = call)
  if (is.null(object$strata)) {
    b <- cv$base[[1L]]
    cumhaz <- outer(b$cumhaz, cv$risk)
    colnames(cumhaz) <- names(cv$eta)
    if (ncol(cumhaz) == 1L) cumhaz <- cumhaz[, 1L]
    out[c("time", "n.risk", "n.event", "n.censor")] <- b[c("time", "n.risk", "n.event",
                                                            "n.censor")]
    out$cumhaz <- cumhaz
  } else {
    # one curve per row, each on its stratum's times, one after the other
    curves <- lapply(seq_along(cv$eta), curve)
    for (f in c("time", "n.risk", "n.event", "n.censor", "cumhaz"))
      out[[f]] <- unlist(lapply(curves, `[[`, f), use.names = FALSE)
    lab <- names(cv$eta)
    if (is.null(lab)) lab <- as.character(seq_along(cv$eta))
    out$strata <- stats::setNames(lengths(lapply(curves, `[[`, "time")), lab)
    out$n <- as.integer(tabulate(object$strata, length(cv$base))[cv$stratum])
  }
  out$surv <- exp(-out$cumhaz)
  if (se.fit) out <- add_std_err(out, object, s, nr, cv, conf.int, conf.type)
  if (bootstrap > 0)
    out <- add_bootstrap(out, object, boot_settings(object, parent.frame()), s, nr, bootstrap,
                         id, conf.int)
  # curves of a Cox model: the survival package then indexes them by column
  class(out) <- c("survfitcox", "survfit")
  out
}
