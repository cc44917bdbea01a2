# Sparse covariates: velkan() on a "dgCMatrix" against glmnet's sparse cox
# fit, at matched accuracy, with time and peak memory.
#
#   VELKAN_LIB=<lib> Rscript bench/sparse.R [shape ...]
#
# Shapes: "binary" (2000 x 5000, 1 % non-zero, as mutation calls) and
# "onehot" (10000 x 10000, 0.1 %: ten categorical variables of 1000 levels
# each, one-hot, as coded health records).  Both programs fit the
# same 100 levels from the top of the path down to 0.01 of it, standardising
# internally (neither densifies x).  The accuracy of a run is the largest
# relative excess, over the levels, of the objective
#   -l(beta)/N + lambda sum_j sd_j |beta_j|
# (Breslow likelihood computed here from the sparse x) over the best value
# any run reached there.  velkan() runs at several tolerances; the one
# compared is the loosest whose excess is no worse than glmnet's default.
# Times are medians over BENCH_REPS rounds (default 3).  The peak is the
# resident memory that one call adds, measured in a fresh R process that has
# loaded the data (Linux: VmHWM after /proc/self/clear_refs), so that no
# memory freed by an earlier run hides it; it is set against the size of x's
# non-zeros (12 bytes each: value and row index).
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Velkan); library(glmnet); library(survival); library(Matrix)
})
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}

# The value, the seconds and the peak MB added of one call.
measure <- function(expr) {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  base <- status_kb("VmRSS")
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, time = t, peak = (status_kb("VmHWM") - base) / 1024)
}

simulate <- function(shape, seed = 1) {
  set.seed(seed)
  if (shape == "binary") {
    N <- 2000; p <- 5000
    nz <- rbinom(1, N * p, 0.01)
    at <- sample.int(N * p, nz)
    x <- sparseMatrix(i = (at - 1) %% N + 1, j = (at - 1) %/% N + 1, x = 1, dims = c(N, p))
  } else {
    N <- 10000; nvar <- 10; nlev <- 1000; p <- nvar * nlev
    lev <- matrix(sample.int(nlev, N * nvar, TRUE, prob = rexp(nlev)), N, nvar)
    x <- sparseMatrix(i = rep(seq_len(N), nvar), j = as.vector(lev + rep((0:(nvar - 1)) * nlev,
                                                                       each = N)),
                      x = 1, dims = c(N, p))
  }
  x <- as(x, "generalMatrix")
  colnames(x) <- paste0("v", seq_len(p))
  beta <- numeric(p)
  beta[sample.int(p, 20)] <- runif(20, 0.3, 0.8) * sample(c(-1, 1), 20, TRUE)
  time <- rexp(N, exp(as.numeric(x %*% beta)))
  list(x = x, y = Surv(time, rbinom(N, 1, 0.8)), N = N, p = p)
}

# The objective at every level (columns of B, on the scale of x).
objective <- function(d, B, lambda) {
  B <- as.matrix(B)
  sd <- sqrt(colMeans(d$x^2) - colMeans(d$x)^2)
  ord <- order(d$y[, 1])
  st <- d$y[ord, 2]
  eta <- as.matrix(d$x[ord, , drop = FALSE] %*% B)
  vapply(seq_along(lambda), function(m) {
    e <- eta[, m]
    S <- rev(cumsum(rev(exp(e))))
    ll <- sum(e[st == 1]) - sum(log(S[st == 1]))
    -ll / d$N + lambda[m] * sum(sd * abs(B[, m]))
  }, numeric(1))
}

runs_of <- function(d, lambda) {
  list(
    glmnet = function() glmnet(d$x, d$y, family = "cox", lambda = lambda)$beta,
    `velkan 1e-5` = function() velkan(d$x, d$y, lambda = lambda, thresh = 1e-5)$beta,
    `velkan 1e-6` = function() velkan(d$x, d$y, lambda = lambda, thresh = 1e-6)$beta,
    `velkan 1e-7` = function() velkan(d$x, d$y, lambda = lambda, thresh = 1e-7)$beta,
    `velkan 1e-8` = function() velkan(d$x, d$y, lambda = lambda, thresh = 1e-8)$beta,
    `velkan 1e-10` = function() velkan(d$x, d$y, lambda = lambda, thresh = 1e-10)$beta)
}

# The peak of one run in a fresh process (see the head of the file).
child_peak <- function(file, run) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/sparse.R"),
                 env = c(paste0("BENCH_PEAK_DATA=", file), paste0("BENCH_PEAK_RUN=", shQuote(run)),
                         paste0("VELKAN_LIB=", lib)), stdout = TRUE)
  as.numeric(utils::tail(out, 1))
}

run_shape <- function(shape) {
  d <- simulate(shape)
  nnz_mb <- 12 * length(d$x@x) / 2^20
  lambda <- velkan(d$x, d$y, nlambda = 100, lambda_min_ratio = 0.01, thresh = 1e-6)$lambda
  runs <- runs_of(d, lambda)
  file <- tempfile(fileext = ".rds")
  saveRDS(list(d = d, lambda = lambda), file)
  res <- lapply(names(runs), function(nm) {
    m <- lapply(seq_len(reps), function(r) measure(suppressWarnings(runs[[nm]]())))
    list(beta = m[[1]]$value, time = median(vapply(m, `[[`, 0, "time")),
         peak = child_peak(file, nm))
  })
  unlink(file)
  names(res) <- names(runs)
  obj <- sapply(res, function(r) objective(d, r$beta, lambda))
  best <- apply(obj, 1, min)
  excess <- apply((obj - best) / abs(best), 2, max)
  tab <- data.frame(shape = shape, run = names(res), excess = signif(excess, 3),
                    seconds = round(vapply(res, `[[`, 0, "time"), 3),
                    peak_mb = round(vapply(res, `[[`, 0, "peak"), 1),
                    peak_per_nnz = round(vapply(res, `[[`, 0, "peak") / nnz_mb, 2),
                    row.names = NULL)
  ok <- tab$run != "glmnet" & tab$excess <= tab$excess[tab$run == "glmnet"]
  matched <- if (any(ok)) tab[ok, ][which.max(tab$excess[ok]), ] else NULL
  cat(sprintf("\n%s: N %d, p %d, %d non-zeros (%.1f MB)\n", shape, d$N, d$p,
              length(d$x@x), nnz_mb))
  print(tab)
  if (!is.null(matched))
    cat(sprintf("matched accuracy: %s at %.3f x glmnet's time\n", matched$run,
                matched$seconds / tab$seconds[tab$run == "glmnet"]))
  tab
}

if (nzchar(Sys.getenv("BENCH_PEAK_RUN"))) {
  saved <- readRDS(Sys.getenv("BENCH_PEAK_DATA"))
  run <- runs_of(saved$d, saved$lambda)[[Sys.getenv("BENCH_PEAK_RUN")]]
  cat(measure(suppressWarnings(run()))$peak, "\n")
  quit(save = "no")
}
shapes <- c("binary", "onehot")
pick <- commandArgs(trailingOnly = TRUE)
if (length(pick)) shapes <- shapes[pmatch(pick, shapes)]
invisible(lapply(shapes, run_shape))
