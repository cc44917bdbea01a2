# Speed-up of the lasso path with velkan_threads(), on tall data:
#   VELKAN_LIB=<lib> Rscript bench/threads.R [N ...]
# p = 100 unit-variance covariates with correlation 0.36, 100 levels down to
# 0.01 of the largest, thresh 1e-8; the median of 3 runs per thread count,
# interleaved.  The results are checked to be the same on every count.
# Two lines per N: the native path alone (durmelC on the sorted design), and
# velkan() as a user calls it (on the unsorted, named x: checks, design,
# layout and result included).
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Velkan))
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
Ns <- as.numeric(commandArgs(trailingOnly = TRUE))
if (!length(Ns)) Ns <- c(5000, 10000, 20000, 100000)
counts <- c(1, 2, 4, 8)
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
p <- 100
for (N in Ns) {
  set.seed(1)
  x <- 0.6 * rnorm(N) + 0.8 * matrix(rnorm(N * p), N, p)
  time <- rexp(N, exp(drop(x[, 1:10] %*% rep(c(0.3, -0.3), 5))))
  status <- rbinom(N, 1, 0.8)
  g <- velkan_groups(time, status)
  x <- x[g$order, ]
  lmax <- vk("max_lambdaC", x, g$status, N, g$nobs, g$nevent, g$gstart, g$ngroup, 1,
             rep(1, p), N)
  lambda <- lmax * exp(seq(0, log(0.01), length.out = 100))
  # the user's data: rows in their own order, named columns
  xu <- x[order(g$order), ]
  colnames(xu) <- paste0("g", seq_len(p))
  yu <- survival::Surv(time, status)
  lambda_user <- velkan(xu, yu, lambda_min_ratio = 0.01)$lambda
  runs <- list(
    "native path" = function() vk("durmelC", x, g$status, 1, lambda, 100L, rep(1, p), N, g$nobs,
                                  g$nevent, g$gstart, g$ngroup, p, N, 1e-8, 100000L, 0L),
    "velkan()" = function() velkan(xu, yu, lambda = lambda_user)$beta)
  for (label in names(runs)) {
    times <- matrix(NA, reps, length(counts))
    ref <- NULL
    for (r in seq_len(reps)) for (k in sample(seq_along(counts))) {
      velkan_threads(counts[k])
      gc(FALSE)
      times[r, k] <- system.time(f <- runs[[label]](), gcFirst = FALSE)[["elapsed"]]
      if (is.null(ref)) ref <- f else if (!identical(f, ref)) stop("results differ between thread counts")
    }
    velkan_threads(1)
    med <- apply(times, 2, median)
    cat(sprintf("N %6d, %-11s: %s\n", N, label,
                paste(sprintf("%d th %.2f s (%.2f x)", counts, med, med[1] / med), collapse = ", ")))
  }
}
