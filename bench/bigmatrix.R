# A Cox lasso fit and a 10-fold cross-validation on a file-backed big.matrix:
#   VELKAN_LIB=<lib> Rscript bench/bigmatrix.R [N p dir workers]
# (defaults N = 5e5, p = 1000, dir = a new temporary directory, 4 workers).
# x (doubles, 8 N p bytes) is written to dir, and the sorted copy of the fit
# beside it (as many bytes again): check the free space first.  Reports:
#  * the fit and the cross-validation (on a multisession plan of `workers`)
#    in a child process, with its peak resident memory sampled from outside:
#    RssAnon (the process's own memory) and VmRSS (with the file's pages);
#  * the same fit from an R matrix on the first N / 10 rows (which fit in
#    memory) and from a file-backed copy of those rows, time per entry;
#  * biglasso::biglasso(penalty = "lasso", family = "cox") on the same
#    big.matrix at the same levels (from bench/.rlib, installed with
#    install.packages("biglasso", lib = "bench/.rlib")), its coefficients
#    and penalized objective against Velkan's.
# Every file written is removed at the end.
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
if (dir.exists("bench/.rlib")) .libPaths(c(.libPaths(), normalizePath("bench/.rlib")))
suppressPackageStartupMessages({
  library(Velkan)
  library(bigmemory)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
N <- if (length(args) >= 1) as.numeric(args[1]) else 5e5
p <- if (length(args) >= 2) as.numeric(args[2]) else 1000
dir <- if (length(args) >= 3) args[3] else tempfile("vkbench")
workers <- if (length(args) >= 4) as.integer(args[4]) else 4L
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
# (top-level code has no on.exit: the files go at the end, or on an error)
options(error = function() { unlink(dir, recursive = TRUE); quit(status = 1) })
nlambda <- 50
ratio <- 0.05

cat(sprintf("N = %g, p = %g: x is %.1f GB of doubles in %s\n", N, p, 8 * N * p / 2^30, dir))
set.seed(1)
t_write <- system.time({
  x <- filebacked.big.matrix(N, p, type = "double", backingfile = "x.bin",
                             descriptorfile = "x.desc", backingpath = dir)
  width <- max(1, floor(2e7 / N))
  for (j in seq(1, p, by = width)) {
    cols <- j:min(p, j + width - 1)
    x[, cols] <- matrix(rnorm(N * length(cols)), N)
  }
  eta <- x[, 1:10] %*% rep(c(0.3, -0.3), 5)
  y <- Surv(round(rexp(N, exp(drop(eta))) * 100) / 100, rbinom(N, 1, 0.7))
  flush(x)
})
cat(sprintf("writing x: %.0f s\n", t_write[["elapsed"]]))

# The fit and the cross-validation in a child process, its memory sampled.
anon_kb <- function(pid, field) {
  s <- tryCatch(readLines(sprintf("/proc/%d/status", pid)), error = function(e) character(),
                warning = function(w) character())
  v <- grep(paste0("^", field, ":"), s, value = TRUE)
  if (length(v)) as.numeric(gsub("[^0-9]", "", v)) else NA_real_
}
child <- callr::r_bg(function(libs, dir, y, nlambda, ratio, workers) {
  .libPaths(libs)
  library(Velkan)
  x <- bigmemory::attach.big.matrix(file.path(dir, "x.desc"))
  options(velkan.backing_dir = dir)
  t_fit <- system.time(fit <- velkan(x, y, nlambda = nlambda, lambda_min_ratio = ratio))
  future::plan(future::multisession, workers = workers, rscript_libs = libs)
  t_cv <- system.time(cv <- cv_velkan(x, y, lambda = fit$lambda, nfolds = 10))
  future::plan(future::sequential)
  list(fit = fit[c("beta", "lambda", "df", "loglik")], t_fit = t_fit[["elapsed"]],
       t_cv = t_cv[["elapsed"]], lambda_min = cv$lambda_min, nzero_min = cv$nzero[cv$index[1]])
}, args = list(libs = .libPaths(), dir = dir, y = y, nlambda = nlambda, ratio = ratio,
               workers = workers))
peak_anon <- peak_rss <- 0
while (child$is_alive()) {
  peak_anon <- max(peak_anon, anon_kb(child$get_pid(), "RssAnon"), na.rm = TRUE)
  peak_rss <- max(peak_rss, anon_kb(child$get_pid(), "VmRSS"), na.rm = TRUE)
  Sys.sleep(0.05)
}
res <- child$get_result()
fit <- res$fit
cat(sprintf(paste0("velkan(): %d levels in %.0f s (%.2f ns per entry and level); peak RssAnon ",
                   "%.0f MB, peak VmRSS %.0f MB (x is %.0f MB)\n"),
            length(fit$lambda), res$t_fit, 1e9 * res$t_fit / (N * p * length(fit$lambda)),
            peak_anon / 1024, peak_rss / 1024, 8 * N * p / 2^20))
cat(sprintf("cv_velkan(), 10 folds on %d workers: %.0f s; lambda_min %.4g with %d covariates\n",
            workers, res$t_cv, res$lambda_min, res$nzero_min))

# The same fit on the first N / 10 rows: from memory and from a file.
n_sub <- N / 10
xs <- x[seq_len(n_sub), ]
ys <- y[seq_len(n_sub)]
lam <- velkan(xs, ys, nlambda = 2, lambda_min_ratio = ratio)$lambda[1]
lam <- lam * exp(seq(0, log(ratio), length.out = nlambda))
t_mem <- system.time(f_mem <- velkan(xs, ys, lambda = lam))[["elapsed"]]
bs <- as.big.matrix(xs, type = "double", backingfile = "xs.bin", descriptorfile = "xs.desc",
                    backingpath = dir)
options(velkan.backing_dir = dir)
t_file <- system.time(f_file <- velkan(bs, ys, lambda = lam))[["elapsed"]]
same <- identical(f_mem$beta, f_file$beta)
rm(xs)
cat(sprintf(paste0("first %g rows: from memory %.1f s, from a file %.1f s (identical: %s); ",
                   "per entry and level %.2f and %.2f ns; the whole x %.2f ns\n"),
            n_sub, t_mem, t_file, same, 1e9 * t_mem / (n_sub * p * nlambda),
            1e9 * t_file / (n_sub * p * nlambda),
            1e9 * res$t_fit / (N * p * length(fit$lambda))))

# biglasso on the same big.matrix at the same levels.
if (requireNamespace("biglasso", quietly = TRUE)) {
  # the penalized objective -loglik / N + lambda |beta|_1 at a level, from
  # the active columns alone
  objective <- function(beta, lambda) {
    nz <- which(beta != 0)
    eta <- if (length(nz)) drop(x[, nz, drop = FALSE] %*% beta[nz]) else numeric(N)
    ll <- coxph(y ~ offset(eta), ties = "breslow")$loglik
    -ll / N + lambda * sum(abs(beta))
  }
  levels <- round(seq(1, length(fit$lambda), length.out = 6))
  for (eps in c(1e-7, 1e-9)) {
    t_bl <- system.time(bl <- biglasso::biglasso(x, cbind(time = y[, 1], status = y[, 2]),
                                                 family = "cox", penalty = "lasso",
                                                 lambda = fit$lambda, eps = eps,
                                                 ncores = 1))[["elapsed"]]
    bb <- as.matrix(bl$beta)
    vb <- as.matrix(fit$beta)
    gap <- vapply(levels, function(l) {
      a <- objective(vb[, l], fit$lambda[l])
      b <- objective(bb[, l], fit$lambda[l])
      c(velkan = a, biglasso = b)
    }, numeric(2))
    best <- pmin(gap[1, ], gap[2, ])
    cat(sprintf(paste0("biglasso(eps = %g): %.0f s for the %d levels; largest |beta difference| ",
                       "%.2g; relative objective excess over the better of the two at 6 levels: ",
                       "Velkan %.1g, biglasso %.1g\n"),
                eps, t_bl, length(fit$lambda), max(abs(bb - vb)),
                max((gap[1, ] - best) / abs(best)), max((gap[2, ] - best) / abs(best))))
  }
} else {
  cat("biglasso is not installed (install.packages(\"biglasso\", lib = \"bench/.rlib\"))\n")
}
unlink(dir, recursive = TRUE)
