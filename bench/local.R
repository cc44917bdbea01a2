# Timing of the local fits on simulated data with tied times:
#   VELKAN_LIB=<lib> Rscript bench/local.R [N] [p]
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Velkan))
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")

args <- as.integer(commandArgs(trailingOnly = TRUE))
N <- if (length(args) >= 1) args[1] else 2000L
p <- if (length(args) >= 2) args[2] else 500L
set.seed(1)
x <- matrix(rnorm(N * p), N, p)
time <- ceiling(20 * rexp(N, exp(drop(x[, 1:5] %*% rep(0.5, 5)))))
status <- rbinom(N, 1, 0.7)
g <- velkan_groups(time, status)
x <- x[g$order, ]
kw <- exp(-x[, 1]^2 / 2)
wevent <- as.numeric(rowsum(kw * g$status, rep(seq_len(g$ngroup), g$nobs)))
alpha <- 0.5
wbeta <- rep(1, p)
lmax <- vk("max_loclambdaC", x, g$status, kw, wevent, N, g$nobs, g$nevent, g$gstart, g$ngroup,
           alpha, wbeta, N)
lambda <- lmax * exp(seq(0, log(0.05), length.out = 30))
A <- matrix(0, p, p)
for (j in seq_len(p - 1)) A[j, j + 1] <- A[j + 1, j] <- 1
s <- 1 / sqrt(rowSums(A))
Omega <- A * outer(s, s)
Lap <- diag(p) - Omega

common <- list(kw, wevent, N, g$nobs, g$nevent, g$gstart, g$ngroup, p, N, 1e-7, 1e-12, 100L)
time_fit <- function(label, fn, ...) {
  t <- system.time(fit <- do.call(vk, c(list(fn, x, g$status, alpha, lambda, length(lambda),
                                             wbeta), list(...), common)))
  cat(sprintf("%-12s %7.3f s  flag %d, %d levels, %d non-zero at the last\n", label,
              t[["elapsed"]], fit$flag, fit$nlambda, fit$nzero[max(fit$nlambda, 1)]))
}
cat(sprintf("N = %d, p = %d, %d time groups, %d levels\n", N, p, g$ngroup, length(lambda)))
time_fit("lodurmelC", "lodurmelC")
time_fit("lovelkanC", "lovelkanC", Lap, Omega)
