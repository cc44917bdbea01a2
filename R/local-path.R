# The native local path at one centre: its call (plain, general, sparse),
# the top of its penalty levels, the levels that count, and the local
# likelihood at zero coefficients.

# The product x~ beta with the rows xs of the fitting design (beta a vector
# or the columns of a matrix; a matrix of one column per column of beta).  A
# sparse design holds the values as given, and its standardisation
# x~ = (x - center) / scale enters the product.
local_product <- function(shared, xs, beta) {
  if (is.null(shared$center)) return(as.matrix(xs %*% beta))
  b <- beta / shared$scale
  eta <- as.matrix(xs %*% b)
  sweep(eta, 2L, as.numeric(Matrix::colSums(as.matrix(b * shared$center))))
}

# The scores x~' d loglik / d eta of a layout in the general form at eta, as
# the admission test of the fits computes them.
local_score <- function(shared, gl, xs, eta) {
  design_scores(list(sparse = !is.null(shared$center), center = shared$center,
                     scale = shared$scale), gl, xs, eta)
}

# The top of the local path on a layout (at zero coefficients the network
# term vanishes, so both penalties share it; alpha = 0 uses alpha = 0.001).
# Covariates without L1 penalty (weight 0) make it the top of the penalised
# ones at the local fit of the free covariates alone, as for velkan().  Either
# way the path's first level is then checked and the level raised until it
# admits no penalised covariate: the local screening compares another
# product of the scores than the top's quotient.
local_lambda_max <- function(shared, lay) {
  if (!is.null(shared$group)) return(local_group_lambda_max(shared, lay))
  xs <- window_rows(shared$x, lay$rows)
  wbeta <- shared$wbeta
  free <- is.finite(wbeta) & wbeta == 0
  a <- max(shared$alpha, 1e-3)
  # the kernel-weighted likelihood in the general form (with the layout's
  # offsets and strata, if any)
  gl <- local_general(lay)
  if (!any(free) && !isTRUE(lay$general) && is.null(shared$center)) {
    top <- native("max_loclambdaC", xs, as.numeric(lay$status), lay$kweight, lay$wevent,
                  lay$N, lay$nobs, lay$nevent, lay$gstart, lay$ngroup, a, wbeta, lay$N)
  } else if (!any(free)) {
    r <- local_score(shared, gl, xs, gl$rowdata[, 3])
    top <- admission_level(r, lay$N, wbeta, a)
  } else {
    sub <- shared
    sub$wbeta[!free] <- Inf
    top_at <- function(lambda) {
      beta <- as.numeric(native_local(sub, lay, lambda, xs = xs)$Beta[, 1])
      r <- local_score(shared, gl, xs, drop(local_product(shared, xs, beta)) + gl$rowdata[, 3])
      admission_level(r[!free], lay$N, wbeta[!free], a)
    }
    top <- free_top(top_at, shared$alpha)
  }
  first_level_raised(top, function(lambda)
    as.numeric(native_local(shared, lay, lambda, xs = xs)$Beta[!free, 1]))
}

# One native local path on a layout; with `eval`, the cross-validated form
# that also returns the local likelihood of the evaluation layout per level.
# xs: the layout's rows of the design (its window), when the caller has them.
native_local <- function(shared, lay, lambda, eval = NULL, xs = NULL) {
  if (!is.null(shared$group)) return(local_group_path(shared, lay, lambda, eval))
  if (is.null(xs)) xs <- window_rows(shared$x, lay$rows)
  # the general layout's (start, stop] rows, ties and the box on the fitting
  # scale, as the general native fits take them
  extra <- function(gl, ge) {
    box <- if (is.null(shared$limits)) list(numeric(0), numeric(0)) else shared$limits
    list(gl$entry, if (is.null(ge)) integer(0) else ge$entry, gl$ties, box[[1L]], box[[2L]])
  }
  if (!is.null(shared$center)) {
    none <- matrix(0, 0, 0)
    gl <- local_general(lay)
    ge <- if (!is.null(eval)) local_general(eval)
    return(do.call(native, c(list("glocalSC", xs, shared$center,
                  shared$scale, gl$rowdata, gl$groups, shared$alpha, lambda, length(lambda),
                  shared$wbeta, as.numeric(lay$N), shared$thresh, shared$hmin, shared$maxit,
                  if (is.null(shared$Lap)) none else shared$Lap,
                  if (is.null(shared$Omega)) none else shared$Omega,
                  as.integer(!is.null(eval)),
                  window_rows(shared$x, if (is.null(eval)) integer(0) else eval$rows),
                  if (is.null(eval)) matrix(0, 0, 3) else ge$rowdata,
                  if (is.null(eval)) integer(0) else ge$groups), extra(gl, ge))))
  }
  if (isTRUE(lay$general) || !is.null(shared$limits)) {
    none <- matrix(0, 0, 0)
    gl <- local_general(lay)
    ge <- if (!is.null(eval)) local_general(eval)
    # glocalC is glocalGC without start times, Efron's ties and limits
    plain <- is.null(shared$limits) && length(gl$entry) == 0L && gl$ties == 0L
    return(do.call(native, c(list(if (plain) "glocalC" else "glocalGC",
                  xs, gl$rowdata,
                  gl$groups, shared$alpha, lambda, length(lambda), shared$wbeta,
                  as.numeric(lay$N), shared$thresh, shared$hmin, shared$maxit,
                  if (is.null(shared$Lap)) none else shared$Lap,
                  if (is.null(shared$Omega)) none else shared$Omega,
                  as.integer(!is.null(eval)),
                  if (is.null(eval)) none else window_rows(shared$x, eval$rows),
                  if (is.null(eval)) matrix(0, 0, 3) else ge$rowdata,
                  if (is.null(eval)) integer(0) else ge$groups),
                  if (!plain) extra(gl, ge))))
  }
  args <- list(xs, as.numeric(lay$status), shared$alpha,
               lambda, length(lambda), shared$wbeta)
  if (!is.null(shared$Lap)) args <- c(args, list(shared$Lap, shared$Omega))
  args <- c(args, list(lay$kweight, lay$wevent, lay$N, lay$nobs, lay$nevent, lay$gstart,
                       lay$ngroup, shared$p, lay$N, shared$thresh, shared$hmin,
                       shared$maxit))
  if (!is.null(eval))
    args <- c(args, list(window_rows(shared$x, eval$rows), eval$kweight, eval$N,
                         eval$nobs, eval$nevent, eval$gstart, eval$ngroup))
  fn <- paste0(if (!is.null(eval)) "cv", if (is.null(shared$Lap)) "lodurmelC" else "lovelkanC")
  do.call(native, c(list(fn), args))
}

# The levels of a native local result that count, and why it ended.  Two of
# the fits record a level whose objective is not a number and go on; such a
# level (or any level with coefficients or likelihoods that are not finite)
# ends the usable path here, as it does in the other two fits.
local_levels <- function(res, nlambda) {
  nfit <- res$nlambda
  keep <- seq_len(nfit)
  B <- res$Beta
  bad <- !is.finite(res$ll[keep])
  if (!is.null(res$lf)) bad <- bad | !is.finite(res$lf[keep])
  if (length(B@x) && any(!is.finite(B@x))) {
    cols <- rep(seq_len(ncol(B)), diff(B@p))
    bad[unique(cols[!is.finite(B@x)])] <- TRUE
  }
  flag <- res$flag
  if (any(bad)) {
    nfit <- which(bad)[1] - 1L
    flag <- 2L
  }
  status <- if (nfit == nlambda) "converged" else switch(
    as.character(flag),
    "1" = sprintf("iteration limit at level %d", nfit + 1L),
    "2" = sprintf("objective not a number at level %d", nfit + 1L),
    "3" = sprintf("curvature below hmin at level %d", nfit + 1L),
    sprintf("stopped at level %d", nfit + 1L))
  list(nfit = nfit, flag = if (nfit == nlambda) 0L else flag, status = status)
}

# The log partial likelihood of a layout at zero coefficients (at the
# offsets, within the strata).
local_null_loglik <- function(shared, lay) {
  if (isTRUE(lay$general))
    return(layout_pieces(lay, matrix(0, lay$N, 0L), lay$rowdata[, 3])$loglik)
  native("locletaC", numeric(lay$N), lay$kweight, lay$nobs, lay$nevent, lay$gstart,
         lay$ngroup)
}

# The common lambda sequence: from the largest top level over the fittable
# centres (and bandwidths), so that the paths are comparable across centres.
local_lambda <- function(setup, layouts, lambda, nlambda, lambda_min_ratio) {
  if (!is.null(lambda)) return(check_lambda(lambda))
  ok <- Filter(layout_fittable, layouts)
  if (length(ok) == 0L)
    stop("no centre has two or more events with positive weight: widen the ",
         "bandwidth or move the centres", call. = FALSE)
  top <- max(vapply(ok, function(lay) local_lambda_max(setup$shared, lay), 0))
  lambda_sequence(top, nlambda, lambda_min_ratio)
}
