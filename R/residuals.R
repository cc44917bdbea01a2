# Residuals of a fitted path at one penalty level: those of the Cox model
# held at that level's coefficients, as survival's residuals.coxph() defines
# them (Therneau & Grambsch 2000, chapters 4 and 6), with the case weights,
# offsets, strata, (start, stop] rows and tie handling of the fit.  The
# covariates of the per-covariate residuals are the level's active set: the
# selected model.

# The risk-set sums of a Cox model and what every residual is made of.
#   y       a "Surv" object of n rows (right-censored or counting process)
#   x       n x q covariates (q may be 0), centred here for accuracy
#   eta     the n linear predictors (offset included)
#   w       n case weights; strata n stratum codes or NULL
#   efron   Efron's handling of tied events (else Breslow's)
#   info    whether to compute the information (q x q per event time)
# In a stratum, the risk set at an event time t holds its rows with
# start < t <= stop.  With d tied events at t, Efron's approximation takes d
# steps k = 0..d-1, each removing the fraction f = k/d of the dying rows'
# risk from the denominator and carrying the mean weight of the dying rows;
# Breslow's takes one step with f = 0 and the whole weight.  Per row the
# result holds `cumhaz`, the hazard integrated over the row's time at risk
# (a dying row gets (1 - f) of each step at its own time), `xhaz` the same
# integral of the risk-weighted mean covariates, `xmean` the mean of the
# steps' weighted means at the row's event time (NA for censored rows); per
# event time (in stratum, time order) `time`, `stratum`, `info` (a
# G x q^2 matrix, the time's contribution to the information) and per row
# `group`, the index of its event time (NA for censored rows).
cox_steps <- function(y, x, eta, w, strata, efron, info = FALSE) {
  n <- length(eta)
  yc <- surv_columns(y)
  stop <- yc$stop
  start <- yc$start
  status <- yc$status
  q <- ncol(x)
  if (q > 0L) x <- sweep(x, 2L, colSums(x * w) / sum(w))
  r <- exp(eta - mean(eta))
  strata <- if (is.null(strata)) rep(1L, n) else as.integer(strata)
  out <- list(cumhaz = numeric(n), xhaz = matrix(0, n, q), xmean = matrix(NA_real_, n, q),
              group = rep(NA_integer_, n), time = numeric(0), stratum = integer(0),
              info = matrix(0, 0L, q * q))
  offset <- 0L
  for (k in sort(unique(strata))) {
    i <- which(strata == k)
    ev <- i[status[i] == 1]
    if (length(ev) == 0L) next
    tg <- sort(unique(stop[ev]))
    G <- length(tg)
    v <- w[i] * r[i]
    xi <- x[i, , drop = FALSE]
    vx <- xi * v
    at_risk <- function(V) tail_sums(V, stop[i], tg) - tail_sums(V, start[i], tg)
    S0 <- at_risk(matrix(v))[, 1L]
    S1 <- at_risk(vx)
    g_ev <- match(stop[ev], tg)
    # rows of weight 0 take no part in the fit: not in Efron's count either
    d <- tabulate(g_ev[w[ev] > 0], G)
    wtsum <- rowsum_full(w[ev], g_ev, G)[, 1L]
    E0 <- rowsum_full(w[ev] * r[ev], g_ev, G)[, 1L]
    E1 <- rowsum_full(x[ev, , drop = FALSE] * (w[ev] * r[ev]), g_ev, G)
    # the steps of every event time
    nd <- if (efron) pmax(d, 1L) else rep(1L, G)
    sg <- rep(seq_len(G), nd)
    f <- if (efron) (sequence(nd) - 1) / nd[sg] else rep(0, length(sg))
    den <- S0[sg] - f * E0[sg]
    meanwt <- wtsum[sg] / nd[sg]
    h <- meanwt / den
    xbar <- (S1[sg, , drop = FALSE] - f * E1[sg, , drop = FALSE]) / den
    haz <- rowsum_full(h, sg, G)[, 1L]
    ehaz <- rowsum_full(h * (1 - f), sg, G)[, 1L]
    xh <- rowsum_full(xbar * h, sg, G)
    exh <- rowsum_full(xbar * (h * (1 - f)), sg, G)
    xmean <- rowsum_full(xbar, sg, G) / nd
    # each row's integral over the event times in (start, stop]; a dying row
    # takes its own time's steps at the reduced weight 1 - f
    hi <- findInterval(stop[i], tg)
    lo <- findInterval(start[i], tg)
    ch <- c(0, cumsum(haz))
    out$cumhaz[i] <- ch[hi + 1L] - ch[lo + 1L]
    if (q > 0L) {
      cx <- rbind(0, apply(xh, 2L, cumsum))
      out$xhaz[i, ] <- cx[hi + 1L, , drop = FALSE] - cx[lo + 1L, , drop = FALSE]
    }
    out$cumhaz[ev] <- out$cumhaz[ev] - (haz - ehaz)[g_ev]
    out$xhaz[ev, ] <- out$xhaz[ev, , drop = FALSE] - (xh - exh)[g_ev, , drop = FALSE]
    out$xmean[ev, ] <- xmean[g_ev, , drop = FALSE]
    out$group[ev] <- offset + g_ev
    if (info && q > 0L) {
      jj <- rep(seq_len(q), q)
      kk <- rep(seq_len(q), each = q)
      S2 <- at_risk(xi[, jj, drop = FALSE] * xi[, kk, drop = FALSE] * v)
      E2 <- rowsum_full(x[ev, jj, drop = FALSE] * x[ev, kk, drop = FALSE] * (w[ev] * r[ev]),
                        g_ev, G)
      step_info <- meanwt * ((S2[sg, , drop = FALSE] - f * E2[sg, , drop = FALSE]) / den -
                               xbar[, jj, drop = FALSE] * xbar[, kk, drop = FALSE])
      out$info <- rbind(out$info, rowsum_full(step_info, sg, G))
    }
    out$time <- c(out$time, tg)
    out$stratum <- c(out$stratum, rep(k, G))
    offset <- offset + G
  }
  out
}

# Sums of the rows of V whose key is at least each value of `at`: a
# length(at) x ncol(V) matrix.
tail_sums <- function(V, key, at) {
  if (ncol(V) == 0L) return(matrix(0, length(at), 0L))
  o <- order(key)
  total <- rbind(apply(V[o, , drop = FALSE], 2L, function(v) rev(cumsum(rev(v)))), 0)
  total <- matrix(total, ncol = ncol(V))
  total[findInterval(at, key[o], left.open = TRUE) + 1L, , drop = FALSE]
}

# rowsum() over the groups 1..G, with a row of zeros for a group without rows.
rowsum_full <- function(v, g, G) {
  v <- as.matrix(v)
  out <- matrix(0, G, ncol(v))
  if (length(g)) out[sort(unique(g)), ] <- rowsum(v, g, reorder = TRUE)
  out
}

# The model of a path at level s: its coefficients, active set, linear
# predictors and the active columns of x.
level_model <- function(object, s) {
  unreached_levels(object, s, refuse = TRUE)
  beta <- path_coef(object, s)[, 1L]
  active <- which(beta != 0)
  x <- .subset2(object, "x")
  if (is.null(x)) stop("the fit does not keep its covariates: no residuals can be computed",
                       call. = FALSE)
  y <- object$y
  n <- nrow(y)
  xa <- as.matrix(x[, active, drop = FALSE])
  colnames(xa) <- names(beta)[active]
  list(beta = beta[active], active = active, x = xa, y = y,
       eta = training_link(object, s)[, 1L],
       w = if (is.null(object$weights)) rep(1, n) else object$weights,
       strata = object$strata, efron = identical(object$ties, "efron"))
}

# The variance of the active coefficients that the model-based residuals and
# standard errors use: the inverse of the information (minus the Hessian of
# the log partial likelihood, with the fit's ties) at the level's
# coefficients, as survival::coxph reports it for a model held there.  For
# the unpenalised refit of an active set (a relaxed fit with gamma = 0) it is
# the usual variance of a Cox model; for a penalized level it ignores the
# penalty and the selection.
level_variance <- function(m, steps = NULL) {
  q <- length(m$active)
  if (q == 0L) return(matrix(0, 0L, 0L))
  if (is.null(steps)) steps <- cox_steps(m$y, m$x, m$eta, m$w, m$strata, m$efron, info = TRUE)
  info <- matrix(colSums(steps$info), q, q)
  v <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(v))
    stop("the information matrix of the active covariates is singular at this level: ",
         "no variance is available", call. = FALSE)
  dimnames(v) <- list(colnames(m$x), colnames(m$x))
  v
}

#' Residuals of a fitted penalized Cox path
#'
#' The residuals of the Cox model held at the coefficients of one penalty
#' level, as [survival::residuals.coxph()] gives them for
#' `coxph(..., init = beta, control = coxph.control(iter.max = 0))` on the
#' level's active covariates, with the fit's case weights, offset, strata,
#' (start, stop] rows and ties (Breslow or Efron).
#'
#' The martingale residual of a row is its event indicator less its
#' expected number of events, \eqn{\delta_i - \exp(\eta_i)\hat\Lambda_0}
#' over its time at risk (the baseline hazard of [survfit.velkan()]);
#' the deviance residual is its symmetrised form. The score residuals (one
#' column per active covariate) are each row's contribution to the score
#' vector, the Schoenfeld residuals (one row per event, in time order within
#' strata, named by the event times) the covariates of the dying row less
#' their risk-weighted mean at its time. `"dfbeta"` is the score residuals
#' times the variance of the coefficients (an approximate change in the
#' coefficients when the row is left out), `"dfbetas"` that divided by the
#' standard errors, and `"scaledsch"` the Schoenfeld residuals times the
#' variance and the number of events, plus the coefficients, whose smooth
#' against time estimates a time-varying coefficient (see [velkan_zph()]).
#'
#' The variance is the one coxph reports for a model held at these
#' coefficients: the inverse of the information (minus the second
#' derivative of the log partial likelihood) of the active covariates at the
#' level's coefficients. For the unpenalised refit of a relaxed fit
#' (`gamma = 0`) this is the usual variance of the Cox model on the selected
#' covariates; for a penalized level it is the variance of the model as if
#' its covariates had been chosen in advance and its coefficients not
#' shrunk.
#'
#' Rows of case weight 0 take no part in the model (coxph refuses them):
#' the residuals of the other rows are those of the fit without them, and
#' theirs are computed at the same baseline and means.
#'
#' @param object A fitted "velkan", "cv_velkan" or "cv_velkan_relaxed"
#'   object.
#' @param s A single penalty level (for a cross-validation:
#'   `"lambda_1se"`, the default, `"lambda_min"` or a number).
#' @param type The type of residual: `"martingale"` (the default),
#'   `"deviance"`, `"score"`, `"schoenfeld"`, `"dfbeta"`, `"dfbetas"` or
#'   `"scaledsch"`.
#' @param collapse Optional vector, one value per row: the residuals of the
#'   rows with the same value are summed (the subjects of (start, stop]
#'   data), as in `residuals.coxph()`.
#' @param weighted Whether to multiply the residuals by the case weights:
#'   by default only `"dfbeta"` and `"dfbetas"` are, as coxph does.
#' @param gamma For a "cv_velkan_relaxed" object: the mixing value (see
#'   [cv_velkan_relaxed]); by default the one chosen with `s`.
#' @param ... Not used: an argument the method does not know is an error.
#' @return For `"martingale"` and `"deviance"` a vector with one value per
#'   row of the training data (in their order; a formula fit with
#'   `na.action = na.exclude` is padded with `NA`); for `"score"`,
#'   `"dfbeta"` and `"dfbetas"` a matrix with one row per training row and
#'   one column per active covariate; for `"schoenfeld"` and `"scaledsch"`
#'   a matrix with one row per event (attribute `strata`: the events per
#'   stratum, for a stratified fit). A single active covariate gives a
#'   vector, as coxph does.
#' @seealso [velkan_zph()], [survival::residuals.coxph()].
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
#'                      "protime")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' fit <- velkan(x, y)
#' mres <- residuals(fit, s = 0.05)
#' plot(d$age, mres, xlab = "age", ylab = "martingale residual")
#' head(residuals(fit, s = 0.05, type = "schoenfeld"))
#' head(residuals(fit, s = 0.05, type = "dfbeta"))
#'
#' # The model chosen by cross-validation, and its proportional-hazards test
#' set.seed(1)
#' cv <- cv_velkan(x, y, nfolds = 5)
#' head(residuals(cv, type = "schoenfeld"))
#' velkan_zph(cv)
#' @method residuals velkan
#' @export
residuals.velkan <- function(object, s = NULL, type = c("martingale", "deviance", "score",
                                                        "schoenfeld", "dfbeta", "dfbetas",
                                                        "scaledsch"),
                             collapse = NULL, weighted = NULL, ...) {
  check_dots("residuals", ...)
  type <- check_choice(type, "type")
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level for the residuals")
  if (is.null(weighted)) weighted <- type %in% c("dfbeta", "dfbetas")
  weighted <- check_flag(weighted, "weighted")
  m <- level_model(object, s)
  per_covariate <- !type %in% c("martingale", "deviance")
  if (per_covariate && length(m$active) == 0L)
    stop_arg("s", "gives a model without covariates: there are no ", type, " residuals")
  steps <- cox_steps(m$y, m$x, m$eta, m$w, m$strata, m$efron,
                     info = type %in% c("dfbeta", "dfbetas", "scaledsch"))
  status <- m$y[, ncol(m$y)]
  risk <- exp(m$eta - mean(m$eta))
  if (type %in% c("schoenfeld", "scaledsch")) {
    if (!is.null(collapse)) stop_arg("collapse", "applies to the per-row residuals, not to ",
                                     type, " residuals")
    return(schoenfeld_rows(m, steps, status, type, weighted))
  }
  if (!per_covariate) {
    rr <- status - risk * steps$cumhaz
    names(rr) <- rownames(m$x)
  } else {
    xc <- sweep(m$x, 2L, colSums(m$x * m$w) / sum(m$w))
    rr <- (status == 1) * (xc - ifelse(is.na(steps$xmean), 0, steps$xmean)) -
      risk * (xc * steps$cumhaz - steps$xhaz)
    dimnames(rr) <- list(rownames(m$x), colnames(m$x))
    if (type %in% c("dfbeta", "dfbetas")) {
      v <- level_variance(m, steps)
      rr <- rr %*% v
      if (type == "dfbetas") rr <- sweep(rr, 2L, sqrt(diag(v)), "/")
    }
  }
  if (weighted) rr <- rr * m$w
  nr <- list(training = TRUE)
  rr <- pad_rows(object, nr, rr)
  status <- pad_rows(object, nr, status)
  if (!is.null(collapse)) {
    if (length(collapse) != NROW(rr) || anyNA(collapse))
      stop_arg("collapse", sprintf("must hold one value per row (%d), without missing values",
                                   NROW(rr)))
    rr <- rowsum(rr, collapse)
    status <- rowsum(status, collapse)[, 1L]
    if (!per_covariate) rr <- stats::setNames(rr[, 1L], rownames(rr))
  }
  if (type == "deviance")
    rr <- sign(rr) * sqrt(-2 * (rr + ifelse(status == 0, 0, status * log(status - rr))))
  if (is.matrix(rr) && ncol(rr) == 1L) rr <- stats::setNames(rr[, 1L], rownames(rr))
  rr
}

# The Schoenfeld residuals (scaled or not) of the events, ordered as coxph
# orders them: by stratum, then time, then row.
schoenfeld_rows <- function(m, steps, status, type, weighted) {
  n <- length(status)
  stop <- m$y[, ncol(m$y) - 1L]
  k <- if (is.null(m$strata)) rep(1L, n) else m$strata
  ord <- order(k, stop, -status)
  ev <- ord[status[ord] == 1]
  xc <- sweep(m$x, 2L, colSums(m$x * m$w) / sum(m$w))
  rr <- xc[ev, , drop = FALSE] - steps$xmean[ev, , drop = FALSE]
  if (weighted) rr <- rr * m$w[ev]
  if (type == "scaledsch") {
    v <- level_variance(m, steps)
    rr <- rr %*% v * length(ev) + rep(m$beta, each = length(ev))
  }
  dimnames(rr) <- list(stop[ev], colnames(m$x))
  if (ncol(rr) == 1L) rr <- stats::setNames(rr[, 1L], stop[ev])
  if (!is.null(m$strata))
    attr(rr, "strata") <- table(factor(attr(m$strata, "levels")[m$strata[ev]],
                                       levels = attr(m$strata, "levels")))
  rr
}

#' @rdname residuals.velkan
#' @method residuals cv_velkan
#' @export
residuals.cv_velkan <- function(object, s = "lambda_1se", ...) {
  stats::residuals(object$fit, s = cv_lambda(object, s), ...)
}

#' @rdname residuals.velkan
#' @method residuals cv_velkan_relaxed
#' @export
residuals.cv_velkan_relaxed <- function(object, s = "lambda_1se", gamma = NULL, ...) {
  pick <- relax_pick(object, s, gamma)
  stats::residuals(relax_level_fit(object, pick$lambda, pick$gamma), s = pick$lambda, ...)
}
