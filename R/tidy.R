# Tidy results: tidy(), glance() and augment() methods (the generics of the
# generics package, which broom re-exports) for the package's fits.  The
# generics package is only suggested: the methods are registered when it is
# loaded, so Velkan itself depends on nothing more.  Column names follow
# broom's methods for glmnet, so that tables of both bind together.

#' Tidy summaries of fits
#'
#' Methods of the generics `tidy()`, `glance()` and `augment()` (from the
#' generics package, re-exported by broom) for whole-sample, cross-validated,
#' local and stability fits. They are registered when generics (or broom)
#' is loaded; each returns a data frame. The columns follow broom's methods
#' for glmnet fits where there is one to follow.
#'
#' * `tidy()` of a "velkan" path: one row per non-zero coefficient and
#'   level (`term`, `step`, `estimate`, `lambda`, `dev.ratio`); with `s`,
#'   one row per covariate at those levels (`term`, `lambda`, `estimate`,
#'   and `hazard.ratio`). Of a "cv_velkan": one row per level (`lambda`,
#'   `estimate` the cross-validated score, `std.error`, `conf.low`,
#'   `conf.high`, `nzero`). Of a "velkan_local": one row per non-zero
#'   coefficient, centre and level (`term`, `z0`, `step`, `estimate`,
#'   `lambda`), or with `s` per covariate and centre. Of a
#'   "cv_velkan_local": one row per bandwidth, centre and level. Of a
#'   relaxed cross-validation ("cv_velkan_relaxed"): one row per gamma and
#'   level (`gamma`, `lambda`, then as for "cv_velkan"). Of a
#'   "velkan_stability": one row per covariate and level (`term`, `step`,
#'   `lambda`, `probability`, `stable`).
#' * `glance()`: one row describing the fit (observations, events, levels,
#'   penalty, chosen levels).
#' * `augment()`: the covariates of the observations (by default the
#'   training data) with the linear predictor `.fitted` and the relative
#'   risk `.risk` at one level (for cross-validated fits `lambda_1se` by
#'   default), and the training response `time` and `status` when the
#'   observations are the training ones.
#'
#' @param x A fitted object.
#' @param s Penalty levels (one for `augment()`); for cross-validated fits
#'   also `"lambda_1se"` or `"lambda_min"`.
#' @param return_zeros Whether `tidy()` of a path lists zero coefficients.
#' @param conf.int Whether `tidy()` gives the coefficients at one level `s`
#'   with the intervals and p-values of [confint.velkan()] (`term`,
#'   `lambda`, `estimate`, `std.error`, `statistic`, `p.value`,
#'   `conf.low`, `conf.high`, and for multi-sample splitting `selected`):
#'   for a cross-validation this replaces its curve by the coefficients at
#'   the chosen level (`s`, `"lambda_1se"` by default).
#' @param conf.level The level of the intervals.
#' @param exponentiate Whether estimates and interval ends are given as
#'   hazard ratios.
#' @param method The method of [confint.velkan()] (`"split"`, `"selective"`
#'   or `"debiased"`); with `conf.int = TRUE`, `...` holds its arguments.
#' @param newx,newz New covariates (and, for local fits, their `z`).
#' @param newdata For fits made with a formula: new data as a data frame,
#'   read through the fit's terms as by `predict()` (for local fits `z` is
#'   its variable named in the call, unless `newz` gives it); the data frame
#'   is returned with the predictions.
#' @param ... Not used.
#' @return A data frame.
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' fit <- velkan(x, y, nlambda = 20)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   head(generics::tidy(fit))
#'   generics::tidy(fit, s = 0.05)
#'   generics::glance(fit)
#'   head(generics::augment(fit, s = 0.05))
#'   # hazard ratios with de-biased 95% intervals and p-values
#'   print(generics::tidy(fit, s = 0.05, conf.int = TRUE, exponentiate = TRUE,
#'                        method = "debiased"))
#' }
#' @name tidy.velkan
NULL

tidy_frame <- function(...) data.frame(..., stringsAsFactors = FALSE, check.names = FALSE)

check_no_dots <- function(...) {
  if (length(list(...)))
    stop("unknown arguments in '...': ", paste(names(list(...)), collapse = ", "),
         call. = FALSE)
}

# The coefficients of a p x L matrix in long form.
long_coef <- function(beta, lambda, return_zeros) {
  beta <- as.matrix(beta)
  idx <- if (return_zeros) which(!is.na(beta), arr.ind = TRUE)
         else which(beta != 0, arr.ind = TRUE)
  idx <- idx[order(idx[, 2L], idx[, 1L]), , drop = FALSE]
  tidy_frame(term = rownames(beta)[idx[, 1L]], step = as.integer(idx[, 2L]),
             estimate = beta[idx], lambda = lambda[idx[, 2L]])
}

#' @rdname tidy.velkan
#' @exportS3Method generics::tidy
tidy.velkan <- function(x, s = NULL, return_zeros = FALSE, conf.int = FALSE,
                        conf.level = 0.95, exponentiate = FALSE, method = "split", ...) {
  if (isTRUE(conf.int))
    return(tidy_inference(stats::confint(x, s = s, level = conf.level, method = method, ...),
                          exponentiate))
  check_no_dots(...)
  if (is.null(s)) {
    out <- long_coef(x$beta, x$lambda, return_zeros)
    out$dev.ratio <- x$dev_ratio[out$step]
    return(out)
  }
  s <- check_s(s)
  beta <- as.matrix(path_coef(x, s))
  tidy_frame(term = rep(rownames(beta), times = length(s)), lambda = rep(s, each = nrow(beta)),
             estimate = as.numeric(beta), hazard.ratio = exp(as.numeric(beta)))
}

#' @rdname tidy.velkan
#' @exportS3Method generics::glance
glance.velkan <- function(x, ...) {
  check_no_dots(...)
  tidy_frame(nobs = x$nobs, nevent = x$nevent, nlambda = length(x$lambda),
             alpha = x$alpha, network = !is.null(x$network),
             dev.ratio.max = max(x$dev_ratio), df.max = max(x$df),
             null.loglik = x$null_loglik, status = x$status)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::augment
augment.velkan <- function(x, newx = NULL, s = NULL, newdata = NULL, ...) {
  check_no_dots(...)
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level")
  eta <- stats::predict(x, newx = newx, s = s, newdata = newdata, type = "link")[, 1L]
  augment_frame(x, if (is.null(newdata)) newx else newdata, eta)
}

# The table of confint() in broom's columns, the level in `lambda` (or the
# cross-validated rule of the splits), on the hazard-ratio scale with
# `exponentiate`.
tidy_inference <- function(tab, exponentiate) {
  s <- attr(tab, "s")
  out <- tidy_frame(term = tab$term, lambda = if (is.numeric(s)) s else NA_real_,
                    estimate = tab$estimate, std.error = tab$std.error,
                    statistic = tab$statistic, p.value = tab$p.value,
                    conf.low = tab$conf.low, conf.high = tab$conf.high)
  if (!is.null(tab$selected)) out$selected <- tab$selected
  if (isTRUE(exponentiate)) {
    for (cn in c("estimate", "conf.low", "conf.high")) out[[cn]] <- exp(out[[cn]])
  }
  out
}

# The covariates with the predictions, and the response for training rows
# (time and status, or start, stop and status), padded with NA at the rows
# that a formula fit's na.exclude left out, as the predictions are.
augment_frame <- function(fit, newx, eta) {
  if (is.null(newx)) {
    y <- as.matrix(fit$y)
    out <- tidy_frame(as.data.frame(matrix(as.numeric(y), nrow(y),
                                           dimnames = list(NULL, colnames(y)))))
    if (!is.null(fit$x)) out <- cbind(tidy_frame(as.data.frame(as.matrix(fit$x))), out)
    out <- pad_training(fit, out)
  } else {
    # a data frame of new data keeps its columns as they are (factors too)
    out <- if (is.data.frame(newx)) tidy_frame(newx)
           else tidy_frame(as.data.frame(as.matrix(newx)))
  }
  if (nrow(out) != length(eta)) out <- tidy_frame(row = seq_along(eta))
  out$.fitted <- unname(eta)
  out$.risk <- exp(unname(eta))
  out
}

# A vector or a data frame of the training rows padded with NA at the rows
# that na.exclude left out (stats::naresid() pads vectors and matrices only).
pad_training <- function(fit, value) {
  omit <- fit$na.action
  if (!inherits(omit, "exclude") || !length(omit)) return(value)
  n <- NROW(value)
  keep <- rep(NA_integer_, n + length(omit))
  keep[-omit] <- seq_len(n)
  if (is.null(dim(value))) return(value[keep])
  value <- value[keep, , drop = FALSE]
  rownames(value) <- NULL
  value
}

#' @rdname tidy.velkan
#' @exportS3Method generics::tidy
tidy.cv_velkan <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                           s = "lambda_1se", method = "split", ...) {
  if (isTRUE(conf.int))
    return(tidy_inference(stats::confint(x, s = s, level = conf.level, method = method, ...),
                          exponentiate))
  check_no_dots(...)
  tidy_frame(lambda = x$lambda, estimate = x$cvm, std.error = x$cvsd,
             conf.low = x$cvlo, conf.high = x$cvup, nzero = x$nzero)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::glance
glance.cv_velkan <- function(x, ...) {
  check_no_dots(...)
  tidy_frame(lambda.min = x$lambda_min, lambda.1se = x$lambda_1se,
             measure = x$type_measure, nfolds = x$nfolds, alpha = x$alpha_min,
             nobs = x$fit$nobs, nevent = x$fit$nevent)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::augment
augment.cv_velkan <- function(x, newx = NULL, s = "lambda_1se", newdata = NULL, ...) {
  check_no_dots(...)
  model <- fitted_model(x, s)
  augment.velkan(model$fit, newx = newx, s = model$s, newdata = newdata)
}

# A relaxed cross-validation: its grid of (gamma, lambda) scores, its chosen
# pairs, and the predictions of the mixed fit at a pair.
#' @rdname tidy.velkan
#' @exportS3Method generics::tidy
tidy.cv_velkan_relaxed <- function(x, conf.int = FALSE, conf.level = 0.95,
                                   exponentiate = FALSE, s = "lambda_1se", method = "split",
                                   ...) {
  if (isTRUE(conf.int))
    return(tidy_inference(stats::confint(x, s = s, level = conf.level, method = method, ...),
                          exponentiate))
  check_no_dots(...)
  rel <- x$relaxed
  G <- length(rel$gamma)
  L <- length(x$lambda)
  tidy_frame(gamma = rep(rel$gamma, times = L), lambda = rep(x$lambda, each = G),
             estimate = as.numeric(rel$cvm), std.error = as.numeric(rel$cvsd),
             conf.low = as.numeric(rel$cvlo), conf.high = as.numeric(rel$cvup),
             nzero = rep(x$nzero, each = G))
}

#' @rdname tidy.velkan
#' @exportS3Method generics::glance
glance.cv_velkan_relaxed <- function(x, ...) {
  out <- glance.cv_velkan(x, ...)
  rel <- x$relaxed
  out$lambda.min <- rel$lambda_min
  out$lambda.1se <- rel$lambda_1se
  cbind(out[1:2], tidy_frame(gamma.min = rel$gamma_min, gamma.1se = rel$gamma_1se),
        out[-(1:2)])
}

#' @rdname tidy.velkan
#' @param gamma For relaxed cross-validations: the mixing value of `augment()`
#'   (by default the one chosen with `s`), as for [coef.cv_velkan_relaxed()].
#' @exportS3Method generics::augment
augment.cv_velkan_relaxed <- function(x, newx = NULL, s = "lambda_1se", gamma = NULL,
                                      newdata = NULL, ...) {
  check_no_dots(...)
  model <- fitted_model(x, s, gamma)
  augment.velkan(model$fit, newx = newx, s = model$s, newdata = newdata)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::tidy
tidy.velkan_local <- function(x, s = NULL, return_zeros = FALSE, ...) {
  check_no_dots(...)
  M <- length(x$z0)
  if (is.null(s)) {
    parts <- lapply(seq_len(M), function(m) {
      if (x$nfit[m] == 0L) return(NULL)
      out <- long_coef(x$beta[[m]], x$lambda, return_zeros)
      if (nrow(out)) out$z0 <- x$z0[m]
      out
    })
    out <- do.call(rbind, parts)
    if (is.null(out) || !nrow(out))
      return(tidy_frame(term = character(), z0 = numeric(), step = integer(),
                        estimate = numeric(), lambda = numeric()))
    return(out[, c("term", "z0", "step", "estimate", "lambda")])
  }
  s <- check_s(s)
  parts <- lapply(s, function(v) {
    B <- centre_coef(x, rep(v, M))
    tidy_frame(term = rep(rownames(B), times = M), z0 = rep(x$z0, each = nrow(B)),
               lambda = v, estimate = as.numeric(B))
  })
  do.call(rbind, parts)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::glance
glance.velkan_local <- function(x, ...) {
  check_no_dots(...)
  tidy_frame(nobs = length(x$z), ncentre = length(x$z0), bandwidth = x$bandwidth,
             kernel = x$kernel, nlambda = length(x$lambda), alpha = x$alpha,
             network = !is.null(x$network), centres.converged = sum(x$status == "converged"),
             bootstrap = if (is.null(x$bootstrap)) 0L else x$bootstrap$B)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::augment
augment.velkan_local <- function(x, newx = NULL, newz = NULL, s = NULL, newdata = NULL,
                                 ...) {
  check_no_dots(...)
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level")
  augment_local(x, x, newx, newz, s, newdata)
}

# The augmented rows of the local fit `fit` with the linear predictors that
# predict() of `object` (the fit itself, or its cross-validation, with each
# centre at its own chosen level) gives at `s`, and the z of every row.
augment_local <- function(object, fit, newx, newz, s, newdata) {
  if (!is.null(newdata)) newz <- if (is.null(newz)) local_z_of(fit, newdata) else newz
  # the training rows (no new data) padded as predict() pads them
  training <- is.null(newx) && is.null(newz) && is.null(newdata)
  eta <- stats::predict(object, newx = newx, newz = newz, s = s, newdata = newdata,
                        type = "link")[, 1L]
  out <- augment_frame(fit, if (!training) { if (is.null(newdata)) newx else newdata }, eta)
  out$z <- if (training) pad_training(fit, fit$z) else newz
  out[, c(setdiff(names(out), c(".fitted", ".risk")), ".fitted", ".risk")]
}

#' @rdname tidy.velkan
#' @exportS3Method generics::tidy
tidy.cv_velkan_local <- function(x, ...) {
  check_no_dots(...)
  d <- dim(x$cvm)
  tidy_frame(bandwidth = rep(x$bandwidth, each = d[1] * d[2]),
             z0 = rep(rep(x$z0, each = d[1]), times = d[3]),
             lambda = rep(x$lambda, times = d[2] * d[3]),
             estimate = as.numeric(x$cvm), std.error = as.numeric(x$cvsd),
             nfold = as.integer(x$nfold))
}

#' @rdname tidy.velkan
#' @exportS3Method generics::glance
glance.cv_velkan_local <- function(x, ...) {
  check_no_dots(...)
  b <- match(x$bandwidth_min, x$bandwidth)
  out <- tidy_frame(bandwidth.min = x$bandwidth_min, nbandwidth = length(x$bandwidth),
                    ncentre = length(x$z0), nfolds = length(unique(x$foldid)),
                    measure = x$type_measure)
  # the criterion of the bandwidth choice: the total deviance gain, or the
  # mean best concordance over the centres
  if (identical(x$type_measure, "C")) out$concordance.max <- unname(x$concordance[b])
  else out$deviance.min <- unname(x$deviance[b])
  out
}

#' @rdname tidy.velkan
#' @exportS3Method generics::augment
augment.cv_velkan_local <- function(x, newx = NULL, newz = NULL, s = "lambda_1se",
                                    newdata = NULL, ...) {
  check_no_dots(...)
  augment_local(x, x$fit, newx, newz, s, newdata)
}

#' @rdname tidy.velkan
#' @exportS3Method generics::tidy
tidy.velkan_stability <- function(x, ...) {
  check_no_dots(...)
  p <- nrow(x$prob)
  L <- length(x$lambda)
  tidy_frame(term = rep(rownames(x$prob), times = L), step = rep(seq_len(L), each = p),
             lambda = rep(x$lambda, each = p), probability = as.numeric(x$prob),
             stable = rep(rownames(x$prob) %in% x$selection$selected, times = L))
}

#' @rdname tidy.velkan
#' @exportS3Method generics::glance
glance.velkan_stability <- function(x, ...) {
  check_no_dots(...)
  sel <- x$selection
  tidy_frame(B = x$B, pairs = x$pairs, pi = sel$pi, lambda = sel$s, q = sel$q,
             nselected = length(sel$selected), bound = sel$bound,
             bound.pairs = sel$bound_pairs)
}
