# Benchmark: one 10-fold cv_velkan() call sequentially and with the tasks
# (the fit on all the data and the ten folds) on local worker processes, under
# plan(multisession) and plan(multicore); the results must be identical.
# Every timing is repeated and its median reported (other work on the machine
# makes single timings noisy); the workers are started, and have loaded the
# package, before the first timed call, as a session that sets its plan once
# and cross-validates several times would have them.
#   Rscript bench/cv.R [N] [p] [workers] [repeats]      (uses VELKAN_LIB if set)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival); library(future) })
args <- as.integer(commandArgs(TRUE))
N <- if (length(args) >= 1) args[1] else 4000L
p <- if (length(args) >= 2) args[2] else 4000L
workers <- if (length(args) >= 3) args[3] else 4L
repeats <- if (length(args) >= 4) args[4] else 3L

set.seed(1)
x <- matrix(rnorm(N * p), N, p)
beta <- c(runif(10, 0.3, 0.8) * sample(c(-1, 1), 10, TRUE), rep(0, p - 10))
time <- rexp(N, exp(drop(x %*% beta)))
status <- rbinom(N, 1, 0.7)
y <- Surv(time, status)
foldid <- Velkan:::cv_folds(status, 10, NULL)
strip <- function(cv) { cv$call <- NULL; cv$fit$call <- NULL; cv }
timed <- function() {
  t <- numeric(repeats)
  for (r in seq_len(repeats)) t[r] <- system.time(cv <- cv_velkan(x, y, foldid = foldid))[["elapsed"]]
  list(cv = cv, t = t)
}
warm <- function() invisible(cv_velkan(x[1:200, 1:20], y[1:200], nfolds = 4, nlambda = 5))

plan(sequential)
s <- timed()
report <- function(name, r) {
  cat(sprintf("  %-16s median %6.2f s (runs %s)  %.2fx sequential; identical results: %s\n",
              name, median(r$t), paste(sprintf("%.2f", r$t), collapse = ", "),
              median(s$t) / median(r$t), identical(strip(r$cv), strip(s$cv))))
}
cat(sprintf("N %d, p %d, 10 folds, %d levels, %d workers, %d runs each\n", N, p,
            length(s$cv$lambda), workers, repeats))
cat(sprintf("  %-16s median %6.2f s (runs %s)\n", "sequential", median(s$t),
            paste(sprintf("%.2f", s$t), collapse = ", ")))
plan(multisession, workers = workers)
warm()
report(sprintf("multisession(%d)", workers), timed())
if (future::supportsMulticore()) {
  plan(multicore, workers = workers)
  report(sprintf("multicore(%d)", workers), timed())
}
plan(sequential)
