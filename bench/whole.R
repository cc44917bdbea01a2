# velkan() as a whole against its own native path and against glmnet, on a
# tall and a wide problem:
#   VELKAN_LIB=<lib> Rscript bench/whole.R [shape ...]
# Shapes: "tall" (N = 1e5, p = 100) and "wide" (N = 500, p = 2e4), and on
# request "wider" (N = 500, p = 5e4), all with
# unit-variance covariates of pairwise correlation 0.36 and ten true effects;
# every program fits the same 100 levels down to 0.01 of the largest, on
# standardised covariates (velkan() and glmnet standardise themselves).
#   velkan()        the user's call, everything included (default thresh 1e-8)
#   velkan() 1e-7   the same at thresh 1e-7
#   native path     durmelC alone on the design velkan() builds, at the same
#                   levels and thresh: the share of the core
#   outside         1 - native / velkan(), from the medians: the share of
#                   everything around the path (checks, design, layout, result)
#   glmnet          glmnet(family = "cox") at its default tolerance
# Accuracy: the largest relative excess of the objective -l/N + lambda |b|_1
# (standardised scale) over the best value any run reached at the level.
# Repetitions are interleaved in a fresh random order; medians are reported.
#   BENCH_REPS (default 3), BENCH_THREADS (default 1: velkan_threads for the
#   Velkan runs)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(glmnet); library(survival) })
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "1"))
shapes <- list(tall = c(N = 1e5, p = 100), wide = c(N = 500, p = 2e4),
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
  ref <- velkan(d$x, d$y, lambda_min_ratio = 0.01, nlambda = 100)
  lambda <- ref$lambda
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
  run <- list(
    "velkan()" = function() {
      f <- velkan(d$x, d$y, lambda = lambda)
      as.matrix(f$beta) * sd
    },
    "velkan() 1e-7" = function() {
      f <- velkan(d$x, d$y, lambda = lambda, thresh = 1e-7)
      as.matrix(f$beta) * sd
    },
    "native path" = function() {
      f <- vk("durmelC", xs, as.numeric(g$status), 1, lambda, length(lambda), design$wbeta,
              g$N, g$nobs, g$nevent, g$gstart, g$ngroup, p, as.integer(g$nscale), 1e-8,
              100000L, 0L)
      f$Beta
    },
    "glmnet" = function() {
      f <- glmnet(d$x, d$y, family = "cox", lambda = lambda)
      as.matrix(f$beta) * sd
    })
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
  cat(sprintf("%s, N %d, p %d, %d threads, %d reps: velkan() %.2f s, native path %.2f s (outside the path %.1f%%), glmnet %.2f s; velkan()/glmnet %.2f (thresh 1e-7: %.2f); max excess velkan() %.1e (1e-7: %.1e), glmnet %.1e\n",
              label, N, p, threads, reps, med[["velkan()"]], med[["native path"]],
              100 * (1 - med[["native path"]] / med[["velkan()"]]), med[["glmnet"]],
              med[["velkan()"]] / med[["glmnet"]], med[["velkan() 1e-7"]] / med[["glmnet"]],
              excess[["velkan()"]], excess[["velkan() 1e-7"]], excess[["glmnet"]]))
}
