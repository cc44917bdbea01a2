# The data of the local fits: the kernel, the variable z, the centres and
# bandwidths, the checked set-up every task reads, and the kernel-weighted
# layout of some rows at a centre.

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
                        fun = "velkan_local", lower_limits = -Inf, upper_limits = Inf) {
  data <- prepare_data(x, y, weights = weights, offset = offset, strata = strata,
                       ties = ties, sparse = TRUE)
  # case weights multiply the kernel weights; offsets, strata, (start, stop]
  # rows and Efron's ties enter the local likelihood as they enter velkan()'s
  limits <- check_box_limits(lower_limits, upper_limits, data$names)
  z <- check_z(z, data$n)
  z0 <- check_z0(z0, z)
  kernel <- check_choice(kernel, "kernel", local_kernels)
  alpha <- check_alpha(alpha)
  control <- check_control(thresh, maxit)
  if (!is.numeric(hmin) || length(hmin) != 1L || is.na(hmin) || !(hmin >= 0 && hmin < 1))
    stop_arg("hmin", "must be a single number in [0, 1)")
  design <- prepare_design(data, alpha, penalty_factor, network, network_sign,
                           standardize)
  design$limits <- limits
  # what every task reads: the design on the fitting scale, the settings, and
  # the columns from which a task builds its own weighted layouts
  shared <- list(x = design$x, alpha = alpha, wbeta = design$wbeta, p = design$p,
                 thresh = control$thresh, maxit = control$maxit, hmin = as.numeric(hmin),
                 sample = list(time = data$time, status = data$status, z = z,
                               kernel = kernel, weights = data$weights,
                               offset = data$offset, strata = data$strata,
                               start = data$start, ties = data$ties))
  # the box on the fitting scale (see design_limits())
  if (!is.null(limits)) shared$limits <- design_limits(design)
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
# offsets (`offset`), strata (`strata`, integer codes), start times
# (`start`) and ties (`ties`).  A layout with offsets, strata, start times or
# Efron's ties is `general`: it carries the rows and groups of the general
# local fit (see native_local()), with the entry group of every row for
# start times, as surv_layout() gives a whole-sample layout.
centre_layout <- function(sample, centre, bandwidth, rows = seq_along(sample$z)) {
  w <- kernel_value((sample$z[rows] - centre) / bandwidth, sample$kernel)
  lay <- surv_layout(sample, rows = rows, weights = w)
  lay$scale <- if (lay$N > 0L) lay$N / sum(lay$kweight) else 1
  lay$kweight <- lay$kweight * lay$scale
  lay$wevent <- lay$wevent * lay$scale
  lay$events <- sum(lay$status)
  lay$wtotal <- sum(lay$wevent)
  efron <- identical(sample$ties, "efron")
  if (!is.null(sample$offset) || !is.null(sample$strata) || !is.null(sample$start) || efron) {
    h <- if (is.null(sample$strata)) rep(1L, lay$N) else as.integer(sample$strata[lay$rows])
    lay$general <- TRUE
    lay$rowdata <- cbind(as.numeric(lay$status), lay$kweight,
                         if (is.null(sample$offset)) rep(0, lay$N)
                         else as.numeric(sample$offset[lay$rows]))
    lay$groups <- c(lay$nobs, lay$nevent, lay$gstart, h[lay$gstart])
    lay$entry <- if (is.null(sample$start)) integer(0)
                 else entry_groups(sample$start[lay$rows], lay$time, h, lay$gstart)
    lay$ties <- if (efron) 1L else 0L
  }
  lay
}

# The first group at which each row of a layout is at risk, for start times
# st of its rows (time: the rows' stop times, h: their strata, gstart: the
# first row of every group), as surv_layout() finds them.
entry_groups <- function(st, time, h, gstart) {
  entry <- integer(length(st))
  gstratum <- h[gstart]
  for (k in unique(gstratum)) {
    g <- which(gstratum == k)
    r <- which(h == k)
    entry[r] <- g[1L] + findInterval(st[r], time[gstart[g]])
  }
  as.integer(entry)
}

# A centre (or a fold at a centre) needs two events of positive weight.
layout_fittable <- function(lay) lay$events >= 2

# The layouts of all rows at every centre, per bandwidth.
local_layouts <- function(setup, bandwidths) {
  lapply(bandwidths, function(bw)
    lapply(setup$z0, function(c) centre_layout(setup$shared$sample, c, bw)))
}
