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
    stop_arg(arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "))
  choices[k]
}

# The penalties asked for: NULL for every fitted level, or positive numbers.
check_s <- function(s, single = FALSE) {
  if (is.null(s)) return(NULL)
  if (!is.numeric(s) || length(s) == 0L || anyNA(s) || any(!is.finite(s)) || any(s <= 0))
    stop_arg("s", "must hold positive, finite penalty levels")
  if (single && length(s) != 1L)
    stop_arg("s", "must be a single penalty level, not ", length(s))
  as.numeric(s)
}

# Labels of the columns of results at the penalties s (or every level).
s_labels <- function(object, s) {
  if (is.null(s)) colnames(object$beta) else paste0("s=", format(s, digits = 4))
}

# The coefficient matrix (p x length(s), or p x L) of a path as a "dgCMatrix".
path_coef <- function(object, s = NULL) {
  if (is.null(s)) return(object$beta)
  W <- level_weights(object$lambda, s)
  beta <- methods::as(object$beta %*% W, "CsparseMatrix")
  beta <- methods::as(Matrix::drop0(beta), "dgCMatrix")
  dimnames(beta) <- list(rownames(object$beta), s_labels(object, s))
  beta
}

# New covariates as a dense matrix whose columns are those of the fit: by
# name when both the fit and newx have column names, by position otherwise.
# A plain vector of p values is one observation.
prepare_newx <- function(object, newx) {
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
  x <- prepare_x(newx, "newx")
  if (!by_name && ncol(x) != p) {
    stop_arg("newx", sprintf("must have %d columns (one per fitted covariate), not %d",
                             p, ncol(x)))
  }
  dimnames(x) <- list(rownames(newx), object$names)
  x
}

# Training linear predictors at the penalties s (every level when NULL), an
# n x length(s) matrix without dimnames.  They are not kept in the fit: they
# come from the covariates it keeps, and only the columns with a non-zero
# coefficient at some of the levels are read.
training_link <- function(object, s = NULL) {
  x <- .subset2(object, "x")
  if (is.null(x)) {
    # a fit saved by an earlier version, which kept the linear predictors
    eta <- .subset2(object, "linear_predictors")
    return(if (is.null(s)) eta else eta %*% level_weights(object$lambda, s))
  }
  beta <- path_coef(object, s)
  nz <- which(Matrix::rowSums(beta != 0) > 0)
  if (length(nz) < ncol(x)) {
    x <- x[, nz, drop = FALSE]
    beta <- beta[nz, , drop = FALSE]
  }
  eta <- x %*% as.matrix(beta)
  dimnames(eta) <- NULL
  eta
}

#' @export
#' @noRd
`$.velkan` <- function(x, name) {
  # the training linear predictors are computed when they are asked for
  if (identical(name, "linear_predictors")) training_link(x) else NextMethod()
}

# Linear predictors of new data (or of the training data) at the penalties s.
path_link <- function(object, newx, s = NULL) {
  if (is.null(newx)) {
    eta <- training_link(object, s)
  } else {
    x <- prepare_newx(object, newx)
    eta <- as.matrix(x %*% path_coef(object, s))
    rownames(eta) <- rownames(x)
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
#' @param ... Not used.
#' @return An object of class "summary.velkan", a list with `call`, `nobs`,
#'   `nevent`, `penalty` (a description of the penalty), `alpha`,
#'   `standardize`, `status`, `nlambda` (levels fitted), `lambda_range`,
#'   `df_range`, `dev_ratio_max`, `s`, and `coefficients` (`NULL` without `s`,
#'   else a data frame of `coef` and `exp(coef)` of the non-zero coefficients
#'   at `s`).
#' @seealso [velkan()], [coef.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' summary(fit, s = 0.05)
#' @method summary velkan
#' @export
summary.velkan <- function(object, s = NULL, ...) {
  s <- check_s(s, single = TRUE)
  coefs <- NULL
  if (!is.null(s)) {
    b <- path_coef(object, s)[, 1L]
    nz <- which(b != 0)
    coefs <- data.frame(coef = b[nz], `exp(coef)` = exp(b[nz]), check.names = FALSE,
                        row.names = names(b)[nz])
  }
  penalty <- if (is.null(object$network)) {
    if (object$alpha == 1) "lasso" else if (object$alpha == 0) "ridge" else "elastic net"
  } else {
    sprintf("network (%g edges)", object$network$nedge)
  }
  out <- list(call = object$call, nobs = object$nobs, nevent = object$nevent,
              penalty = penalty, alpha = object$alpha, standardize = object$standardize,
              status = object$status, nlambda = length(object$lambda),
              lambda_range = range(object$lambda), df_range = range(object$df),
              dev_ratio_max = max(object$dev_ratio), s = s, coefficients = coefs)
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
  invisible(x)
}

#' Coefficients of a fitted penalized Cox path
#'
#' @param object A fitted "velkan" object.
#' @param s Penalty levels at which the coefficients are wanted; `NULL` (the
#'   default) gives every fitted level. Between two fitted levels the
#'   coefficients are interpolated linearly in \eqn{\log\lambda}{log(lambda)};
#'   a level above the first fitted one gives the first, a level below the
#'   last gives the last (no extrapolation).
#' @param ... Not used.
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
  path_coef(object, check_s(s))
}

#' Predictions from a fitted penalized Cox path
#'
#' @param object A fitted "velkan" object.
#' @param newx New covariates: a matrix, data frame or "dgCMatrix" (or, with
#'   several covariates, a plain vector of one observation). When both the
#'   fit and `newx` have column names, the columns are found by name (other
#'   columns are ignored); otherwise `newx` must have one column per fitted
#'   covariate, in the order of the fit. Missing: the training data.
#' @param s Penalty levels (see [coef.velkan()] for the interpolation between
#'   levels); `NULL` gives every fitted level. `type = "survival"` needs a
#'   single level.
#' @param type What to predict: `"link"` the linear predictor
#'   \eqn{x^T\beta}{x'beta} (not centred), `"risk"` the relative risk
#'   \eqn{\exp(x^T\beta)}{exp(x'beta)}, `"coefficients"` the coefficients
#'   (as [coef.velkan()]), `"nonzero"` the indices of the non-zero
#'   coefficients, `"survival"` the survival probabilities at `times` (see
#'   [survfit.velkan()] for the baseline).
#' @param times Non-negative times at which `type = "survival"` evaluates the
#'   survival curves.
#' @param ... Not used.
#' @return For `"link"` and `"risk"` an N x length(s) matrix (N the rows of
#'   `newx`); for `"coefficients"` a sparse p x length(s) "dgCMatrix"; for
#'   `"nonzero"` a list with one named integer vector of covariate indices per
#'   value of `s`; for `"survival"` an N x length(times) matrix of survival
#'   probabilities.
#' @seealso [velkan()], [coef.velkan()], [survfit.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' x <- as.matrix(d[, -(1:2)])
#' fit <- velkan(x, Surv(d$time, d$status == 2))
#' predict(fit, x[1:3, ], s = 0.05, type = "risk")
#' predict(fit, x[1:3, ], s = 0.05, type = "survival", times = c(180, 365))
#' predict(fit, s = c(0.1, 0.05), type = "nonzero")
#' @method predict velkan
#' @export
predict.velkan <- function(object, newx = NULL, s = NULL,
                           type = c("link", "risk", "coefficients", "nonzero", "survival"),
                           times = NULL, ...) {
  type <- check_choice(type, "type")
  s <- check_s(s, single = type == "survival")
  switch(type,
    link = path_link(object, newx, s),
    risk = exp(path_link(object, newx, s)),
    coefficients = path_coef(object, s),
    nonzero = {
      beta <- path_coef(object, s)
      out <- lapply(seq_len(ncol(beta)), function(k) {
        nz <- which(beta[, k] != 0)
        stats::setNames(nz, rownames(beta)[nz])
      })
      stats::setNames(out, colnames(beta))
    },
    survival = {
      if (is.null(s)) stop_arg("s", "must be given (one penalty level) for survival curves")
      times <- check_times(times)
      base <- breslow_baseline(object, s)
      H <- c(0, base$cumhaz)[findInterval(times, base$time) + 1L]
      eta <- path_link(object, newx, s)[, 1L]
      out <- exp(-outer(exp(eta - base$center), H))
      dimnames(out) <- list(names(eta), format(times))
      out
    })
}

#' Deviance and log partial likelihood of a fitted penalized Cox path
#'
#' @param object A fitted "velkan" object.
#' @param ... Not used.
#' @return `deviance()`: the deviance per level,
#'   \eqn{2(\ell_s - \ell)}{2 (ls - l)}, with \eqn{\ell_s}{ls} the log partial
#'   likelihood of the saturated model for Breslow ties (see [velkan()]).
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
deviance.velkan <- function(object, ...) {
  2 * (object$saturated_loglik - object$loglik)
}

#' @rdname deviance.velkan
#' @method logLik velkan
#' @export
logLik.velkan <- function(object, ...) {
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
