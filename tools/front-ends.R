# Checks that two builds of Velkan answer the fitting functions alike: the
# value, the warnings and the error message of each call in a table of calls
# to velkan(), cv_velkan(), velkan_local(), cv_velkan_local() and
# velkan_stability() and the methods of their results.  It complements
# tools/identity.R, which compares numbers: here every refusal and argument
# error is compared word for word, and the local fits run over several
# bandwidths, with bootstrap resamples, subjects and stopped paths.
#
#   Rscript tools/front-ends.R save FILE [LIB]      run against one build, save
#   Rscript tools/front-ends.R compare FILE [LIB]   run against another, compare
#
# LIB (or VELKAN_LIB) is the library the package is loaded from.  Values are
# compared with identical(), after the environments of formulas (which
# differ from one run to the next) are dropped.  The exit status is 1 when
# any call differs.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L || !args[1L] %in% c("save", "compare"))
  stop("usage: Rscript tools/front-ends.R save|compare FILE [LIB]", call. = FALSE)
mode <- args[1L]
file <- args[2L]
lib <- if (length(args) >= 3L) args[3L] else Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Velkan))
library(survival)
cat("Velkan from", dirname(find.package("Velkan")), "\n")

# ---- data --------------------------------------------------------------------
# One covariate's effect changes along z; weights, offsets, two strata,
# subjects of two rows each, (start, stop] rows and four folds.
set.seed(11)
n <- 150
p <- 6
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("g", 1:p)))
z <- runif(n)
eta <- x[, 1] * (z - 0.5) * 2 + 0.5 * x[, 2]
time <- round(rexp(n, exp(eta)), 2)
status <- rbinom(n, 1, 0.75)
y <- Surv(time, status)
y2 <- Surv(time / 2, time + 0.01, status)
w <- runif(n, 0.5, 2)
off <- rnorm(n, sd = 0.1)
st <- rep(1:2, length.out = n)
id <- rep(seq_len(n / 2), each = 2)
foldid <- rep(1:4, length.out = n)
d <- data.frame(time, status, x, z)

# The value of a call (its error message as a "caught_error" string) and
# its warnings.
capture <- function(f) {
  warns <- character(0)
  val <- withCallingHandlers(
    tryCatch(f(), error = function(e) structure(conditionMessage(e), class = "caught_error")),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = val, warnings = warns)
}

# ---- the calls ---------------------------------------------------------------
seeded <- function(seed, f) function() { set.seed(seed); f() }
local_fits <- list(
  l1 = function() velkan_local(x, y, z = z, bandwidth = 0.3, nlambda = 12),
  l_boot = seeded(3, function() velkan_local(x, y, z = z, z0 = c(0.3, 0.6), bandwidth = 0.35,
                                             nlambda = 8, bootstrap = 3)),
  l_boot_id = seeded(4, function() velkan_local(x, y, z = z, z0 = c(0.3, 0.6),
                                                bandwidth = 0.35, nlambda = 8, bootstrap = 2,
                                                id = id)),
  l_gen = function() velkan_local(x, y, z = z, z0 = c(0.2, 0.5, 0.9), bandwidth = 0.25,
                                  weights = w, offset = off, strata = st, nlambda = 8,
                                  kernel = "gaussian"),
  l_pf = function() velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4, alpha = 0.5,
                                 penalty_factor = c(0, 1, 1, 1, 1, 1), nlambda = 6),
  l_rule = function() velkan_local(x, y, z = z, z0 = 0.5, bandwidth = "nrd0", nlambda = 6),
  l_narrow = function() velkan_local(x, y, z = z, z0 = c(0.01, 0.5), bandwidth = 0.02,
                                     nlambda = 6),
  l_maxit = function() velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.3,
                                    nlambda = 20, maxit = 2, lambda_min_ratio = 1e-4),
  l_formula = function() velkan_local(Surv(time, status) ~ g1 + g2 + g3, data = d, z = z,
                                      z0 = 0.5, bandwidth = 0.4, nlambda = 6),
  cl1 = seeded(5, function() cv_velkan_local(x, y, z = z, z0 = c(0.3, 0.6),
                                             bandwidth = c(0.2, 0.4, 0.8), nfolds = 3,
                                             nlambda = 10)),
  cl_C = function() cv_velkan_local(x, y, z = z, z0 = c(0.3, 0.6), bandwidth = c(0.3, 0.6),
                                    foldid = foldid, nlambda = 10, type_measure = "C"),
  cl_boot = seeded(6, function() cv_velkan_local(x, y, z = z, z0 = 0.5,
                                                 bandwidth = c(0.3, 0.6),
                                                 foldid = (id - 1) %% 4 + 1, nlambda = 8,
                                                 bootstrap = 2, id = id)),
  cl_gen = function() cv_velkan_local(x, y, z = z, z0 = c(0.3, 0.6), bandwidth = 0.4,
                                      foldid = foldid, nlambda = 8, weights = w, strata = st,
                                      offset = off),
  cl_maxit = function() cv_velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.3,
                                        foldid = foldid, nlambda = 20, maxit = 3,
                                        lambda_min_ratio = 1e-4),
  cl_narrow = function() cv_velkan_local(x, y, z = z, z0 = c(0.01, 0.5),
                                         bandwidth = c(0.02, 0.3), foldid = foldid,
                                         nlambda = 6),
  cl_none = function() cv_velkan_local(x, y, z = z, z0 = 0.01, bandwidth = 0.02,
                                       foldid = foldid, nlambda = 6),
  cl_lambda = function() cv_velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4,
                                         foldid = foldid, lambda = c(0.2, 0.1, 0.05)),
  cl_formula = function() cv_velkan_local(Surv(time, status) ~ g1 + g2, data = d, z = z,
                                          z0 = 0.5, bandwidth = 0.4, nlambda = 6,
                                          foldid = foldid)
)
# refusals and argument errors of the local fits (the first ones that a
# call with two faults reports, too)
local_errors <- list(
  e1 = function() velkan_local(x, y, z = z),
  e2 = function() velkan_local(x, y, z = z, bandwidth = 0.3, ties = "efron"),
  e3 = function() velkan_local(x, y2, z = z, bandwidth = 0.3),
  e4 = function() velkan_local(x, y, z = z, bandwidth = 0.3, bootstrap = 1),
  e5 = function() velkan_local(x, y, z = z, bandwidth = 0.3, id = 1:3),
  e6 = function() velkan_local(x, y, z = z, bandwidth = 0.3, lower_limits = 0),
  e7 = function() velkan_local(x, y, z = z, bandwidth = 0.3, lambda.min.ratio = 0.1),
  e8 = function() velkan_local(x, y, z = z[1:5], bandwidth = 0.3),
  e9 = function() velkan_local(x, y, z = z, bandwidth = c(0.3, 0.4)),
  e10 = function() velkan_local(x, y, z = z, bandwidth = 0.3, lambda = c(0.1, 0.2)),
  e11 = function() velkan_local(x, y, z = z, bandwidth = 0.3, bootstrap = 1, id = 1:3),
  e12 = function() velkan_local(x, y, z = z, bandwidth = -1, id = 1:3),
  e13 = function() velkan_local(x, y, z = z, z0 = 5, bandwidth = 0.01),
  e14 = function() velkan_local(x, y, z = z, bandwidth = 0.3, hmin = 2),
  e15 = function() velkan_local(x, y, z = z, bandwidth = 0.3, ties = "efron", weights = w),
  f1 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, type_measure = "auc"),
  f2 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, nfolds = 2),
  f3 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, foldid = 1:3),
  f4 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, ties = "efron"),
  f5 = function() cv_velkan_local(x, y2, z = z, bandwidth = 0.3),
  f6 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, bootstrap = 1,
                                  type_measure = "x"),
  f7 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, id = 1:3, nfolds = 2),
  f8 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, foldid = foldid, id = id),
  f9 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, dfmax = 2),
  f10 = function() cv_velkan_local(x, y, z = z, bandwidth = 0.3, standardise = TRUE)
)
whole_sample <- list(
  v1 = function() velkan(x, y, nlambda = 10),
  v2 = function() velkan(x, y, weights = w, offset = off, strata = st, ties = "efron",
                         nlambda = 10),
  v3 = function() velkan(x, y2, id = seq_len(n), nlambda = 10, lower_limits = -0.1, dfmax = 3),
  v4 = function() velkan(x, y, lambda = c(0.1, 0.2)),
  v5 = function() velkan(x, y, alpha = 2),
  v6 = function() velkan(x, y, foo = 1),
  v7 = function() velkan(x[, 1:2], y, penalty_factor = c(0, 1), alpha = 0.3, nlambda = 5),
  c1 = function() cv_velkan(x, y, foldid = foldid, nlambda = 10, alpha = c(0.5, 1),
                            keep = TRUE),
  c2 = seeded(7, function() cv_velkan(x, y2, id = seq_len(n), nlambda = 10,
                                      type_measure = "C")),
  c3 = function() cv_velkan(x, y, foldid = foldid, nlambda = 10, type_measure = "brier",
                            times = c(0.3, 0.6)),
  c4 = function() cv_velkan(x, y, foldid = foldid, nlambda = 10, relax = TRUE, dfmax = 3),
  c5 = function() cv_velkan(x, y, foldid = foldid, nfold = 3),
  c6 = function() cv_velkan(x, y, foldid = 1:3),
  c7 = function() cv_velkan(x, y, foldid = foldid, type_measure = "auc", times = 0.3,
                            weights = w),
  c8 = seeded(8, function() cv_velkan(x, y2, nlambda = 5)),
  s1 = seeded(9, function() velkan_stability(x, y, B = 6, nlambda = 8))
)
methods_of <- list(
  m1 = function() {
    f <- cv_velkan(x, y, foldid = foldid, nlambda = 10)
    list(coef(f), predict(f, x[1:3, ]), predict(f, "lambda_min", x[1:3, ], type = "risk"),
         capture.output(print(f)), capture.output(print(summary(f))))
  },
  m2 = function() {
    f <- velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.4, nlambda = 8)
    list(coef(f, z = 0.5, s = 0.05), predict(f, x[1:3, ], newz = z[1:3], s = 0.05),
         capture.output(print(f)))
  },
  m3 = function() {
    f <- cv_velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = c(0.3, 0.5),
                         foldid = foldid, nlambda = 8)
    list(capture.output(print(f)), coef(f, z = 0.5))
  }
)
calls <- c(local_fits, local_errors, whole_sample, methods_of)

# ---- save or compare ---------------------------------------------------------
# Every value without the environments of its formulas, which no two runs
# share.
noenv <- function(v) {
  if (inherits(v, "formula")) {
    attr(v, ".Environment") <- NULL
    return(v)
  }
  if (is.list(v) && !is.data.frame(v)) {
    a <- attributes(v)
    v <- lapply(v, noenv)
    attributes(v) <- a
  }
  v
}
res <- lapply(calls, function(f) noenv(capture(f)))

if (mode == "save") {
  saveRDS(res, file)
  cat(sprintf("saved %d calls to %s\n", length(res), file))
  quit(status = 0)
}
saved <- readRDS(file)
names_all <- union(names(saved), names(res))
same <- vapply(names_all, function(k) identical(saved[[k]], res[[k]]), logical(1))
for (k in names_all[!same]) {
  what <- function(r) if (is.null(r)) "(absent)" else if (inherits(r$value, "caught_error"))
    paste("error:", unclass(r$value)) else
    sprintf("a value, %d warning(s)", length(r$warnings))
  cat(sprintf("%-10s differs: saved %s; now %s\n", k, what(saved[[k]]), what(res[[k]])))
}
cat(sprintf("\n%d of %d calls identical\n", sum(same), length(same)))
quit(status = if (all(same)) 0 else 1)
