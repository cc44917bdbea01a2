# Selective inference for the lasso at a fixed penalty level: p-values and
# confidence intervals for the covariates it selected, valid conditionally on
# the selection (the active set and the signs of its coefficients).  The
# truncated-Gaussian pivot of the polyhedral lemma, applied to the one-step
# unpenalised estimate on the active set, as selectiveInference computes it
# for the Cox model; the interface (confint(), summary(), tidy()) is built on
# infer_selective().

#' Selective inference for the lasso at a fixed penalty level
#'
#' P-values and confidence intervals for the coefficients of the covariates a
#' lasso fit selected at the penalty level `s`, valid conditionally on that
#' selection (Lee, Sun, Sun and Taylor 2016, in the form of Taylor and
#' Tibshirani 2018 for likelihood models, as
#' `selectiveInference::fixedLassoInf(family = "cox")` computes it). The
#' interface is [confint()] with `method = "selective"`, [summary()] and
#' `tidy()`; this internal function does the work.
#'
#' @details
#' Let \eqn{E} be the active set at `s` (the covariates with a non-zero
#' coefficient), \eqn{z_E} the signs of their coefficients \eqn{\hat\beta_E},
#' \eqn{I} the information (minus the Hessian of the log partial likelihood)
#' of the Cox model on the covariates \eqn{E} at \eqn{\hat\beta_E}, and
#' \eqn{\lambda_j} the penalty level of covariate \eqn{j} on the scale of the
#' unnormalised log partial likelihood: \eqn{\lambda_j = N s w_j d_j} for the
#' divisor \eqn{N} of the objective (the number of rows, or the total case
#' weight), the penalty factor \eqn{w_j} and, with `standardize = TRUE`, the
#' column's standard deviation \eqn{d_j} (1 otherwise). The optimality
#' conditions of the lasso make the one-step estimate
#' \deqn{\bar\beta_E = \hat\beta_E + I^{-1}(\lambda_E z_E)}{bbar = beta_E + I^{-1} (lambda_E z_E)}
#' approximately \eqn{N(\beta_E, I^{-1})} for the coefficients \eqn{\beta_E}
#' of the Cox model on the covariates \eqn{E}, and the selection of the signs
#' is the polyhedron \eqn{z_j \hat\beta_j > 0}, that is
#' \eqn{z_j(\bar\beta_E - I^{-1}\lambda_E z_E)_j > 0} for the penalised
#' \eqn{j \in E}. (The conditions on the inactive covariates bound a part of
#' the score asymptotically independent of \eqn{\bar\beta_E}, so they do not
#' change its conditional law.) For each \eqn{j \in E} the signed estimate
#' \eqn{z_j\bar\beta_j}, given the component of \eqn{\bar\beta_E} independent
#' of it, is Gaussian truncated to an interval \eqn{[v^-, v^+]}; its
#' survival function at the observed value is the pivot. The p-value tests
#' \eqn{\beta_j = 0} two-sided (twice the smaller tail), and the interval
#' is the equal-tailed inversion of the pivot, found by root-finding. The
#' truncated-Gaussian tails are computed on the log scale (from the upper
#' or the lower tail of the normal distribution, whichever lies on the far
#' side of the truncation interval), so that intervals and p-values stay
#' accurate where the pivot's numerator and denominator both underflow.
#'
#' The information is that of the fit's own likelihood: its case weights
#' (taken as frequency weights, as [survival::coxph()]'s model-based
#' variance takes them), offsets, strata, (start, stop] rows and handling of
#' ties; `fixedLassoInf()` takes none of these and always uses Efron's ties
#' (the two coincide without tied event times). A covariate without L1
#' penalty (penalty factor 0) is always in the model: it adds no constraint,
#' but its coefficient is inferred conditionally on the selection of the
#' others.
#'
#' What the conditioning assumes: the penalty level is fixed in advance,
#' independently of the data. A level chosen by cross-validation (or by
#' looking at the path) is not accounted for, and the p-values are then too
#' small; multi-sample splitting covers that case. The Gaussian law of the
#' one-step estimate is asymptotic (events many compared with the size of
#' the active set), and the intervals can be very long, or infinite on one
#' side, when the estimate lies close to the edge of its truncation interval.
#' The coefficients at `s` must satisfy the lasso's optimality conditions
#' closely (see the attribute `kkt`): a level of the fitted path is used as
#' fitted, another level is refitted from the path's data with a tight
#' tolerance.
#'
#' @param object A whole-sample "velkan" fit of the lasso (`alpha = 1`),
#'   without box limits.
#' @param s A single penalty level (on the scale of [velkan()]'s objective).
#' @param level The confidence level of the intervals.
#' @param ... Not used: an argument the function does not know is an error.
#' @return A data frame with one row per covariate active at `s` (none when
#'   no covariate is), on the log-hazard scale and the scale of `x`:
#'   \item{term}{the covariate's name;}
#'   \item{estimate}{the one-step estimate \eqn{\bar\beta_j};}
#'   \item{std.error}{its (unconditional) standard error,
#'     \eqn{\sqrt{(I^{-1})_{jj}}}{sqrt((I^-1)[j, j])};}
#'   \item{statistic}{`estimate / std.error`;}
#'   \item{p.value}{the selective two-sided p-value of \eqn{\beta_j = 0};}
#'   \item{conf.low, conf.high}{the selective confidence interval (possibly
#'     infinite on a side).}
#'   Entries are `NA` where the information on the active set is singular.
#'   Attributes: `s`, `level`, `method` ("selective"), `lasso` (the lasso
#'   coefficients \eqn{\hat\beta_E}), `sign` (\eqn{z_E}), `lambda` (the
#'   unnormalised penalty levels \eqn{\lambda_E}), `vcov` (\eqn{I^{-1}}),
#'   `vlo`, `vup` (the truncation limits of \eqn{z_j\bar\beta_j}),
#'   `p_one_sided` (the survival function of the pivot at \eqn{\beta_j = 0}:
#'   the one-sided p-value in the direction of the selected sign, which
#'   `fixedLassoInf()` reports as `pv`), and `kkt`, the largest departures
#'   from the optimality conditions, `c(active = , inactive = )`: the
#'   largest \eqn{|g_j/\lambda_j - z_j|} over the active and the largest
#'   \eqn{|g_j|/\lambda_j - 1} (at most 0 when they hold) over the inactive
#'   penalised covariates, for the score \eqn{g}.
#' @references Lee, J. D., Sun, D. L., Sun, Y. and Taylor, J. E. (2016).
#'   Exact post-selection inference, with application to the lasso.
#'   *Annals of Statistics* 44, 907--927.
#'
#'   Taylor, J. and Tibshirani, R. (2018). Post-selection inference for
#'   l1-penalized likelihood models. *Canadian Journal of Statistics* 46,
#'   41--61.
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime",
#'                      "platelet")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' fit <- velkan(x, y, thresh = 1e-12)
#' Velkan:::infer_selective(fit, s = 0.05)
#' @keywords internal
infer_selective <- function(object, s, level = 0.95, ...) {
  check_dots("infer_selective", ...)
  check_selective_fit(object)
  if (missing(s)) stop_arg("s", "must be given: selective inference is at one penalty level")
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be a single penalty level, not NULL")
  level <- check_level(level)
  unreached_levels(object, s, refuse = TRUE)
  beta <- selective_beta(object, s)
  active <- which(beta != 0)
  k <- length(active)
  na <- rep(NA_real_, k)
  out <- data.frame(term = object$names[active], estimate = na, std.error = na,
                    statistic = na, p.value = na, conf.low = na, conf.high = na,
                    stringsAsFactors = FALSE)
  lambda <- selective_lambda(object, s)
  score <- selective_score(object, beta)
  kkt <- kkt_departure(score, beta, lambda)
  if (any(kkt > 0.01))
    warning(sprintf(paste0("the coefficients at s = %s meet the lasso's optimality ",
                           "conditions only to %.2g; fit with a smaller 'thresh'"),
                    format(s, digits = 4), max(kkt)), call. = FALSE)
  sign <- sign(beta[active])
  attrs <- list(s = s, level = level, method = "selective",
                lasso = stats::setNames(beta[active], out$term),
                sign = stats::setNames(sign, out$term),
                lambda = stats::setNames(lambda[active], out$term),
                vcov = matrix(NA_real_, k, k, dimnames = list(out$term, out$term)),
                vlo = stats::setNames(rep(NA_real_, k), out$term),
                vup = stats::setNames(rep(NA_real_, k), out$term),
                p_one_sided = stats::setNames(rep(NA_real_, k), out$term), kkt = kkt)
  if (k > 0L) {
    vcov <- active_vcov(object, active, beta[active])
    if (all(is.finite(vcov))) {
      res <- polyhedral_inference(beta[active], vcov, lambda[active], level)
      out[, c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high")] <-
        res[, c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high")]
      attrs$vlo[] <- res$vlo
      attrs$vup[] <- res$vup
      attrs$p_one_sided[] <- res$p_one_sided
      attrs$vcov[] <- vcov
    } else {
      warning("the information of the Cox model on the active set is singular: ",
              "no selective inference there (NA returned)", call. = FALSE)
    }
  }
  rownames(out) <- NULL
  for (a in names(attrs)) attr(out, a) <- attrs[[a]]
  out
}

# The fits the construction holds for: the whole-sample lasso without box
# limits, with its covariates kept.
check_selective_fit <- function(object) {
  if (!inherits(object, "velkan") || inherits(object, "velkan_local"))
    stop_arg("object", "must be a whole-sample \"velkan\" fit (of velkan()), not ",
             "an object of class \"", class(object)[1L], "\"")
  if (object$alpha != 1)
    stop_arg("object", sprintf(paste0(
      "must be a lasso fit (alpha = 1), not alpha = %g: the ridge or network part of ",
      "the penalty changes the optimality conditions the selection event is read from"),
      object$alpha))
  lim <- object$limits
  if (!is.null(lim) && any(is.finite(c(lim$lower, lim$upper))))
    stop_arg("object", "must be a fit without box limits: a coefficient held at a ",
             "limit is not selected as the lasso selects it")
  if (is.null(.subset2(object, "x")))
    stop_arg("object", "does not keep its covariates, which selective inference needs")
  invisible(object)
}

# The coefficients of the fit at the level s, a plain vector: a fitted level
# (or any s above the first, where the lasso stays at the first level's fit)
# as fitted, another refitted from the fit's data.
selective_beta <- function(object, s) {
  lambda <- object$lambda
  at <- which(abs(log(lambda) - log(s)) <= 1e-10)
  if (length(at)) return(as.numeric(object$beta[, at[1L]]))
  if (s > lambda[1L]) return(as.numeric(object$beta[, 1L]))
  job <- velkan_job(object$x, object$y, alpha = 1, lambda = c(lambda[lambda > s], s),
                    standardize = object$standardize, thresh = 1e-13,
                    weights = object$weights, offset = object$offset,
                    strata = object$strata, ties = object$ties)
  # the fit's own penalty factors (rescaled, excluded and constant columns
  # Inf), which given as an argument would be rescaled again
  job$design$wbeta <- object$penalty_factor
  fit <- job_path(job)
  if (fit$nlambda < length(job$lambda))
    stop(sprintf("the lasso could not be refitted at s = %s (%s)", format(s, digits = 4),
                 path_status(fit$flag, fit$nlambda, length(job$lambda))), call. = FALSE)
  as.numeric(unscale_beta(fit$Beta[, fit$nlambda, drop = FALSE], job$design))
}

# Penalty levels of the covariates on the scale of the unnormalised log
# partial likelihood at the level s of the objective (Inf where a covariate
# is kept out).
selective_lambda <- function(object, s) {
  nscale <- if (is.null(object$weights)) object$nobs else sum(object$weights)
  dscale <- if (isTRUE(object$standardize)) as.numeric(object$scale) else 1
  nscale * s * as.numeric(object$penalty_factor) * dscale
}

# The score (gradient of the log partial likelihood) of every covariate at
# the coefficients beta, from the fit's data.
selective_score <- function(object, beta) {
  data <- prepare_data(object$x, object$y, object$weights, object$offset, object$strata,
                       object$ties, sparse = TRUE)
  layout <- general_form(surv_layout(data))
  eta <- as.numeric(data$x %*% beta)
  if (!is.null(data$offset)) eta <- eta + data$offset
  grad <- layout_pieces(layout, matrix(0, layout$N, 0), eta[layout$rows])$grad
  as.numeric(Matrix::crossprod(data$x[layout$rows, , drop = FALSE], grad))
}

# The largest departures from the lasso's optimality conditions: over the
# active penalised covariates |score / lambda - sign|, over the inactive
# penalised ones |score| / lambda - 1 (at most 0 when they hold).
kkt_departure <- function(score, beta, lambda) {
  pen <- is.finite(lambda) & lambda > 0
  act <- pen & beta != 0
  ina <- pen & beta == 0
  c(active = if (any(act)) max(abs(score[act] / lambda[act] - sign(beta[act]))) else 0,
    inactive = if (any(ina)) max(abs(score[ina]) / lambda[ina] - 1) else -1)
}

# The inverse information of the Cox model on the active columns at their
# coefficients b, with the fit's weights, offsets, strata, (start, stop] rows
# and ties: coxph()'s variance at b, without iterating (on the rows of
# positive weight, the others counting for nothing).  NA when the
# information is singular.
active_vcov <- function(object, active, b) {
  rows <- if (is.null(object$weights)) seq_len(object$nobs) else which(object$weights > 0)
  xa <- as.matrix(object$x[rows, active, drop = FALSE])
  h <- object$strata[rows]
  cf <- suppressWarnings(coxph_columns(
    object$y[rows], xa, h, offset_within(object$offset[rows], h),
    weights = object$weights[rows], ties = object$ties, init = b,
    control = survival::coxph.control(iter.max = 0)))
  v <- unname(cf$var)
  k <- length(b)
  if (!identical(dim(v), c(k, k)) || !all(is.finite(v)) || any(diag(v) <= 0))
    return(matrix(NA_real_, k, k))
  v
}

# The polyhedral construction on the active set: lasso coefficients b, the
# inverse information V, the unnormalised penalty levels lam (0 for a
# covariate without L1 penalty), and the confidence level.  The one-step
# estimate is bbar = b + V (lam * z); the penalised covariates' signs are the
# constraints z_k (bbar - V (lam * z))_k >= 0.  For the target z_j bbar_j
# with variance V_jj, bbar = r + V[, j] / V_jj * bbar_j with r independent of
# bbar_j, so each constraint bounds z_j bbar_j on one side.  Returns a data
# frame of the columns of infer_selective() and vlo, vup, p_one_sided.
polyhedral_inference <- function(b, V, lam, level) {
  z <- sign(b)
  k <- length(b)
  bbar <- as.numeric(b + V %*% (lam * z))
  shift <- as.numeric(V %*% (lam * z))
  pen <- lam > 0
  sd <- sqrt(diag(V))
  res <- data.frame(estimate = bbar, std.error = sd, statistic = bbar / sd,
                    p.value = NA_real_, conf.low = NA_real_, conf.high = NA_real_,
                    vlo = -Inf, vup = Inf, p_one_sided = NA_real_)
  for (j in seq_len(k)) {
    t_obs <- z[j] * bbar[j]
    rho <- z * z[j] * V[, j] / V[j, j]
    r <- bbar - V[, j] / V[j, j] * bbar[j]
    bound <- z * (shift - r) / rho
    lo <- pen & rho > 0
    up <- pen & rho < 0
    vlo <- if (any(lo)) max(bound[lo]) else -Inf
    vup <- if (any(up)) min(bound[up]) else Inf
    tails <- tnorm_tails(t_obs, 0, sd[j], vlo, vup)
    ci <- tnorm_interval(t_obs, sd[j], vlo, vup, (1 - level) / 2)
    if (z[j] < 0) ci <- -rev(ci)
    res$vlo[j] <- vlo
    res$vup[j] <- vup
    res$p_one_sided[j] <- exp(tails[["upper"]])
    res$p.value[j] <- min(1, 2 * exp(min(tails)))
    res$conf.low[j] <- ci[1L]
    res$conf.high[j] <- ci[2L]
  }
  res
}

# log(1 - exp(-d)) for d >= 0, accurate for small and large d.
log1mexp <- function(d) {
  ifelse(d <= log(2), log(-expm1(-d)), log1p(-exp(-d)))
}

# The two tails of a truncated Gaussian on the log scale: for X ~ N(mean,
# sd^2) restricted to [a, b], log P(X > t) ("upper") and log P(X < t)
# ("lower"), t clamped to [a, b].  On standardised values both are ratios
# of differences of normal tail areas; they are taken from the tail of the
# normal distribution on the far side of the interval (the upper tail when
# its midpoint is non-negative, the lower otherwise), whose logarithms
# pnorm() gives to full relative accuracy far out, so that nothing
# cancels when the interval lies many standard deviations from the mean:
#   P(X > t) = (Q(t) - Q(b)) / (Q(a) - Q(b)),
#   log(Q(t) - Q(b)) = log Q(t) + log(1 - exp(log Q(b) - log Q(t))).
tnorm_tails <- function(t, mean, sd, a, b) {
  t <- min(max(t, a), b)
  za <- (a - mean) / sd
  zb <- (b - mean) / sd
  zt <- (t - mean) / sd
  if (za == zb) return(c(upper = log(0.5), lower = log(0.5)))
  # the log of the difference of tail areas between x1 < x2 (Inf-safe)
  if (!isTRUE(za + zb < 0)) {
    lq <- function(x) stats::pnorm(x, lower.tail = FALSE, log.p = TRUE)
    ldiff <- function(x1, x2) {
      l1 <- lq(x1)
      l2 <- lq(x2)
      if (l2 == -Inf) l1 else if (l1 == l2) -Inf else l1 + log1mexp(l1 - l2)
    }
  } else {
    lp <- function(x) stats::pnorm(x, log.p = TRUE)
    ldiff <- function(x1, x2) {
      l1 <- lp(x1)
      l2 <- lp(x2)
      if (l1 == -Inf) l2 else if (l1 == l2) -Inf else l2 + log1mexp(l2 - l1)
    }
  }
  den <- ldiff(za, zb)
  c(upper = ldiff(zt, zb) - den, lower = ldiff(za, zt) - den)
}

# The equal-tailed confidence interval for the mean mu of a Gaussian with
# standard deviation sd truncated to [a, b], observed at t: the mu at which
# P(X > t) = tail (lower end) and P(X < t) = tail (upper end).  The first
# tail increases and the second decreases in mu (the family has a monotone
# likelihood ratio); both are solved on the log scale, where they are nearly
# linear far out.  An end further than 1e8 standard deviations from t (as
# when t sits at a finite edge of the interval) is infinite.
tnorm_interval <- function(t, sd, a, b, tail) {
  target <- log(tail)
  lower_end <- function(mu) tnorm_tails(t, mu, sd, a, b)[["upper"]] - target
  upper_end <- function(mu) target - tnorm_tails(t, mu, sd, a, b)[["lower"]]
  c(tnorm_root(lower_end, t, sd), tnorm_root(upper_end, t, sd))
}

# The root of the increasing function g, bracketed from t outwards by steps
# of sd doubling in size, then refined by uniroot().
tnorm_root <- function(g, t, sd) {
  g_t <- g(t)
  if (g_t == 0) return(t)
  dir <- if (g_t < 0) 1 else -1
  inner <- t
  step <- sd
  repeat {
    outer <- t + dir * step
    g_outer <- g(outer)
    if (dir * g_outer >= 0) break
    if (step > 1e8 * sd) return(dir * Inf)
    inner <- outer
    step <- 2 * step
  }
  ends <- sort(c(inner, outer))
  tol <- max(1e-12 * sd, 4 * .Machine$double.eps * max(abs(ends)))
  stats::uniroot(g, ends, tol = tol, maxiter = 1000L)$root
}
