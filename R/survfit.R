# Survival curves of a fitted path at one penalty level: the Breslow
# estimate of the baseline cumulative hazard of the training data at that
# level's coefficients, carried to new covariates by their relative risk.

check_times <- function(times) {
  if (is.null(times)) stop_arg("times", "must be given for survival probabilities")
  if (!is.numeric(times) || length(times) == 0L || anyNA(times) ||
      any(!is.finite(times)) || any(times < 0))
    stop_arg("times", "must hold non-negative, finite times")
  as.numeric(times)
}

# The Breslow baseline of the training data at penalty s, at every distinct
# training time: the cumulative hazard and the counts a "survfit" object
# reports.  The linear predictors are centred on their training mean (as
# survival::coxph centres its covariates), so that exp() stays in range; the
# centre is returned and new linear predictors are shifted by it.
breslow_baseline <- function(object, s) {
  eta <- path_link(object, NULL, s)[, 1L]
  time <- object$y[, "time"]
  status <- object$y[, "status"]
  center <- mean(eta)
  r <- exp(eta - center)
  ut <- sort(unique(time))
  idx <- match(time, ut)
  nt <- length(ut)
  n_event <- tabulate(idx[status == 1], nbins = nt)
  n_censor <- tabulate(idx[status == 0], nbins = nt)
  # counts and risk sums at risk at each time: everyone with time >= it
  n_risk <- rev(cumsum(rev(tabulate(idx, nbins = nt))))
  risk_sum <- rev(cumsum(rev(vapply(split(r, factor(idx, seq_len(nt))), sum,
                                    numeric(1), USE.NAMES = FALSE))))
  hazard <- ifelse(n_event > 0, n_event / risk_sum, 0)
  list(time = ut, n.risk = n_risk, n.event = n_event, n.censor = n_censor,
       cumhaz = cumsum(hazard), center = center)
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
#' and Breslow ties. No confidence bands are given (the penalized fit has no
#' standard errors).
#'
#' @param formula A fitted "velkan" object (the argument is named after the
#'   generic [survival::survfit()]).
#' @param newx Covariates of the observations whose curves are wanted (as in
#'   [predict.velkan()]); missing: the training observations.
#' @param s A single penalty level (interpolated between the fitted levels as
#'   in [coef.velkan()]).
#' @param ... Not used.
#' @return An object of class "survfit" (and "survfitcox", as the curves
#'   of a Cox model) with one curve per row of `newx`, which `plot()`,
#'   `summary(..., times = )`, `quantile()`, `print()` and `[` of the
#'   survival package understand. Its elements: `n` (training
#'   observations), `time` (the distinct training times), `n.risk`,
#'   `n.event`, `n.censor`, `surv` and `cumhaz` (one column per curve when
#'   there are several), `type`, `conf.type` (`"none"`), `s` and `call`.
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
#' @method survfit velkan
#' @export
survfit.velkan <- function(formula, newx = NULL, s = NULL, ...) {
  object <- formula
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level for the curves")
  base <- breslow_baseline(object, s)
  eta <- path_link(object, newx, s)[, 1L]
  cumhaz <- outer(base$cumhaz, exp(eta - base$center))
  colnames(cumhaz) <- names(eta)
  surv <- exp(-cumhaz)
  if (ncol(surv) == 1L) {
    surv <- surv[, 1L]
    cumhaz <- cumhaz[, 1L]
  }
  out <- list(n = nrow(object$y), time = base$time, n.risk = base$n.risk,
              n.event = base$n.event, n.censor = base$n.censor, surv = surv,
              cumhaz = cumhaz, type = "right", conf.type = "none", s = s,
              call = match.call())
  # curves of a Cox model: the survival package then indexes them by column
  class(out) <- c("survfitcox", "survfit")
  out
}
