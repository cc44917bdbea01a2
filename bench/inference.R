# Simulations of the intervals after selection (confint() of a fit).
#
# 1. The de-biased lasso: coverage of the true coefficients by the 95%
#    intervals, N = 400, p = 100, five effects (1, -1, 0.5, -0.5, 0.75),
#    independent standard normal covariates, exponential event and
#    censoring times (about 28% censored); the lasso at lambda_min of a
#    10-fold cross-validation.  Active and inactive coefficients apart,
#    with the Monte Carlo standard error of each rate (the standard
#    deviation over the data sets of their coverage, divided by the square
#    root of their number: the intervals of one data set are not
#    independent).
# 2. Multi-sample splitting: the family-wise error rate at 0.05 (the
#    fraction of data sets with a covariate without effect whose p-value is
#    at most 0.05), N = 200, p = 50, B = 50 splits with selection by 5-fold
#    cross-validation on each half; under the global null and with three
#    effects (1, -0.8, 0.6), where the power for each effect is reported
#    too.
#
#   Rscript bench/inference.R [nsim_debiased] [nsim_split] [workers]   (uses VELKAN_LIB if set)
#
# With the defaults (500 and 200 data sets):
#   de-biased lasso, active coefficients:   coverage 0.919 (Monte Carlo s.e. 0.006)
#                    inactive coefficients: coverage 0.953 (Monte Carlo s.e. 0.001)
#   (per active coefficient 0.920 0.900 0.942 0.914 0.918; mean bias -0.002;
#   at twice the nodewise level the active ones were covered at 0.87, at
#   level 0 -- the one-step Newton estimate -- at 0.70)
#   multi-sample splitting, global null:   family-wise error rate 0/200
#                           three effects: family-wise error rate 0/200,
#                                          power 1.00, 1.00, 0.99
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival); library(future) })
args <- as.integer(commandArgs(TRUE))
nsim_db <- if (length(args) >= 1) args[1] else 500L
nsim_split <- if (length(args) >= 2) args[2] else 200L
workers <- if (length(args) >= 3) args[3] else 8L
plan(multisession, workers = workers)

simulate <- function(N, beta, rate_c = 0.03) {
  p <- length(beta)
  x <- matrix(rnorm(N * p), N, p)
  t <- rexp(N, 0.1 * exp(drop(x %*% beta)))
  c0 <- rexp(N, rate_c)
  list(x = x, y = Surv(pmin(t, c0), as.numeric(t <= c0)))
}

rate <- function(m) {
  per <- rowMeans(m)
  c(rate = mean(m), mc_se = sd(per) / sqrt(length(per)))
}

# 1. the de-biased lasso
beta <- c(1, -1, 0.5, -0.5, 0.75, rep(0, 95))
t0 <- proc.time()[["elapsed"]]
runs <- future.apply::future_lapply(seq_len(nsim_db), function(r) {
  d <- simulate(400, beta)
  cv <- cv_velkan(d$x, d$y)
  ci <- confint(cv, s = "lambda_min", method = "debiased")
  list(cover = ci$conf.low <= beta & beta <= ci$conf.high,
       width = ci$conf.high - ci$conf.low, censored = mean(d$y[, 2] == 0),
       bias = ci$estimate - beta)
}, future.seed = 20270103L)
cover <- do.call(rbind, lapply(runs, `[[`, "cover"))
width <- do.call(rbind, lapply(runs, `[[`, "width"))
bias <- do.call(rbind, lapply(runs, `[[`, "bias"))
active <- beta != 0
cat(sprintf("De-biased lasso, N = 400, p = 100, %d data sets (%.0f%% censored), %.0f s\n",
            nsim_db, 100 * mean(vapply(runs, `[[`, 0, "censored")),
            proc.time()[["elapsed"]] - t0))
for (grp in c("active", "inactive")) {
  m <- if (grp == "active") cover[, active] else cover[, !active]
  r <- rate(m)
  cat(sprintf("  %-8s coverage %.3f (Monte Carlo s.e. %.3f), mean width %.3f, mean bias %+.3f\n",
              grp, r[["rate"]], r[["mc_se"]],
              mean(if (grp == "active") width[, active] else width[, !active]),
              mean(if (grp == "active") bias[, active] else bias[, !active])))
}
cat("  per active coefficient:", sprintf("%.3f", colMeans(cover[, active])), "\n")

# 2. multi-sample splitting
for (setting in c("global null", "three effects")) {
  b <- if (setting == "global null") rep(0, 50) else c(1, -0.8, 0.6, rep(0, 47))
  t0 <- proc.time()[["elapsed"]]
  res <- future.apply::future_lapply(seq_len(nsim_split), function(r) {
    d <- simulate(200, b)
    fit <- velkan(d$x, d$y)
    ci <- confint(fit, method = "split", B = 50, nfolds = 5)
    ci$p.value
  }, future.seed = 20270104L)
  P <- do.call(rbind, res)
  null <- b == 0
  fwer <- rowSums(P[, null, drop = FALSE] <= 0.05) > 0
  cat(sprintf(paste0("Multi-sample splitting, %s, N = 200, p = 50, B = 50, %d data sets, %.0f s:\n",
                     "  family-wise error rate at 0.05: %.3f (Monte Carlo s.e. %.3f)\n"),
              setting, nsim_split, proc.time()[["elapsed"]] - t0, mean(fwer),
              sqrt(mean(fwer) * (1 - mean(fwer)) / nsim_split)))
  if (any(!null))
    cat("  power per effect at 0.05:", sprintf("%.3f", colMeans(P[, !null] <= 0.05)), "\n")
}
plan(sequential)
