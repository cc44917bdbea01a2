# Bootstrap bands of local fits: the rows (a subject's rows together) are
# resampled with replacement, every resample is fitted again at the same
# centres, bandwidth, kernel, penalty levels and settings, and the
# percentiles of the resampled coefficients give pointwise bands along z.
# Every resample is one task for run_tasks().

# The settings of velkan_local() that a resample is fitted with, besides
# the centres, bandwidth, kernel and levels of the fit itself.
local_boot_settings <- c("alpha", "penalty_factor", "network", "network_sign",
                         "standardize", "thresh", "maxit", "hmin", "ties", "lower_limits",
                         "upper_limits")

# Settings with one value per row: a resample takes its rows' values.
local_boot_rows <- c("weights", "offset", "strata")

check_bootstrap <- function(bootstrap) {
  check_number(bootstrap, "bootstrap", lower = 0, upper = 1e6, integer = TRUE)
  if (bootstrap == 1) stop_arg("bootstrap", "must be 0 (no bootstrap) or at least 2 resamples")
  as.integer(bootstrap)
}

# The resamples of a fit: B draws with replacement of the subjects (each
# row its own subject without `id`), as lists of row indices.
draw_resamples <- function(n, B, id = NULL) {
  if (is.null(id)) return(lapply(seq_len(B), function(b) sample.int(n, n, replace = TRUE)))
  groups <- split(seq_len(n), factor(id, levels = unique(id)))
  lapply(seq_len(B), function(b)
    unlist(groups[sample.int(length(groups), length(groups), replace = TRUE)],
           use.names = FALSE))
}

# The bootstrap of a local fit `fit` made by velkan_local() on x, y, z with
# the settings found in `env` (the frame of that call).
local_bootstrap <- function(fit, x, y, z, B, id, env) {
  n <- length(fit$z)
  if (!is.null(id)) {
    if (length(id) != n || anyNA(id))
      stop_arg("id", sprintf("must identify the subject of each of the %d rows, without missing values", n))
  }
  # per-row settings, where the local fits take them, go with their rows
  settings <- c(local_boot_settings,
                intersect(local_boot_rows, names(formals(velkan_local.default))))
  args <- mget(settings, envir = env)
  args <- c(args, list(z0 = fit$z0, bandwidth = fit$bandwidth, kernel = fit$kernel,
                       lambda = fit$lambda))
  rows <- draw_resamples(n, B, id)
  tasks <- lapply(seq_len(B), function(b) list(id = b, rows = rows[[b]]))
  shared <- list(x = x, y = y, z = as.numeric(z), args = args)
  runs <- run_tasks(tasks, local_boot_fit, shared, label = "resample")
  list(B = B, rows = rows, id = id,
       beta = lapply(runs, `[[`, "beta"), nfit = lapply(runs, `[[`, "nfit"))
}

# One resample: the local fit at the same centres, bandwidth and levels.
# Centres a resample cannot fit (fewer than two events in the window) or
# whose path stops early are left out of the bands there.
local_boot_fit <- function(task, shared) {
  rows <- task$rows
  xs <- take_rows(shared$x, rows)
  ys <- take_rows(shared$y, rows)
  args <- shared$args
  for (nm in intersect(names(args), local_boot_rows))
    if (length(args[[nm]]) == length(shared$z)) args[[nm]] <- args[[nm]][rows]
  fit <- suppressWarnings(do.call(velkan_local, c(list(xs, ys, shared$z[rows]), args)))
  list(beta = fit$beta, nfit = fit$nfit)
}

#' Bootstrap bands of local effects
#'
#' Pointwise percentile bands of the coefficients of a local fit along `z`,
#' from the resamples of `velkan_local(..., bootstrap = B)`: each resample
#' draws the subjects (the rows, or the rows of each `id` together) with
#' replacement and is fitted at the same centres, bandwidth, kernel,
#' penalty levels and settings as the fit. At each value of `z` and penalty
#' level `s` the band runs from the \eqn{(1 - \mathrm{level})/2}{(1 - level)/2}
#' to the \eqn{(1 + \mathrm{level})/2}{(1 + level)/2} quantile of the
#' resampled coefficients (interpolated between levels and centres as in
#' [coef.velkan_local()]). A resample that could not fit a centre there is
#' left out (`nboot` counts those used).
#'
#' The bands are those of the penalized estimate: with a large `s` they
#' show the spread of a shrunken estimate, and a coefficient held at zero in
#' most resamples gives a band that touches zero. Where the band excludes
#' zero (`excludes_zero`), the effect's sign is supported by the resamples.
#'
#' `plot()` draws one panel per covariate: the fitted coefficient along `z`,
#' its band, the zero line, and a thick bar on the zero line where the band
#' excludes zero. [plot.velkan_local()] draws the same for a fit with
#' resamples.
#'
#' @param object A "velkan_local" fit made with `bootstrap = B`.
#' @param parm Names or indices of the covariates; default all.
#' @param level The coverage of the bands.
#' @param s One penalty level; by default the middle one of the levels that
#'   half the fitted centres completed at least (of the whole sequence when no
#'   path stopped early).
#' @param z Values of `z` inside the range of the centres; default the
#'   centres.
#' @param x A "velkan_local_bands" object (for `plot()`).
#' @param covariates Names of the covariates to draw; default those whose
#'   fitted coefficient is non-zero somewhere (or all).
#' @param col Colours, one per covariate.
#' @param digits Significant digits to print.
#' @param ... Not used by `confint()` and `print()`; graphical parameters for
#'   `plot()`.
#' @return `confint()`: a data frame of class "velkan_local_bands" with one
#'   row per covariate and value of `z`: `covariate`, `z`, `estimate`,
#'   `lower`, `upper`, `nboot`, `excludes_zero`, and attributes `level` and
#'   `s`. `plot()`: `x`, invisibly.
#' @seealso [velkan_local()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime")])
#' x <- as.matrix(transform(d[, c("bili", "albumin", "protime")], bili = log(bili)))
#' set.seed(1)
#' lf <- velkan_local(x, Surv(d$time, d$status == 2), z = d$age, z0 = c(40, 50, 60),
#'                    bandwidth = 15, nlambda = 10, bootstrap = 20)
#' b <- confint(lf, parm = "bili", s = lf$lambda[8], level = 0.9)
#' b
#' plot(b)
#' @method confint velkan_local
#' @importFrom stats confint
#' @export
confint.velkan_local <- function(object, parm = NULL, level = 0.95, s = NULL, z = NULL, ...) {
  if (length(list(...))) stop("unknown arguments in '...' of confint()", call. = FALSE)
  if (is.null(object$bootstrap))
    stop("the fit has no bootstrap resamples: fit it with velkan_local(..., bootstrap = B)",
         call. = FALSE)
  level <- check_level(level)
  if (is.null(s)) s <- local_default_s(object)
  s <- check_s(s, single = TRUE)
  local_bands(object, parm, level, rep(s, length(object$z0)), z, s)
}

#' Bootstrap bands of a cross-validated local fit
#'
#' Pointwise percentile bands of the coefficients of a cross-validated local
#' fit along `z` at the level chosen for each centre, from the resamples of
#' `cv_velkan_local(..., bootstrap = B)`: each resample draws the subjects
#' (the rows, or the rows of each `id` together) with replacement and is
#' fitted on all its rows at the same centres, the chosen bandwidth
#' (`bandwidth_min`), the same kernel, penalty levels and settings as the
#' fit on all the data (`object$fit`). At centre \eqn{z_0} the band is that
#' of the resampled coefficients at the level chosen there (`lambda_1se` by
#' default, or `lambda_min`); between centres the coefficients are
#' interpolated as in [coef.cv_velkan_local()]. The levels are those chosen
#' by the cross-validation on all the data: the resamples do not choose
#' again. Otherwise as [confint.velkan_local()]; `plot()` of the result
#' draws the bands.
#'
#' @param object A "cv_velkan_local" object made with `bootstrap = B`.
#' @param parm Names or indices of the covariates; default all.
#' @param level The coverage of the bands.
#' @param s `"lambda_1se"` (the default) or `"lambda_min"`, each centre's
#'   chosen level; or one penalty level for every centre.
#' @param z Values of `z` inside the range of the centres; default the
#'   centres.
#' @param ... Not used.
#' @return A data frame of class "velkan_local_bands", as
#'   [confint.velkan_local()]; its attribute `s` holds the level of every
#'   centre.
#' @seealso [cv_velkan_local()], [confint.velkan_local()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime")])
#' x <- as.matrix(transform(d[, c("bili", "albumin", "protime")], bili = log(bili)))
#' set.seed(1)
#' cv <- cv_velkan_local(x, Surv(d$time, d$status == 2), z = d$age,
#'                       z0 = c(40, 50, 60), bandwidth = 15, nlambda = 10,
#'                       nfolds = 5, bootstrap = 20)
#' b <- confint(cv, parm = "bili", level = 0.9)
#' b
#' plot(b)
#' @method confint cv_velkan_local
#' @export
confint.cv_velkan_local <- function(object, parm = NULL, level = 0.95,
                                    s = c("lambda_1se", "lambda_min"), z = NULL, ...) {
  if (length(list(...))) stop("unknown arguments in '...' of confint()", call. = FALSE)
  fit <- object$fit
  if (is.null(fit$bootstrap))
    stop("the fit has no bootstrap resamples: fit it with cv_velkan_local(..., bootstrap = B)",
         call. = FALSE)
  level <- check_level(level)
  sel <- cv_local_s(object, s)
  if (is.null(sel$per_centre)) {
    if (length(sel$s) != 1L) stop_arg("s", "must be a single penalty level")
    sel$per_centre <- rep(sel$s, length(fit$z0))
  }
  local_bands(fit, parm, level, sel$per_centre, z,
              stats::setNames(sel$per_centre, value_names(fit$z0)))
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || !(level > 0 && level < 1))
    stop_arg("level", "must be a single number in (0, 1)")
  level
}

# The bands of a local fit with resamples at the level s_m of every centre
# (interpolated along z between the centres), for the covariates parm at the
# values z; s_attr is kept as the bands' attribute "s".
local_bands <- function(object, parm, level, centre_s, z, s_attr) {
  boot <- object$bootstrap
  z <- if (is.null(z)) object$z0 else check_newz(z, object)
  vars <- object$names
  parm <- if (is.null(parm)) seq_along(vars) else covariate_index(parm, vars, "parm")
  fitted <- coef_along_z(object, centre_coef(object, centre_s), z)[parm, , drop = FALSE]
  draws <- vapply(seq_len(boot$B), function(b) {
    rep_fit <- object
    rep_fit$beta <- boot$beta[[b]]
    rep_fit$nfit <- boot$nfit[[b]]
    coef_along_z(rep_fit, centre_coef(rep_fit, centre_s), z)[parm, , drop = FALSE]
  }, matrix(0, length(parm), length(z)))
  dim(draws) <- c(length(parm), length(z), boot$B)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  band <- apply(draws, c(1L, 2L), function(v) {
    v <- v[!is.na(v)]
    if (length(v) < 2L) return(c(NA_real_, NA_real_, length(v)))
    c(stats::quantile(v, probs, names = FALSE), length(v))
  })
  out <- data.frame(covariate = rep(vars[parm], times = length(z)),
                    z = rep(z, each = length(parm)),
                    estimate = as.numeric(fitted),
                    lower = as.numeric(band[1L, , ]), upper = as.numeric(band[2L, , ]),
                    nboot = as.integer(band[3L, , ]), stringsAsFactors = FALSE)
  out$excludes_zero <- !is.na(out$lower) & (out$lower > 0 | out$upper < 0)
  out <- out[order(match(out$covariate, vars), out$z), ]
  rownames(out) <- NULL
  attr(out, "level") <- level
  attr(out, "s") <- s_attr
  attr(out, "zname") <- if (is.null(object$zname)) "z" else object$zname
  class(out) <- c("velkan_local_bands", "data.frame")
  out
}

# Covariates named or numbered by the user, as indices.
covariate_index <- function(which, vars, arg) {
  if (is.character(which)) {
    miss <- setdiff(which, vars)
    if (length(miss)) stop_arg(arg, "names no covariate of the fit: ", paste(miss, collapse = ", "))
    return(match(which, vars))
  }
  if (!is.numeric(which) || anyNA(which) || any(which < 1 | which > length(vars) |
                                                which != round(which)))
    stop_arg(arg, sprintf("must be names or indices in 1 ... %d", length(vars)))
  as.integer(which)
}

#' @rdname confint.velkan_local
#' @method plot velkan_local_bands
#' @export
plot.velkan_local_bands <- function(x, covariates = NULL, col = NULL, ...) {
  vars <- unique(x$covariate)
  if (is.null(covariates)) {
    nz <- vapply(vars, function(v) any(x$estimate[x$covariate == v] != 0, na.rm = TRUE),
                 logical(1))
    covariates <- if (any(nz)) vars[nz] else vars
  } else {
    covariates <- vars[covariate_index(covariates, vars, "covariates")]
  }
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(covariates), 2L), "Dark 3")
  col <- rep_len(col, length(covariates))
  old <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(covariates))),
                       mar = c(4, 4, 2.5, 0.8), mgp = c(2.2, 0.7, 0), oma = c(0, 0, 1.5, 0))
  on.exit(graphics::par(old))
  # the panels are titled by their covariate; a `main` given titles the picture
  dots <- list(...)
  main <- dots$main
  dots$main <- NULL
  for (k in seq_along(covariates)) {
    d <- x[x$covariate == covariates[k], ]
    ok <- !is.na(d$lower)
    yl <- range(c(0, d$estimate, d$lower, d$upper), na.rm = TRUE)
    args <- utils::modifyList(list(ylim = yl, xlab = attr(x, "zname"), ylab = "coefficient"),
                              dots)
    do.call(graphics::plot, c(list(d$z, d$estimate, type = "n", main = covariates[k]), args))
    if (any(ok))
      graphics::polygon(c(d$z[ok], rev(d$z[ok])), c(d$lower[ok], rev(d$upper[ok])),
                        col = grDevices::adjustcolor(col[k], 0.25), border = NA)
    graphics::abline(h = 0, lty = 3, col = "grey40")
    graphics::lines(d$z, d$estimate, col = col[k], lwd = 2)
    graphics::points(d$z, d$estimate, col = col[k], pch = 16, cex = 0.7)
    # where the band excludes zero: a thick bar on the zero line
    ex <- ifelse(d$excludes_zero, 0, NA)
    graphics::lines(d$z, ex, col = col[k], lwd = 6, lend = 1)
  }
  if (!is.null(main)) graphics::mtext(main, side = 3, line = 0.2, outer = TRUE, font = 2)
  else graphics::mtext(sprintf("%g%% bootstrap bands at %s (bar on zero: the band excludes zero)",
                               100 * attr(x, "level"), bands_level_label(attr(x, "s"), 3)),
                       side = 3, line = 0.2, outer = TRUE, cex = 0.8)
  invisible(x)
}

# The penalty level of bands: one level, or the level chosen at each centre.
bands_level_label <- function(s, digits) {
  if (length(s) == 1L) return(paste("lambda =", format(signif(s, digits))))
  paste0("each centre's level (", paste(sprintf("%s: %s", names(s),
                                               format(signif(s, digits))), collapse = ", "), ")")
}

#' @rdname confint.velkan_local
#' @method print velkan_local_bands
#' @export
print.velkan_local_bands <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%g%% pointwise bootstrap bands at %s\n", 100 * attr(x, "level"),
              bands_level_label(attr(x, "s"), digits)))
  y <- as.data.frame(unclass(x)[c("covariate", "z", "estimate", "lower", "upper", "nboot",
                                  "excludes_zero")])
  num <- c("z", "estimate", "lower", "upper")
  y[num] <- lapply(y[num], signif, digits = digits)
  print(y, row.names = FALSE)
  invisible(x)
}
