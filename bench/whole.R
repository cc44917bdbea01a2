# velkan() as a whole against its own native path and against glmnet, on
# tall and wide problems:
#   VELKAN_LIB=<lib> Rscript bench/whole.R [shape ...]
# Shapes: "tall" (N = 1e5, p = 100), "taller" (N = 3e5, p = 100), "wide10k",
# "wide" and "wider" (N = 500, p = 1e4, 2e4, 5e4); by default "tall" and
# "wide".  All have unit-variance covariates of pairwise correlation 0.36 and
# ten true effects; every program fits the same 100 levels down to 0.01 of
# the largest, on standardised covariates (velkan() and glmnet standardise
# themselves).
#   velkan() <thresh>  the user's call, everything included, at each
#                      tolerance of BENCH_THRESH (default 1e-8, the
#                      package's default, 1e-7 and 1e-6)
#   native path        durmelC alone on the design velkan() builds, at the
#                      same levels and thresh 1e-8: the share of the core
#   outside            1 - native / velkan() at 1e-8, from the medians: the
#                      share of everything around the path (checks, design,
#                      layout, result)
#   glmnet             glmnet(family = "cox") at its default tolerance
# Accuracy: the largest relative excess of the objective -l/N + lambda |b|_1
# (standardised scale) over the best value any run reached at the level.
# The comparison at matched accuracy takes the loosest tolerance of
# BENCH_THRESH whose excess is no worse than glmnet's: the convergence tests
# differ (Velkan's relative change of the objective over a sweep, glmnet's
# largest weighted change of a coefficient), so equal tolerances are not
# equal accuracy, and the package's default 1e-8 goes well beyond glmnet's
# default on wide data.
# Repetitions are interleaved in a fresh random order; medians are reported.
#   BENCH_REPS (default 3), BENCH_THREADS (default 1: velkan_threads for the
#   Velkan runs)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(glmnet); library(survival) })
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "1"))
thresholds <- as.numeric(strsplit(Sys.getenv("BENCH_THRESH", "1e-8,1e-7,1e-6"), ",")[[1]])
shapes <- list(tall = c(N = 1e5, p = 100), taller = c(N = 3e5, p = 100),
               wide10k = c(N = 500, p = 1e4), wide = c(N = 500, p = 2e4),
               wider = c(N = 500, p = 5e4))
pick <- commandArgs(trailingOnly = TRUE)
if (!length(pick)) pick <- c("tall", "wide")
shapes <- shapes[pick]

simulate <- function(N, p, seed = 1) {
  set.seed(seed)
  x <- 0.6 * rnorm(N) + 0.8 * matrix(rnorm(N * p), N, p)
  colnames(x) <- paste0("g", seq_len(p))
  beta <- c(runif(10, 0.2, 0.5) * sample(c(-1, 1), 10, TRUE), rep(0, p - 10))
  y <- Surv(rexp(N, exp(drop(x %*% beta))), rbinom(N, 1, 0.8))
  list(x = x, y = y)
}

for (label in names(shapes)) {
  N <- shapes[[label]][["N"]]; p <- shapes[[label]][["p"]]
  d <- simulate(N, p)
  # the default sequence of velkan(): its top, then log-spaced
  top <- velkan(d$x, d$y, nlambda = 1)$lambda
  lambda <- c(top, exp(seq(log(top), log(0.01 * top), length.out = 100))[-1])
  # the design and layout of velkan() itself, for the native path alone
  data <- Velkan:::prepare_data(d$x, d$y)
  layout <- Velkan:::surv_layout(data)
  # (an earlier version built the design in the order of the data)
  sorted <- "rows" %in% names(formals(Velkan:::prepare_design))
  design <- if (sorted) Velkan:::prepare_design(data, 1, rows = layout$rows)
            else Velkan:::prepare_design(data, 1)
  xs <- if (sorted) design$x else design$x[layout$rows, , drop = FALSE]
  sd <- design$scale
  g <- layout
  at_thresh <- function(th) function() {
    f <- velkan(d$x, d$y, lambda = lambda, thresh = th)
    as.matrix(f$beta) * sd
  }
  vnames <- sprintf("velkan() %g", thresholds)
  run <- setNames(lapply(thresholds, at_thresh), vnames)
  run <- c(run, list(
    "native path" = function() {
      f <- vk("durmelC", xs, as.numeric(g$status), 1, lambda, length(lambda), design$wbeta,
              g$N, g$nobs, g$nevent, g$gstart, g$ngroup, p, as.integer(g$nscale), 1e-8,
              100000L, 0L)
      f$Beta
    },
    "glmnet" = function() {
      f <- glmnet(d$x, d$y, family = "cox", lambda = lambda)
      as.matrix(f$beta) * sd
    }))
  times <- matrix(NA_real_, reps, length(run), dimnames = list(NULL, names(run)))
  coefs <- list()
  glmnet.control(fdev = 0, devmax = 1)
  if (threads > 1L) velkan_threads(threads)
  for (r in seq_len(reps)) for (k in sample(names(run))) {
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    B <- run[[k]]()
    times[r, k] <- proc.time()[["elapsed"]] - t0
    if (r == 1) coefs[[k]] <- B
  }
  velkan_threads(1)
  glmnet.control(factory = TRUE)
  # the objective on the standardised scale, from the sorted design
  obj <- function(B) vapply(seq_along(lambda), function(m) {
    b <- B[, m]
    e <- drop(xs %*% b)
    -vk("pletaCm", e, exp(e), g$nobs, g$nevent, g$gstart, g$ngroup, 0L, 0L) / g$nscale +
      lambda[m] * sum(abs(b))
  }, numeric(1))
  F <- sapply(coefs, obj)
  best <- apply(F, 1, min)
  excess <- apply((F - best) / abs(best), 2, max)
  med <- apply(times, 2, median)
  v8 <- sprintf("velkan() %g", 1e-8)
  cat(sprintf("%s, N %d, p %d, %d threads, %d reps: native path %.2f s, glmnet %.2f s (excess %.1e)\n",
              label, N, p, threads, reps, med[["native path"]], med[["glmnet"]],
              excess[["glmnet"]]))
  for (k in vnames)
    cat(sprintf("  %-16s %7.2f s  excess %.1e  /glmnet %.2f%s\n", k, med[[k]], excess[[k]],
                med[[k]] / med[["glmnet"]],
                if (k == v8) sprintf("  (outside the path %.1f%%)",
                                     100 * (1 - med[["native path"]] / med[[k]])) else ""))
  ok <- vnames[excess[vnames] <= excess[["glmnet"]]]
  if (length(ok)) {
    k <- ok[which.min(med[ok])]
    cat(sprintf("  matched accuracy: %s, %.2f x glmnet's time\n", k, med[[k]] / med[["glmnet"]]))
  } else cat("  matched accuracy: no tolerance reached glmnet's excess\n")
}
