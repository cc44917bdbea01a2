# Benchmark: durmelC against glmnet's cox lasso path on simulated data with
# distinct times (where both minimise the same objective: -loglik/N +
# lambda |b|_1), over the same lambda sequence.
#   Rscript bench/paths.R            (uses VELKAN_LIB if set)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(glmnet); library(survival) })
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")

bench <- function(N, p, nlambda, thresh = 1e-10, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(N * p), N, p)
  beta <- c(runif(10, 0.3, 0.8) * sample(c(-1, 1), 10, TRUE), rep(0, p - 10))
  time <- rexp(N, exp(drop(x %*% beta)))
  status <- rbinom(N, 1, 0.8)
  g <- velkan_groups(time, status)
  xs <- x[g$order, ]
  lmax <- vk("max_lambdaC", xs, g$status, N, g$nobs, g$nevent, g$gstart, g$ngroup, 1,
             rep(1, p), N)
  lambda <- lmax * exp(seq(0, log(0.05), length.out = nlambda))
  tv <- system.time(fit <- vk("durmelC", xs, g$status, 1, lambda, nlambda, rep(1, p), N,
                              g$nobs, g$nevent, g$gstart, g$ngroup, p, N, thresh, 10000L, 0L))
  tg <- system.time(ref <- glmnet(xs, Surv(time[g$order], g$status), family = "cox",
                                  lambda = lambda, standardize = FALSE, thresh = thresh))
  k <- fit$nlambda
  diff <- max(abs(fit$Beta[, seq_len(k)] - as.matrix(ref$beta)[, seq_len(k)]))
  cat(sprintf("N %5d  p %5d  levels %3d (%3d recorded)  thresh %.0e  durmelC %6.2f s  glmnet %6.2f s  max |diff| %.2e  non-zero at end %d\n",
              N, p, nlambda, k, thresh, tv[["elapsed"]], tg[["elapsed"]], diff, sum(fit$Beta[, k] != 0)))
}

bench(500, 1000, 50)
bench(500, 1000, 50, thresh = 1e-13)
bench(1000, 2000, 100)
bench(2000, 5000, 100)
