# glmnet's remaining fitting options for the whole-sample paths: covariates
# excluded from the model, a path stopped once too many covariates have
# entered (dfmax, pmax), and the relaxed fit (each level's active set
# refitted without penalty).

# Penalty factors with the excluded covariates at +Inf, which keeps them out
# of the model (the other factors are then rescaled among themselves).
exclude_penalty <- function(exclude, penalty_factor, names) {
  if (is.null(exclude)) return(penalty_factor)
  p <- length(names)
  idx <- covariate_index(exclude, names, "exclude")
  if (length(idx) >= p) stop_arg("exclude", "must leave at least one covariate in the model")
  pf <- penalty_factor
  if (is.null(pf)) pf <- rep(1, p)
  if (!is.numeric(pf) || length(pf) != p) return(penalty_factor)  # refused by its own check
  pf <- by_name(pf, names, "penalty_factor")
  pf[idx] <- Inf
  pf
}

check_limit <- function(value, arg) {
  if (is.null(value)) return(NULL)
  check_number(value, arg, lower = 0, upper = .Machine$integer.max, integer = TRUE)
  as.integer(value)
}

# A native path cut after the last level at which at most dfmax covariates
# are in the model and at most pmax have ever been (glmnet's limits): the
# levels beyond are dropped, as glmnet stops its path there.
limit_path <- function(res, dfmax, pmax) {
  m <- res$nlambda
  if (m == 0L || (is.null(dfmax) && is.null(pmax))) return(res)
  nz <- as.matrix(res$Beta[, seq_len(m), drop = FALSE]) != 0
  ok <- rep(TRUE, m)
  if (!is.null(dfmax)) ok <- ok & colSums(nz) <= dfmax
  if (!is.null(pmax)) {
    ever <- nz
    for (l in seq_len(m)[-1L]) ever[, l] <- ever[, l] | ever[, l - 1L]
    ok <- ok & colSums(ever) <= pmax
  }
  keep <- if (all(ok)) m else which(!ok)[1L] - 1L
  if (keep == 0L)
    stop("the first level already has more covariates than 'dfmax' or 'pmax' allow",
         call. = FALSE)
  res$Beta <- res$Beta[, seq_len(keep), drop = FALSE]
  res$ll <- res$ll[seq_len(keep)]
  res$flag <- res$flag[seq_len(keep)]
  res$nlambda <- keep
  res$limited <- keep < m
  res
}

# The relaxed path: at every level the covariates with a non-zero
# coefficient are refitted without penalty (Breslow ties, as the fits), by
# survival::coxph on the data of the fit.  Levels with the same active set
# share one refit.  Returns the p x L coefficients and the log partial
# likelihood per level.
relax_path <- function(obj, data) {
  beta <- as.matrix(obj$beta)
  L <- ncol(beta)
  out <- matrix(0, nrow(beta), L, dimnames = dimnames(beta))
  loglik <- rep(obj$null_loglik, L)
  y <- survival::Surv(data$time, data$status)
  key <- apply(beta != 0, 2L, function(nz) paste(which(nz), collapse = ","))
  for (k in unique(key[key != ""])) {
    active <- as.integer(strsplit(k, ",", fixed = TRUE)[[1L]])
    cf <- suppressWarnings(survival::coxph(y ~ data$x[, active, drop = FALSE],
                                           ties = "breslow"))
    b <- stats::coef(cf)
    if (anyNA(b)) b[is.na(b)] <- 0   # an aliased column stays out
    lev <- which(key == k)
    out[active, lev] <- b
    loglik[lev] <- cf$loglik[2L]
  }
  list(beta = methods::as(Matrix::Matrix(out, sparse = TRUE), "dgCMatrix"), loglik = loglik)
}

#' Coefficients of a relaxed path
#'
#' With `velkan(..., relax = TRUE)` every level's active set (the covariates
#' with a non-zero coefficient) is refitted without penalty, as glmnet's
#' `relax = TRUE` does: a Cox model with Breslow ties on those covariates.
#' The relaxed coefficients at mixing `gamma` are
#' \eqn{\gamma\hat\beta + (1 - \gamma)\hat\beta_{\mathrm{relaxed}}}{gamma beta + (1 - gamma) beta_relaxed}:
#' `gamma = 0` (the default) the unpenalised refit, `gamma = 1` the
#' penalized fit.
#'
#' @param object A "velkan" fit made with `relax = TRUE`.
#' @param s Penalty levels (interpolated as in [coef.velkan()]); `NULL` for
#'   every level.
#' @param gamma Mixing values in \[0, 1\], one or one per level of `s`.
#' @return A sparse "dgCMatrix", one row per covariate and one column per
#'   level.
#' @seealso [velkan()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2),
#'               nlambda = 20, relax = TRUE)
#' relaxed_coef(fit, s = fit$lambda[10], gamma = c(0, 0.5))
#' @export
relaxed_coef <- function(object, s = NULL, gamma = 0) {
  if (!inherits(object, "velkan") || is.null(object$relaxed))
    stop_arg("object", "must be a \"velkan\" fit made with relax = TRUE")
  if (!is.numeric(gamma) || length(gamma) == 0L || anyNA(gamma) || any(gamma < 0 | gamma > 1))
    stop_arg("gamma", "must hold numbers in [0, 1]")
  s <- check_s(s)
  pen <- path_coef(object, s)
  rel <- if (is.null(s)) object$relaxed$beta else {
    # a relaxed level holds between fitted levels only where the active set
    # does not change: take the refit of the nearest fitted level above
    idx <- vapply(s, function(v) max(1L, sum(object$lambda >= v)), integer(1))
    object$relaxed$beta[, idx, drop = FALSE]
  }
  gamma <- rep_len(gamma, ncol(pen))
  out <- sweep(as.matrix(pen), 2L, gamma, `*`) + sweep(as.matrix(rel), 2L, 1 - gamma, `*`)
  dimnames(out) <- dimnames(pen)
  methods::as(Matrix::Matrix(out, sparse = TRUE), "dgCMatrix")
}
