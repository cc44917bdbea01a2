# The design of a fit: x on the scale the fits work on, the penalty weights,
# the network, and what maps coefficients back to the scale of x; its rows,
# linear predictors and scores, and the settings a fitted object keeps.
#
# Constant columns carry no information: they are fitted as columns of zeros
# with an infinite penalty weight, so their coefficient stays 0.
#
# The fitting x is built by one native pass over the columns of data$x,
# which standardises them over all rows and writes the rows `rows` in that
# order: given the sorted rows of a layout, it is the one copy of x that a
# fit makes (see design_rows()).  Without `rows` it holds every row in the
# order of the data.
#
# A sparse data$x ("dgCMatrix") gives a sparse design: `x` holds the rows
# asked for with the values as given, and the standardisation stays in
# `center` and `scale`, which the sparse fits apply implicitly (the fitting
# column is (x - center) / scale, never formed).  Centres and scales come
# from the stored values, the same as the dense design's (weighted alike).
prepare_design <- function(data, alpha, penalty_factor = NULL, network = NULL,
                           network_sign = NULL, standardize = TRUE, rows = NULL,
                           indexed = FALSE) {
  p <- data$p
  check_flag(standardize, "standardize")
  wbeta <- check_penalty_factor(penalty_factor, p, data$names)
  net <- prepare_network(network, network_sign, p, data$names)
  sparse <- inherits(data$x, "dgCMatrix")
  # Unstandardised columns are still centred (mode 2), as glmnet centres
  # them: the partial likelihood does not see a column's centre, but the
  # coordinate updates' curvature does, and a column far from zero (a
  # constant added) made it many times too large, so that the steps crawled
  # and the relative test stopped them short of the optimum (and large
  # enough a constant overflowed exp()).
  # With case weights the centre is the weighted mean (rows of weight zero
  # count for nothing, as if they were not there).
  mode <- if (standardize) 1L else 2L
  w <- data$weights
  big <- is_big_matrix(data$x)
  if (big) {
    d <- big_design(data, rows, standardize, !is.null(w), indexed)
  } else if (sparse) {
    d <- native("sdesignC", data$x, if (is.null(rows)) seq_len(data$n) else rows,
                mode, if (!is.null(w)) w else numeric(0))
  } else {
    d <- native("designC", data$x, if (is.null(rows)) seq_len(data$n) else rows,
                if (!is.null(w)) 0L else mode)
  }
  if (!is.null(w) && !sparse && !big) {
    ws <- weighted_moments(data$x, w, d$constant == 1L)
    if (!standardize) ws$scale[] <- 1
    d$x <- scale_columns(d$x, ws$center, ws$scale)
    d$center <- ws$center
    d$scale <- ws$scale
  }
  if (any(bad <- !is.finite(d$scale)))
    stop_arg("x", "column ", data$names[which(bad)[1L]], " has a standard deviation beyond ",
             "the range of doubles: rescale it")
  if (!standardize) check_column_norms(d, data, sparse)
  const <- stats::setNames(d$constant == 1L, data$names)
  wbeta[const] <- Inf
  center <- stats::setNames(d$center, data$names)
  scale <- stats::setNames(d$scale, data$names)
  list(x = d$x, rows = rows, wbeta = wbeta, network = net, center = center, scale = scale,
       constant = const, standardize = standardize, p = p, names = data$names,
       sparse = sparse)
}

# Unstandardised columns whose centred norm, squared and times the largest
# curvature weight (at most the number of rows), would overflow: the fits
# refuse them, and so does the design, by name.  A dense design's norms come
# from its pass over the columns (or, weighted, from its centred x); a
# sparse one's from the stored values and the centre.
check_column_norms <- function(d, data, sparse) {
  limit <- sqrt(.Machine$double.xmax / max(data$n, 1))
  norm <- if (sparse) {
    x <- data$x
    vapply(seq_len(ncol(x)), function(j) {
      cj <- d$center[j]
      v <- x@x[seq.int(x@p[j] + 1L, length.out = x@p[j + 1L] - x@p[j])] - cj
      zeros <- nrow(x) - length(v)
      top <- max(abs(v), if (zeros > 0) abs(cj) else 0)
      if (!(top > 0)) return(top)
      top * sqrt(sum((v / top)^2) + zeros * (cj / top)^2)
    }, 0)
  } else if (!is.null(data$weights) && is.null(d$norm_weighted)) {
    top <- pmax(apply(abs(d$x), 2L, max), 1e-300)
    top * sqrt(colSums(sweep(d$x, 2L, top, "/")^2))
  } else if (!is.null(data$weights)) d$norm_weighted else d$norm
  if (any(bad <- !(norm <= limit) & !d$constant))
    stop_arg("x", "column ", data$names[which(bad)[1L]], " has a norm of ",
             signif(norm[which(bad)[1L]], 3), " about its mean, beyond the ", signif(limit, 3),
             " that the fit's curvature sums can hold: rescale it, or fit with ",
             "standardize = TRUE")
  invisible()
}

# Centres and scales of the columns of x with case weights, as glmnet takes
# them: the weights rescaled to sum to one, the weighted mean, and the root of
# the weighted mean square about it (rows of weight zero count for nothing).
# Constant columns keep centre 0 and scale 1.
weighted_moments <- function(x, w, constant) {
  w <- w / sum(w)
  center <- as.numeric(crossprod(w, x))
  scale <- sqrt(as.numeric(crossprod(w, sweep(x, 2L, center)^2)))
  # columns whose sums of squares overflow or underflow: on the column scaled
  # by a power of two (exact), and scaled back
  for (j in which((!is.finite(center) | !is.finite(scale) | !(scale >= 1e-140)) & !constant)) {
    f <- 2^-floor(log2(max(abs(x[, j]))))
    cj <- sum(w * (x[, j] * f))
    center[j] <- cj / f
    scale[j] <- sqrt(sum(w * (x[, j] * f - cj)^2)) / f
  }
  center[constant] <- 0
  scale[constant | scale == 0] <- 1
  list(center = center, scale = scale)
}

# (x - center) / scale, column by column.
scale_columns <- function(x, center, scale) {
  x <- sweep(x, 2L, center)
  sweep(x, 2L, scale, "/")
}

# The rows `rows` of the design's x: x itself when the design was built in
# that order, so that a fit on the rows of its layout reads the one copy.
design_rows <- function(design, rows) {
  if (!is.null(design$rows) && identical(design$rows, rows)) return(design$x)
  if (is_indexed(design$x)) return(indexed_columns(design$x, seq_len(design$p), rows))
  design$x[rows, , drop = FALSE]
}

# The linear predictor on the fitting scale, xs beta, of the rows xs of a
# design (without offsets).  A sparse design standardises implicitly.
design_link <- function(design, xs, beta) {
  if (is_indexed(xs)) {
    nz <- which(beta != 0)
    return(drop(indexed_columns(xs, nz) %*% beta[nz]))
  }
  if (!isTRUE(design$sparse)) return(drop(xs %*% beta))
  b <- beta / design$scale
  as.numeric(xs %*% b) - sum(b * design$center)
}

# The scores x' grad of the fitting columns at the linear predictor eta
# (offsets included) of the rows xs of a general layout; a sparse design
# computes them as its fits' admission test does.
design_scores <- function(design, layout, xs, eta) {
  if (!isTRUE(design$sparse))
    return(unlist(by_column_block(xs, function(b, cols) layout_pieces(layout, b, eta)$score)))
  grad <- layout_pieces(layout, matrix(0, layout$N, 0), eta)$grad
  native("sscoreC", xs, as.numeric(design$center), as.numeric(design$scale), grad)
}

# The settings of a design that every fitted object keeps: the penalty
# weights, the standardisation, the network summary and the covariate names
# that new data are matched against.
design_fields <- function(design, data) {
  list(
    penalty_factor = design$wbeta,
    standardize = design$standardize,
    center = design$center,
    scale = design$scale,
    constant = design$constant,
    network = if (!is.null(design$network))
      list(nedge = design$network$nedge, sign = design$network$sign),
    names = data$names,
    named = isTRUE(data$named)
  )
}
