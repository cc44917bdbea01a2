# Methods of the local fits ("velkan_local") and of their cross-validation
# ("cv_velkan_local"): coefficients at any z and penalty level, predictions,
# printing and the pictures.

# Coefficients of every centre at one penalty level per centre (`s`, length
# the number of centres): a p x (centres) matrix.  Between two levels the
# coefficients are interpolated as in coef.velkan() (linearly in
# log(lambda)); above the first level they are those of the first.  Below
# the last completed level a centre whose path is complete keeps its last
# level, and a centre whose path stopped early has none (NA).
centre_coef <- function(object, s) {
  lambda <- object$lambda
  out <- matrix(NA_real_, length(object$names), length(object$z0),
                dimnames = list(object$names, names(object$beta)))
  for (m in seq_along(object$z0)) {
    nfit <- object$nfit[m]
    if (nfit == 0L || is.na(s[m]) || (nfit < length(lambda) && s[m] < lambda[nfit])) next
    out[, m] <- as.numeric(object$beta[[m]] %*% level_weights(lambda[seq_len(nfit)], s[m]))
  }
  out
}

# The level that plot() and confint() take by default: the middle one of
# the levels that half the fitted centres completed at least, so that after
# paths that stopped early most centres still have coefficients there (the
# middle of the whole sequence when every path is complete).
local_default_s <- function(object) {
  done <- object$nfit[object$nfit > 0L]
  if (!length(done))
    stop("no centre of the fit has coefficients: every centre had fewer than two ",
         "events with positive weight or stopped at its first level", call. = FALSE)
  object$lambda[ceiling(stats::median(done) / 2)]
}

# The penalties asked for, every fitted level by default.
local_s <- function(s, object) {
  s <- check_s(s)
  if (is.null(s)) object$lambda else s
}

# Values of z checked against a fit.  Outside the range of the centres a
# value takes the coefficients (and the baseline) of the nearest centre, with
# a warning: the default centres run from the 5% to the 95% point of z, so
# that the fits at the ends rest on full windows, and a tenth of the
# training rows lies beyond them.
check_newz <- function(z, object, arg = "z") {
  if (!is.numeric(z) || length(z) == 0L || anyNA(z) || any(!is.finite(z)))
    stop_arg(arg, "must hold finite values")
  rng <- range(object$z0)
  outside <- z < rng[1] | z > rng[2]
  if (any(outside))
    warning(sprintf(paste0("%d value%s of '%s' outside the range of the centres, [%s, %s], ",
                           "take%s the coefficients of the nearest centre"),
                    sum(outside), if (sum(outside) > 1L) "s" else "", arg,
                    format(signif(rng[1], 4)), format(signif(rng[2], 4)),
                    if (sum(outside) > 1L) "" else "s"), call. = FALSE)
  as.numeric(z)
}

# Weights that carry the centres to the values z: a (centres) x length(z)
# matrix, linear in z between the neighbouring centres among those marked
# `ok` (that have coefficients), zero for the others; beyond the centres the
# nearest one; a column of NA where no pair of `ok` centres surrounds z.
z_weights <- function(object, ok, z) {
  rng <- range(object$z0)
  W <- matrix(if (any(ok)) 0 else NA_real_, length(object$z0), length(z))
  if (any(ok)) W[ok, ] <- interp_weights(object$z0[ok], pmin(pmax(z, rng[1]), rng[2]))
  W[, colSums(W[ok, , drop = FALSE]) %in% NA] <- NA
  W
}

# Coefficients at the values z for a p x (centres) matrix of the centres'
# coefficients (NA columns for centres without them).
coef_along_z <- function(object, B, z) {
  ok <- !is.na(B[1, ])
  W <- z_weights(object, ok, z)
  out <- if (any(ok)) B[, ok, drop = FALSE] %*% W[ok, , drop = FALSE]
         else matrix(NA_real_, nrow(B), length(z))
  dimnames(out) <- list(rownames(B), value_names(z))
  out
}

# A coef() or predict() call in the order of the days before `s` was the
# second argument everywhere, predict(fit, newx, newz): a matrix or data
# frame given as `s` is the new covariates.
swap_s_newx <- function(s, newx, newz) {
  if ((is.matrix(s) || is.data.frame(s) || inherits(s, "Matrix")) && is.null(newx)) {
    if (is.null(newz)) stop_arg("newz", "must be given with 'newx'")
    return(list(s = NULL, newx = s))
  }
  list(s = s, newx = newx)
}

# The covariates and z of the observations to predict: new ones checked
# against the fit (by name when both have column names, otherwise by
# position), or the training observations when neither is given.
local_newdata <- function(fit, newx, newz, newoffset = NULL) {
  if (is.null(newx) && is.null(newz)) {
    if (is.null(fit$x))
      stop_arg("newx", "must be given: this fit does not keep its training covariates")
  } else if (is.null(newx) || is.null(newz)) {
    stop_arg(if (is.null(newx)) "newx" else "newz",
             "must be given with '", if (is.null(newx)) "newz" else "newx",
             "' (both missing: the training observations)")
  }
  training <- is.null(newx)
  newx <- prepare_newx(fit, if (training) fit$x else newx, sparse = TRUE)
  newz <- check_newz(if (training) fit$z else newz, fit, if (training) "z" else "newz")
  if (length(newz) != nrow(newx))
    stop_arg("newz", sprintf("must hold one value per row of newx (%d), not %d",
                             nrow(newx), length(newz)))
  # the offsets of the linear predictor: the training ones, or new ones, which
  # a fit with an offset needs
  offset <- if (training) fit$offset else newoffset
  if (!training && !is.null(fit$offset) && is.null(newoffset))
    stop_arg("newoffset", "must be given: the fit has an offset")
  if (!is.null(offset) && (!is.numeric(offset) || length(offset) != nrow(newx) ||
                           any(!is.finite(offset))))
    stop_arg("newoffset", sprintf("must hold one finite value per row of newx (%d)",
                                  nrow(newx)))
  list(x = newx, z = newz, offset = offset, training = training)
}

# Per-row results of the training rows padded with NA at the rows that a
# formula fit's na.exclude left out, as predict() of coxph pads them.
local_pad <- function(fit, nd, value) {
  if (isTRUE(nd$training) && inherits(fit$na.action, "exclude"))
    stats::naresid(fit$na.action, value)
  else value
}

# New rows of a formula fit given as a data frame: the covariates and the
# offset built through the fit's terms, and z the variable named for it in
# the call (unless newz gives it), for the rows without missing values
# (`complete`, per row of newdata; the others are padded with NA by
# pad_complete(), and refused for survival `curves`).  Without newdata,
# newx, newz and newoffset as given.
local_frame_rows <- function(fit, newx, newz, newoffset, newdata, curves = FALSE) {
  if (is.null(newdata))
    return(list(newx = newx, newz = newz, newoffset = newoffset, complete = NULL))
  if (is.null(fit$terms))
    stop_arg("newdata", "is for fits made with a formula; give the covariates as 'newx' and their z as 'newz'")
  if (!is.null(newx)) stop_arg("newdata", "and 'newx' must not both be given")
  if (!is.null(newoffset)) stop_arg("newoffset", "is read from the offset() terms of 'newdata'")
  nd <- formula_newdata(fit, newdata)
  z <- if (is.null(newz)) local_z_of(fit, newdata) else newz
  if (length(z) != nrow(newdata))
    stop_arg("newz", sprintf("must hold one value per row of newdata (%d), not %d",
                             nrow(newdata), length(z)))
  complete <- nd$complete & !is.na(z)
  if (curves && !all(complete))
    stop_arg("newdata", "has missing values in row ", which(!complete)[1L],
             ": a survival curve needs every variable")
  x <- nd$x[complete, , drop = FALSE]
  rownames(x) <- nd$rows[complete]
  list(newx = x, newz = z[complete],
       newoffset = if (!is.null(nd$offset)) nd$offset[complete],
       complete = complete, rows = nd$rows)
}

# Per-row results of the complete rows of new data (local_frame_rows())
# padded with NA at the others.
pad_complete <- function(value, rows) {
  if (is.null(rows$complete) || all(rows$complete)) return(value)
  out <- matrix(NA_real_, length(rows$complete), ncol(value),
                dimnames = list(rows$rows, colnames(value)))
  out[rows$complete, ] <- value
  out
}

# The Breslow baseline of every centre at that centre's coefficients B
# (p x centres), with the centre's weights: the cumulative hazard at the
# distinct training times (a times x centres matrix) of linear predictors
# centred on their weighted mean at the centre (`center`, per centre), as
# survival::survfit.coxph() computes it for a weighted Cox model with these
# coefficients.  With start times (a row in the risk sets of (start, stop])
# or Efron's ties the steps are those of the whole-sample curves
# (hazard_steps()).
centre_baselines <- function(fit, B) {
  time <- fit$y[, "time"]
  status <- fit$y[, "status"]
  ut <- sort(unique(time))
  M <- ncol(B)
  H <- matrix(0, length(ut), M)
  center <- rep(NA_real_, M)
  for (m in which(!is.na(B[1, ]))) {
    w <- fit$weights[, m]
    rows <- which(w > 0)
    eta <- as.numeric(fit$x[rows, , drop = FALSE] %*% B[, m])
    if (!is.null(fit$offset)) eta <- eta + fit$offset[rows]
    center[m] <- sum(w[rows] * eta) / sum(w[rows])
    if (!is.null(fit$start) || identical(fit$ties, "efron")) {
      steps <- hazard_steps(time[rows], if (!is.null(fit$start)) fit$start[rows], status[rows],
                            w[rows], exp(eta - center[m]), efron = identical(fit$ties, "efron"))
      H[, m] <- cumhaz_at(steps, ut)
      next
    }
    idx <- match(time[rows], ut)
    risk <- tabulate_weights(idx, w[rows] * exp(eta - center[m]), length(ut))
    dead <- tabulate_weights(idx, w[rows] * status[rows], length(ut))
    at_risk <- rev(cumsum(rev(risk)))
    H[, m] <- cumsum(ifelse(dead > 0, dead / at_risk, 0))
  }
  list(time = ut, cumhaz = H, center = center)
}

tabulate_weights <- function(idx, w, n) {
  out <- numeric(n)
  sums <- rowsum(w, idx, reorder = TRUE)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}

# Cumulative hazards (times x observations) of observations with covariates
# nd$x at their nd$z: the baseline of the centres interpolated along z as the
# coefficients are, times the relative risk at the interpolated
# coefficients.  At a centre this is the curve of the weighted Cox model at
# the centre's coefficients.
local_cumhaz <- function(fit, B, nd) {
  if (!is.null(fit$strata))
    stop("survival curves of a local fit with strata are not available yet: each ",
         "stratum has its own baseline", call. = FALSE)
  base <- centre_baselines(fit, B)
  ok <- !is.na(B[1, ])
  W <- z_weights(fit, ok, nd$z)
  eta <- local_eta(fit, B, nd)
  shift <- exp(outer(-base$center[ok], eta, "+"))
  list(time = base$time, cumhaz = base$cumhaz[, ok, drop = FALSE] %*%
         (W[ok, , drop = FALSE] * shift), eta = eta)
}

# Predictions at one set of per-centre levels `sc` (one level per centre).
local_predict_one <- function(fit, sc, nd, type, times) {
  B <- centre_coef(fit, sc)
  if (type != "survival") {
    eta <- local_eta(fit, B, nd)
    return(if (type == "link") eta else exp(eta))
  }
  ch <- local_cumhaz(fit, B, nd)
  H <- ch$cumhaz[c(NA, seq_along(ch$time))[findInterval(times, ch$time) + 1L], ,
                 drop = FALSE]
  H[is.na(H)] <- 0
  H[, is.na(ch$eta)] <- NA
  out <- t(exp(-H))
  dimnames(out) <- list(rownames(nd$x), format(times))
  out
}

# Predictions at a list of per-centre level vectors, one column each (or, for
# survival, the single one's rows x times matrix).
local_predict <- function(fit, levels, labels, nd, type, times) {
  type <- if (type == "response") "risk" else type
  if (type == "survival") {
    if (length(levels) != 1L)
      stop_arg("s", "must be a single penalty level for survival probabilities")
    return(local_pad(fit, nd, local_predict_one(fit, levels[[1L]], nd, type,
                                                check_times(times))))
  }
  if (!is.null(times)) stop_arg("times", "is only used with type = \"survival\"")
  out <- vapply(levels, function(sc) local_predict_one(fit, sc, nd, type, NULL),
                numeric(nrow(nd$x)))
  local_pad(fit, nd, matrix(out, nrow(nd$x), length(levels),
                            dimnames = list(rownames(nd$x), labels)))
}

local_types <- c("link", "risk", "response", "survival")

# Linear predictors of observations, each with the coefficients at its own
# z, from the centres' coefficients B (p x centres).
local_eta <- function(fit, B, nd) {
  eta <- as.numeric(Matrix::rowSums(nd$x * t(coef_along_z(fit, B, nd$z))))
  if (is.null(nd$offset)) eta else eta + nd$offset
}

#' Coefficients, predictions, curves and pictures of local fits
#'
#' `coef()` gives the coefficients at any values `z` and penalty levels `s`:
#' at each centre they are linear in \eqn{\log\lambda}{log(lambda)} between
#' the fitted levels (as in [coef.velkan()]), and between two neighbouring
#' centres they are linear in `z`. A centre whose path stopped early has no
#' coefficients below its last completed level (`NA`, and so are the values
#' of `z` next to it); a centre that completed its path keeps its last level
#' below the smallest \eqn{\lambda}. A value of `z` outside the range of the
#' centres takes the coefficients of the nearest centre, with a warning: the
#' default centres run from the 5% to the 95% point of `z`, so about a tenth
#' of the training observations lie beyond them.
#'
#' `predict()` gives the linear predictor \eqn{x_i\beta(z_i)} of new
#' observations, each at its own `newz`, the relative risk
#' \eqn{\exp(x_i\beta(z_i))}{exp(x_i beta(z_i))} (`"risk"`, or `"response"`
#' as in glmnet), or survival probabilities. Without `newx` and `newz` it
#' predicts the training observations.
#'
#' `survfit()` gives survival curves. At a centre \eqn{z_0} the baseline is
#' the Breslow estimate of the kernel-weighted data at the centre's
#' coefficients,
#' \deqn{\hat H_{z_0}(t) = \sum_{t_i \le t} \frac{\sum_{k: t_k = t_i} w_k d_k}{\sum_{k: t_k \ge t_i} w_k \exp(x_k\hat\beta(z_0))},}{H(t; z0) = sum over event times t_i <= t of (weighted events at t_i) / sum_{k: t_k >= t_i} w_k exp(x_k beta(z0)),}
#' which is what [survival::survfit.coxph()] gives for `coxph(..., weights =
#' w)` with these coefficients. For (start, stop] data the risk set at
#' \eqn{t_i} holds the rows with start < \eqn{t_i} <= stop, and with `ties =
#' "efron"` the increments are Efron's, as `survfit.coxph()` takes them
#' from such a fit. Between two centres the baseline is
#' interpolated in `z` as the coefficients are, and the curve of an
#' observation is \eqn{\exp(-\hat H_{z}(t)\exp(x\beta(z)))}{exp(-H(t; z)
#' exp(x beta(z)))}. No confidence bands are given.
#'
#' `summary()` lists the centres (observations, events, how each path ended)
#' and, at a level `s`, the covariates with a non-zero coefficient at some
#' centre.
#'
#' `plot()` draws the coefficients at one penalty level (or one level per
#' centre) as functions of the centre \eqn{z_0} (the varying-coefficient
#' picture), with the values of `z` in the data as a rug and the legend to
#' the right of the curves.
#'
#' @param object,x,formula A "velkan_local" fit (`formula` is the name of
#'   the argument of the generic [survival::survfit()]).
#' @param s Penalty levels. Default: the fitted sequence. For `type =
#'   "survival"`, `survfit()` and `summary()` one level; for `plot()` one
#'   level or one per centre, by default the middle one of the levels that
#'   half the fitted centres completed at least (of the whole sequence when
#'   no path stopped early).
#' @param z Values of the variable along which the effects vary. Default: the
#'   centres.
#' @param newx Covariates of new observations (a matrix or data frame with the
#'   columns of the fitted `x`). Missing, with `newz` missing too: the
#'   training observations.
#' @param newz The value of `z` of each new observation.
#' @param type `"link"` for the linear predictor, `"risk"` (or `"response"`)
#'   for its exponential, `"survival"` for survival probabilities at `times`.
#' @param times Non-negative times at which `type = "survival"` evaluates the
#'   survival curves.
#' @param newoffset The offsets of the new observations, needed when the fit
#'   has an offset (the training observations use their own). Survival
#'   curves of a fit with strata are not available.
#' @param newdata For a fit made with a formula: a data frame from which the
#'   covariates and the offset are built through the fit's terms, and `z`
#'   read from the variable named for it in the call (unless `newz` gives
#'   it), instead of `newx`, `newz` and `newoffset`. Rows with missing
#'   values give `NA` (survival curves need every row complete).
#' @param covariates Names or indices of the covariates to draw. Default:
#'   those with a non-zero coefficient at some centre.
#' @param col,lty,pch Colours, line types and symbols, one per covariate.
#' @param legend Whether to draw a legend of the covariates.
#' @param ... For `plot()`, graphical parameters passed to
#'   [graphics::matplot()] (`main`, `xlab`, `ylab`, `ylim`, `lwd`, ...);
#'   for the other methods not used (an error).
#' @return `coef()`: with one level `s`, a p x length(`z`) matrix, otherwise a
#'   p x length(`z`) x length(`s`) array. `predict()`: a matrix with one row
#'   per observation and one column per level, or for `type = "survival"`
#'   one column per time. `survfit()`: an object of class "survfit" (and
#'   "survfitcox") with one curve per observation, whose `time` are the
#'   distinct training times and `n.risk`, `n.event`, `n.censor` the
#'   unweighted counts of all training observations. `summary()`: an object
#'   of class "summary.velkan_local". `plot()`: the drawn coefficients
#'   (covariates x centres), invisibly, with the legend's box (as
#'   [graphics::legend()] returns it) as attribute "legend".
#' @seealso [velkan_local()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno")])
#' y <- Surv(d$time, d$status == 2)
#' lf <- velkan_local(x, y, z = d$age, bandwidth = 10, nlambda = 30)
#' coef(lf, 0.02, z = c(55, 65))
#' predict(lf, 0.02, x[1:4, ], newz = d$age[1:4])
#' predict(lf, 0.02, x[1:4, ], newz = d$age[1:4], type = "survival",
#'         times = c(180, 365))
#' sf <- survfit(lf, s = 0.02, newx = x[1:2, ], newz = c(55, 70))
#' plot(sf, col = 1:2)
#' summary(lf, s = 0.02)
#' plot(lf, s = 0.02, main = "Effects along age")
#' @name velkan_local-methods
NULL

#' @rdname velkan_local-methods
#' @export
coef.velkan_local <- function(object, s = NULL, z = NULL, ...) {
  check_dots("coef", ...)
  s <- local_s(s, object)
  z <- if (is.null(z)) object$z0 else check_newz(z, object)
  out <- vapply(s, function(v)
    coef_along_z(object, centre_coef(object, rep(v, length(object$z0))), z),
    matrix(0, length(object$names), length(z)))
  dim(out) <- c(length(object$names), length(z), length(s))
  dimnames(out) <- list(names(object$center), value_names(z), value_names(s))
  if (length(s) == 1L) matrix(out, dim(out)[1], dim(out)[2], dimnames = dimnames(out)[1:2])
  else out
}

#' @rdname velkan_local-methods
#' @export
predict.velkan_local <- function(object, s = NULL, newx = NULL, newz = NULL,
                                 type = c("link", "risk", "response", "survival"),
                                 times = NULL, newoffset = NULL, newdata = NULL, ...) {
  check_dots("predict", ...)
  type <- check_choice(type, "type", local_types)
  sw <- swap_s_newx(s, newx, newz)
  s <- local_s(sw$s, object)
  rows <- local_frame_rows(object, sw$newx, newz, newoffset, newdata)
  nd <- local_newdata(object, rows$newx, rows$newz, rows$newoffset)
  pad_complete(local_predict(object, lapply(s, rep, length(object$z0)), value_names(s), nd,
                             type, times), rows)
}

#' @rdname velkan_local-methods
#' @method survfit velkan_local
#' @export
survfit.velkan_local <- function(formula, s = NULL, newx = NULL, newz = NULL,
                                 newoffset = NULL, newdata = NULL, ...) {
  check_dots("survfit", ...)
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level for the curves")
  rows <- local_frame_rows(formula, newx, newz, newoffset, newdata, curves = TRUE)
  local_survfit(formula, rep(s, length(formula$z0)), rows$newx, rows$newz, s, match.call(),
                rows$newoffset)
}

# The "survfit" object of a local fit at per-centre levels `sc`.
local_survfit <- function(fit, sc, newx, newz, s, call, newoffset = NULL) {
  nd <- local_newdata(fit, newx, newz, newoffset)
  ch <- local_cumhaz(fit, centre_coef(fit, sc), nd)
  cumhaz <- ch$cumhaz
  cumhaz[, is.na(ch$eta)] <- NA
  colnames(cumhaz) <- rownames(nd$x)
  surv <- exp(-cumhaz)
  if (ncol(surv) == 1L) {
    surv <- surv[, 1L]
    cumhaz <- cumhaz[, 1L]
  }
  time <- fit$y[, "time"]
  idx <- match(time, ch$time)
  nt <- length(ch$time)
  status <- fit$y[, "status"]
  out <- list(n = nrow(fit$y), time = ch$time,
              n.risk = rev(cumsum(rev(tabulate(idx, nbins = nt)))),
              n.event = tabulate(idx[status == 1], nbins = nt),
              n.censor = tabulate(idx[status == 0], nbins = nt), surv = surv,
              cumhaz = cumhaz, type = "right", conf.type = "none", s = s, call = call)
  class(out) <- c("survfitcox", "survfit")
  out
}

#' @rdname velkan_local-methods
#' @method summary velkan_local
#' @export
summary.velkan_local <- function(object, s = NULL, ...) {
  check_dots("summary", ...)
  s <- check_s(s, single = TRUE)
  local_summary(object, if (!is.null(s)) rep(s, length(object$z0)),
                if (!is.null(s)) format(signif(s, 4)))
}

# The summary of a local fit, with the coefficients at per-centre levels sc.
local_summary <- function(fit, sc, level) {
  coefs <- NULL
  if (!is.null(sc)) {
    B <- centre_coef(fit, sc)
    coefs <- B[rowSums(B != 0, na.rm = TRUE) > 0, , drop = FALSE]
  }
  centres <- data.frame(z0 = fit$z0, nobs = unname(fit$nobs), events = unname(fit$nevent),
                        levels = unname(fit$nfit), status = unname(fit$status),
                        row.names = NULL)
  if (!is.null(sc)) centres$lambda <- sc
  out <- list(call = fit$call, n = nrow(fit$y), nevent = sum(fit$y[, "status"]),
              zname = if (is.null(fit$zname)) "z" else fit$zname, kernel = fit$kernel,
              bandwidth = fit$bandwidth, alpha = fit$alpha, nlambda = length(fit$lambda),
              lambda_range = range(fit$lambda), centres = centres, level = level,
              coefficients = coefs)
  class(out) <- "summary.velkan_local"
  out
}

#' @rdname velkan_local-methods
#' @param digits Significant digits to print.
#' @method print summary.velkan_local
#' @export
print.summary.velkan_local <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d observations, %d events; local fits along %s, %s kernel, bandwidth %s\n",
              x$n, as.integer(x$nevent), x$zname, x$kernel,
              format(signif(x$bandwidth, digits))))
  cat(sprintf("alpha = %s, %d levels, lambda from %s down to %s\n\n", format(x$alpha),
              x$nlambda, format(signif(x$lambda_range[2L], digits)),
              format(signif(x$lambda_range[1L], digits))))
  tab <- x$centres
  tab$z0 <- signif(tab$z0, digits)
  if (!is.null(tab$lambda)) tab$lambda <- signif(tab$lambda, digits)
  print(tab, row.names = FALSE)
  if (!is.null(x$coefficients)) {
    cat(sprintf("\nCoefficients at %s (covariates non-zero at some centre):\n", x$level))
    if (nrow(x$coefficients) == 0L) cat("none\n")
    else print(signif(x$coefficients, digits))
  }
  invisible(x)
}

#' @rdname velkan_local-methods
#' @method print velkan_local
#' @export
print.velkan_local <- function(x, ...) {
  cat(sprintf("Local penalized Cox fit along %s: %s kernel, bandwidth %s\n",
              if (is.null(x$zname)) "z" else x$zname, x$kernel, format(signif(x$bandwidth, 4))))
  L <- length(x$lambda)
  cat(sprintf("%d centres, %d penalty levels (%s to %s), alpha = %s%s\n\n",
              length(x$z0), L, format(signif(x$lambda[1], 3)),
              format(signif(x$lambda[L], 3)), format(x$alpha),
              if (is.null(x$network)) "" else sprintf(", network of %g edges", x$network$nedge)))
  last <- function(M) vapply(seq_along(x$nfit), function(m)
    if (x$nfit[m] > 0L) M[x$nfit[m], m] else NA_real_, 0)
  tab <- data.frame(z0 = signif(x$z0, 4), nobs = x$nobs, events = x$nevent,
                    levels = x$nfit, df = as.integer(last(x$df)),
                    dev_ratio = round(last(x$dev_ratio), 3), status = x$status,
                    row.names = NULL, check.names = FALSE)
  print(tab, row.names = FALSE)
  cat("(df and dev_ratio at the last completed level)\n")
  invisible(x)
}

#' @rdname velkan_local-methods
#' @export
plot.velkan_local <- function(x, s = NULL, covariates = NULL, col = NULL, lty = 1,
                              pch = 16, legend = TRUE, ...) {
  M <- length(x$z0)
  if (is.null(s)) s <- local_default_s(x)
  if (!is.numeric(s) || !(length(s) %in% c(1L, M)) || anyNA(s) || any(s <= 0))
    stop_arg("s", sprintf("must be one positive penalty level, or one per centre (%d)", M))
  # a fit with bootstrap resamples draws its bands (see confint.velkan_local()),
  # at one level or at each centre's own
  if (!is.null(x$bootstrap)) {
    bands <- if (length(s) == 1L) confint(x, s = s)
             else local_bands(x, NULL, 0.95, s, NULL, stats::setNames(s, value_names(x$z0)))
    return(invisible(plot(bands, covariates = covariates, col = col, ...)))
  }
  B <- centre_coef(x, rep_len(s, M))
  if (all(is.na(B)))
    stop_arg("s", "is below the levels that every centre completed: no centre has ",
             "coefficients to draw there")
  vars <- rownames(B)
  if (is.null(covariates)) {
    covariates <- which(rowSums(abs(B) > 0, na.rm = TRUE) > 0)
    if (length(covariates) == 0L) covariates <- seq_along(vars)
  } else if (is.character(covariates)) {
    miss <- setdiff(covariates, vars)
    if (length(miss)) stop_arg("covariates", "names no covariate of the fit: ",
                               paste(miss, collapse = ", "))
    covariates <- match(covariates, vars)
  } else if (!is.numeric(covariates) || anyNA(covariates) ||
             any(covariates < 1 | covariates > length(vars))) {
    stop_arg("covariates", sprintf("must be names or indices in 1 ... %d", length(vars)))
  }
  B <- B[covariates, , drop = FALSE]
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(covariates), 2L), "Dark 3")
  col <- rep_len(col, length(covariates))
  zname <- if (is.null(x$zname)) "z" else x$zname
  main <- if (length(s) == 1L) sprintf("Local coefficients at lambda = %s", format(signif(s, 3)))
          else "Local coefficients at each centre's level"
  args <- utils::modifyList(list(type = "b", lty = lty, pch = pch, col = col, xlab = zname,
                                 ylab = "coefficient", main = main), list(...))
  if (legend) {
    # room to the right of the plot region for the legend, so that it never
    # covers a curve
    width <- max(graphics::strwidth(vars[covariates], units = "inches", cex = 0.8)) + 0.45
    mar <- graphics::par("mar")
    old <- graphics::par(mar = c(mar[1:3], max(mar[4], width / graphics::par("csi") + 1)))
    on.exit(graphics::par(old))
  }
  do.call(graphics::matplot, c(list(x$z0, t(B)), args))
  graphics::abline(h = 0, lty = 3, col = "grey50")
  inside <- x$z >= min(x$z0) & x$z <= max(x$z0)
  graphics::rug(x$z[inside], col = "grey60")
  if (legend) {
    usr <- graphics::par("usr")
    box <- graphics::legend(usr[2L], usr[4L], legend = vars[covariates], col = col,
                            lty = lty, pch = pch, bty = "n", cex = 0.8, xpd = TRUE)
    attr(B, "legend") <- box$rect
  }
  invisible(B)
}

#' Methods of cross-validated local fits
#'
#' `plot()` draws the total cross-validated score against the bandwidth
#' (`type = "bandwidth"`, the default when several bandwidths were
#' compared), the cross-validation curve of every centre at one bandwidth
#' (`type = "curve"`: the cross-validated deviance per weighted event, or
#' the concordance, against \eqn{\log\lambda}{log(lambda)} with one standard
#' error bars, and the levels `lambda_min` (dotted) and `lambda_1se`
#' (dashed)), or the coefficients of the refit with each centre at its own
#' chosen level (`type = "coefficients"`, see [plot.velkan_local()]).
#'
#' `coef()`, `predict()`, `survfit()` and `summary()` use the refit at the
#' chosen bandwidth; with `s = "lambda_1se"` (the default, as in glmnet) or
#' `"lambda_min"` each centre is taken at its own chosen level before the
#' coefficients are interpolated in `z`.
#'
#' @param x,object,formula A "cv_velkan_local" object.
#' @param type For `plot()`: `"bandwidth"`, `"curve"` or `"coefficients"`;
#'   for `predict()` as for [predict.velkan_local()].
#' @param bandwidth The bandwidth whose curves `type = "curve"` draws.
#'   Default: the chosen one.
#' @param z,newx,newz,times,newoffset,newdata As for [coef.velkan_local()] and
#'   [predict.velkan_local()].
#' @param s `"lambda_1se"` (the default), `"lambda_min"`, or numeric levels.
#' @param digits Significant digits to print.
#' @param ... Graphical parameters for `plot()`; for the other methods not
#'   used (an error).
#' @return `plot()` returns `x` invisibly; `coef()`, `predict()` and
#'   `survfit()` as for "velkan_local" fits; `summary()` an object of class
#'   "summary.cv_velkan_local".
#' @seealso [cv_velkan_local()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno")])
#' y <- Surv(d$time, d$status == 2)
#' set.seed(2)
#' cvf <- cv_velkan_local(x, y, z = d$age, z0 = c(55, 62, 69), bandwidth = c(10, 20),
#'                        nfolds = 5, nlambda = 20)
#' summary(cvf)
#' coef(cvf, z = 60)
#' predict(cvf, newx = x[1:3, ], newz = c(58, 62, 66), type = "risk")
#' plot(cvf, type = "coefficients")
#' @name cv_velkan_local-methods
NULL

#' @rdname cv_velkan_local-methods
#' @method print cv_velkan_local
#' @export
print.cv_velkan_local <- function(x, ...) {
  check_dots("print", ...)
  fit <- x$fit
  C <- identical(x$type_measure, "C")
  cat(sprintf("Cross-validated local penalized Cox fit along %s: %s kernel, %d folds, %s\n\n",
              if (is.null(fit$zname)) "z" else fit$zname, x$kernel,
              length(unique(x$foldid)), if (C) "concordance" else "deviance"))
  tab <- data.frame(bandwidth = signif(x$bandwidth, 4),
                    score = signif(if (C) x$concordance else x$deviance, 5),
                    chosen = ifelse(x$bandwidth == x$bandwidth_min, "<-", ""))
  names(tab)[2] <- if (C) "mean best C" else "deviance - null"
  names(tab)[3] <- ""
  print(tab, row.names = FALSE)
  b <- match(x$bandwidth_min, x$bandwidth)
  cat(sprintf("\nPer centre at bandwidth %s:\n", format(signif(x$bandwidth_min, 4))))
  tab <- data.frame(z0 = signif(x$z0, 4), lambda_min = signif(x$lambda_min[, b], 3),
                    lambda_1se = signif(x$lambda_1se[, b], 3),
                    best = signif(x$cvm_min[, b], 5),
                    null = signif(x$cvm_null[, b], 5), status = fit$status)
  names(tab)[4:5] <- if (C) c("C_max", "C_null") else c("cvm_min", "cvm_null")
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname cv_velkan_local-methods
#' @export
plot.cv_velkan_local <- function(x, type = NULL, bandwidth = x$bandwidth_min,
                                 s = c("lambda_1se", "lambda_min"), ...) {
  if (is.null(type)) type <- if (length(x$bandwidth) > 1L) "bandwidth" else "curve"
  type <- check_choice(type, "type", c("bandwidth", "curve", "coefficients"))
  C <- identical(x$type_measure, "C")
  if (type == "coefficients") {
    sel <- cv_local_s(x, s)
    if (is.null(sel$per_centre)) return(invisible(graphics::plot(x$fit, s = sel$s, ...)))
    args <- utils::modifyList(list(main = sprintf("Local coefficients at each centre's %s",
                                                  sel$name)), list(...))
    return(invisible(do.call(graphics::plot, c(list(x$fit, s = sel$per_centre), args))))
  }
  if (type == "bandwidth") {
    score <- if (C) x$concordance else x$deviance
    if (all(is.na(score))) stop("no bandwidth has a cross-validated score to draw",
                                call. = FALSE)
    chosen <- x$bandwidth == x$bandwidth_min
    args <- utils::modifyList(list(
      type = "b", pch = 16, log = "x", xlab = "bandwidth (log scale)",
      ylab = if (C) "concordance at lambda_min, mean over the centres"
             else "cv deviance - null, summed over the centres",
      main = sprintf("Bandwidth choice (%s is better)", if (C) "higher" else "lower")),
      list(...))
    do.call(graphics::plot, c(list(x$bandwidth, score), args))
    graphics::points(x$bandwidth[chosen], score[chosen], pch = 1, cex = 2, col = "red")
    graphics::abline(v = x$bandwidth_min, lty = 3, col = "red")
    return(invisible(x))
  }
  b <- match(bandwidth, x$bandwidth)
  if (length(bandwidth) != 1L || is.na(b))
    stop_arg("bandwidth", "must be one of the bandwidths compared")
  M <- length(x$z0)
  old <- graphics::par(mfrow = grDevices::n2mfrow(M), mar = c(2.5, 2.5, 1.8, 0.5),
                       oma = c(2, 2, 2.5, 0), mgp = c(1.5, 0.5, 0))
  on.exit(graphics::par(old))
  ll <- log(x$lambda)
  for (m in seq_len(M)) {
    cvm <- x$cvm[, m, b]
    sd <- ifelse(is.na(x$cvsd[, m, b]), 0, x$cvsd[, m, b])
    title <- sprintf("%s = %s", if (is.null(x$fit$zname)) "z0" else x$fit$zname,
                     format(signif(x$z0[m], 4)))
    if (all(is.na(cvm))) {
      graphics::plot.new()
      graphics::title(main = title, cex.main = 0.9)
      graphics::text(0.5, 0.5, "no curve", col = "grey40")
      next
    }
    rng <- range(c(cvm - sd, cvm + sd), na.rm = TRUE)
    graphics::plot(ll, cvm, type = "n", ylim = rng, xlab = "", ylab = "", ...)
    graphics::title(main = title, cex.main = 0.9)
    graphics::segments(ll, cvm - sd, ll, cvm + sd, col = "grey70")
    graphics::points(ll, cvm, pch = 20, col = "red", cex = 0.6)
    graphics::abline(v = log(x$lambda_min[m, b]), lty = 3)
    graphics::abline(v = log(x$lambda_1se[m, b]), lty = 2)
  }
  graphics::mtext("log(lambda)", side = 1, outer = TRUE, line = 0.5)
  graphics::mtext(if (C) "cross-validated concordance"
                  else "cross-validated deviance per weighted event",
                  side = 2, outer = TRUE, line = 0.5)
  graphics::mtext(sprintf("Cross-validation per centre, bandwidth %s",
                          format(signif(x$bandwidth[b], 4))), side = 3, outer = TRUE,
                  line = 0.8, font = 2)
  invisible(x)
}

# The level of every centre that `s` asks for: per-centre chosen levels of
# the cross-validation, or numeric levels for all.
cv_local_s <- function(object, s) {
  b <- match(object$bandwidth_min, object$bandwidth)
  if (is.character(s) || is.null(s)) {
    s <- check_choice(if (is.null(s)) "lambda_1se" else s, "s",
                      c("lambda_1se", "lambda_min"))
    return(list(per_centre = object[[s]][, b], name = s))
  }
  list(s = check_s(s))
}

#' @rdname cv_velkan_local-methods
#' @export
coef.cv_velkan_local <- function(object, s = c("lambda_1se", "lambda_min"), z = NULL, ...) {
  check_dots("coef", ...)
  sel <- cv_local_s(object, s)
  if (is.null(sel$per_centre)) return(stats::coef(object$fit, s = sel$s, z = z))
  fit <- object$fit
  z <- if (is.null(z)) fit$z0 else check_newz(z, fit)
  coef_along_z(fit, centre_coef(fit, sel$per_centre), z)
}

#' @rdname cv_velkan_local-methods
#' @export
predict.cv_velkan_local <- function(object, s = c("lambda_1se", "lambda_min"), newx = NULL,
                                    newz = NULL,
                                    type = c("link", "risk", "response", "survival"),
                                    times = NULL, newoffset = NULL, newdata = NULL, ...) {
  check_dots("predict", ...)
  sw <- swap_s_newx(s, newx, newz)
  sel <- cv_local_s(object, sw$s)
  if (is.null(sel$per_centre))
    return(stats::predict(object$fit, s = sel$s, newx = sw$newx, newz = newz, type = type,
                          times = times, newoffset = newoffset, newdata = newdata))
  type <- check_choice(type, "type", local_types)
  rows <- local_frame_rows(object$fit, sw$newx, newz, newoffset, newdata)
  nd <- local_newdata(object$fit, rows$newx, rows$newz, rows$newoffset)
  pad_complete(local_predict(object$fit, list(sel$per_centre), sel$name, nd, type, times),
               rows)
}

#' @rdname cv_velkan_local-methods
#' @method survfit cv_velkan_local
#' @export
survfit.cv_velkan_local <- function(formula, s = c("lambda_1se", "lambda_min"), newx = NULL,
                                    newz = NULL, newoffset = NULL, newdata = NULL, ...) {
  check_dots("survfit", ...)
  sel <- cv_local_s(formula, s)
  if (is.null(sel$per_centre))
    return(survfit.velkan_local(formula$fit, s = sel$s, newx = newx, newz = newz,
                                newoffset = newoffset, newdata = newdata))
  rows <- local_frame_rows(formula$fit, newx, newz, newoffset, newdata, curves = TRUE)
  local_survfit(formula$fit, sel$per_centre, rows$newx, rows$newz, sel$name, match.call(),
                rows$newoffset)
}

#' @rdname cv_velkan_local-methods
#' @method summary cv_velkan_local
#' @export
summary.cv_velkan_local <- function(object, s = c("lambda_1se", "lambda_min"), ...) {
  check_dots("summary", ...)
  sel <- cv_local_s(object, s)
  sc <- if (is.null(sel$per_centre)) {
    if (length(sel$s) != 1L) stop_arg("s", "must be a single penalty level")
    rep(sel$s, length(object$z0))
  } else sel$per_centre
  out <- local_summary(object$fit, sc, if (is.null(sel$name)) format(signif(sel$s, 4))
                                       else paste("each centre's", sel$name))
  b <- match(object$bandwidth_min, object$bandwidth)
  out$centres$cv_best <- object$cvm_min[, b]
  out$type_measure <- if (is.null(object$type_measure)) "deviance" else object$type_measure
  out$nfolds <- length(unique(object$foldid))
  out$bandwidths <- data.frame(
    bandwidth = object$bandwidth,
    score = if (out$type_measure == "C") object$concordance else object$deviance,
    chosen = object$bandwidth == object$bandwidth_min)
  class(out) <- c("summary.cv_velkan_local", class(out))
  out
}

#' @rdname cv_velkan_local-methods
#' @method print summary.cv_velkan_local
#' @export
print.summary.cv_velkan_local <- function(x, digits = max(3L, getOption("digits") - 3L),
                                          ...) {
  cat(sprintf("\n%d-fold cross-validation by %s over %d bandwidth%s:\n", x$nfolds,
              if (x$type_measure == "C") "concordance (higher is better)"
              else "deviance (lower is better)",
              nrow(x$bandwidths), if (nrow(x$bandwidths) > 1L) "s" else ""))
  tab <- x$bandwidths
  tab$bandwidth <- signif(tab$bandwidth, digits)
  tab$score <- signif(tab$score, digits)
  tab$chosen <- ifelse(tab$chosen, "<-", "")
  names(tab)[3] <- ""
  print(tab, row.names = FALSE)
  NextMethod()
}
