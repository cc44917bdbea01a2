# Timing of the local fits on simulated data with tied times:
#   VELKAN_LIB=<lib> Rscript bench/local.R [N] [p]
# and of velkan_local() on a sparse binary x (genomic-mutation-like, a
# fraction `density` of ones) given as a "dgCMatrix" and as the same dense
# matrix, with the peak memory each call adds to the process:
#   VELKAN_LIB=<lib> Rscript bench/local.R sparse [N p density nlambda ratio]
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Velkan))
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")

if (identical(commandArgs(trailingOnly = TRUE)[1], "sparse")) {
  suppressPackageStartupMessages({library(Matrix); library(survival)})
  a <- as.numeric(commandArgs(trailingOnly = TRUE)[-1])
  N <- if (length(a) >= 1) a[1] else 2000
  p <- if (length(a) >= 2) a[2] else 5000
  density <- if (length(a) >= 3) a[3] else 0.01
  nl <- if (length(a) >= 4) a[4] else 30
  ratio <- if (length(a) >= 5) a[5] else 0.1
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
  }
  set.seed(1)
  xs <- rsparsematrix(N, p, density = density, rand.x = function(n) rep(1, n))
  colnames(xs) <- paste0("g", seq_len(p))
  z <- runif(N, 40, 80)
  eta <- as.numeric(xs[, 1:10] %*% rep(c(0.8, -0.8), 5)) * (z - 40) / 20
  time <- ceiling(50 * rexp(N, exp(eta)))
  cens <- ceiling(50 * rexp(N, 0.5))
  y <- Surv(pmin(time, cens), as.numeric(time <= cens))
  z0 <- c(50, 60, 70)
  # One call, with the peak resident memory it adds (Linux: the peak is reset
  # through /proc/self/clear_refs just before it).
  measure <- function(x, lambda = NULL) {
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    base <- status_kb("VmRSS")
    t <- system.time(fit <- suppressWarnings(
      velkan_local(x, y, z = z, z0 = z0, bandwidth = 15, nlambda = nl, lambda = lambda,
                   lambda_min_ratio = ratio)))
    list(fit = fit, time = t[["elapsed"]], mb = (status_kb("VmHWM") - base) / 1024)
  }
  sp <- measure(xs)
  xd <- as.matrix(xs)
  de <- measure(xd, sp$fit$lambda)
  gap <- max(vapply(seq_along(z0), function(m) {
    k <- min(ncol(sp$fit$beta[[m]]), ncol(de$fit$beta[[m]]))
    if (k == 0) 0 else max(abs(sp$fit$beta[[m]][, seq_len(k)] - de$fit$beta[[m]][, seq_len(k)]))
  }, 0))
  cat(sprintf(paste0("N = %d, p = %d, %.2g %% non-zero (%d), %d centres, %d levels to %g of ",
                     "the top: dense x %.0f MB, sparse x %.1f MB\n"),
              N, p, 100 * density, length(xs@x), length(z0), nl, ratio,
              8 * N * p / 2^20, (8 + 4) * length(xs@x) / 2^20))
  for (r in list(list("sparse x", sp), list("dense x", de)))
    cat(sprintf("%-9s %7.2f s, peak adds %7.1f MB; levels per centre %s, non-zero at the last %s\n",
                r[[1]], r[[2]]$time, r[[2]]$mb, paste(r[[2]]$fit$nfit, collapse = " "),
                paste(apply(r[[2]]$fit$df, 2, function(d) max(d, na.rm = TRUE)),
                      collapse = " ")))
  cat(sprintf("dense / sparse time %.1f; largest coefficient difference %.2g\n",
              de$time / sp$time, gap))
  quit(save = "no")
}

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
