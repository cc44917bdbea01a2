# A Cox lasso fit (and a 10-fold cross-validation) on a file-backed
# big.matrix larger than the machine's memory:
#   VELKAN_LIB=<lib> Rscript bench/bigmatrix.R [N p dir phases nlambda threads]
# (defaults N = 5e5, p = 1000, dir = a new temporary directory, phases
# "write,fit,subset,biglasso", nlambda = 20, threads = 4).
# Phases (comma-separated):
#  write     x (doubles, 8 N p bytes, normal entries) and y (10 true effects)
#            to dir, unless dir already holds them; no other file is
#            written beside x, as the fits read it through the sort order;
#  fit       velkan() in a child process, its resident memory sampled from
#            outside every 50 ms: RssAnon (the process's own memory) and
#            VmRSS (with the mapped file's pages);
#  cv        cv_velkan(nfolds = 10) with nlambda levels, sequential, in a
#            child process, memory sampled alike;
#  subset    the same fit on the first N / 10 rows from an R matrix and from
#            a file-backed copy of those rows: time per entry and level;
#  biglasso  biglasso::biglasso(penalty = "lasso", family = "cox") on the
#            same big.matrix at the fit's levels (from bench/.rlib:
#            install.packages("biglasso", lib = "bench/.rlib")), in a child
#            process with a time limit, and its penalized objective at a few
#            levels against Velkan's;
#  clean     remove dir.
# Measure the disk first (dd with iflag=direct): every scan of a path reads
# x once from it, so nlambda sets the time.
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
rlib <- if (dir.exists("bench/.rlib")) normalizePath("bench/.rlib")
suppressPackageStartupMessages({
  library(Velkan)
  library(bigmemory)
  library(survival)
})
args <- commandArgs(trailingOnly = TRUE)
N <- if (length(args) >= 1) as.numeric(args[1]) else 5e5
p <- if (length(args) >= 2) as.numeric(args[2]) else 1000
dir <- if (length(args) >= 3) args[3] else tempfile("vkbench")
phases <- strsplit(if (length(args) >= 4) args[4] else "write,fit,subset,biglasso", ",")[[1]]
nlambda <- if (length(args) >= 5) as.integer(args[5]) else 20L
threads <- if (length(args) >= 6) as.integer(args[6]) else 4L
ratio <- 0.05
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
say <- function(...) { cat(sprintf(...), "\n", sep = ""); flush.console() }
say("N = %g, p = %g: x is %.1f GB of doubles in %s; phases %s; %d levels, %d threads",
    N, p, 8 * N * p / 1e9, dir, paste(phases, collapse = ","), nlambda, threads)

if ("write" %in% phases && !file.exists(file.path(dir, "y.rds"))) {
  set.seed(1)
  t_write <- system.time({
    x <- filebacked.big.matrix(N, p, type = "double", backingfile = "x.bin",
                               descriptorfile = "x.desc", backingpath = dir)
    width <- max(1, floor(2.4e7 / N))
    for (j in seq(1, p, by = width)) {
      cols <- j:min(p, j + width - 1)
      x[, cols] <- matrix(rnorm(N * length(cols)), N)
    }
    eta <- x[, 1:10] %*% rep(c(0.3, -0.3), 5)
    y <- Surv(round(rexp(N, exp(drop(eta))) * 100) / 100, rbinom(N, 1, 0.7))
    saveRDS(y, file.path(dir, "y.rds"))
    flush(x)
  })
  say("writing x: %.0f s", t_write[["elapsed"]])
}
x <- attach.big.matrix(file.path(dir, "x.desc"))
y <- readRDS(file.path(dir, "y.rds"))

status_kb <- function(pid, field) {
  s <- tryCatch(readLines(sprintf("/proc/%d/status", pid)), error = function(e) character(),
                warning = function(w) character())
  v <- grep(paste0("^", field, ":"), s, value = TRUE)
  if (length(v)) as.numeric(gsub("[^0-9]", "", v)) else NA_real_
}
# f(args) in a child process, its memory sampled from outside; NULL past
# `limit` seconds.
sampled <- function(f, args, limit = Inf) {
  child <- callr::r_bg(f, args = args, supervise = TRUE)
  peak_anon <- peak_rss <- 0
  start <- proc.time()[["elapsed"]]
  while (child$is_alive()) {
    peak_anon <- max(peak_anon, status_kb(child$get_pid(), "RssAnon"), na.rm = TRUE)
    peak_rss <- max(peak_rss, status_kb(child$get_pid(), "VmRSS"), na.rm = TRUE)
    if (proc.time()[["elapsed"]] - start > limit) {
      child$kill()
      return(list(result = NULL, anon = peak_anon, rss = peak_rss))
    }
    Sys.sleep(0.05)
  }
  list(result = child$get_result(), anon = peak_anon, rss = peak_rss)
}
file_mb <- 8 * N * p / 2^20

fit_file <- file.path(dir, "fit.rds")
if ("fit" %in% phases) {
  run <- sampled(function(libs, dir, y, nlambda, ratio, threads) {
    .libPaths(libs)
    library(Velkan)
    x <- bigmemory::attach.big.matrix(file.path(dir, "x.desc"))
    velkan_threads(threads)
    t_fit <- system.time(fit <- velkan(x, y, nlambda = nlambda, lambda_min_ratio = ratio))
    list(fit = fit[c("beta", "lambda", "df", "loglik")], t_fit = t_fit[["elapsed"]],
         files = list.files(dir))
  }, list(libs = .libPaths(), dir = dir, y = y, nlambda = nlambda, ratio = ratio,
          threads = threads))
  res <- run$result
  saveRDS(res, fit_file)
  fit <- res$fit
  say(paste0("velkan(): %d levels in %.0f s (%.3f ns per entry and level), df %d at the ",
             "last; peak RssAnon %.0f MB (%.2f%% of x), peak VmRSS %.0f MB (x is %.0f MB); ",
             "files in dir: %s"),
      length(fit$lambda), res$t_fit, 1e9 * res$t_fit / (N * p * length(fit$lambda)),
      max(fit$df), run$anon / 1024, 100 * run$anon / 1024 / file_mb, run$rss / 1024, file_mb,
      paste(res$files, collapse = " "))
}

if ("cv" %in% phases) {
  run <- sampled(function(libs, dir, y, nlambda, ratio, threads) {
    .libPaths(libs)
    library(Velkan)
    x <- bigmemory::attach.big.matrix(file.path(dir, "x.desc"))
    velkan_threads(threads)
    t_cv <- system.time(cv <- cv_velkan(x, y, nlambda = nlambda, lambda_min_ratio = ratio,
                                        nfolds = 10))
    list(t_cv = t_cv[["elapsed"]], lambda_min = cv$lambda_min,
         nzero_min = cv$nzero[cv$index[1]])
  }, list(libs = .libPaths(), dir = dir, y = y, nlambda = nlambda, ratio = ratio,
          threads = threads))
  say(paste0("cv_velkan(nfolds = 10), %d levels, sequential: %.0f s; lambda_min %.4g with %d ",
             "covariates; peak RssAnon %.0f MB, peak VmRSS %.0f MB"),
      nlambda, run$result$t_cv, run$result$lambda_min, run$result$nzero_min, run$anon / 1024,
      run$rss / 1024)
}

if ("subset" %in% phases) {
  fit <- readRDS(fit_file)$fit
  n_sub <- N / 10
  velkan_threads(threads)
  xs <- x[seq_len(n_sub), ]
  ys <- y[seq_len(n_sub)]
  lam <- velkan(xs, ys, nlambda = 2, lambda_min_ratio = ratio)$lambda[1]
  lam <- lam * exp(seq(0, log(ratio), length.out = nlambda))
  t_mem <- system.time(f_mem <- velkan(xs, ys, lambda = lam))[["elapsed"]]
  sub_dir <- file.path(dir, "subset")
  dir.create(sub_dir, showWarnings = FALSE)
  bs <- as.big.matrix(xs, type = "double", backingfile = "xs.bin", descriptorfile = "xs.desc",
                      backingpath = sub_dir)
  t_file <- system.time(f_file <- velkan(bs, ys, lambda = lam))[["elapsed"]]
  same <- identical(f_mem$beta, f_file$beta)
  rm(xs, bs)
  gc()
  unlink(sub_dir, recursive = TRUE)
  big <- readRDS(fit_file)
  say(paste0("first %g rows, %d levels: from memory %.1f s, from a file %.1f s (identical: %s); ",
             "per entry and level %.3f and %.3f ns; the whole x from its file %.3f ns"),
      n_sub, length(lam), t_mem, t_file, same, 1e9 * t_mem / (n_sub * p * length(lam)),
      1e9 * t_file / (n_sub * p * length(lam)),
      1e9 * big$t_fit / (N * p * length(big$fit$lambda)))
}

if ("biglasso" %in% phases) {
  fit <- readRDS(fit_file)$fit
  limit <- as.numeric(Sys.getenv("BENCH_BIGLASSO_LIMIT", "1800"))
  run <- sampled(function(libs, dir, y, lambda) {
    .libPaths(libs)
    x <- bigmemory::attach.big.matrix(file.path(dir, "x.desc"))
    t <- system.time(bl <- biglasso::biglasso(x, cbind(time = y[, 1], status = y[, 2]),
                                              family = "cox", penalty = "lasso",
                                              lambda = lambda, ncores = 1))
    list(beta = as.matrix(bl$beta), t = t[["elapsed"]])
  }, list(libs = c(.libPaths(), rlib), dir = dir, y = y, lambda = fit$lambda), limit = limit)
  if (is.null(run$result)) {
    say("biglasso: stopped after %.0f s without a result; peak RssAnon %.0f MB", limit,
        run$anon / 1024)
  } else {
    bb <- run$result$beta
    if (nrow(bb) == p + 1) bb <- bb[-1, , drop = FALSE]
    vb <- as.matrix(fit$beta)
    # the penalized objective -loglik / N + lambda |beta|_1 at a level, from
    # the active columns alone
    objective <- function(beta, lambda) {
      nz <- which(beta != 0)
      eta <- if (length(nz)) drop(x[, nz, drop = FALSE] %*% beta[nz]) else numeric(N)
      ll <- coxph(y ~ offset(eta), ties = "breslow")$loglik
      -ll / N + lambda * sum(abs(beta))
    }
    levels <- unique(round(seq(2, length(fit$lambda), length.out = 4)))
    gap <- vapply(levels, function(l)
      c(objective(vb[, l], fit$lambda[l]), objective(bb[, l], fit$lambda[l])), numeric(2))
    best <- pmin(gap[1, ], gap[2, ])
    say(paste0("biglasso (eps 1e-7): %.0f s for the %d levels; peak RssAnon %.0f MB; ",
               "largest |beta difference| %.2g; relative objective excess over the better ",
               "of the two at %d levels: Velkan %.1g, biglasso %.1g"),
        run$result$t, length(fit$lambda), run$anon / 1024, max(abs(bb - vb)), length(levels),
        max((gap[1, ] - best) / abs(best)), max((gap[2, ] - best) / abs(best)))
  }
}

if ("clean" %in% phases) unlink(dir, recursive = TRUE)
