# Accuracy against time of the lasso Cox path: durmelC at several tolerances
# against glmnet's cox family (its default tolerance and 1e-9), and ncvreg's
# ncvsurv and biglasso's cox family at their defaults when they are installed.
#
#   VELKAN_LIB=<lib> Rscript bench/frontier.R [shape ...]
#
# Every program fits the same 100 levels, from the largest level of the path
# down to 0.01 of it, on the same data.  The covariates are centred and scaled
# to unit variance (divisor N) before any fit, so that the internal
# standardisation of ncvreg and biglasso is the identity and every program
# minimises -l(beta)/N + lambda |beta|_1 (glmnet and durmelC are told not to
# standardise).  The accuracy of a run is the largest relative excess, over
# the levels, of that objective (Breslow likelihood, computed here in R from
# the returned coefficients) over the best value any run reached at the level.
# glmnet's early stop of the path (deviance rules) is switched off so that it
# reports all 100 levels; its convergence rule is left as it is.
#
# Repetitions are interleaved (every program once per round, in a fresh
# random order) and the median time is reported, as a ratio to glmnet's
# default.  Output: bench/frontier.csv and bench/frontier.png.
#   BENCH_REPS     rounds for the shapes with N * p <= 1e6 (default 3)
#   BENCH_REPS_BIG rounds for the larger shapes (default 1)
#   BENCH_OUT      directory of the CSV and PNG (default bench/)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# ncvreg and biglasso live in a private library under bench/ (make bench puts
# them there); it goes last so that the system's packages are the ones loaded.
private <- file.path("bench", ".rlib")
if (dir.exists(private)) .libPaths(c(.libPaths(), normalizePath(private)))
suppressPackageStartupMessages({ library(Velkan); library(glmnet); library(survival) })
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
have <- function(pkg) suppressWarnings(requireNamespace(pkg, quietly = TRUE))

shapes <- list(
  "1000x500"       = list(N = 1000, p = 500, tied = FALSE),
  "1000x500 tied"  = list(N = 1000, p = 500, tied = TRUE),
  "2500x1500"      = list(N = 2500, p = 1500, tied = FALSE),
  "20000x100 tall" = list(N = 20000, p = 100, tied = FALSE),
  "400x8000 wide"  = list(N = 400, p = 8000, tied = FALSE))
pick <- commandArgs(trailingOnly = TRUE)
if (length(pick)) shapes <- shapes[pmatch(pick, names(shapes))]
reps_small <- as.integer(Sys.getenv("BENCH_REPS", "3"))
reps_big <- as.integer(Sys.getenv("BENCH_REPS_BIG", "1"))
out_dir <- Sys.getenv("BENCH_OUT", "bench")

# Unit-variance covariates with pairwise correlation 0.36 (one shared factor),
# ten true effects, 80% events; tied data round the times to 40 distinct
# values.
simulate <- function(N, p, tied, seed = 1) {
  set.seed(seed)
  x <- 0.6 * rnorm(N) + 0.8 * matrix(rnorm(N * p), N, p)
  beta <- c(runif(10, 0.2, 0.5) * sample(c(-1, 1), 10, TRUE), rep(0, p - 10))
  time <- rexp(N, exp(drop(x %*% beta)))
  if (tied) time <- ceiling(40 * rank(time) / N)
  status <- rbinom(N, 1, 0.8)
  g <- velkan_groups(time, status)
  x <- x[g$order, , drop = FALSE]
  x <- sweep(x, 2, colMeans(x))
  x <- sweep(x, 2, sqrt(colMeans(x^2)), "/")
  list(x = x, time = time[g$order], status = g$status, g = g, N = N, p = p)
}

# -l(beta)/N + lambda |beta|_1 with Breslow ties, for every column of B.
objective <- function(d, B, lambda) {
  eta <- d$x %*% B
  g <- d$g
  sapply(seq_along(lambda), function(m) {
    e <- eta[, m]
    S <- rev(cumsum(rev(exp(e))))[g$gstart]
    ll <- sum(e[d$status == 1]) - sum(g$nevent * log(S))
    -ll / d$N + lambda[m] * sum(abs(B[, m]))
  })
}

# The runs of one problem: each returns a p x 100 coefficient matrix (NA
# columns for levels it did not report).
runners <- function(d, lambda) {
  g <- d$g; p <- d$p; N <- d$N; nl <- length(lambda)
  full <- function(B) {
    B <- as.matrix(B)
    if (ncol(B) < nl) B <- cbind(B, matrix(NA_real_, p, nl - ncol(B)))
    B
  }
  y <- Surv(d$time, d$status)
  durmel <- function(thresh, threads = 1L) {
    force(thresh); force(threads)
    function() {
    if (threads > 1L) velkan_threads(threads)
    on.exit(if (threads > 1L) velkan_threads(1L))
    fit <- vk("durmelC", d$x, d$status, 1, lambda, nl, rep(1, p), N, g$nobs, g$nevent,
              g$gstart, g$ngroup, p, N, thresh, 100000L, 0L)
    B <- fit$Beta
    if (fit$nlambda < nl) B[, (fit$nlambda + 1):nl] <- NA
    B
    }
  }
  glm <- function(thresh = NULL) {
    force(thresh)
    function() {
    args <- list(d$x, y, family = "cox", lambda = lambda, standardize = FALSE)
    if (!is.null(thresh)) args$thresh <- thresh
    full(do.call(glmnet, args)$beta)
    }
  }
  r <- list()
  for (t in c(1e-6, 1e-7, 1e-8, 1e-9)) r[[sprintf("durmelC %.0e", t)]] <- durmel(t)
  if (exists("velkan_threads") && N >= 10000)
    r[["durmelC 1e-08, 4 threads"]] <- durmel(1e-8, 4L)
  r[["glmnet default"]] <- glm()
  r[["glmnet 1e-09"]] <- glm(1e-9)
  if (have("ncvreg"))
    r[["ncvreg default"]] <- function() {
      fit <- ncvreg::ncvsurv(d$x, cbind(d$time, d$status), penalty = "lasso", lambda = lambda)
      full(fit$beta)
    }
  if (have("biglasso"))
    r[["biglasso default"]] <- function() {
      X <- bigmemory::as.big.matrix(d$x)
      fit <- biglasso::biglasso(X, cbind(d$time, d$status), family = "cox", penalty = "lasso",
                                lambda = lambda)
      full(fit$beta)
    }
  r
}

bench_shape <- function(label, s) {
  d <- simulate(s$N, s$p, s$tied)
  lmax <- vk("max_lambdaC", d$x, d$status, d$N, d$g$nobs, d$g$nevent, d$g$gstart,
             d$g$ngroup, 1, rep(1, d$p), d$N)
  lambda <- lmax * exp(seq(0, log(0.01), length.out = 100))
  run <- runners(d, lambda)
  reps <- if (s$N * s$p <= 1e6) reps_small else reps_big
  times <- matrix(NA_real_, reps, length(run), dimnames = list(NULL, names(run)))
  coefs <- list()
  for (r in seq_len(reps)) {
    for (k in sample(names(run))) {
      gc(FALSE)
      t0 <- proc.time()[["elapsed"]]
      B <- suppressWarnings(run[[k]]())
      times[r, k] <- proc.time()[["elapsed"]] - t0
      if (r == 1) coefs[[k]] <- B
    }
  }
  F <- sapply(coefs, objective, d = d, lambda = lambda)
  best <- apply(F, 1, min, na.rm = TRUE)
  excess <- (F - best) / abs(best)
  med <- apply(times, 2, median)
  data.frame(problem = label, N = s$N, p = s$p, program = names(run),
             seconds = unname(med[names(run)]),
             ratio = unname(med[names(run)] / med[["glmnet default"]]),
             max_excess = unname(apply(excess, 2, max, na.rm = TRUE)[names(run)]),
             levels = unname(colSums(!is.na(F))[names(run)]), reps = reps,
             row.names = NULL)
}

glmnet.control(fdev = 0, devmax = 1)
res <- NULL
for (label in names(shapes)) {
  cat(sprintf("%s ...\n", label))
  one <- bench_shape(label, shapes[[label]])
  print(one[, c("program", "seconds", "ratio", "max_excess", "levels")], digits = 3,
        row.names = FALSE)
  res <- rbind(res, one)
}
glmnet.control(factory = TRUE)
dir.create(out_dir, showWarnings = FALSE)
csv <- file.path(out_dir, "frontier.csv")
write.csv(res, csv, row.names = FALSE)

# One panel per problem: max excess against time relative to glmnet's default.
png(file.path(out_dir, "frontier.png"), width = 1400, height = 900, res = 110)
np <- length(unique(res$problem))
par(mfrow = c(ceiling(np / 3), min(np, 3)), mar = c(4.2, 4.2, 2.5, 1))
family <- sub(" .*", "", res$program)
cols <- c(durmelC = "firebrick", glmnet = "steelblue", ncvreg = "darkgreen", biglasso = "darkorange")
for (pr in unique(res$problem)) {
  r <- res[res$problem == pr, ]
  f <- sub(" .*", "", r$program)
  ex <- pmax(r$max_excess, 1e-12)
  plot(r$ratio, ex, log = "xy", pch = 19, col = cols[f], xlab = "time / glmnet default",
       ylab = "max relative excess of the objective", main = pr,
       xlim = range(r$ratio) * c(0.7, 1.5), ylim = range(ex) * c(0.3, 3))
  dm <- r[f == "durmelC" & !grepl("threads", r$program), ]
  lines(dm$ratio, pmax(dm$max_excess, 1e-12), col = cols[["durmelC"]])
  text(r$ratio, ex, sub("^(durmelC|glmnet|ncvreg|biglasso) ", "", r$program), pos = 3,
       cex = 0.7, col = cols[f])
  abline(v = 1, lty = 3)
  legend("topright", names(cols)[names(cols) %in% f], col = cols[names(cols) %in% f],
         pch = 19, bty = "n", cex = 0.8)
}
invisible(dev.off())
cat(sprintf("wrote %s and %s\n", csv, file.path(out_dir, "frontier.png")))
