# The tasks of cv_velkan(): the fit on all the data per alpha and every
# fold, what they all read (the one sorted, standardised x and its layout),
# the fold's own standardisation and native path on that x, and the linear
# predictors of any rows at a fold's coefficients.

# The tasks of a cross-validation: for every alpha the fit on all the data
# (no `fold`) and the folds.  All of them read the same rows of the same x,
# so they cost about the same: the dispatcher only has to share them out
# evenly.
cv_tasks <- function(alpha, folds) {
  several <- length(alpha) > 1L
  label <- function(what, a) if (several) sprintf("%s (alpha = %g)", what, alpha[a]) else what
  whole <- lapply(seq_along(alpha), function(a)
    list(id = label("all data", a), curve = a, fold = NULL))
  each <- lapply(seq_len(length(alpha) * length(folds)), function(i) {
    a <- (i - 1L) %/% length(folds) + 1L
    k <- folds[(i - 1L) %% length(folds) + 1L]
    list(id = if (several) label(k, a) else k, curve = a, fold = k)
  })
  c(whole, each)
}

# What every task reads.  The design's x is the one sorted, standardised
# copy of x that velkan() fits on (the rows of the layout of all the data);
# the few rows outside that layout (censored before the first event of their
# stratum, or of weight zero) follow on the same scale in `xrest`, and `pos`
# maps every row of the data to its place in the one or the other (negative:
# in xrest).  The data travel without their own x: the relaxed refits read
# its columns from these (shared_columns()).
cv_shared <- function(job, foldid, type_measure, times, keep, gamma = NULL) {
  data <- job$data
  design <- job$design
  whole <- job$layout
  rest <- setdiff(seq_len(data$n), whole$rows)
  pos <- integer(data$n)
  pos[whole$rows] <- seq_along(whole$rows)
  pos[rest] <- -seq_along(rest)
  xrest <- x_rows(data$x, rest)
  # (a sparse design keeps x as it is, its standardisation beside it; a dense
  # one is centred even when not standardised)
  if (!design$sparse)
    xrest <- scale_columns(xrest, design$center, design$scale)
  if (length(rest) && any(design$constant)) xrest[, design$constant] <- 0
  general <- general_form(whole)
  list(design = design, whole = whole, general = general, xrest = xrest, rest = rest,
       pos = pos, data = data[names(data) != "x"],
       foldid = foldid, gamma = gamma,
       saturated = saturated_loglik(whole), control = job$control, running_sums = job$running_sums,
       type_measure = type_measure, times = times, keep = keep)
}

# One task of a cross-validation.  The fit on all the data returns its native
# path.  A fold fits its path on the observations outside it and scores it
# level by level: it returns the fold's score per level (NA beyond the levels
# it reached), the number of levels reached, how the path ended, and (with
# `keep`) the linear predictors of the held-out rows.
#
# A fold reads the same sorted x as the fit on all the data: its held-out
# rows keep their place with case weight zero, which leaves the likelihood
# that of the training rows, and with standardisation it fits the columns
# centred and scaled by the moments of its training rows, applied inside the
# native path.  The whole sample is scored on the same x.
cv_fold <- function(task, shared) {
  alpha <- shared$alpha_of[task$curve]
  lambda <- shared$lambda[[task$curve]]
  if (is.null(task$fold))
    return(fit_path(shared$design, shared$whole, alpha, lambda, shared$control,
                    shared$running_sums))
  data <- shared$data
  L <- length(lambda)
  train <- shared$foldid != task$fold
  held <- which(!train)
  w <- if (is.null(data$weights)) rep(1, data$n) else data$weights
  fold <- fold_scaling(shared, train, w)
  fold$weight <- ifelse(train[shared$whole$rows], shared$general$rowdata[, 2L], 0)
  fold$nscale <- sum(w[train])
  res <- fit_path(fold, shared$general, alpha, lambda, shared$control, shared$running_sums,
                  path = fold_path)
  m <- res$nlambda
  reached <- seq_len(m)
  score <- rep(NA_real_, L)
  eta <- per_time <- NULL
  beta <- NULL
  if (m > 0L) {
    beta <- unscale_beta(res$Beta[, reached, drop = FALSE],
                         list(scale = fold$unscale, constant = fold$constant,
                              limits = fold$limits))
  }
  if (m > 0L && (shared$type_measure == "C" || shared$keep)) {
    eta <- design_eta(shared, held, beta)
    if (!is.null(data$offset)) eta <- eta + data$offset[held]
  }
  if (m > 0L) {
    if (shared$type_measure == "deviance") {
      # The deviance of the whole sample minus that of the training rows, each
      # measured from its own saturated model (which differs from the
      # likelihood itself only with tied event times); the fold's are those
      # of the whole layout with the fold's weights, zero on the held-out rows.
      sat <- shared$saturated - saturated_loglik(shared$general, fold$weight)
      score[reached] <- 2 * sat - 2 * (res$lf[reached] - res$ll[reached])
    } else if (!is.null(shared$times)) {
      train_rows <- which(train)
      sc <- horizon_fold_scores(
        shared$type_measure, shared$times, design_eta(shared, train_rows, beta),
        list(time = data$time[train_rows], status = data$status[train_rows]),
        design_eta(shared, held, beta),
        list(time = data$time[held], status = data$status[held]))
      score[reached] <- sc$score
      per_time <- sc$per_time
    } else {
      score[reached] <- held_concordance(eta, data, held)
    }
  }
  list(score = score, nlambda = m, status = path_status(res$flag, m, L),
       per_time = per_time, eta = if (shared$keep) eta,
       relaxed = if (!is.null(shared$gamma))
         relax_fold_scores(res, fold_relax_design(shared, fold), surv_layout(data, which(train)),
                           which(train), held, shared, score))
}

# The design that the relaxed refits of a fold read (see relax_fold_scores()):
# the fold's scales and constant columns and the limits.  Where the limits
# make a refit a native path, it fits the refitted columns centred by the
# design (the likelihood does not depend on the centres) and scaled by the
# fold.
fold_relax_design <- function(shared, fold) {
  design <- shared$design
  list(scale = fold$unscale, constant = fold$constant, limits = design$limits,
       wbeta = fold$wbeta, network = NULL, p = design$p, rows = NULL, x = NULL,
       center = if (design$standardize) design$center else rep(0, design$p),
       standardize = design$standardize)
}

# The columns `cols` of x, as given, on the data's rows `rows`, read from
# the design's sorted x and xrest that every task holds (see cv_shared()).
shared_columns <- function(shared, rows, cols) {
  design <- shared$design
  out <- stored_columns(shared, rows, cols)
  # a dense design holds (x - center) / scale; a sparse one x itself
  if (!design$sparse) {
    out <- sweep(out, 2L, design$scale[cols], "*")
    out <- sweep(out, 2L, design$center[cols], "+")
  }
  out
}

# A fold's scores cut to the first L levels, those that the fit on all the
# data reached (the folds ran beside it on all the levels asked for): the
# levels before L are those of a path that ends at L, and a fold that went
# past L has reached all of them.
fold_levels <- function(sc, L) {
  if (length(sc$score) == L) return(sc)
  keep <- seq_len(L)
  sc$score <- sc$score[keep]
  if (sc$nlambda >= L) {
    sc$nlambda <- L
    sc$status <- "converged"
  }
  m <- seq_len(min(sc$nlambda, L))
  if (!is.null(sc$eta)) sc$eta <- sc$eta[, m, drop = FALSE]
  if (!is.null(sc$per_time)) sc$per_time <- sc$per_time[m, , drop = FALSE]
  if (!is.null(sc$relaxed)) sc$relaxed <- sc$relaxed[, keep, drop = FALSE]
  sc
}

# The standardisation of a fold, as a fit on its training rows alone would
# take it (weighted moments with case weights, divisor their total), on the
# scale of the design's x: the fold fits the columns (x_j - center_j)
# scale_j, which are its training rows' standardised columns.  A column
# constant on the training rows is held at zero by an infinite penalty
# weight.  `unscale` maps the fold's coefficients back to the scale of the
# data's x.  Without standardisation the design's own x is fitted as it is.
# The moments come from the stored values of the design's x (the layout's
# rows) and of xrest: a dense design stores the standardised columns, a
# sparse one x as given, which its fold then fits as (x_j - center_j) /
# scale_j, its scale being the training rows' standard deviation itself.
fold_scaling <- function(shared, train, w) {
  design <- shared$design
  out <- list(x = design$x, wbeta = design$wbeta, network = design$network, p = design$p,
              center = numeric(0), scale = numeric(0), unscale = design$scale,
              constant = design$constant, limits = design$limits, sparse = design$sparse,
              concave = design$concave)
  rows <- shared$whole$rows
  ws <- w[rows] * train[rows]
  wr <- w[shared$rest] * train[shared$rest]
  total <- sum(ws) + sum(wr)
  mu <- (design_crossprod(design$x, ws) +
           as.numeric(Matrix::crossprod(shared$xrest, wr))) / total
  if (!design$standardize) {
    # unstandardised columns are centred on the training rows' (weighted)
    # mean, as the fit on those rows alone centres them (see prepare_design())
    mu[design$constant] <- 0
    out$center <- mu
    out$scale <- rep(1, design$p)
    return(out)
  }
  moments <- if (design$sparse) "smomentsC" else "foldmomentsC"
  a <- block_moments(design$x, moments, ws, as.integer(train[rows]), mu)
  b <- native(moments, shared$xrest, wr, as.integer(train[shared$rest]), mu)
  const <- pmin(a$lo, b$lo) == pmax(a$hi, b$hi)
  # the training rows' standard deviation on the scale of the data's x
  stored <- if (design$sparse) 1 else design$scale
  held <- sqrt((a$ss + b$ss) / total)
  sd <- stored * held
  # columns of huge or tiny values whose sums of squares overflow or
  # underflow (a sparse design holds the values as given): on the column
  # scaled by a power of two
  for (j in which((!is.finite(sd) | !(held >= 1e-140)) & !const)) {
    f <- 2^-ceiling(log2(design$scale[j]))
    xj <- if (is_indexed(design$x)) indexed_columns(design$x, j) else design$x[, j, drop = FALSE]
    aj <- native(moments, xj * f, ws, as.integer(train[rows]), mu[j] * f)
    bj <- native(moments, shared$xrest[, j, drop = FALSE] * f, wr,
                 as.integer(train[shared$rest]), mu[j] * f)
    sd[j] <- stored[min(j, length(stored))] * sqrt((aj$ss + bj$ss) / total) / f
  }
  sd[const | sd == 0] <- 1
  mu[const] <- 0
  out$center <- mu
  out$scale <- if (design$sparse) sd else design$scale / sd
  out$scale[const] <- 1
  out$unscale <- sd
  out$wbeta[const] <- Inf
  out$constant <- const
  out
}

# The native path of a fold (a path for fit_path(); see cv_fold()).
fold_path <- function(fold, layout, alpha, lambda, thresh, maxit, ifast = 0L, eval = NULL) {
  net <- network_args(fold$network)
  box <- design_limits(list(limits = fold$limits, scale = fold$unscale))
  if (fold$sparse)
    return(sparse_fold_path(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box))
  if (is_indexed(fold$x))
    return(indexed_fold_path(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box))
  path_native(fold, "foldpathC", fold$x, layout$rowdata, layout$groups, layout$entry, layout$ties,
         fold$weight, alpha, lambda, length(lambda), fold$wbeta, as.numeric(fold$nscale),
         thresh, as.integer(maxit), as.integer(ifast), net$omega, net$loc, net$nadj,
         fold$center, fold$scale, box[[1]], box[[2]])
}

# The native path of a fold on a sparse design: the fold's weights on the
# one sorted x, scored on the whole sample (see fold_path()).
sparse_fold_path <- function(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box) {
  center <- if (length(fold$center)) fold$center else rep(0, fold$p)
  scale <- if (length(fold$scale)) fold$scale else rep(1, fold$p)
  path_native(fold, "spathC", fold$x, as.numeric(center), as.numeric(scale), layout$rowdata,
         layout$groups, layout$entry, layout$ties, fold$weight, alpha, lambda, length(lambda),
         fold$wbeta, as.numeric(fold$nscale), thresh, as.integer(maxit), as.integer(ifast),
         net$omega, net$loc, net$nadj, box[[1]], box[[2]])
}

# x_i' beta (coefficients on the scale of the data's x, one column per level)
# for the data rows `rows`, from the design's x and xrest: x = center + scale
# x~ column by column, read a block of columns at a time, never as a copy of
# the rows.
design_eta <- function(shared, rows, beta) {
  design <- shared$design
  if (design$sparse) return(sparse_rows_eta(shared, rows, beta))
  b <- beta * design$scale
  eta <- matrix(as.numeric(crossprod(design$center, beta)), length(rows), ncol(beta),
                byrow = TRUE)
  nz <- which(rowSums(b != 0) > 0)
  for (blk in split(nz, (seq_along(nz) - 1L) %/% 64L))
    eta <- eta + stored_columns(shared, rows, blk) %*% b[blk, , drop = FALSE]
  eta
}

# x_i' beta of the data rows `rows` of a cross-validation on a sparse design,
# from its x (the layout's rows) and xrest, both as given (see design_eta()).
sparse_rows_eta <- function(shared, rows, beta) {
  eta <- matrix(0, length(rows), ncol(beta))
  pos <- shared$pos[rows]
  inx <- pos > 0
  if (any(inx))
    eta[inx, ] <- as.matrix(shared$design$x[pos[inx], , drop = FALSE] %*% beta)
  if (any(!inx))
    eta[!inx, ] <- as.matrix(shared$xrest[-pos[!inx], , drop = FALSE] %*% beta)
  eta
}

# The columns `cols` of the data's rows `rows` as the design stores them (a
# dense design standardised, a sparse one as given), as a dense matrix: from
# the design's x for the rows of the layout, from xrest for the others.
stored_columns <- function(shared, rows, cols) {
  pos <- shared$pos[rows]
  inx <- pos > 0
  out <- matrix(0, length(rows), length(cols))
  if (any(inx))
    out[inx, ] <- if (is_indexed(shared$design$x)) indexed_columns(shared$design$x, cols, pos[inx])
                  else as.matrix(shared$design$x[pos[inx], cols, drop = FALSE])
  if (any(!inx)) out[!inx, ] <- as.matrix(shared$xrest[-pos[!inx], cols, drop = FALSE])
  out
}
