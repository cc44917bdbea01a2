# glmnet's remaining fitting options for the whole-sample paths: covariates
# excluded from the model, box constraints on the coefficients, a path
# stopped once too many covariates have entered (dfmax, pmax), and the
# relaxed fit (each level's active set refitted without penalty).

# The names glmnet gives to the arguments and choices that this package
# spells with underscores.
glmnet_spellings <- c(penalty.factor = "penalty_factor", lambda.min.ratio = "lambda_min_ratio",
                      type.measure = "type_measure", lower.limits = "lower_limits",
                      upper.limits = "upper_limits", lambda.min = "lambda_min",
                      lambda.1se = "lambda_1se", gamma.min = "gamma_min",
                      gamma.1se = "gamma_1se")

# " (did you mean ...?)" with this package's spelling of those of the names
# or values `given` that are glmnet's, or that are names in `known` written
# with dots for underscores; "" when there is none.
spelling_hint <- function(given, known = character(0), quote = "'") {
  given <- as.character(given)
  ours <- unname(glmnet_spellings[given])
  swapped <- gsub(".", "_", given, fixed = TRUE)
  dotted <- is.na(ours) & swapped %in% known & swapped != given
  ours[dotted] <- swapped[dotted]
  ours <- unique(ours[!is.na(ours)])
  if (!length(ours)) return("")
  sprintf(" (did you mean %s?)", paste0(quote, ours, quote, collapse = ", "))
}

# Penalty factors with the excluded covariates at +Inf, which keeps them out
# of the model (the other factors are then rescaled among themselves).
exclude_penalty <- function(exclude, penalty_factor, names) {
  if (is.null(exclude)) return(penalty_factor)
  p <- length(names)
  # a covariate named twice is excluded once
  idx <- unique(covariate_index(exclude, names, "exclude"))
  if (length(idx) >= p) stop_arg("exclude", "must leave at least one covariate in the model")
  pf <- penalty_factor
  if (is.null(pf)) pf <- rep(1, p)
  if (!is.numeric(pf) || length(pf) != p) return(penalty_factor)  # refused by its own check
  pf <- by_name(pf, names, "penalty_factor")
  pf[idx] <- Inf
  pf
}

# Box constraints lower_j <= beta_j <= upper_j on the original scale of x,
# as glmnet's lower.limits and upper.limits: a scalar is recycled, a vector
# has one entry per covariate (a named one is matched by name), lower <= 0
# <= upper, -Inf and Inf for no bound.  NULL when no covariate is bounded,
# so that an unconstrained fit stays on its own native path.
check_box_limits <- function(lower_limits, upper_limits, names) {
  p <- length(names)
  one <- function(value, arg, sign) {
    if (!is.numeric(value) || !(length(value) %in% c(1L, p)) || anyNA(value) ||
        !is.null(dim(value)))
      stop_arg(arg, sprintf("must be a number or a vector of %d numbers (one per covariate)",
                            p))
    bad <- if (sign < 0) value > 0 else value < 0
    if (any(bad))
      stop_arg(arg, if (sign < 0) "must be <= 0 (-Inf for no bound)"
                    else "must be >= 0 (Inf for no bound)")
    if (length(value) == p) as.numeric(by_name(value, names, arg)) else rep(as.numeric(value), p)
  }
  lower <- one(lower_limits, "lower_limits", -1)
  upper <- one(upper_limits, "upper_limits", 1)
  if (all(lower == -Inf) && all(upper == Inf)) return(NULL)
  list(lower = stats::setNames(lower, names), upper = stats::setNames(upper, names))
}

# The limits of a design on its fitting scale: a standardised column's
# coefficient is the original one times the column's scale (glmnet scales
# its limits the same way).  Read at each fit, so that a fold's own scales
# apply.
design_limits <- function(design) {
  lim <- design$limits
  if (is.null(lim)) return(list(numeric(0), numeric(0)))
  list(unname(lim$lower * design$scale), unname(lim$upper * design$scale))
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
# coefficient are refitted without penalty, on the data of the fit with its
# case weights, offsets, strata, (start, stop] rows and ties.  Levels with
# the same active set share one refit.  Without box constraints the refit is
# survival::coxph's; with them it is the constrained maximum of the partial
# likelihood (coxph's fit when that already lies within the limits, the
# likelihood being concave; otherwise the native path at lambda = 0 on the
# active columns).  `beta`: the p x L penalized coefficients on the scale of
# x; `rows`: the rows of the data it was fitted to (`layout` and `design`
# are those of the fit; `columns(rows, cols)` reads x's columns `cols` on
# those rows, as given).  Returns the p x L relaxed coefficients and the log
# partial likelihood per level.
relax_path <- function(obj, data, design, layout, control, beta = obj$beta,
                       rows = seq_len(data$n), columns = data_columns(data)) {
  beta <- as.matrix(beta)
  L <- ncol(beta)
  out <- matrix(0, nrow(beta), L, dimnames = dimnames(beta))
  loglik <- rep(layout_loglik(layout, numeric(data$n)), L)
  key <- apply(beta != 0, 2L, function(nz) paste(which(nz), collapse = ","))
  for (k in unique(key[key != ""])) {
    active <- as.integer(strsplit(k, ",", fixed = TRUE)[[1L]])
    xa <- columns(rows, active)
    b <- relax_refit(active, xa, data, rows, design, layout, control)
    lev <- which(key == k)
    out[active, lev] <- b
    eta <- numeric(data$n)
    eta[rows] <- xa %*% b
    loglik[lev] <- layout_loglik(layout, eta)
  }
  list(beta = methods::as(methods::as(out, "generalMatrix"), "CsparseMatrix"), loglik = loglik)
}

# The reader of x's columns on some rows, from the data's own x.
data_columns <- function(data) {
  function(rows, cols) as.matrix(data$x[rows, cols, drop = FALSE])
}

# Offsets less the largest of their stratum (NULL stays NULL): the partial
# likelihood, and every coxph estimate and variance, are those of the
# offsets given, without the overflow of exp() at offsets of 710 and more.
offset_within <- function(offset, strata = NULL) {
  if (is.null(offset)) return(NULL)
  offset - stats::ave(offset, if (is.null(strata)) 1L else as.integer(strata), FUN = max)
}

# Weights divided by a power of two near the largest (NULL stays NULL): an
# exact division, which moves neither the partial likelihood's maximum nor a
# concordance, while sums and products of weights neither overflow nor
# underflow as a whole.
weights_near_one <- function(weights) {
  if (is.null(weights)) return(NULL)
  weights * 2^-floor(log2(max(weights)))
}

# survival::coxph() of the response y on the columns xa, with the strata h
# and the offsets o (each NULL when absent) as its strata() and offset()
# terms; the other arguments (weights, ties, init, control) go to coxph.
coxph_columns <- function(y, xa, h = NULL, o = NULL, ...) {
  rhs <- "xa"
  if (!is.null(h)) rhs <- c(rhs, "strata(h)")
  if (!is.null(o)) rhs <- c(rhs, "offset(o)")
  # coxph finds its strata() term by name, in the formula's environment
  env <- list2env(list(y = y, xa = xa, h = h, o = o, strata = survival::strata))
  fml <- stats::as.formula(paste("y ~", paste(rhs, collapse = " + ")), env = env)
  do.call(survival::coxph, list(fml, ...))
}

# The unpenalised refit of the covariates `active`, whose columns on the
# data's `rows` are xa.
relax_refit <- function(active, xa, data, rows, design, layout, control) {
  y <- data_surv(data, rows)
  # on the scale the fit works on: the weights divided by a power of two near
  # the largest, each offset less the largest of its stratum (coxph would see
  # tiny weights as a singular information and huge offsets overflow its risk
  # scores; the partial likelihood's maximum moves with neither)
  h <- data$strata[rows]
  wt <- weights_near_one(data$weights[rows])
  o <- offset_within(data$offset[rows], h)
  # coxph's Newton steps can overflow where the maximum lies far out (more
  # active covariates than the events separate): the refit is then the
  # native one at lambda = 0, whose steps are bounded
  cf <- tryCatch(suppressWarnings(coxph_columns(y, xa, h, o, weights = wt, ties = data$ties)),
                 error = function(e) NULL)
  lim <- design$limits
  if (!is.null(cf)) {
    b <- unname(stats::coef(cf))
    if (anyNA(b)) b[is.na(b)] <- 0   # an aliased column stays out
    if (is.null(lim) || all(b >= lim$lower[active] & b <= lim$upper[active])) return(b)
  }
  # the constrained maximum by coordinate descent at lambda = 0 (each
  # coordinate's step projected onto its limits), on the fitting scale: the
  # design's x, or for a fold (no x of its own) xa scaled by the fold
  sub <- design
  sub$x <- if (is.null(design$x)) {
    scale_columns(xa[match(layout$rows, rows), , drop = FALSE], design$center[active],
                  design$scale[active])
  } else if (is_indexed(design$x)) {
    indexed_columns(design$x, active,
                    if (!identical(design$rows, layout$rows)) layout$rows)
  } else design_rows(design, layout$rows)[, active, drop = FALSE]
  sub$rows <- layout$rows
  sub$wbeta <- rep(1, length(active))
  sub$network <- NULL
  sub$center <- design$center[active]
  sub$scale <- design$scale[active]
  sub$limits <- if (!is.null(lim)) list(lower = lim$lower[active], upper = lim$upper[active])
  sub$p <- length(active)
  res <- native_path(sub, layout, 1, 0, min(control$thresh, 1e-12), control$maxit)
  if (res$nlambda < 1L)
    stop(if (is.null(lim)) "the relaxed refit of an active set did not converge (its partial likelihood may have no finite maximum); try a larger 'lambda_min_ratio' or 'dfmax'"
         else "the constrained relaxed refit did not converge; try a larger 'maxit'",
         call. = FALSE)
  res$Beta[, 1] / sub$scale
}

#' Coefficients of a relaxed path
#'
#' With `velkan(..., relax = TRUE)` every level's active set (the covariates
#' with a non-zero coefficient) is refitted without penalty, as glmnet's
#' `relax = TRUE` does: the Cox model of the fit on those covariates alone,
#' with its case weights, offsets, strata, (start, stop] rows and ties
#' ([survival::coxph()]'s fit), and within its box constraints when
#' `lower_limits` or `upper_limits` were given. The relaxed coefficients at mixing `gamma` are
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
#' @seealso [velkan()], [cv_velkan_relaxed] to choose gamma and lambda by
#'   cross-validation.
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
  methods::as(methods::as(out, "generalMatrix"), "CsparseMatrix")
}
