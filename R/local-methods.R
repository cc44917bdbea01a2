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

# The penalties asked for, every fitted level by default.
local_s <- function(s, object) {
  s <- check_s(s)
  if (is.null(s)) object$lambda else s
}

check_newz <- function(z, object, arg = "z") {
  if (!is.numeric(z) || length(z) == 0L || anyNA(z) || any(!is.finite(z)))
    stop_arg(arg, "must hold finite values")
  rng <- range(object$z0)
  if (any(z < rng[1] | z > rng[2]))
    stop_arg(arg, sprintf("must lie within the range of the centres, [%g, %g]",
                          rng[1], rng[2]))
  as.numeric(z)
}

# Coefficients at the values z for a p x (centres) matrix of the centres'
# coefficients: linear in z between neighbouring centres that have
# coefficients; NA where no such pair of centres surrounds z.
coef_along_z <- function(object, B, z) {
  ok <- !is.na(B[1, ])
  out <- if (any(ok)) B[, ok, drop = FALSE] %*% interp_weights(object$z0[ok], z)
         else matrix(NA_real_, nrow(B), length(z))
  dimnames(out) <- list(rownames(B), value_names(z))
  out
}

#' Coefficients, predictions and pictures of local fits
#'
#' `coef()` gives the coefficients at any values `z` inside the range of the
#' centres and any penalty levels `s`: at each centre they are linear in
#' \eqn{\log\lambda}{log(lambda)} between the fitted levels (as in
#' [coef.velkan()]), and between two neighbouring
#' centres they are linear in `z`. A centre whose path stopped early has no
#' coefficients below its last completed level (`NA`, and so are the values
#' of `z` next to it); a centre that completed its path keeps its last level
#' below the smallest \eqn{\lambda}.
#'
#' `predict()` gives the linear predictor \eqn{x_i\beta(z_i)} of new
#' observations, each at its own `newz`, or the relative risk
#' \eqn{\exp(x_i\beta(z_i))}{exp(x_i beta(z_i))}.
#'
#' `plot()` draws the chosen coefficients at one penalty level as functions
#' of the centre \eqn{z_0} (the varying-coefficient picture), with the values
#' of `z` in the data as a rug.
#'
#' @param object,x A "velkan_local" fit.
#' @param z Values of the variable along which the effects vary, inside the
#'   range of the centres. Default: the centres.
#' @param s Penalty levels. Default: the fitted sequence. For `plot()` one
#'   level; by default the middle one of the sequence.
#' @param newx Covariates of new observations (a matrix or data frame with the
#'   columns of the fitted `x`).
#' @param newz The value of `z` of each new observation.
#' @param type `"link"` for the linear predictor, `"risk"` for its
#'   exponential.
#' @param covariates Names or indices of the covariates to draw. Default:
#'   those with a non-zero coefficient at some centre.
#' @param col,lty,pch Colours, line types and symbols, one per covariate.
#' @param legend Whether to draw a legend of the covariates.
#' @param ... Further arguments: for `plot()`, graphical parameters passed to
#'   [graphics::matplot()]; otherwise unused.
#' @return `coef()`: with one level `s`, a p x length(`z`) matrix, otherwise a
#'   p x length(`z`) x length(`s`) array. `predict()`: a matrix with one row
#'   per new observation and one column per level. `plot()`: the drawn
#'   coefficients (covariates x centres), invisibly.
#' @seealso [velkan_local()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno")])
#' y <- Surv(d$time, d$status == 2)
#' lf <- velkan_local(x, y, z = d$age, bandwidth = 10, nlambda = 30)
#' coef(lf, z = c(55, 65), s = 0.02)
#' predict(lf, x[1:4, ], newz = d$age[1:4], s = 0.02)
#' plot(lf, s = 0.02)
#' @name velkan_local-methods
NULL

#' @rdname velkan_local-methods
#' @export
coef.velkan_local <- function(object, z = NULL, s = NULL, ...) {
  s <- local_s(s, object)
  z <- if (is.null(z)) object$z0 else check_newz(z, object)
  out <- vapply(s, function(v)
    coef_along_z(object, centre_coef(object, rep(v, length(object$z0))), z),
    matrix(0, length(object$names), length(z)))
  dim(out) <- c(length(object$names), length(z), length(s))
  dimnames(out) <- list(names(object$center), value_names(z), signif(s, 4))
  if (length(s) == 1L) matrix(out, dim(out)[1], dim(out)[2], dimnames = dimnames(out)[1:2])
  else out
}

#' @rdname velkan_local-methods
#' @export
predict.velkan_local <- function(object, newx, newz, s = NULL,
                                 type = c("link", "risk"), ...) {
  type <- match.arg(type)
  nd <- local_newdata(object, newx, newz)
  s <- local_s(s, object)
  eta <- vapply(s, function(v)
    local_eta(object, centre_coef(object, rep(v, length(object$z0))), nd),
    numeric(nrow(nd$x)))
  eta <- matrix(eta, nrow(nd$x), length(s), dimnames = list(rownames(nd$x), signif(s, 4)))
  if (type == "risk") exp(eta) else eta
}

# New observations checked against a fit: covariates (as for velkan(): by
# name when both have column names, otherwise by position) and their z.
local_newdata <- function(fit, newx, newz) {
  if (missing(newx) || missing(newz))
    stop("predict() of a local fit needs 'newx' and 'newz'", call. = FALSE)
  newx <- prepare_newx(fit, newx)
  newz <- check_newz(newz, fit, "newz")
  if (length(newz) != nrow(newx))
    stop_arg("newz", sprintf("must hold one value per row of newx (%d), not %d",
                             nrow(newx), length(newz)))
  list(x = newx, z = newz)
}

# Linear predictors of new observations, each with the coefficients at its
# own z, from the centres' coefficients B (p x centres).
local_eta <- function(fit, B, nd) rowSums(nd$x * t(coef_along_z(fit, B, nd$z)))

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
  if (is.null(s)) s <- x$lambda[ceiling(length(x$lambda) / 2)]
  if (!is.numeric(s) || length(s) != 1L || is.na(s) || s < 0)
    stop_arg("s", "must be a single non-negative penalty level")
  B <- centre_coef(x, rep(s, length(x$z0)))
  vars <- rownames(B)
  if (is.null(covariates)) {
    covariates <- which(rowSums(abs(B) > 0, na.rm = TRUE) > 0)
    if (length(covariates) == 0L) covariates <- seq_along(vars)
  } else if (is.character(covariates)) {
    miss <- setdiff(covariates, vars)
    if (length(miss)) stop_arg("covariates", "names no covariate of the fit: ",
                               paste(miss, collapse = ", "))
    covariates <- match(covariates, vars)
  } else if (!is.numeric(covariates) || any(covariates < 1 | covariates > length(vars))) {
    stop_arg("covariates", sprintf("must be names or indices in 1 ... %d", length(vars)))
  }
  B <- B[covariates, , drop = FALSE]
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(covariates), 2L), "Dark 3")
  col <- rep_len(col, length(covariates))
  zname <- if (is.null(x$zname)) "z" else x$zname
  graphics::matplot(x$z0, t(B), type = "b", lty = lty, pch = pch, col = col,
                    xlab = zname, ylab = "coefficient",
                    main = sprintf("Local coefficients at lambda = %s", format(signif(s, 3))),
                    ...)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  inside <- x$z >= min(x$z0) & x$z <= max(x$z0)
  graphics::rug(x$z[inside], col = "grey60")
  if (legend)
    graphics::legend("topright", legend = vars[covariates], col = col, lty = lty, pch = pch,
                     bg = grDevices::adjustcolor("white", 0.8), cex = 0.8)
  invisible(B)
}

#' Methods of cross-validated local fits
#'
#' `plot()` draws either the total cross-validated deviance against the
#' bandwidth (`type = "bandwidth"`, the default when several bandwidths were
#' compared), or the cross-validation curve of every centre at one bandwidth
#' (`type = "curve"`): the cross-validated deviance per weighted event against
#' \eqn{\log\lambda}{log(lambda)} with one standard error bars, and the
#' levels `lambda_min` (dotted) and `lambda_1se` (dashed).
#'
#' `coef()` and `predict()` use the refit at the chosen bandwidth; with `s =
#' "lambda_min"` or `"lambda_1se"` each centre is taken at its own chosen
#' level before the coefficients are interpolated in `z`.
#'
#' @param x,object A "cv_velkan_local" object.
#' @param type For `plot()`: `"bandwidth"` or `"curve"`; for `predict()`:
#'   `"link"` or `"risk"`.
#' @param bandwidth The bandwidth whose curves `type = "curve"` draws.
#'   Default: the chosen one.
#' @param z,newx,newz As for [coef.velkan_local()] and
#'   [predict.velkan_local()].
#' @param s `"lambda_min"` (the default), `"lambda_1se"`, or numeric levels.
#' @param ... Graphical parameters for `plot()`, otherwise unused.
#' @return `plot()` returns `x` invisibly; `coef()` and `predict()` as for
#'   "velkan_local" fits.
#' @seealso [cv_velkan_local()]
#' @name cv_velkan_local-methods
NULL

#' @rdname cv_velkan_local-methods
#' @method print cv_velkan_local
#' @export
print.cv_velkan_local <- function(x, ...) {
  fit <- x$fit
  cat(sprintf("Cross-validated local penalized Cox fit along %s: %s kernel, %d folds\n\n",
              if (is.null(fit$zname)) "z" else fit$zname, x$kernel,
              length(unique(x$foldid))))
  tab <- data.frame(bandwidth = signif(x$bandwidth, 4),
                    deviance = signif(x$deviance, 5),
                    chosen = ifelse(x$bandwidth == x$bandwidth_min, "<-", ""))
  names(tab)[2] <- "deviance - null"
  names(tab)[3] <- ""
  print(tab, row.names = FALSE)
  b <- match(x$bandwidth_min, x$bandwidth)
  cat(sprintf("\nPer centre at bandwidth %s:\n", format(signif(x$bandwidth_min, 4))))
  tab <- data.frame(z0 = signif(x$z0, 4), lambda_min = signif(x$lambda_min[, b], 3),
                    lambda_1se = signif(x$lambda_1se[, b], 3),
                    cvm_min = signif(x$cvm_min[, b], 5),
                    cvm_null = signif(x$cvm_null[, b], 5), status = fit$status)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname cv_velkan_local-methods
#' @export
plot.cv_velkan_local <- function(x, type = NULL, bandwidth = x$bandwidth_min, ...) {
  if (is.null(type)) type <- if (length(x$bandwidth) > 1L) "bandwidth" else "curve"
  type <- match.arg(type, c("bandwidth", "curve"))
  if (type == "bandwidth") {
    chosen <- x$bandwidth == x$bandwidth_min
    graphics::plot(x$bandwidth, x$deviance, type = "b", pch = 16, log = "x",
                   xlab = "bandwidth (log scale)",
                   ylab = "cv deviance - null, summed over the centres",
                   main = "Bandwidth choice (lower is better)", ...)
    graphics::points(x$bandwidth[chosen], x$deviance[chosen], pch = 1, cex = 2, col = "red")
    graphics::abline(v = x$bandwidth_min, lty = 3, col = "red")
    return(invisible(x))
  }
  b <- match(bandwidth, x$bandwidth)
  if (is.na(b)) stop_arg("bandwidth", "must be one of the bandwidths compared")
  M <- length(x$z0)
  old <- graphics::par(mfrow = grDevices::n2mfrow(M), mar = c(2.5, 2.5, 1.8, 0.5),
                       oma = c(2, 2, 2.5, 0), mgp = c(1.5, 0.5, 0))
  on.exit(graphics::par(old))
  ll <- log(x$lambda)
  for (m in seq_len(M)) {
    cvm <- x$cvm[, m, b]
    sd <- x$cvsd[, m, b]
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
  graphics::mtext("cross-validated deviance per weighted event", side = 2, outer = TRUE,
                  line = 0.5)
  graphics::mtext(sprintf("Cross-validation per centre, bandwidth %s",
                          format(signif(x$bandwidth[b], 4))), side = 3, outer = TRUE,
                  line = 0.8, font = 2)
  invisible(x)
}

# The level of every centre that `s` asks for: per-centre chosen levels of
# the cross-validation, or one numeric level for all.
cv_local_s <- function(object, s) {
  b <- match(object$bandwidth_min, object$bandwidth)
  if (is.character(s)) {
    s <- match.arg(s, c("lambda_min", "lambda_1se"))
    return(list(per_centre = object[[s]][, b], name = s))
  }
  list(s = s)
}

#' @rdname cv_velkan_local-methods
#' @export
coef.cv_velkan_local <- function(object, z = NULL, s = c("lambda_min", "lambda_1se"), ...) {
  sel <- cv_local_s(object, s)
  if (is.null(sel$per_centre)) return(stats::coef(object$fit, z = z, s = sel$s))
  fit <- object$fit
  z <- if (is.null(z)) fit$z0 else check_newz(z, fit)
  coef_along_z(fit, centre_coef(fit, sel$per_centre), z)
}

#' @rdname cv_velkan_local-methods
#' @export
predict.cv_velkan_local <- function(object, newx, newz, s = c("lambda_min", "lambda_1se"),
                                    type = c("link", "risk"), ...) {
  sel <- cv_local_s(object, s)
  if (is.null(sel$per_centre))
    return(stats::predict(object$fit, newx, newz, s = sel$s, type = type))
  type <- match.arg(type)
  nd <- local_newdata(object$fit, newx, newz)
  eta <- matrix(local_eta(object$fit, centre_coef(object$fit, sel$per_centre), nd),
                ncol = 1L, dimnames = list(rownames(nd$x), sel$name))
  if (type == "risk") exp(eta) else eta
}
