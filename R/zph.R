# A test of proportional hazards for the model of one penalty level, as
# survival::cox.zph() computes it for a Cox model held at its coefficients:
# the score test, at gamma = 0, of the model with the time-varying effects
# beta_j + gamma_j g(t) (Grambsch & Therneau 1994), and the scaled
# Schoenfeld residuals whose smooth against g(t) shows how an effect
# changes with time.

# The "velkan" fit and the single level that a fit, a cross-validation or a
# relaxed cross-validation names by s (and gamma).
named_level <- function(object, s, gamma = NULL) {
  if (inherits(object, "cv_velkan_relaxed")) {
    pick <- relax_pick(object, if (is.null(s)) "lambda_1se" else s, gamma)
    return(list(fit = relax_level_fit(object, pick$lambda, pick$gamma), s = pick$lambda))
  }
  if (!is.null(gamma)) stop_arg("gamma", "is for relaxed cross-validations only")
  if (inherits(object, "cv_velkan")) {
    lambda <- cv_lambda(object, if (is.null(s)) "lambda_1se" else s)
    if (length(lambda) != 1L) stop_arg("s", "must be a single penalty level")
    return(list(fit = object$fit, s = lambda))
  }
  if (!inherits(object, "velkan"))
    stop_arg("object", "must be a \"velkan\", \"cv_velkan\" or \"cv_velkan_relaxed\" object, ",
             "not ", class(object)[1L])
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level")
  list(fit = object, s = s)
}

#' Test the proportional-hazards assumption of a selected model
#'
#' The test of [survival::cox.zph()] for the Cox model held at the
#' coefficients of one penalty level, on its active covariates: for each
#' covariate the score test of a coefficient \eqn{\beta_j + \gamma_j g(t)}
#' that changes with a transform \eqn{g} of time (at \eqn{\gamma = 0},
#' with the information of the model's coefficients and the \eqn{\gamma}'s
#' together), and a global test of all of them; and the scaled Schoenfeld
#' residuals, whose smooth against \eqn{g(t)} estimates \eqn{\beta_j(t)}.
#' The result equals `cox.zph(fit, transform = , terms = )` for
#' `fit <- coxph(..., init = beta, control = coxph.control(iter.max = 0))`
#' on the active covariates with the fit's weights, offset, strata,
#' (start, stop] rows and ties (for a fit of a matrix `x`, with
#' `terms = FALSE`: each of its columns is tested alone).
#'
#' The test treats the selected covariates as fixed and uses the
#' information at the level's coefficients (see [residuals.velkan()] for
#' what that means for a penalized level); it is exact for an unpenalised
#' refit (a relaxed fit with `gamma = 0`).
#'
#' @param object A fitted "velkan", "cv_velkan" or "cv_velkan_relaxed"
#'   object.
#' @param s A single penalty level; for a cross-validation `"lambda_1se"`
#'   (the default), `"lambda_min"` or a number.
#' @param transform The transform of time: `"km"` (the default, one minus
#'   the Kaplan-Meier estimate just before each time, unweighted, as
#'   cox.zph takes it), `"rank"`, `"identity"` or `"log"`, or a function of
#'   the times.
#' @param terms For a fit made with a formula: whether to test each term of
#'   the formula (the active columns of a factor together, with as many
#'   degrees of freedom; their scaled residuals combined as cox.zph
#'   combines them) rather than each column alone. A fit of a matrix `x` tests
#'   each of its columns.
#' @param global Whether to add the global test.
#' @param gamma For a relaxed cross-validation, the mixing value (by
#'   default the one chosen with `s`).
#' @return An object of class "velkan_zph" (and "cox.zph", so that the
#'   survival package's `print()` and `[` apply) with `table` (one row per
#'   active covariate or term and `GLOBAL`: `chisq`, `df`, `p`), `x` (the
#'   transformed event times), `time` (the event times), `y` (the scaled
#'   Schoenfeld residuals, one column per covariate or term), `var`
#'   (their variance), `strata` (for a stratified fit), `transform`,
#'   `coefficients` (the level the residuals of each column scatter about
#'   under proportional hazards: the coefficient of a covariate, 1 for a
#'   term of several columns), `s` and `call`.
#' @seealso [residuals.velkan()], [plot.velkan_zph()], [survival::cox.zph()].
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
#'                      "protime")])
#' x <- as.matrix(d[, -(1:2)])
#' fit <- velkan(x, Surv(d$time, d$status == 2))
#' zph <- velkan_zph(fit, s = 0.05)
#' zph
#' plot(zph)
#' @export
velkan_zph <- function(object, s = NULL, transform = "km", terms = TRUE, global = TRUE,
                       gamma = NULL) {
  call <- match.call()
  lv <- named_level(object, s, gamma)
  global <- check_flag(global, "global")
  terms <- check_flag(terms, "terms")
  m <- level_model(lv$fit, lv$s)
  q <- length(m$active)
  if (q == 0L) stop_arg("s", "gives a model without covariates: there is nothing to test")
  # the terms tested: the formula's terms (their active columns together),
  # or every active column alone
  assign <- lv$fit$assign
  asgn <- if (terms && !is.null(assign)) {
    a <- assign[m$active]
    stats::setNames(split(seq_len(q), factor(a, unique(a))),
                    attr(lv$fit$x_terms, "term.labels")[unique(a)])
  } else {
    stats::setNames(as.list(seq_len(q)), colnames(m$x))
  }
  nterm <- length(asgn)
  # rows of weight 0 take no part, neither in the transform of time
  if (any(m$w == 0)) {
    keep <- m$w > 0
    m$x <- m$x[keep, , drop = FALSE]
    m$y <- m$y[keep]
    m$eta <- m$eta[keep]
    m$w <- m$w[keep]
    if (!is.null(m$strata)) m$strata <- structure(m$strata[keep], levels = attr(m$strata, "levels"))
  }
  y <- m$y
  n <- nrow(y)
  yc <- surv_columns(y)
  counting <- yc$counting
  stop <- yc$stop
  status <- yc$status
  event <- status == 1
  if (is.function(transform)) {
    tname <- paste(deparse(substitute(transform)), collapse = "")
    ttimes <- transform(stop)
    if (!is.numeric(ttimes) || length(ttimes) != n || any(!is.finite(ttimes)))
      stop_arg("transform", "must give one finite number per time")
  } else {
    tname <- check_choice(transform, "transform", c("km", "rank", "identity", "log"))
    ttimes <- switch(tname, identity = stop, rank = rank(stop), log = log(stop),
                     km = 1 - km_before(stop, if (counting) yc$start, status))
  }
  gtime <- ttimes - mean(ttimes[event])
  steps <- cox_steps(y, m$x, m$eta, m$w, m$strata, m$efron, info = TRUE)
  G <- length(steps$time)
  g <- numeric(G)
  g[steps$group[event]] <- gtime[event]
  # the information of (beta, gamma): the blocks of the time contributions
  # weighted by 1, g and g^2
  block <- function(a) matrix(colSums(steps$info * a), q, q)
  imat <- rbind(cbind(block(1), block(g)), cbind(block(g), block(g^2)))
  xc <- sweep(m$x, 2L, colSums(m$x * m$w) / sum(m$w))
  schoen <- xc - steps$xmean
  u <- colSums((schoen * (m$w * gtime))[event, , drop = FALSE])
  test <- vapply(asgn, function(j) {
    kk <- c(seq_len(q), q + j)
    uk <- c(numeric(q), u[j])
    sum(solve(imat[kk, kk], uk) * uk)
  }, numeric(1))
  df <- lengths(asgn)
  if (global) {
    uk <- c(numeric(q), u)
    test <- c(test, sum(solve(imat, uk) * uk))
    df <- c(df, q)
  }
  tab <- cbind(chisq = test, df = df, p = stats::pchisq(test, df, lower.tail = FALSE))
  rownames(tab) <- c(names(asgn), if (global) "GLOBAL")

  # the events in cox.zph's order: by stratum and time (ties by row, or by
  # reversed row for (start, stop] data)
  k <- if (is.null(m$strata)) rep(1L, n) else m$strata
  ord <- if (counting) rev(order(-k, -stop)) else order(k, stop)
  ev <- ord[event[ord]]
  # the scaled residuals: per stratum, the Schoenfeld residuals times the
  # inverse of the mean information per event over the covariates that vary
  # in that stratum (others are NA there)
  K <- if (is.null(m$strata)) 1L else length(attr(m$strata, "levels"))
  used <- t(vapply(seq_len(K), function(kk) {
    rows <- which(k == kk)
    varies <- apply(m$x[rows, , drop = FALSE], 2L, function(v) length(unique(v)) > 1L)
    sum(event[rows]) * varies
  }, numeric(q)))
  if (q == 1L) used <- matrix(used, ncol = 1L)
  # the columns of a term count as used where any of them is
  for (j in asgn) if (length(j) > 1L) used[, j] <- apply(used[, j, drop = FALSE], 1L, max)
  wtmat <- matrix(0, q, q)
  for (kk in seq_len(K)) wtmat <- wtmat + outer(used[kk, ], used[kk, ], pmin)
  vmean <- block(1) / ifelse(wtmat == 0, 1, wtmat)
  sresid <- schoen[ev, , drop = FALSE]
  # a term of several columns: its residual is their sum weighted by the
  # coefficients (its share of the linear predictor), scaled to 1
  if (nterm < q) {
    combine <- matrix(0, q, nterm)
    for (i in seq_len(nterm)) {
      j <- asgn[[i]]
      combine[j, i] <- if (length(j) == 1L) 1 else m$beta[j]
    }
    sresid <- sresid %*% combine
    vmean <- t(combine) %*% vmean %*% combine
    used <- used[, vapply(asgn, `[`, integer(1), 1L), drop = FALSE]
  }
  for (kk in seq_len(K)) {
    j <- which(k[ev] == kk)
    vary <- which(used[kk, ] > 0)
    if (length(j) == 0L) next
    if (length(vary) > 0L)
      sresid[j, vary] <- t(solve(vmean[vary, vary, drop = FALSE],
                                 t(sresid[j, vary, drop = FALSE])))
    sresid[j, -vary] <- NA
  }
  centre <- vapply(asgn, function(j) if (length(j) == 1L) m$beta[[j]] else 1, numeric(1))
  sresid <- sresid + rep(centre, each = length(ev))
  dimnames(sresid) <- list(signif(stop[ev], 4), names(asgn))
  out <- list(table = tab, x = unname(ttimes[ev]), time = unname(stop[ev]))
  if (!is.null(m$strata))
    out$strata <- factor(attr(m$strata, "levels")[m$strata[ev]],
                         levels = attr(m$strata, "levels"))
  out$y <- sresid
  out$var <- solve(vmean)
  out$transform <- tname
  out$coefficients <- centre
  out$s <- lv$s
  out$call <- call
  class(out) <- c("velkan_zph", "cox.zph")
  out
}

# The unweighted Kaplan-Meier estimate of all the rows just before each of
# the times `stop` (the risk set at t: start < t <= stop).
km_before <- function(stop, start, status) {
  n <- length(stop)
  b <- hazard_steps(stop, start, status, rep(1, n), rep(1, n), efron = FALSE)
  surv <- cumprod(ifelse(b$n.risk > 0, 1 - b$n.event / b$n.risk, 1))
  c(1, surv)[findInterval(stop, b$time, left.open = TRUE) + 1L]
}

#' Plot the scaled Schoenfeld residuals of a proportional-hazards test
#'
#' For each covariate, its scaled Schoenfeld residuals against the
#' transformed event times, a smoothing spline through them (an estimate of
#' the coefficient as a function of time) and a dashed line at the
#' coefficient of the model: under proportional hazards the smooth stays
#' near the line. The time axis is labelled in the original time units.
#'
#' @param x A "velkan_zph" object from [velkan_zph()].
#' @param covariates Names or indices of the covariates to draw (default
#'   all), one panel each (side by side for up to three).
#' @param resid Whether to draw the residuals themselves.
#' @param df Degrees of freedom of the smoothing spline.
#' @param col Colours of the points and of the smooth.
#' @param xlab,ylab Axis labels (`ylab` one per covariate or recycled).
#' @param ... Further graphical arguments for `plot()`.
#' @return `x`, invisibly.
#' @seealso [velkan_zph()].
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' plot(velkan_zph(fit, s = 0.05), covariates = "bili")
#' @method plot velkan_zph
#' @export
plot.velkan_zph <- function(x, covariates = NULL, resid = TRUE, df = 4, col = c("grey40", 2),
                            xlab = "Time", ylab = NULL, ...) {
  vars <- colnames(x$y)
  which <- if (is.null(covariates)) seq_along(vars) else covariate_index(covariates, vars, "covariates")
  check_number(df, "df", lower = 2)
  col <- rep_len(col, 2L)
  if (is.null(ylab)) ylab <- paste("Beta(t) for", vars[which])
  ylab <- rep_len(ylab, length(which))
  if (length(which) > 1L) {
    k <- length(which)
    old <- graphics::par(mfrow = if (k <= 3L) c(1L, k) else grDevices::n2mfrow(k))
    on.exit(graphics::par(old))
  }
  tx <- x$x
  for (k in seq_along(which)) {
    yy <- x$y[, which[k]]
    keep <- !is.na(yy)
    smooth <- if (length(unique(tx[keep])) > df)
      stats::smooth.spline(tx[keep], yy[keep], df = df)
    grid <- seq(min(tx[keep]), max(tx[keep]), length.out = 80)
    fitted <- if (!is.null(smooth)) stats::predict(smooth, grid)$y
    yr <- range(if (resid) yy[keep], fitted, na.rm = TRUE)
    graphics::plot(range(tx[keep]), yr, type = "n", xlab = xlab, ylab = ylab[k],
                   xaxt = if (x$transform %in% c("identity", "log")) "s" else "n", ...)
    if (!x$transform %in% c("identity", "log")) {
      # labels in time units at the positions of their transforms
      o <- !duplicated(tx)
      at_time <- pretty(range(x$time), n = 6)
      at_time <- at_time[at_time >= min(x$time) & at_time <= max(x$time)]
      graphics::axis(1, at = stats::approx(x$time[o], tx[o], at_time, ties = mean)$y,
                     labels = format(at_time))
    }
    if (resid) graphics::points(tx[keep], yy[keep], col = col[1L], cex = 0.6)
    if (!is.null(fitted)) graphics::lines(grid, fitted, col = col[2L], lwd = 2)
    graphics::abline(h = x$coefficients[which[k]], lty = 2)
  }
  invisible(x)
}
