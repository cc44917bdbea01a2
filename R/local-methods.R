# Methods of the local fits ("velkan_local") and of their cross-validation
# ("cv_velkan_local"): coefficients, predictions, survival curves, summaries
# and printing.  The pieces they share are in local-coef.R, local-newdata.R
# and local-predict.R, the pictures in local-plot.R.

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
  obs <- local_rows(object, sw$newx, newz, newoffset, newdata)
  pad_complete(local_predict(object, lapply(s, rep, length(object$z0)), value_names(s), obs$nd,
                             type, times), obs$rows)
}

#' @rdname velkan_local-methods
#' @method survfit velkan_local
#' @export
survfit.velkan_local <- function(formula, s = NULL, newx = NULL, newz = NULL,
                                 newoffset = NULL, newdata = NULL, ...) {
  check_dots("survfit", ...)
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level for the curves")
  obs <- local_rows(formula, newx, newz, newoffset, newdata, curves = TRUE)
  local_survfit(formula, rep(s, length(formula$z0)), obs$nd, s, match.call())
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
  if (!is.null(x$group)) cat(sprintf("Penalty: %s\n\n", penalty_label(x)))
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
#' @order 1
#' @name cv_velkan_local-methods
NULL

#' @rdname cv_velkan_local-methods
#' @method print cv_velkan_local
#' @export
#' @order 2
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
#' @order 4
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
#' @order 5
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
  obs <- local_rows(object$fit, sw$newx, newz, newoffset, newdata)
  pad_complete(local_predict(object$fit, list(sel$per_centre), sel$name, obs$nd, type, times),
               obs$rows)
}

#' @rdname cv_velkan_local-methods
#' @method survfit cv_velkan_local
#' @export
#' @order 6
survfit.cv_velkan_local <- function(formula, s = c("lambda_1se", "lambda_min"), newx = NULL,
                                    newz = NULL, newoffset = NULL, newdata = NULL, ...) {
  check_dots("survfit", ...)
  sel <- cv_local_s(formula, s)
  if (is.null(sel$per_centre))
    return(survfit.velkan_local(formula$fit, s = sel$s, newx = newx, newz = newz,
                                newoffset = newoffset, newdata = newdata))
  obs <- local_rows(formula$fit, newx, newz, newoffset, newdata, curves = TRUE)
  local_survfit(formula$fit, sel$per_centre, obs$nd, sel$name, match.call())
}

#' @rdname cv_velkan_local-methods
#' @method summary cv_velkan_local
#' @export
#' @order 7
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
#' @order 8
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
