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
#' an Efron fit. The linear predictor includes the offset. No confidence
#' bands are given (the penalized fit has no standard errors).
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
#' @param ... Not used: an argument the method does not know (such as
#'   `se.fit`; the penalized fit has no standard errors) is an error.
#' @return An object of class "survfit" (and "survfitcox", as the curves
#'   of a Cox model) with one curve per row of `newx`, which `plot()`,
#'   `summary(..., times = )`, `quantile()`, `print()` and `[` of the
#'   survival package understand. Its elements: `n` (training
#'   observations), `time` (the distinct training times), `n.risk`,
#'   `n.event`, `n.censor` (weighted, with case weights), `surv` and
#'   `cumhaz` (one column per curve when there are several), `type`,
#'   `conf.type` (`"none"`), `s` and `call`. For a stratified fit the curves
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
#' # Curves from each row's own stratum
#' sfit <- velkan(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
#' plot(survfit(sfit, newdata = lung[1:2, ], s = 0.02), col = 1:2)
#' @method survfit velkan
#' @export
survfit.velkan <- function(formula, newx = NULL, s = NULL, newdata = NULL,
                           newoffset = NULL, newstrata = NULL, ...) {
  object <- formula
  check_dots("survfit", ...)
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
  # curves of a Cox model: the survival package then indexes them by column
  class(out) <- c("survfitcox", "survfit")
  out
}
