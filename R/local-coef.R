# The coefficients of a local fit at any penalty level and any value of z:
# each centre's path interpolated in log(lambda), the centres interpolated
# along z, and the levels a call asks for.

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
