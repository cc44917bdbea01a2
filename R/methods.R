# Methods of a fitted "velkan" path: print, summary, coef, predict,
# deviance and logLik, and the helpers they share with the survival curves
# and the other fitting functions (levels of a path at any penalty, new data
# checked against the fit).

# Weights that carry the L levels of a path to the penalties `s`: an L x
# length(s) matrix W with beta(s) = beta %*% W.  Between two fitted levels
# the coefficients are interpolated linearly in log(lambda); above the first
# level the first is used, below the last the last.
level_weights <- function(lambda, s) {
  L <- length(lambda)
  # lambda is decreasing, so -log(lambda) is the increasing grid
  interp_weights(-log(lambda), -log(pmin(pmax(s, lambda[L]), lambda[1L])))
}

# Linear interpolation weights from the points x0 (increasing) to xout: a
# length(x0) x length(xout) matrix, a column of NA where xout lies outside
# the range of x0.
interp_weights <- function(x0, xout) {
  K <- length(x0)
  W <- matrix(0, K, length(xout))
  if (K == 0L) return(W)
  outside <- xout < x0[1] | xout > x0[K]
  inside <- which(!outside)
  if (K == 1L) {
    W[1L, inside] <- 1
  } else {
    j <- pmax(1L, pmin(K - 1L, findInterval(xout[inside], x0)))
    f <- (xout[inside] - x0[j]) / (x0[j + 1L] - x0[j])
    W[cbind(j, inside)] <- 1 - f
    W[cbind(j + 1L, inside)] <- f
  }
  W[, outside] <- NA
  W
}

# One of the choices of a character argument (its first by default), by
# partial matching, with an error that names the argument.
check_choice <- function(value, arg, choices = eval(formals(sys.function(-1L))[[arg]])) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      is.na(k <- pmatch(value, choices)))
    stop_arg(arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "),
             if (is.character(value)) spelling_hint(value, choices, quote = "\""))
  choices[k]
}

# The penalties asked for: NULL for every fitted level, or positive numbers.
check_s <- function(s, single = FALSE) {
  if (is.null(s)) return(NULL)
  if (!is.null(dim(s)))
    stop_arg("s", "must hold penalty levels, not a ", class(s)[1L],
             "; new covariates go in 'newx' (or 'newdata')")
  if (is.character(s))
    stop_arg("s", "must hold penalty levels, not ", paste(deparse(s), collapse = " "),
             spelling_hint(s, quote = "\""), ": the levels chosen by cross-validation ",
             "(\"lambda_min\", \"lambda_1se\") are those of a cross-validated fit")
  if (!is.numeric(s) || length(s) == 0L || anyNA(s) || any(!is.finite(s)) || any(s <= 0))
    stop_arg("s", "must hold positive, finite penalty levels")
  if (single && length(s) != 1L)
    stop_arg("s", "must be a single penalty level, not ", length(s))
  as.numeric(s)
}

# Labels of the columns of results at the penalties s (or every level).
# Four significant digits, or as many more as distinct values need to get
# distinct labels (0.012345 and 0.0123456 must not both read "s=0.01235").
s_labels <- function(object, s) {
  if (is.null(s)) return(colnames(object$beta))
  distinct <- unique(s)
  digits <- 4L
  while (digits < 17L && anyDuplicated(format(distinct, digits = digits)))
    digits <- digits + 1L
  paste0("s=", format(s, digits = digits))
}

# The coefficient matrix (p x length(s), or p x L) of a path as a "dgCMatrix".
# A path that stopped early has no coefficients below its last level: NA
# there, with a warning.
path_coef <- function(object, s = NULL) {
  if (is.null(s)) return(object$beta)
  W <- level_weights(object$lambda, s)
  beta <- methods::as(object$beta %*% W, "CsparseMatrix")
  beta <- methods::as(Matrix::drop0(beta), "dgCMatrix")
  unreached <- unreached_levels(object, s)
  if (any(unreached)) beta[, unreached] <- NA
  dimnames(beta) <- list(rownames(object$beta), s_labels(object, s))
  beta
}

# Which of the penalties s lie below the last level of a path that stopped
# early (warned about); `refuse` makes that an error, for the results that
# need one level.
unreached_levels <- function(object, s, refuse = FALSE) {
  stopped <- length(object$lambda) < object$nlambda_requested
  low <- if (stopped) s < min(object$lambda) else rep(FALSE, length(s))
  if (any(low)) {
    msg <- sprintf(paste0("the path stopped early (%s): s = %s lies below its last ",
                          "fitted level %s"), object$status,
                   paste(format(s[low], digits = 4), collapse = ", "),
                   format(min(object$lambda), digits = 4))
    if (refuse) stop(msg, call. = FALSE)
    warning(msg, "; NA returned there", call. = FALSE)
  }
  low
}

# New covariates as a dense matrix whose columns are those of the fit: by
# name when both the fit and newx have column names, by position otherwise.
# A plain vector of p values is one observation.
prepare_newx <- function(object, newx, sparse = FALSE) {
  check_matrix_slots(newx, "newx")
  p <- length(object$names)
  if (is.null(dim(newx)) && !is.list(newx) && p > 1L && length(newx) == p) {
    nm <- names(newx)
    newx <- matrix(newx, nrow = 1L, dimnames = list(NULL, nm))
  }
  cn <- colnames(newx)
  by_name <- isTRUE(object$named) && !is.null(cn) && !all(cn == "") &&
    !anyDuplicated(object$names)
  if (by_name) {
    missing <- setdiff(object$names, cn)
    if (length(missing) > 0L)
      stop_arg("newx", "lacks the column", if (length(missing) > 1L) "s", " ",
               paste(missing[seq_len(min(10L, length(missing)))], collapse = ", "),
               if (length(missing) > 10L) ", ...", " of the fitted covariates")
    # only the fitted columns are read: others may be of any type
    newx <- newx[, object$names, drop = FALSE]
  }
  x <- prepare_x(newx, "newx", sparse = sparse)
  if (!by_name && ncol(x) != p) {
    stop_arg("newx", sprintf("must have %d columns (one per fitted covariate), not %d",
                             p, ncol(x)))
  }
  dimnames(x) <- list(rownames(newx), object$names)
  x
}

# Training linear predictors (the offset included) at the penalties s
# (every level when NULL), an n x length(s) matrix without dimnames.  They are
# not kept in the fit: they come from the covariates it keeps, and only the
# columns with a non-zero coefficient at some of the levels are read.  Levels
# a path that stopped early never reached are NA (path_coef() warns).
training_link <- function(object, s = NULL) {
  x <- .subset2(object, "x")
  if (is.null(x)) {
    # a fit that kept its linear predictors instead of its covariates
    eta <- .subset2(object, "linear_predictors")
    return(if (is.null(s)) eta else eta %*% level_weights(object$lambda, s))
  }
  beta <- path_coef(object, s)
  unreached <- apply(is.na(beta), 2L, any)
  nz <- which(Matrix::rowSums(beta != 0, na.rm = TRUE) > 0)
  # (a big.matrix is read into memory in those columns only)
  if (length(nz) < ncol(x) || is_big_matrix(x)) {
    x <- x[, nz, drop = FALSE]
    beta <- beta[nz, , drop = FALSE]
  }
  eta <- as.matrix(x %*% as.matrix(beta))
  if (!is.null(object$offset)) eta <- eta + object$offset
  eta[, unreached] <- NA
  dimnames(eta) <- NULL
  eta
}

#' Training linear predictors of a fitted penalized Cox path
#'
#' The linear predictors of the training rows, the offset included, at the
#' penalty levels `s`: `predict(object, s = s)` without new data. They are
#' not stored in the fit but computed from the covariates it keeps.
#'
#' @param object A fitted "velkan" object.
#' @param s Penalty levels (see [coef.velkan()]); `NULL` gives every fitted
#'   level.
#' @param ... Not used: an argument the method does not know is an error.
#' @return An N x length(s) matrix, rows in the order of the training data
#'   (padded with `NA` at the rows a formula fit with `na.action =
#'   na.exclude` left out).
#' @seealso [predict.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' head(fitted(fit, s = 0.05))
#' @method fitted velkan
#' @export
fitted.velkan <- function(object, s = NULL, ...) {
  check_dots("fitted", ...)
  predict.velkan(object, s = s)
}

# The rows a method predicts for: the training rows (newx and newdata both
# NULL), or new covariates given as a matrix (newx) or, for a formula fit, as
# a data frame (newdata), with their offsets and strata.  Returns the
# covariates (NULL for the training rows), the offset and the stratum codes
# of the rows without missing values, `complete` (which rows of the input
# those are) and the row names of the input.
new_rows <- function(object, newx = NULL, newdata = NULL, newoffset = NULL,
                     newstrata = NULL, offset = TRUE, strata = FALSE) {
  formula_fit <- !is.null(object$terms)
  if (!is.null(newx) && !is.null(newdata))
    stop_arg("newdata", "and 'newx' must not both be given")
  if (!is.null(newdata) && !formula_fit)
    stop_arg("newdata", "is for fits made with a formula; give the covariates as 'newx'")
  if (is.null(newx) && is.null(newdata)) {
    if (!is.null(newoffset) || !is.null(newstrata))
      stop_arg(if (!is.null(newoffset)) "newoffset" else "newstrata",
               "needs new covariates ('newx' or 'newdata'); the training rows keep their own")
    n <- NROW(object$y)
    return(list(x = NULL, offset = object$offset, strata = object$strata,
                complete = rep(TRUE, n), rows = NULL, training = TRUE))
  }
  labels <- NULL
  if (!is.null(newdata)) {
    nd <- formula_newdata(object, newdata)
    if (!is.null(newoffset))
      stop_arg("newoffset", "is read from the offset() terms of 'newdata'")
    if (!is.null(newstrata))
      stop_arg("newstrata", "is read from the strata() terms of 'newdata'")
    complete <- nd$complete
    x <- prepare_newx(object, nd$x[complete, , drop = FALSE])
    rownames(x) <- nd$rows[complete]
    off <- nd$offset[complete]
    labels <- nd$strata[complete]
    rows <- nd$rows
  } else {
    x <- prepare_newx(object, newx, sparse = TRUE)
    complete <- rep(TRUE, nrow(x))
    off <- check_offset(newoffset, nrow(x), "newoffset")
    if (offset && !is.null(object$offset) && is.null(newoffset))
      stop_arg("newoffset", "must be given: the fit has an offset")
    if (!is.null(newstrata)) {
      if (is.null(object$strata)) stop_arg("newstrata", "is given, but the fit has no strata")
      if (length(newstrata) == 1L) newstrata <- rep(newstrata, nrow(x))
      if (length(newstrata) != nrow(x))
        stop_arg("newstrata", sprintf("must hold one stratum per new row (%d), not %d",
                                      nrow(x), length(newstrata)))
      if (anyNA(newstrata))
        stop_arg("newstrata", "must not contain missing values; missing in row ",
                 which(is.na(newstrata))[1L])
      labels <- as.character(newstrata)
    }
    rows <- rownames(x)
  }
  codes <- NULL
  if (strata && !is.null(object$strata)) {
    lev <- attr(object$strata, "levels")
    if (is.null(labels))
      stop_arg(if (is.null(newdata)) "newstrata" else "newdata",
               "must give the stratum of each new row: the fit is stratified by ",
               paste0("\"", lev[seq_len(min(5L, length(lev)))], "\"", collapse = ", "),
               if (length(lev) > 5L) ", ...")
    codes <- match(labels, lev)
    if (anyNA(codes))
      stop_arg(if (is.null(newdata)) "newstrata" else "newdata",
               "has stratum \"", labels[is.na(codes)][1L], "\", which the fit does not have")
  }
  list(x = x, offset = off, strata = codes, complete = complete, rows = rows,
       training = FALSE)
}

# Per-row results (a vector or a matrix with one row per input row) padded
# with NA at the rows left out: rows of new data with missing values, or the
# rows a formula fit's na.exclude dropped from the training data.
pad_rows <- function(object, nr, value) {
  if (nr$training) {
    if (inherits(object$na.action, "exclude")) value <- stats::naresid(object$na.action, value)
    return(value)
  }
  if (all(nr$complete)) return(value)
  one <- is.null(dim(value))
  m <- if (one) matrix(value, ncol = 1L) else value
  out <- matrix(NA_real_, length(nr$complete), ncol(m), dimnames = list(nr$rows, colnames(m)))
  out[nr$complete, ] <- m
  if (one) out[, 1L] else out
}

# Linear predictors (offset included) of the rows of new_rows() at the
# penalties s.
rows_link <- function(object, nr, s = NULL) {
  if (nr$training) {
    eta <- training_link(object, s)
  } else {
    # path_coef() gives NA (and the warning) at unreached levels
    eta <- as.matrix(nr$x %*% path_coef(object, s))
    if (!is.null(nr$offset)) eta <- eta + nr$offset
    rownames(eta) <- rownames(nr$x)
  }
  colnames(eta) <- s_labels(object, s)
  eta
}

#' Print a fitted penalized Cox path
#'
#' Prints the call and one line per penalty level: the number of non-zero
#' coefficients, the percentage of the null deviance explained and the
#' penalty level.
#'
#' @param x A fitted "velkan" object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `x`, invisibly: a data frame of `Df`, `%Dev` and `Lambda` per level
#'   is printed.
#' @seealso [velkan()], [summary.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' print(fit)
#' @method print velkan
#' @export
print.velkan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  if (!is.null(x$network))
    cat(sprintf("Network penalty over %g edge%s, alpha = %g\n", x$network$nedge,
                if (x$network$nedge == 1) "" else "s", x$alpha))
  if (!is.null(x$group) || !is.null(x[["gamma"]])) cat(sprintf("Penalty: %s\n", penalty_label(x)))
  if (x$status != "converged")
    cat(sprintf("The path stopped early: %s (%d of %d levels)\n", x$status,
                length(x$lambda), x$nlambda_requested))
  if (isTRUE(x$refit_two_pass))
    cat("The running sums lost positivity: the path was fitted again in two passes\n")
  tab <- data.frame(Df = x$df, `%Dev` = round(100 * x$dev_ratio, 2),
                    Lambda = signif(x$lambda, digits), check.names = FALSE)
  print(tab)
  invisible(x)
}

#' Summarise a fitted penalized Cox path
#'
#' Gives the data, the penalty, how the path ended and its range, and, at a
#' chosen penalty level, the non-zero coefficients with their hazard ratios.
#'
#' @param object A fitted "velkan" object.
#' @param s An optional single penalty level at which to list the non-zero
#'   coefficients (interpolated as in [coef.velkan()]).
#' @param inference `NULL`, or the method of [confint.velkan()] (`"split"`,
#'   `"selective"` or `"debiased"`) whose intervals and p-values the summary
#'   adds, printed as [survival::summary.coxph()] prints a fit.
#' @param level The confidence level of the intervals.
#' @param ... With `inference`, arguments of its method (see
#'   [confint.velkan()]); otherwise not used.
#' @return An object of class "summary.velkan", a list with `call`, `nobs`,
#'   `nevent`, `penalty` (a description of the penalty), `alpha`,
#'   `standardize`, `status`, `nlambda` (levels fitted), `lambda_range`,
#'   `df_range`, `dev_ratio_max`, `s`, `coefficients` (`NULL` without `s`,
#'   else a data frame of `coef` and `exp(coef)` of the non-zero coefficients
#'   at `s`) and `inference` (`NULL`, or the "velkan_inference" table).
#' @seealso [velkan()], [coef.velkan()], [confint.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' summary(fit, s = 0.05)
#' summary(fit, s = 0.05, inference = "debiased")
#' @method summary velkan
#' @export
summary.velkan <- function(object, s = NULL, inference = NULL, level = 0.95, ...) {
  inference <- check_inference(inference)
  if (is.null(inference)) check_dots("summary", ...)
  s <- check_s(s, single = TRUE)
  coefs <- NULL
  if (!is.null(s)) {
    unreached_levels(object, s, refuse = TRUE)
    b <- path_coef(object, s)[, 1L]
    nz <- which(b != 0)
    coefs <- data.frame(coef = b[nz], `exp(coef)` = exp(b[nz]), check.names = FALSE,
                        row.names = names(b)[nz])
  }
  penalty <- penalty_label(object)
  out <- list(call = object$call, nobs = object$nobs, nevent = object$nevent,
              penalty = penalty, alpha = object$alpha, standardize = object$standardize,
              status = object$status, nlambda = length(object$lambda),
              lambda_range = range(object$lambda), df_range = range(object$df),
              dev_ratio_max = max(object$dev_ratio), s = s, coefficients = coefs)
  if (!is.null(inference))
    out$inference <- stats::confint(object, s = s, level = level, method = inference, ...)
  class(out) <- "summary.velkan"
  out
}

#' @rdname summary.velkan
#' @param x A "summary.velkan" object.
#' @param digits Significant digits to print.
#' @method print summary.velkan
#' @export
print.summary.velkan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d observations, %d events\n", x$nobs, x$nevent))
  cat(sprintf("Penalty: %s, alpha = %g, %s covariates\n", x$penalty, x$alpha,
              if (x$standardize) "standardised" else "unstandardised"))
  cat(sprintf("%d levels, lambda from %s down to %s (%s)\n", x$nlambda,
              format(x$lambda_range[2L], digits = digits),
              format(x$lambda_range[1L], digits = digits), x$status))
  cat(sprintf("Non-zero coefficients: %d to %d; deviance explained up to %.2f%%\n",
              x$df_range[1L], x$df_range[2L], 100 * x$dev_ratio_max))
  if (!is.null(x$s)) {
    cat(sprintf("\nNon-zero coefficients at s = %s:\n", format(x$s, digits = digits)))
    if (nrow(x$coefficients) == 0L) cat("none\n")
    else print(signif(x$coefficients, digits))
  }
  if (!is.null(x$inference)) {
    cat("\n")
    print(x$inference, digits = digits)
  }
  invisible(x)
}

#' Coefficients of a fitted penalized Cox path
#'
#' @param object A fitted "velkan" object.
#' @param s Penalty levels at which the coefficients are wanted; `NULL` (the
#'   default) gives every fitted level. Between two fitted levels the
#'   coefficients are interpolated linearly in \eqn{\log\lambda}{log(lambda)},
#'   the scale on which the default levels are evenly spaced (glmnet's
#'   `coef()` and `predict()` interpolate linearly in \eqn{\lambda}{lambda}
#'   itself, so between two levels the two differ slightly; at the fitted
#'   levels they agree, and `exact = TRUE` of glmnet refits instead);
#'   a level above the first fitted one gives the first, a level below the
#'   last gives the last (no extrapolation). When the path stopped early
#'   (see `status`), a level below its last fitted one was never reached: its
#'   coefficients are `NA`, with a warning.
#' @param ... Not used: an argument the method does not know is an error.
#' @return A sparse "dgCMatrix" with one row per covariate (named) and one
#'   column per value of `s` (or per fitted level), on the original scale of
#'   `x`.
#' @seealso [velkan()], [predict.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' coef(fit, s = c(0.1, 0.05))
#' @method coef velkan
#' @export
coef.velkan <- function(object, s = NULL, ...) {
  check_dots("coef", ...)
  path_coef(object, check_s(s))
}

#' Predictions from a fitted penalized Cox path
#'
#' @param object A fitted "velkan" object.
#' @param s Penalty levels (see [coef.velkan()] for the interpolation between
#'   levels); `NULL` gives every fitted level. `type = "survival"` needs a
#'   single level. `s` is the second argument, as for every `coef()` and
#'   `predict()` method of the package; a matrix or data frame given in its
#'   place (glmnet's order, `predict(fit, x)`) is taken as `newx`.
#' @param newx New covariates: a matrix, data frame or "dgCMatrix" (or, with
#'   several covariates, a plain vector of one observation). When both the
#'   fit and `newx` have column names, the columns are found by name (other
#'   columns are ignored); otherwise `newx` must have one column per fitted
#'   covariate, in the order of the fit. Missing: the training data.
#' @param type What to predict: `"link"` the linear predictor
#'   \eqn{o + x^T\beta}{o + x'beta} (not centred; \eqn{o} the offset),
#'   `"risk"` (or `"response"`, as glmnet calls it) the relative risk
#'   \eqn{\exp(o + x^T\beta)}{exp(o + x'beta)}, `"coefficients"` the
#'   coefficients (as [coef.velkan()]), `"nonzero"` the indices of the
#'   non-zero coefficients, `"survival"` the survival probabilities at
#'   `times` (see [survfit.velkan()] for the baseline).
#' @param times Non-negative times at which `type = "survival"` evaluates the
#'   survival curves.
#' @param newoffset The offset of the rows of `newx`, needed when the fit has
#'   an offset (one value per row).
#' @param newstrata The stratum of each row of `newx` (one value, recycled,
#'   or one per row), needed by `type = "survival"` when the fit is
#'   stratified: each row's curve is that of its stratum's baseline.
#' @param newdata For a fit made with a formula: a data frame holding the
#'   variables of the formula's right side, from which the covariates, the
#'   offset and the strata are built as for the fit (a factor level that the
#'   fit has not seen is an error). Rows with missing values give `NA`.
#' @param ... Not used: an argument the method does not know is an error.
#' @return For `"link"` and `"risk"` an N x length(s) matrix (N the rows of
#'   `newx`); for `"coefficients"` a sparse p x length(s) "dgCMatrix"; for
#'   `"nonzero"` a list with one named integer vector of covariate indices per
#'   value of `s`; for `"survival"` an N x length(times) matrix of survival
#'   probabilities. Without new data the rows are the training rows; for a
#'   formula fit with `na.action = na.exclude` they are padded with `NA` at
#'   the rows left out. When the path stopped early, a level `s` below its
#'   last fitted level gives `NA`, with a warning.
#' @seealso [velkan()], [coef.velkan()], [survfit.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' x <- as.matrix(d[, -(1:2)])
#' fit <- velkan(x, Surv(d$time, d$status == 2))
#' predict(fit, s = 0.05, newx = x[1:3, ], type = "risk")
#' predict(fit, s = 0.05, newx = x[1:3, ], type = "survival", times = c(180, 365))
#' predict(fit, s = c(0.1, 0.05), type = "nonzero")
#'
#' # A formula fit predicts from a data frame
#' ffit <- velkan(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex), data = lung)
#' predict(ffit, s = 0.02, newdata = lung[1:3, ])
#' @method predict velkan
#' @export
predict.velkan <- function(object, s = NULL, newx = NULL,
                           type = c("link", "risk", "response", "coefficients", "nonzero",
                                    "survival"),
                           times = NULL, newoffset = NULL, newstrata = NULL,
                           newdata = NULL, ...) {
  check_dots("predict", ...)
  if (!is.null(dim(s)) && is.null(newx)) {
    newx <- s
    s <- NULL
  }
  type <- check_choice(type, "type")
  s <- check_s(s, single = type == "survival")
  if (type %in% c("coefficients", "nonzero")) {
    if (!is.null(newx) || !is.null(newdata))
      warning(sprintf("predict(type = \"%s\") does not use new data", type), call. = FALSE)
    beta <- path_coef(object, s)
    if (type == "coefficients") return(beta)
    out <- lapply(seq_len(ncol(beta)), function(k) {
      nz <- which(beta[, k] != 0)
      stats::setNames(nz, rownames(beta)[nz])
    })
    return(stats::setNames(out, colnames(beta)))
  }
  survival <- type == "survival"
  if (survival) {
    if (is.null(s)) stop_arg("s", "must be given (one penalty level) for survival curves")
    times <- check_times(times)
  } else if (!is.null(times)) {
    stop_arg("times", "is only used by type = \"survival\"")
  }
  nr <- new_rows(object, newx, newdata, newoffset, newstrata, strata = survival)
  if (!survival) {
    eta <- rows_link(object, nr, s)
    return(pad_rows(object, nr, if (type == "link") eta else exp(eta)))
  }
  curves <- path_curves(object, s, nr)
  out <- t(vapply(seq_along(curves$eta), function(i)
    exp(-cumhaz_at(curves$base[[curves$stratum[i]]], times) * curves$risk[i]),
    numeric(length(times))))
  if (length(times) == 1L) out <- t(out)
  dimnames(out) <- list(names(curves$eta), format(times))
  pad_rows(object, nr, out)
}

#' Deviance and log partial likelihood of a fitted penalized Cox path
#'
#' @param object A fitted "velkan" object.
#' @param s,newx,newy,newoffset,newstrata,newweights,newdata Penalty levels
#'   and new rows: the deviance of new data (or of the training data at the
#'   levels `s`), see [velkan-new-data].
#' @param ... Not used.
#' @return `deviance()`: the deviance per level,
#'   \eqn{2(\ell_s - \ell)}{2 (ls - l)}, with \eqn{\ell_s}{ls} the log partial
#'   likelihood of the saturated model under the fit's ties (see
#'   `dev_ratio` in [velkan()]), so that the deviance is never negative.
#'   `logLik()`: the log partial likelihood per level, of class "logLik"
#'   (its `AIC()` and `BIC()` give one value per level),
#'   with `df` the number of non-zero coefficients per level and `nobs` the
#'   number of events.
#' @seealso [velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' head(deviance(fit))
#' head(logLik(fit))
#' @method deviance velkan
#' @export
deviance.velkan <- function(object, s = NULL, newx = NULL, newy = NULL, newoffset = NULL,
                            newstrata = NULL, newweights = NULL, newdata = NULL, ...) {
  check_dots("deviance", ...)
  if (is.null(s) && is.null(newx) && is.null(newdata) && is.null(newy))
    return(2 * (object$saturated_loglik - object$loglik))
  s <- check_s(s)
  new_deviance(object, scored_rows(object, s, newx, newy, newoffset, newstrata, newweights,
                                   newdata))
}

#' @rdname deviance.velkan
#' @method logLik velkan
#' @export
logLik.velkan <- function(object, ...) {
  check_dots("logLik", ...)
  structure(object$loglik, df = object$df, nobs = object$nevent,
            class = c("velkan_logLik", "logLik"))
}

# One value per level: stats' print method would paste the df together.
#' @method print velkan_logLik
#' @export
#' @noRd
print.velkan_logLik <- function(x, digits = getOption("digits"), ...) {
  cat("'log Lik.' ", paste(format(c(x), digits = digits), collapse = ", "),
      " (df = ", paste(attr(x, "df"), collapse = ", "), ")\n", sep = "")
  invisible(x)
}
