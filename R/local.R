# Local (varying-coefficient) fits along a continuous variable z: at every
# centre z0 the rows are weighted by a kernel in (z - z0) / bandwidth and a
# penalized, kernel-weighted Cox path is fitted.  velkan_local() fits the
# centres on all rows, cv_velkan_local() cross-validates them over folds and
# a grid of bandwidths.  Every (bandwidth, centre, fold) is one independent
# task for run_tasks().

local_kernels <- c("epanechnikov", "gaussian")

# The kernel at t = (z - z0) / bandwidth, up to a constant factor (the
# weights are rescaled at every centre, so the factor does not matter).  The
# Gaussian kernel is cut at |t| = 8, where it falls below 1.3e-14: rows
# further out could not change a fit beyond rounding, but their weights sink
# into the subnormal range, where the risk-set sums lose all precision (the
# top of the path becomes NaN) and their curvature trips any useful hmin.
kernel_value <- function(t, kernel) {
  switch(kernel,
         epanechnikov = pmax(0, 1 - t^2),
         gaussian = ifelse(abs(t) <= 8, exp(-t^2 / 2), 0))
}

# Names of centres, bandwidths and levels in dimnames and messages: four
# significant digits, or as many more as it takes for distinct values to get
# distinct names (10.0001 and 10.0002 must not both become "10"); repeated
# values are told apart by make.unique().
value_names <- function(v) {
  distinct <- unique(v)
  lab <- vapply(distinct, format, "", digits = distinct_digits(distinct))
  make.unique(lab[match(v, distinct)])
}

# The significant digits, at least `digits`, that print distinct values as
# distinct numbers.
distinct_digits <- function(v, digits = 4L) {
  v <- unique(v[is.finite(v)])
  for (d in seq(digits, 17L))
    if (!anyDuplicated(vapply(v, format, "", digits = d))) return(d)
  17L
}

# The name of the variable passed as `z`, for labels: the column of d$age or
# d[["age"]], the symbol age, or "z" for anything else.
z_label <- function(expr) {
  if (is.call(expr) && length(expr) == 3L &&
      (identical(expr[[1L]], as.name("$")) || identical(expr[[1L]], as.name("[["))) &&
      (is.name(expr[[3L]]) || is.character(expr[[3L]])))
    return(as.character(expr[[3L]]))
  if (is.name(expr)) return(as.character(expr))
  "z"
}

check_z <- function(z, n) {
  if (!is.numeric(z) || !is.null(dim(z)) && length(dim(z)) > 1L && ncol(z) != 1L)
    stop_arg("z", "must be a numeric vector, one value per row of x")
  z <- as.numeric(z)
  if (length(z) != n)
    stop_arg("z", sprintf("must hold one value per row of x (%d), not %d", n, length(z)))
  if (anyNA(z) || any(is.infinite(z)))
    stop_arg("z", "must not contain missing, NaN or infinite values")
  if (min(z) == max(z)) stop_arg("z", "is constant: there is nothing to vary along")
  z
}

# The centres, sorted and without duplicates.  By default 15 quantiles of z
# from the 5% to the 95% point.
check_z0 <- function(z0, z) {
  if (is.null(z0))
    return(unique(unname(stats::quantile(z, seq(0.05, 0.95, length.out = 15),
                                         names = FALSE))))
  if (!is.numeric(z0) || length(z0) == 0L || anyNA(z0) || any(is.infinite(z0)))
    stop_arg("z0", "must hold finite centres")
  sort(unique(as.numeric(z0)))
}

# Bandwidths: positive numbers, or the name of one of R's bandwidth rules
# (stats::bw.nrd0() and friends), which give the standard deviation of the
# kernel; for the Epanechnikov kernel, whose standard deviation is its
# half-width over sqrt(5), the rule's value is turned into that half-width.
check_bandwidth <- function(bandwidth, z, kernel, several = FALSE) {
  rules <- c("nrd0", "nrd", "ucv", "bcv", "SJ")
  if (missing(bandwidth) || is.null(bandwidth))
    stop_arg("bandwidth", "is needed: a positive number",
             if (several) " or a grid of them", ", or one of the rules ",
             paste0("\"", rules, "\"", collapse = ", "))
  if (is.character(bandwidth)) {
    if (length(bandwidth) != 1L || is.na(bandwidth) || !bandwidth %in% rules)
      stop_arg("bandwidth", "as a rule must be one of ",
               paste0("\"", rules, "\"", collapse = ", "))
    bw <- switch(bandwidth, nrd0 = stats::bw.nrd0(z), nrd = stats::bw.nrd(z),
                 ucv = suppressWarnings(stats::bw.ucv(z)),
                 bcv = suppressWarnings(stats::bw.bcv(z)), SJ = stats::bw.SJ(z))
    if (kernel == "epanechnikov") bw <- bw * sqrt(5)
    return(bw)
  }
  if (!is.numeric(bandwidth) || length(bandwidth) == 0L ||
      (!several && length(bandwidth) != 1L) || anyNA(bandwidth) ||
      any(!is.finite(bandwidth)) || any(bandwidth <= 0))
    stop_arg("bandwidth", "must be ", if (several) "positive, finite numbers"
             else "a single positive, finite number", ", or the name of a rule")
  sort(unique(as.numeric(bandwidth)))
}

# The checked data, design and settings of a local fit, and the part of it
# that every task reads (`shared`).  The design is computed once on all rows;
# centres, folds and bandwidths reuse it.
local_setup <- function(x, y, z, z0, kernel, alpha, penalty_factor, network,
                        network_sign, standardize, thresh, maxit, hmin, zname = "z",
                        weights = NULL, offset = NULL, strata = NULL, ties = "breslow",
                        fun = "velkan_local") {
  data <- prepare_data(x, y, weights = weights, offset = offset, strata = strata,
                       ties = ties, sparse = TRUE)
  # case weights multiply the kernel weights; offsets and strata enter the
  # local likelihood; it has no start times and no Efron ties
  refuse_settings(utils::modifyList(data, list(weights = NULL, offset = NULL, strata = NULL)),
                  fun)
  z <- check_z(z, data$n)
  z0 <- check_z0(z0, z)
  kernel <- check_choice(kernel, "kernel", local_kernels)
  alpha <- check_alpha(alpha)
  control <- check_control(thresh, maxit)
  if (!is.numeric(hmin) || length(hmin) != 1L || is.na(hmin) || !(hmin >= 0 && hmin < 1))
    stop_arg("hmin", "must be a single number in [0, 1)")
  design <- prepare_design(data, alpha, penalty_factor, network, network_sign,
                           standardize)
  # what every task reads: the design on the fitting scale, the settings, and
  # the columns from which a task builds its own weighted layouts
  shared <- list(x = design$x, alpha = alpha, wbeta = design$wbeta, p = design$p,
                 thresh = control$thresh, maxit = control$maxit, hmin = as.numeric(hmin),
                 sample = list(time = data$time, status = data$status, z = z,
                               kernel = kernel, weights = data$weights,
                               offset = data$offset, strata = data$strata))
  # a sparse design keeps x as given (its constant columns empty) and its
  # standardisation beside it, which the sparse fits apply on the fly
  if (isTRUE(design$sparse)) {
    shared$center <- design$center
    shared$scale <- design$scale
  }
  if (!is.null(design$network)) {
    # the local network fits read the same normalised weights as velkan(),
    # densified, and the matrix of their quadratic form
    shared$Omega <- as.matrix(design$network$Omega)
    shared$Lap <- diag(design$p) - shared$Omega
  }
  list(data = data, design = design, z = z, z0 = z0, kernel = kernel, alpha = alpha,
       shared = shared, zname = zname)
}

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

# A layout in the general form of the local likelihood: a plain one gets its
# kernel weights, zero offsets and one stratum.
local_general <- function(lay) {
  if (isTRUE(lay$general)) return(lay)
  list(N = lay$N, rows = lay$rows, rowdata = cbind(as.numeric(lay$status), lay$kweight,
                                                   rep(0, lay$N)),
       groups = c(lay$nobs, lay$nevent, lay$gstart, rep(1L, lay$ngroup)),
       entry = integer(0), ties = 0L)
}

# The weighted layout of some rows at a centre.  Rows of weight 0 and rows
# censored before the first event of positive weight carry no information
# (their curvature would be 0) and are left out by surv_layout().  The
# remaining weights are scaled to sum to the number of rows kept, which is
# also the divisor of the likelihood: with equal weights the objective is
# that of velkan().  `scale` is the factor applied to the kernel values.
# `sample` holds the time, status, z and kernel of all rows, and optionally
# their case weights (`weights`), which multiply the kernel weights, their
# offsets (`offset`) and strata (`strata`, integer codes).  A layout with
# offsets or strata is `general`: it carries the rows and groups of the
# general local fit (see native_local()).  The local likelihood has no start
# times or Efron's ties: a sample that carries either is refused.
centre_layout <- function(sample, centre, bandwidth, rows = seq_along(sample$z)) {
  unsupported <- c(`(start, stop] data` = !is.null(sample$start),
                   `ties = "efron"` = identical(sample$ties, "efron"))
  if (any(unsupported))
    stop(sprintf("the local fits do not support %s",
                 paste(names(unsupported)[unsupported], collapse = ", ")), call. = FALSE)
  w <- kernel_value((sample$z[rows] - centre) / bandwidth, sample$kernel)
  lay <- surv_layout(sample, rows = rows, weights = w)
  lay$scale <- if (lay$N > 0L) lay$N / sum(lay$kweight) else 1
  lay$kweight <- lay$kweight * lay$scale
  lay$wevent <- lay$wevent * lay$scale
  lay$events <- sum(lay$status)
  lay$wtotal <- sum(lay$wevent)
  if (!is.null(sample$offset) || !is.null(sample$strata)) {
    h <- if (is.null(sample$strata)) rep(1L, lay$N) else as.integer(sample$strata[lay$rows])
    lay$general <- TRUE
    lay$rowdata <- cbind(as.numeric(lay$status), lay$kweight,
                         if (is.null(sample$offset)) rep(0, lay$N)
                         else as.numeric(sample$offset[lay$rows]))
    lay$groups <- c(lay$nobs, lay$nevent, lay$gstart, h[lay$gstart])
    lay$entry <- integer(0)
    lay$ties <- 0L
  }
  lay
}

# A centre (or a fold at a centre) needs two events of positive weight.
layout_fittable <- function(lay) lay$events >= 2

# The layouts of all rows at every centre, per bandwidth.
local_layouts <- function(setup, bandwidths) {
  lapply(bandwidths, function(bw)
    lapply(setup$z0, function(c) centre_layout(setup$shared$sample, c, bw)))
}

# The top of the local path on a layout (at zero coefficients the network
# term vanishes, so both penalties share it; alpha = 0 uses alpha = 0.001).
# Covariates without L1 penalty (weight 0) make it the top of the penalised
# ones at the local fit of the free covariates alone, as for velkan().  Either
# way the path's first level is then checked and the level raised until it
# admits no penalised covariate: the local screening compares another
# product of the scores than the top's quotient.
local_lambda_max <- function(shared, lay) {
  xs <- shared$x[lay$rows, , drop = FALSE]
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
      beta <- as.numeric(native_local(sub, lay, lambda)$Beta[, 1])
      r <- local_score(shared, gl, xs, drop(local_product(shared, xs, beta)) + gl$rowdata[, 3])
      admission_level(r[!free], lay$N, wbeta[!free], a)
    }
    top <- free_top(top_at, shared$alpha)
  }
  first_level_raised(top, function(lambda)
    as.numeric(native_local(shared, lay, lambda)$Beta[!free, 1]))
}

# One native local path on a layout; with `eval`, the cross-validated form
# that also returns the local likelihood of the evaluation layout per level.
native_local <- function(shared, lay, lambda, eval = NULL) {
  if (!is.null(shared$center)) {
    none <- matrix(0, 0, 0)
    gl <- local_general(lay)
    ge <- if (!is.null(eval)) local_general(eval)
    return(native("glocalSC", shared$x[lay$rows, , drop = FALSE], shared$center,
                  shared$scale, gl$rowdata, gl$groups, shared$alpha, lambda, length(lambda),
                  shared$wbeta, as.numeric(lay$N), shared$thresh, shared$hmin, shared$maxit,
                  if (is.null(shared$Lap)) none else shared$Lap,
                  if (is.null(shared$Omega)) none else shared$Omega,
                  as.integer(!is.null(eval)),
                  shared$x[if (is.null(eval)) integer(0) else eval$rows, , drop = FALSE],
                  if (is.null(eval)) matrix(0, 0, 3) else ge$rowdata,
                  if (is.null(eval)) integer(0) else ge$groups))
  }
  if (isTRUE(lay$general)) {
    none <- matrix(0, 0, 0)
    return(native("glocalC", shared$x[lay$rows, , drop = FALSE], lay$rowdata, lay$groups,
                  shared$alpha, lambda, length(lambda), shared$wbeta, as.numeric(lay$N),
                  shared$thresh, shared$hmin, shared$maxit,
                  if (is.null(shared$Lap)) none else shared$Lap,
                  if (is.null(shared$Omega)) none else shared$Omega,
                  as.integer(!is.null(eval)),
                  if (is.null(eval)) none else shared$x[eval$rows, , drop = FALSE],
                  if (is.null(eval)) matrix(0, 0, 3) else eval$rowdata,
                  if (is.null(eval)) integer(0) else eval$groups))
  }
  args <- list(shared$x[lay$rows, , drop = FALSE], as.numeric(lay$status), shared$alpha,
               lambda, length(lambda), shared$wbeta)
  if (!is.null(shared$Lap)) args <- c(args, list(shared$Lap, shared$Omega))
  args <- c(args, list(lay$kweight, lay$wevent, lay$N, lay$nobs, lay$nevent, lay$gstart,
                       lay$ngroup, shared$p, lay$N, shared$thresh, shared$hmin,
                       shared$maxit))
  if (!is.null(eval))
    args <- c(args, list(shared$x[eval$rows, , drop = FALSE], eval$kweight, eval$N,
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

# One task: the path at one centre and bandwidth, on all rows or on the rows
# outside one fold.  The task builds its layouts itself from the shared
# columns, so that tasks stay small whatever the number of rows.  For a fold,
# the cross-validated form also returns the fold's contribution to the
# cross-validated log partial likelihood at every level, and at zero
# coefficients.
#
# The evaluation layout carries the weights of the whole sample at the
# centre (scaled as in velkan_local()), the training layout the kernel
# weights of its own rows scaled by its own factor.  ll is turned back to the
# weights of the whole sample before the difference lf - ll is taken, using
# l(c w) = c l(w) - c log(c) W for weights scaled by c (W the total weight of
# the events), so that every fold contributes on one scale.
local_task <- function(task, shared) {
  lambda <- shared$lambda
  centre <- shared$z0[task$m]
  bw <- shared$bandwidths[task$b]
  full <- centre_layout(shared$sample, centre, bw)
  if (is.na(task$fold)) {
    train <- full
    eval <- NULL
  } else {
    train <- centre_layout(shared$sample, centre, bw, rows = which(shared$foldid != task$fold))
    eval <- full
  }
  if (!layout_fittable(train))
    return(list(nfit = 0L, flag = NA_integer_, null_contrib = NA_real_,
                status = "fewer than two events with positive weight"))
  res <- native_local(shared, train, lambda, eval)
  lev <- local_levels(res, length(lambda))
  keep <- seq_len(lev$nfit)
  out <- c(lev, list(ll = res$ll[keep]))
  if (is.null(eval)) {
    out$beta <- res$Beta[, keep, drop = FALSE]
  } else {
    ratio <- train$scale / eval$scale
    on_full_scale <- function(ll) ll / ratio + log(ratio) * train$wtotal / ratio
    out$contrib <- res$lf[keep] - on_full_scale(res$ll[keep])
    out$null_contrib <- local_null_loglik(shared, eval) -
      on_full_scale(local_null_loglik(shared, train))
    if (identical(shared$type_measure, "C")) {
      # the fold's rows in the window, with their weights at the centre
      held <- which(shared$foldid[eval$rows] == task$fold)
      rows <- eval$rows[held]
      eta <- local_product(shared, shared$x[rows, , drop = FALSE],
                           res$Beta[, keep, drop = FALSE])
      if (!is.null(shared$sample$offset)) eta <- eta + shared$sample$offset[rows]
      out$cindex <- apply(eta, 2L, weighted_c, time = shared$sample$time[rows],
                          status = shared$sample$status[rows], w = eval$kweight[held],
                          strata = shared$sample$strata[rows])
    }
  }
  out
}

# Harrell's concordance of a linear predictor with weighted observations (a
# higher one predicting an earlier event; every comparable pair weighted by
# the product of its weights, ties in eta counting one half; pairs within a
# stratum), as survival::concordance() computes it; NA without a comparable
# pair (an event of positive weight and a later time of positive weight in
# its stratum).
weighted_c <- function(eta, time, status, w, strata = NULL) {
  pos <- w > 0
  time <- time[pos]
  status <- status[pos]
  h <- if (is.null(strata)) rep(1L, length(time)) else strata[pos]
  comparable <- vapply(split(seq_along(time), h), function(i)
    any(status[i] == 1) && any(time[i] > min(time[i][status[i] == 1])), logical(1))
  if (!any(comparable)) return(NA_real_)
  fit <- survival::concordancefit(survival::Surv(time, status), eta[pos],
                                  strata = if (!is.null(strata)) h, weights = w[pos],
                                  reverse = TRUE)
  unname(fit$concordance)
}

# The log partial likelihood of a layout at zero coefficients (at the
# offsets, within the strata).
local_null_loglik <- function(shared, lay) {
  if (isTRUE(lay$general))
    return(layout_pieces(lay, matrix(0, lay$N, 0L), lay$rowdata[, 3])$loglik)
  native("locletaC", numeric(lay$N), lay$kweight, lay$nobs, lay$nevent, lay$gstart,
         lay$ngroup)
}

# The tasks of a set of bandwidths, centres and folds, and the fit on all rows
# at every bandwidth and centre (`full`, their layouts), run through
# run_tasks().  Returns the tasks, their results, `full`, and
# `index[b, m, i]`, the task of bandwidth b, centre m and fold i - 1 of the
# sorted fold labels (i = 1 the fit on all rows).
local_run <- function(setup, bandwidths, full, lambda, foldid = NULL, label = "centre",
                      type_measure = "deviance") {
  z0 <- setup$z0
  folds <- if (is.null(foldid)) integer(0) else sort(unique(foldid))
  tasks <- list()
  index <- array(0L, c(length(bandwidths), length(z0), length(folds) + 1L))
  z_names <- value_names(z0)
  bw_names <- value_names(bandwidths)
  for (b in seq_along(bandwidths)) for (m in seq_along(z0)) for (i in c(0L, seq_along(folds))) {
    fold <- if (i == 0L) NA_integer_ else folds[i]
    id <- if (is.null(foldid) && length(bandwidths) == 1L) z_names[m]
          else sprintf("bandwidth %s, centre %s, %s", bw_names[b], z_names[m],
                       if (i == 0L) "all rows" else paste("fold", fold))
    tasks[[length(tasks) + 1L]] <- list(id = id, b = b, m = m, fold = fold)
    index[b, m, i + 1L] <- length(tasks)
  }
  shared <- c(setup$shared, list(lambda = lambda, z0 = z0, bandwidths = bandwidths,
                                 foldid = foldid, type_measure = type_measure))
  results <- run_tasks(tasks, local_task, shared, label = label)
  list(tasks = tasks, results = results, full = full, index = index)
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

# The "velkan_local" object from the fits of fold 0 at one bandwidth.
local_object <- function(setup, run, b, bandwidth, lambda) {
  z0 <- setup$z0
  design <- setup$design
  data <- setup$data
  M <- length(z0)
  L <- length(lambda)
  results <- run$results[run$index[b, , 1L]]
  layouts <- run$full[[b]]
  cn <- value_names(z0)
  lev_names <- paste0("s", seq_len(L) - 1L)
  loglik <- df <- dev_ratio <- matrix(NA_real_, L, M, dimnames = list(lev_names, cn))
  weights <- matrix(0, data$n, M, dimnames = list(NULL, cn))
  beta <- vector("list", M)
  null_ll <- numeric(M)
  for (m in seq_len(M)) {
    r <- results[[m]]
    lay <- layouts[[m]]
    weights[lay$rows, m] <- lay$kweight
    keep <- seq_len(r$nfit)
    bm <- if (r$nfit > 0L) unscale_beta(as.matrix(r$beta), design)
          else matrix(0, design$p, 0)
    bm <- methods::as(methods::as(Matrix::Matrix(bm, sparse = TRUE), "generalMatrix"),
                      "CsparseMatrix")
    dimnames(bm) <- list(data$names, lev_names[keep])
    beta[[m]] <- bm
    if (lay$N > 0L) {
      null_ll[m] <- local_null_loglik(setup$shared, lay)
      sat <- -sum(lay$wevent[lay$wevent > 0] * log(lay$wevent[lay$wevent > 0]))
    } else {
      null_ll[m] <- NA_real_
      sat <- NA_real_
    }
    loglik[keep, m] <- r$ll
    df[keep, m] <- Matrix::colSums(bm != 0)
    dev_ratio[keep, m] <- (r$ll - null_ll[m]) / (sat - null_ll[m])
  }
  status <- vapply(results, `[[`, "", "status")
  fitted <- vapply(results, function(r) !is.na(r$flag), logical(1))
  early <- fitted & status != "converged"
  if (any(!fitted))
    warning(sprintf("%d of %d centres not fitted (fewer than two events with positive weight): z0 = %s",
                    sum(!fitted), M, paste(cn[!fitted], collapse = ", ")), call. = FALSE)
  if (any(early))
    warning(sprintf("the path stopped early at %d of %d centres: %s", sum(early), M,
                    paste(sprintf("z0 = %s (%s)", cn[early], status[early]), collapse = "; ")),
            call. = FALSE)
  storage.mode(df) <- "integer"
  obj <- list(
    beta = stats::setNames(beta, cn),
    lambda = lambda,
    z0 = z0,
    bandwidth = bandwidth,
    kernel = setup$kernel,
    loglik = loglik,
    null_loglik = stats::setNames(null_ll, cn),
    df = df,
    dev_ratio = dev_ratio,
    nfit = stats::setNames(vapply(results, `[[`, 0L, "nfit"), cn),
    status = stats::setNames(status, cn),
    flag = stats::setNames(vapply(results, `[[`, 0L, "flag"), cn),
    nobs = stats::setNames(vapply(layouts, `[[`, 0L, "N"), cn),
    nevent = stats::setNames(vapply(layouts, `[[`, 0, "events"), cn),
    weights = weights,
    alpha = setup$alpha,
    thresh = setup$shared$thresh,
    maxit = setup$shared$maxit,
    hmin = setup$shared$hmin,
    x = data$x,
    offset = data$offset,
    strata = data$strata,
    z = setup$z,
    zname = setup$zname,
    y = survival::Surv(data$time, data$status)
  )
  obj <- c(obj, design_fields(design, data))
  class(obj) <- "velkan_local"
  obj
}

#' Local (varying-coefficient) penalized Cox fits
#'
#' Estimates how the covariate effects change along a continuous variable
#' `z` (age, a biomarker, the calendar time of diagnosis). At each centre
#' \eqn{z_0} the observations are weighted by a kernel in
#' \eqn{(z - z_0)/h}{(z - z0)/h}, with \eqn{h} the bandwidth, and a whole path
#' of penalized, kernel-weighted Cox models is fitted: at each penalty level
#' \eqn{\lambda} the coefficients minimise
#' \deqn{-\ell_w(\beta)/n + \lambda\alpha\sum_j v_j|\beta_j| + \lambda(1-\alpha)/2 \sum_j \beta_j^2}{-l_w(beta)/n + lambda alpha sum_j v_j |beta_j| + lambda (1 - alpha)/2 sum_j beta_j^2}
#' (with a network, the ridge part is the network's quadratic form as in
#' [velkan()]), where
#' \deqn{\ell_w(\beta) = \sum_{\mathrm{events}\ i} w_i \left(x_i\beta - \log \sum_{k \in R(t_i)} w_k e^{x_k\beta}\right)}{l_w(beta) = sum over events i of w_i (x_i beta - log sum over the risk set of t_i of w_k exp(x_k beta))}
#' is the kernel-weighted Breslow log partial likelihood: every observation's
#' weight enters its own event term and its share of every risk set.
#'
#' With case weights (`weights`), an observation's weight at a centre is its
#' kernel weight times its case weight. At each centre the observations of
#' weight 0 (outside the window of the Epanechnikov kernel, or of case weight
#' 0) and those censored before the first event of positive weight carry no
#' information, and are left out of that centre's fit. The weights of the
#' remaining \eqn{n} observations are scaled to sum to \eqn{n}, and \eqn{n} is
#' the divisor of the likelihood, so that \eqn{\lambda} means what it means
#' in [velkan()]: with a bandwidth so wide that all kernel weights are equal,
#' the local fit is the fit of [velkan()] at the same \eqn{\lambda} (on data
#' without observations censored before the first event, which [velkan()]
#' counts in its divisor). Whole-number case weights are the same fit as the
#' observations repeated that many times, up to the standardisation of `x`,
#' which (as in [velkan()]) does not weigh the observations. The weights used
#' are returned (`weights`).
#'
#' All centres share one sequence of penalty levels (by default from the
#' largest top level over the centres), so that paths can be compared across
#' centres; each centre's path starts at zero coefficients and is fitted with
#' warm starts down the sequence. The centres are independent tasks run
#' through the future framework: with [future::plan()] set to
#' `multisession` or a cluster they run in parallel (the workers load Velkan
#' from the library this session loaded it from), and with progressr
#' handlers enabled (`progressr::with_progress()` or
#' `progressr::handlers(global = TRUE)`; under `Rscript` also
#' `options(progressr.enable = TRUE)`) each finished centre ticks once.
#'
#' With `standardize = TRUE` every column of `x` is centred and divided by
#' its standard deviation over the whole sample (divisor \eqn{n}; with case
#' weights the weighted one), not by a
#' kernel-weighted one at each centre. The penalty then weighs a covariate
#' alike at every centre and bandwidth, so that the paths of different
#' centres answer one question and can be compared and interpolated along
#' `z`; a scale of each window would make a covariate's penalty move with
#' `z`. The coefficients are returned on the original scale of `x`.
#'
#' A centre whose path stops early (the iteration limit, an objective that is
#' not a number, or a curvature value below `hmin`) keeps the levels it
#' completed and its `status` says why; one warning lists such centres. A
#' centre with fewer than two events of positive weight is not fitted (its
#' path has no levels), is reported in a warning, and does not stop the
#' others.
#'
#' @inheritParams velkan
#' @param y The response: a right-censored [survival::Surv()] object, or a
#'   matrix or data frame of time (non-negative) and status (1 or `TRUE` for
#'   an event, 0 or `FALSE` for a censored observation), as for [velkan()].
#'   (start, stop] data (a `Surv(start, stop, event)` response, a start
#'   column, or such a response in a formula) are refused with an error: the
#'   local fits have no delayed entry. At least two events are needed.
#' @param x Covariates: a numeric matrix (observations in rows), a data frame
#'   of numeric columns, or a sparse matrix ("dgCMatrix", or any other
#'   "sparseMatrix" of the Matrix package), which is kept sparse: the fits
#'   visit only its stored entries and apply the standardisation to their
#'   sums, never densifying it, and give the fits of its dense form (to
#'   rounding). Column names are kept; `V1`, `V2`, ... are used when there
#'   are none. Missing and infinite values are refused. A constant column is
#'   allowed; its coefficient stays 0.
#' @param z The variable along which the effects vary: a numeric vector with
#'   one finite value per row of `x`.
#' @param z0 The centres at which the local fits are made (finite; sorted, and
#'   duplicates dropped). By default 15 quantiles of `z`, from the 5% to the
#'   95% point.
#' @param bandwidth The bandwidth \eqn{h}: a positive number, on the scale of
#'   `z`. For the Epanechnikov kernel it is the half-width of the window (the
#'   weight is \eqn{1 - t^2}{1 - t^2} for \eqn{|t| < 1}, 0 outside), for the
#'   Gaussian kernel the standard deviation (weight \eqn{e^{-t^2/2}}{exp(-t^2/2)},
#'   cut to 0 beyond \eqn{|t| = 8}, where it is below 1.3e-14: further out the
#'   weights could not change the fit beyond rounding).
#'   The name of one of R's bandwidth rules (`"nrd0"`, `"nrd"`, `"ucv"`,
#'   `"bcv"`, `"SJ"`, see [stats::bw.nrd0()]) takes the rule's value as the
#'   kernel's standard deviation. These rules are made for density estimation;
#'   local Cox fits usually need a wider window, see [cv_velkan_local()].
#' @param kernel `"epanechnikov"` (the default) or `"gaussian"`.
#' @param lambda_min_ratio The smallest level of the default sequence as a
#'   fraction of the largest: `1e-3` when there are more observations than
#'   covariates, `1e-2` otherwise (the local fits rest on fewer events than
#'   a fit on all rows).
#' @param thresh Convergence tolerance: a level has converged when the
#'   relative change of the weighted log partial likelihood or of the
#'   objective between two iterations falls below it.
#' @param maxit The largest number of iterations per penalty level (each an
#'   update of the quadratic approximation followed by a sweep over the
#'   active covariates).
#' @param hmin The smallest magnitude allowed for the curvature of any
#'   observation's term; a smaller one ends the centre's path. The curvature is
#'   proportional to the observation's weight, which is small but harmless far
#'   from a centre with the Gaussian kernel, so the default `1e-200` only
#'   catches a curvature that vanishes numerically.
#' @param bootstrap The number of bootstrap resamples for bands of the
#'   coefficients along `z` (0, the default, for none): see
#'   [confint.velkan_local()].
#' @param id Optional subject of each row: the bootstrap draws subjects, with
#'   all their rows. By default each row is a subject.
#' @param weights Optional case weights (finite, non-negative, one per row of
#'   `x`), which multiply the kernel weights.
#' @param offset Optional offset of the linear predictor, one finite value per
#'   row, as in [velkan()]: the local fits are made at \eqn{\eta = o +
#'   x\beta(z_0)}{eta = o + x beta(z0)}, and predictions of new observations
#'   need theirs (`newoffset`).
#' @param strata Optional strata, as in [velkan()] (also those of a
#'   [glmnet::stratifySurv()] response): the kernel-weighted log partial
#'   likelihood is the sum over the strata, each with its own risk sets.
#' @param ties `"breslow"`; Efron's ties, like a `Surv(start, stop, event)`
#'   response, are not available for the local fits and are refused with an
#'   error.
#'
#' @return An object of class "velkan_local", a list with
#'   \item{beta}{a list with one sparse p x \eqn{L_m} "dgCMatrix" per centre:
#'     the coefficients (on the original scale of `x`) of the \eqn{L_m} levels
#'     that centre completed;}
#'   \item{lambda}{the penalty levels (common to all centres);}
#'   \item{z0, bandwidth, kernel}{the centres and the kernel;}
#'   \item{loglik, df, dev_ratio}{L x (number of centres) matrices of the
#'     weighted log partial likelihood, the number of non-zero coefficients
#'     and the fraction of the weighted null deviance explained, `NA` beyond a
#'     centre's completed levels;}
#'   \item{null_loglik}{the weighted log partial likelihood at zero
#'     coefficients, per centre;}
#'   \item{nfit, status, flag}{per centre the number of completed levels, a
#'     readable status ("converged", "iteration limit at level m", "objective
#'     not a number at level m", "curvature below hmin at level m", or "fewer
#'     than two events with positive weight") and the native flag (`NA` for a
#'     centre not fitted);}
#'   \item{nobs, nevent}{per centre the number of observations kept and of
#'     events among them;}
#'   \item{weights}{the n x (number of centres) matrix of the weights used, in
#'     the row order of `x` (0 for observations left out);}
#'   \item{alpha, penalty_factor, standardize, center, scale, constant,
#'     network, thresh, maxit, hmin}{the settings;}
#'   \item{x, z, y, call}{the data's covariates (as given, for predictions
#'     and curves of the training observations), `z`, the response and the
#'     call;}
#'   \item{bootstrap}{with `bootstrap = B`: the resamples (`rows`) and their
#'     coefficients, read by [confint.velkan_local()].}
#'
#' @seealso [cv_velkan_local()] to choose the penalty level and the bandwidth;
#'   [coef.velkan_local()], [predict.velkan_local()],
#'   [plot.velkan_local()]; [velkan()] for the fit on all rows.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "wt.loss")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno", "wt.loss")])
#' y <- Surv(d$time, d$status == 2)
#' age <- d$age
#' lf <- velkan_local(x, y, z = age, bandwidth = 10)
#' print(lf)
#' plot(lf, s = 0.05)
#' coef(lf, z = c(50, 60, 70), s = 0.05)
#' predict(lf, x[1:3, ], newz = age[1:3], s = 0.05, type = "risk")
#' @rdname velkan_local
#' @export
velkan_local.default <- function(x, y, z, z0 = NULL, bandwidth,
                         kernel = c("epanechnikov", "gaussian"), alpha = 1,
                         lambda = NULL, nlambda = 100,
                         lambda_min_ratio = if (n > p) 1e-3 else 1e-2,
                         penalty_factor = NULL, network = NULL, network_sign = NULL,
                         standardize = TRUE, thresh = 1e-10, maxit = 1000,
                         hmin = 1e-200, bootstrap = 0, id = NULL, weights = NULL,
                         offset = NULL, strata = NULL, ties = c("breslow", "efron"), ...) {
  call <- match.call()
  call[[1L]] <- as.name("velkan_local")
  refuse_stray_formula("velkan_local", if (!missing(y)) y)
  check_dots("velkan_local", ...)
  setup <- local_setup(x, y, z, z0, kernel, alpha, penalty_factor, network, network_sign,
                       standardize, thresh, maxit, hmin, zname = z_label(substitute(z)),
                       weights = weights, offset = offset, strata = strata, ties = ties,
                       fun = "velkan_local")
  n <- setup$data$n  # for the default lambda_min_ratio
  p <- setup$data$p
  bootstrap <- check_bootstrap(bootstrap)
  # the subjects that the resamples draw: checked even when none is drawn
  id <- check_id(id, n, NULL, setup$data$time, setup$data$strata)
  bandwidth <- check_bandwidth(bandwidth, setup$z, setup$kernel)
  full <- local_layouts(setup, bandwidth)
  lambda <- local_lambda(setup, full[[1]], lambda, nlambda, lambda_min_ratio)
  run <- local_run(setup, bandwidth, full, lambda)
  obj <- local_object(setup, run, 1L, bandwidth, lambda)
  obj$call <- call
  if (bootstrap > 0L) obj$bootstrap <- local_bootstrap(obj, x, y, z, bootstrap, id, environment())
  obj
}

# ---------------------------------------------------------------------------
# Cross-validation.

#' Cross-validated local penalized Cox fits
#'
#' K-fold cross-validation of [velkan_local()] at every centre, over one
#' bandwidth or a grid of them: chooses the penalty level per centre and the
#' bandwidth.
#'
#' For fold \eqn{k}, centre \eqn{z_0} and bandwidth \eqn{h}, the local path is
#' fitted on the observations outside the fold with their kernel weights (as
#' in [velkan_local()]), and the fold's contribution to the cross-validated
#' log partial likelihood is
#' \eqn{\ell_w(\hat\beta_{-k}) - \ell_{w,-k}(\hat\beta_{-k})}{l_w(b_-k) - l_w,-k(b_-k)}:
#' the weighted log partial likelihood of the whole sample, with its kernel
#' weights at the same centre, minus that of the training data, both on the
#' scale of the whole sample's weights. The contribution of every fold is
#' divided by the weight of its events, and the curve `cvm` is their
#' weighted mean, times -2: the cross-validated deviance per weighted event,
#' with standard error `cvsd`. `lambda_min` is the level of least `cvm`,
#' `lambda_1se` the largest level within one standard error of it.
#'
#' Bandwidths are compared by the total over the centres of the least
#' cross-validated deviance of each centre, measured from that of the model
#' without covariates at the same centre:
#' \deqn{D(h) = \sum_{z_0} \left(\min_\lambda \mathrm{cvm}_{z_0,h}(\lambda) - \mathrm{cvm}_{z_0,h}(\infty)\right).}{D(h) = sum over the centres of (min over lambda of cvm(lambda) - cvm(infinity)).}
#' The null model's deviance is subtracted because the size of the risk sets,
#' and with it the deviance of every model, grows with the number of
#' observations in the window; the difference measures what the covariates
#' add at that bandwidth. The bandwidth of least \eqn{D(h)} is chosen and
#' the local fit at that bandwidth on all rows is returned (`fit`).
#'
#' Folds, centres and bandwidths are independent tasks run through the
#' future framework (see [velkan_local()]); the folds are drawn before the
#' tasks are dispatched, so the result does not depend on the plan. A fold
#' whose training data have fewer than two events of positive weight at a
#' centre is left out of that centre's curve; levels that a fold's path did
#' not complete are averaged over the other folds.
#'
#' @inheritParams velkan_local.default
#' @param bandwidth One bandwidth or a grid of them (positive numbers), or the
#'   name of a rule (see [velkan_local()]).
#' @param nfolds The number of folds (at least 3), when `foldid` is not given.
#' @param type_measure `"deviance"` (the default, described above) or `"C"`:
#'   Harrell's concordance of each fold's held-out observations in the window
#'   of the centre, every comparable pair weighted by the product of the two
#'   kernel weights (as [survival::concordance()] with `weights`), with the
#'   linear predictors of the fold's training fit; the folds are averaged
#'   with the weight of their events, `lambda_min` is the level of largest C
#'   and `lambda_1se` the largest level within one standard error of it. The
#'   bandwidth chosen is then the one of largest mean over the centres of the
#'   best C (`concordance`). A fold without a comparable pair at a centre is
#'   left out of that centre's curve.
#' @param bootstrap The number of bootstrap resamples (0, the default, for
#'   none), refitted at the chosen bandwidth, for bands of the coefficients
#'   at each centre's chosen level: see [confint.cv_velkan_local()]. `id`
#'   makes them draw subjects.
#' @param foldid Optional fold number of every row (at least three folds).
#'   By default events and censored observations are dealt out to `nfolds`
#'   folds at random, so that the folds hold about as many events; with
#'   `id`, whole subjects are dealt (a subject with an event counting as
#'   one), and a given `foldid` must keep each subject's rows in one fold.
#'
#' @return An object of class "cv_velkan_local", a list with
#'   \item{lambda}{the penalty levels (common to all centres and bandwidths);}
#'   \item{z0, bandwidth, kernel}{the centres, the bandwidths and the kernel;}
#'   \item{cvm, cvsd, nfold}{L x (centres) x (bandwidths) arrays of the
#'     cross-validated deviance per weighted event (or C), its standard error and
#'     the number of folds behind it;}
#'   \item{cvm_null, cvm_min}{(centres) x (bandwidths): the cross-validated
#'     deviance of the model without covariates, and that at `lambda_min`;}
#'   \item{lambda_min, lambda_1se}{(centres) x (bandwidths) matrices of the
#'     chosen levels;}
#'   \item{deviance}{\eqn{D(h)} per bandwidth (with `type_measure =
#'     "deviance"`);}
#'   \item{concordance}{with `type_measure = "C"`, the mean over the centres
#'     of the concordance at `lambda_min`, per bandwidth;}
#'   \item{type_measure}{the measure;}
#'   \item{bandwidth_min}{the chosen bandwidth;}
#'   \item{fit}{the "velkan_local" fit on all rows at `bandwidth_min`;}
#'   \item{foldid, call}{the folds and the call.}
#'
#' @seealso [velkan_local()], [plot.cv_velkan_local()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "wt.loss")])
#' x <- as.matrix(d[, c("sex", "ph.ecog", "ph.karno", "wt.loss")])
#' y <- Surv(d$time, d$status == 2)
#' age <- d$age
#' set.seed(1)
#' cvf <- cv_velkan_local(x, y, z = age, bandwidth = c(5, 10, 20), nfolds = 5,
#'                        nlambda = 30)
#' print(cvf)
#' plot(cvf)
#' plot(cvf, type = "curve")
#' plot(cvf, type = "coefficients")
#' @rdname cv_velkan_local
#' @export
cv_velkan_local.default <- function(x, y, z, z0 = NULL, bandwidth,
                            kernel = c("epanechnikov", "gaussian"), alpha = 1,
                            lambda = NULL, nlambda = 100,
                            lambda_min_ratio = if (n > p) 1e-3 else 1e-2,
                            penalty_factor = NULL, network = NULL, network_sign = NULL,
                            standardize = TRUE, thresh = 1e-10, maxit = 1000,
                            hmin = 1e-200, nfolds = 10, foldid = NULL,
                            type_measure = c("deviance", "C"), weights = NULL, offset = NULL,
                            strata = NULL, ties = c("breslow", "efron"), bootstrap = 0,
                            id = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velkan_local")
  refuse_stray_formula("cv_velkan_local", if (!missing(y)) y)
  check_dots("cv_velkan_local", ...)
  bootstrap <- check_bootstrap(bootstrap)
  type_measure <- check_choice(type_measure, "type_measure", c("deviance", "C"))
  setup <- local_setup(x, y, z, z0, kernel, alpha, penalty_factor, network, network_sign,
                       standardize, thresh, maxit, hmin, zname = z_label(substitute(z)),
                       weights = weights, offset = offset, strata = strata, ties = ties,
                       fun = "cv_velkan_local")
  n <- setup$data$n  # for the default lambda_min_ratio
  p <- setup$data$p
  bandwidths <- check_bandwidth(bandwidth, setup$z, setup$kernel, several = TRUE)
  # a subject's rows go to one fold, as they go to one resample
  id <- check_id(id, setup$data$n, NULL, setup$data$time, setup$data$strata)
  foldid <- cv_folds(setup$data$status, nfolds, foldid, setup$data$strata, id)
  z0 <- setup$z0
  M <- length(z0)
  B <- length(bandwidths)
  full <- local_layouts(setup, bandwidths)
  lambda <- local_lambda(setup, unlist(full, recursive = FALSE), lambda, nlambda,
                         lambda_min_ratio)
  L <- length(lambda)
  run <- local_run(setup, bandwidths, full, lambda, foldid, label = "task",
                   type_measure = type_measure)
  in_fold <- which(!vapply(run$tasks, function(t) is.na(t$fold), logical(1)))
  fold_status <- vapply(run$results[in_fold], `[[`, "", "status")
  short <- fold_status != "converged" &
    !vapply(run$results[in_fold], function(r) is.na(r$flag), logical(1))
  if (any(short))
    warning(sprintf(paste0("the path stopped early in %d of %d fold fits (%s); from there ",
                           "on their centres' curves rest on the other folds"),
                    sum(short), length(short),
                    paste(unique(sub(" at level [0-9]+$", "", fold_status[short])),
                          collapse = "; ")), call. = FALSE)

  bw_names <- value_names(bandwidths)
  dn <- list(paste0("s", seq_len(L) - 1L), value_names(z0), bw_names)
  cvm <- cvsd <- array(NA_real_, c(L, M, B), dimnames = dn)
  nfold <- array(0L, c(L, M, B), dimnames = dn)
  lambda_min <- lambda_1se <- cvm_null <- best <- matrix(NA_real_, M, B, dimnames = dn[2:3])
  for (b in seq_len(B)) for (m in seq_len(M)) {
    cv <- centre_cv(run, b, m, foldid, lambda, type_measure)
    cvm[, m, b] <- cv$cvm
    cvsd[, m, b] <- cv$cvsd
    nfold[, m, b] <- cv$nfold
    cvm_null[m, b] <- cv$cvm_null
    lambda_min[m, b] <- cv$lambda_min
    lambda_1se[m, b] <- cv$lambda_1se
    best[m, b] <- cv$cvm_min
  }
  gain <- best - cvm_null
  counted <- colSums(!is.na(gain))
  if (any(counted < M) && B > 1L)
    warning("some centres have no cross-validated curve at some bandwidths; ",
            "their bandwidths are compared on fewer centres", call. = FALSE)
  if (all(counted == 0L))
    stop("no centre has a cross-validated curve at any bandwidth", call. = FALSE)
  # deviance: the total gain over the null model (lower is better); C: the
  # mean over the centres of the best concordance (higher is better)
  criterion <- if (type_measure == "deviance") colSums(gain, na.rm = TRUE)
               else colMeans(best, na.rm = TRUE)
  criterion <- stats::setNames(ifelse(counted == 0L, NA_real_, criterion), bw_names)
  bmin <- if (type_measure == "deviance") which.min(criterion) else which.max(criterion)
  fit <- local_object(setup, run, bmin, bandwidths[bmin], lambda)
  fit$call <- call
  # resamples at the chosen bandwidth, for confint()
  if (bootstrap > 0L) fit$bootstrap <- local_bootstrap(fit, x, y, z, bootstrap, id, environment())
  obj <- list(lambda = lambda, z0 = z0, bandwidth = bandwidths, kernel = setup$kernel,
              cvm = cvm, cvsd = cvsd, nfold = nfold, cvm_null = cvm_null, cvm_min = best,
              lambda_min = lambda_min, lambda_1se = lambda_1se, type_measure = type_measure,
              bandwidth_min = bandwidths[bmin], fit = fit, foldid = foldid, call = call)
  obj[[if (type_measure == "deviance") "deviance" else "concordance"]] <- criterion
  class(obj) <- "cv_velkan_local"
  obj
}

# The cross-validation curve of one centre at one bandwidth: every fold's
# contribution to the cross-validated log partial likelihood, divided by the
# weight of the fold's events, averaged over the folds with those weights
# (as cv_velkan() does with event counts), times -2; the same for the model
# without covariates; and the chosen levels.  A fold whose training data
# have fewer than two events of positive weight is left out.
centre_cv <- function(run, b, m, foldid, lambda, type_measure = "deviance") {
  ev <- run$full[[b]][[m]]
  folds <- sort(unique(foldid))
  score <- matrix(NA_real_, length(folds), length(lambda))
  null_contrib <- rep(NA_real_, length(folds))
  wfold <- numeric(length(folds))
  for (i in seq_along(folds)) {
    j <- run$index[b, m, i + 1L]
    r <- run$results[[j]]
    wfold[i] <- sum(ev$kweight[foldid[ev$rows] == folds[i] & ev$status == 1])
    if (r$nfit > 0L)
      score[i, seq_len(r$nfit)] <- if (type_measure == "C") r$cindex else r$contrib
    null_contrib[i] <- r$null_contrib
  }
  # a fold counts where its training data could be fitted and it holds
  # events of positive weight (with C, a comparable pair too)
  use <- wfold > 0 & !is.na(null_contrib)
  if (type_measure == "C") {
    use <- use & rowSums(!is.na(score)) > 0
    raw <- score[use, , drop = FALSE]
    null <- list(cvm = if (any(use)) 0.5 else NA_real_)
  } else {
    raw <- -2 * score[use, , drop = FALSE] / wfold[use]
    null <- cv_stats(matrix(-2 * null_contrib[use] / wfold[use]), wfold[use])
  }
  stats <- cv_stats(raw, wfold[use])
  nfold <- colSums(!is.na(raw))
  out <- list(cvm = stats$cvm, cvsd = stats$cvsd, nfold = nfold, cvm_null = null$cvm,
              lambda_min = NA_real_, lambda_1se = NA_real_, cvm_min = NA_real_)
  # the chosen levels among those that every usable fold reached
  complete <- nfold == sum(use) & nfold >= 2L
  if (any(complete & !is.na(stats$cvm))) {
    choice <- cv_choice(lambda, stats$cvm, stats$cvsd, complete,
                        maximize = type_measure == "C")
    out$lambda_min <- lambda[choice[["min"]]]
    out$lambda_1se <- lambda[choice[["1se"]]]
    out$cvm_min <- stats$cvm[choice[["min"]]]
  } else {
    out$cvm[] <- NA_real_
  }
  out
}
