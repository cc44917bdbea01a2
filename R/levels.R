# The penalty levels of a whole-sample path: its top (the smallest level at
# which no penalised covariate enters, with free covariates fitted first),
# and the default sequence below it.

# The largest penalty level of the whole-sample fits on the rows of a layout
# (at zero coefficients the network term vanishes, so both penalties share it).
# With alpha = 0 the level of alpha = 0.001 is used, as no finite level keeps
# a ridge fit at zero.
#
# Covariates without L1 penalty (weight 0) enter at any level: the top is
# then that of the penalised ones at the fit of the free covariates alone
# (plus the offsets), as glmnet computes it.  With alpha < 1 the free
# covariates also carry the ridge part of the level, so that fit is taken at
# the level itself (a few fixed-point steps).  The path's own first level,
# fitted with the settings of the fit (thresh, maxit, ifast), is then checked
# and the level raised until it leaves every penalised coefficient at zero:
# the free coefficients are only converged to thresh, and the scores there
# are the path's, not those of the exact fit.
path_lambda_max <- function(design, layout, alpha, thresh = 1e-8, maxit = 100000L,
                            ifast = 0L) {
  xs <- design_rows(design, layout$rows)
  wbeta <- design$wbeta
  free <- is.finite(wbeta) & wbeta == 0
  a <- max(alpha, 1e-3)
  if (!any(free)) {
    if (isTRUE(layout$general) || isTRUE(design$sparse)) {
      # the scores at beta = 0 (the offsets alone), through the admission's
      # kernel, and the top as the native fits compute it
      gl <- general_form(layout)
      r <- design_scores(design, gl, xs, gl$rowdata[, 3])
      # a score within the rounding of its sum is no evidence of an effect
      # (Efron's ties with every event at one time: a gradient of zero
      # computed as 1e-16), as Breslow's exact zero is none
      grad <- layout_pieces(gl, matrix(0, gl$N, 0), gl$rowdata[, 3])$grad
      r[abs(r) <= score_rounding(design, gl, xs, grad)] <- 0
      return(admission_level(r, layout$nscale, wbeta, a))
    }
    if (is_indexed(xs))
      return(native("mlambdaC", indexed_file(xs), xs$order, xs$recipe,
                    as.numeric(layout$status), layout$N, layout$nobs, layout$nevent,
                    layout$gstart, layout$ngroup, a, wbeta, as.integer(layout$nscale)))
    return(native("max_lambdaC", xs, as.numeric(layout$status), layout$N, layout$nobs,
                  layout$nevent, layout$gstart, layout$ngroup, a, wbeta,
                  as.integer(layout$nscale)))
  }
  sub <- design
  sub$wbeta[!free] <- Inf
  gl <- general_form(layout)
  top_at <- function(lambda) {
    beta <- native_path(sub, layout, alpha, lambda, thresh, maxit, ifast)$Beta[, 1]
    r <- design_scores(sub, gl, xs, design_link(sub, xs, beta) + gl$rowdata[, 3])
    admission_level(r[!free], layout$nscale, wbeta[!free], a)
  }
  first_level_raised(free_top(top_at, alpha), function(lambda)
    native_path(design, layout, alpha, lambda, thresh, maxit, ifast)$Beta[!free, 1])
}

# A bound on the rounding error of the scores x_j' grad of a general layout
# at the offsets: every row's gradient w s - m A is a difference of terms of
# size w s and m A, each summed over at most N + ngroup terms.  A sparse
# design's column is (x - center) / scale.
score_rounding <- function(design, layout, xs, grad) {
  ws <- layout$rowdata[, 1] * layout$rowdata[, 2]
  a <- abs(ws) + abs(ws - grad)
  k <- (layout$N + layout$ngroup + 8) * .Machine$double.eps
  if (!isTRUE(design$sparse))
    return(k * unlist(by_column_block(xs, function(b, cols) abs_crossprod(b, a))))
  k * (as.numeric(Matrix::crossprod(abs(xs), a)) + abs(design$center) * sum(a)) / design$scale
}

# The top level with free covariates, from `top_at(lambda)`, the admission
# level of the penalised covariates at the fit of the free ones at `lambda`.
# With alpha < 1 the free covariates carry that level's ridge part, so the
# level is iterated to its fixed point (a few steps).
free_top <- function(top_at, alpha) {
  top <- top_at(1)
  if (alpha < 1) {
    for (step in 1:10) {
      again <- top_at(top)
      done <- abs(again - top) <= 1e-12 * top
      top <- again
      if (done) break
    }
  }
  top
}

# A top level raised until the path's first level, fitted by
# `penalised_at(lambda)`, leaves the penalised coefficients it returns at
# zero: by steps of 1e-10 of itself that double, so that a top found at a
# fit of the free covariates converged only to the fits' tolerance (a local
# fit leaves its coefficients within about sqrt(thresh)) is raised past it
# in a few steps, by at most twice the raise it needs.
first_level_raised <- function(top, penalised_at) {
  if (!is.finite(top) || top <= 0) return(top)
  base <- top
  for (step in 1:50) {
    b <- penalised_at(top)
    if (all(b == 0)) break
    top <- base * (1 + 1e-10 * 2^(step - 1))
  }
  top
}

# The largest level from the scores r at the start of a path: the largest
# ((|r_j| / nscale) / wbeta_j) / alpha, raised where needed until the path's
# admission test, |r_j| > (wbeta_j (alpha lambda)) nscale, passes nothing
# there (the quotient multiplied back can fall an ulp short).
admission_level <- function(r, nscale, wbeta, alpha) {
  v <- ((abs(r) / nscale) / wbeta) / alpha
  ok <- !is.na(v) & is.finite(v)
  if (!any(ok)) return(if (length(v[!is.na(v)])) max(v[!is.na(v)]) else 0)
  top <- max(v[!is.na(v)])
  if (!is.finite(top) || top <= 0) return(top)
  while (any((wbeta[ok] * (alpha * top)) * nscale < abs(r[ok])))
    top <- top * (1 + .Machine$double.eps)
  top
}

# The default sequence: nlambda levels from lambda_max down to
# lambda_max * lambda_min_ratio, equally spaced on the log scale; the first is
# lambda_max itself (not its logarithm exponentiated), so that the path is
# empty there.
lambda_sequence <- function(lambda_max, nlambda, lambda_min_ratio) {
  check_number(nlambda, "nlambda", lower = 1, upper = 1e6, integer = TRUE)
  if (!is.numeric(lambda_min_ratio) || length(lambda_min_ratio) != 1L ||
      is.na(lambda_min_ratio) || !(lambda_min_ratio > 0 && lambda_min_ratio < 1))
    stop_arg("lambda_min_ratio", "must be a single number in (0, 1)")
  if (!is.finite(lambda_max) || lambda_max <= 0)
    stop("no covariate has a non-zero gradient at zero coefficients: there is no ",
         "penalty path to fit", call. = FALSE)
  if (nlambda == 1) return(lambda_max)
  c(lambda_max,
    exp(seq(log(lambda_max), log(lambda_max * lambda_min_ratio), length.out = nlambda))[-1])
}
