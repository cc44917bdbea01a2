# Benchmark: one cv_velkan() call sequentially and with the folds on 4 local
# worker processes (plan(multisession)); the two results must be identical.
#   Rscript bench/cv.R [N] [p] [workers]      (uses VELKAN_LIB if set)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival); library(future) })
args <- as.integer(commandArgs(TRUE))
N <- if (length(args) >= 1) args[1] else 2000L
p <- if (length(args) >= 2) args[2] else 2000L
workers <- if (length(args) >= 3) args[3] else 4L

set.seed(1)
x <- matrix(rnorm(N * p), N, p)
beta <- c(runif(10, 0.3, 0.8) * sample(c(-1, 1), 10, TRUE), rep(0, p - 10))
time <- rexp(N, exp(drop(x %*% beta)))
status <- rbinom(N, 1, 0.7)
y <- Surv(time, status)
foldid <- Velkan:::cv_folds(status, 10, NULL)
strip <- function(cv) { cv$call <- NULL; cv$fit$call <- NULL; cv }

plan(sequential)
t_seq <- system.time(cv_seq <- cv_velkan(x, y, foldid = foldid))[["elapsed"]]
plan(multisession, workers = workers)
t_par <- system.time(cv_par <- cv_velkan(x, y, foldid = foldid))[["elapsed"]]
plan(sequential)
cat(sprintf(paste0("N %d  p %d  10 folds  %d levels: sequential %.1f s, multisession(%d) %.1f s ",
                   "(%.1fx); identical results: %s\n"),
            N, p, length(cv_seq$lambda), t_seq, workers, t_par, t_seq / t_par,
            identical(strip(cv_seq), strip(cv_par))))
