# Benchmark: velkan() on plain data against the native path call it makes
# (the data preparation is the only difference), and the same fit through the
# general likelihood (unit case weights) to show what the generalisation
# costs when it is asked for.
#   Rscript bench/general.R            (uses VELKAN_LIB if set)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival) })

timing <- function(f, reps = 5) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

bench <- function(N, p, nlambda = 100) {
  set.seed(1)
  x <- matrix(rnorm(N * p), N, p)
  time <- ceiling(rexp(N, exp(drop(x[, 1:5] %*% rep(0.4, 5)))) * 50)
  status <- rbinom(N, 1, 0.8)
  y <- Surv(time, status)
  data <- Velkan:::prepare_data(x, y)
  design <- Velkan:::prepare_design(data, 1)
  plain <- Velkan:::surv_layout(data)
  fit <- velkan(x, y, nlambda = nlambda)
  lambda <- fit$lambda
  data$weights <- rep(1, N)
  general <- Velkan:::surv_layout(data)
  t_fit <- timing(function() velkan(x, y, nlambda = nlambda))
  t_native <- timing(function() Velkan:::native_path(design, plain, 1, lambda, 1e-8, 100000L))
  t_general <- timing(function() Velkan:::native_path(design, general, 1, lambda, 1e-8, 100000L))
  cat(sprintf("N %5d  p %5d  velkan() %6.3f s  its native path %6.3f s  general likelihood %6.3f s\n",
              N, p, t_fit, t_native, t_general))
}

bench(1000, 500)
bench(5000, 200)
bench(500, 2000)
