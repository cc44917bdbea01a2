# velkan(penalty = "MCP" / "SCAD") against ncvreg::ncvsurv on untied data:
#   VELKAN_LIB=<lib> Rscript bench/concave.R [shape ...]
# Shapes: "tall" (N = 1000, p = 500) and "wide" (N = 500, p = 1e4), both by
# default; unit-variance covariates of pairwise correlation 0.36, ten true
# effects, continuous times (no ties).  Both programs fit ncvsurv's own 100
# levels (down to 0.05 of the largest for the wide shape, 0.001 for the
# tall one) on standardised covariates, at gamma 3 (MCP) and 3.7 (SCAD).
#   velkan() <thresh>   the user's call, everything included (the check of
#                       local convexity too), at each tolerance of
#                       BENCH_THRESH (default 1e-6, 1e-7, 1e-8)
#   ncvsurv <eps>       at its default eps = 1e-4 and at 1e-6
# Accuracy: per level, the largest violation of the first-order conditions
# of the penalised objective (|score/N - P'(b)| for b != 0, |score/N| -
# lambda for b = 0, standardised scale), and the excess of the objective
# -l/N + sum P(b) over the best value any run reached at the level
# (relative); the largest over the path is reported.  ncvsurv's step scales
# the penalty's concavity by the coordinate's curvature, so where a
# coefficient lies in the concave range it converges off these conditions
# whatever its eps, and the two may follow different local minima (the
# excess then shows the better one); the comparison at matched accuracy
# takes the loosest velkan() tolerance whose largest violation is no worse
# than that of ncvsurv at its default.  Only the levels every run reached
# are compared (ncvsurv stops a path that saturates).
# Repetitions are interleaved; medians are reported.  BENCH_REPS (default 3).
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(ncvreg); library(survival) })
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
thresholds <- as.numeric(strsplit(Sys.getenv("BENCH_THRESH", "1e-6,1e-7,1e-8"), ",")[[1]])
shapes <- list(tall = c(N = 1000, p = 500), wide = c(N = 500, p = 1e4))
pick <- commandArgs(trailingOnly = TRUE)
if (!length(pick)) pick <- names(shapes)
velkan_threads(1)

simulate <- function(N, p, seed = 1) {
  set.seed(seed)
  z <- rnorm(N)
  x <- 0.6 * z + 0.8 * matrix(rnorm(N * p), N, p)
  beta <- c(rep(c(0.5, -0.5), 5), rep(0, p - 10))
  time <- rexp(N, exp(drop(x %*% beta)))
  status <- as.numeric(time < quantile(time, 0.7))
  list(x = x, y = Surv(time, status))
}

penalty_deriv <- function(pen, b, lam, gamma) {
  a <- abs(b)
  if (pen == "MCP") return(sign(b) * pmax(lam - a / gamma, 0))
  sign(b) * ifelse(a <= lam, lam, pmax(gamma * lam - a, 0) / (gamma - 1))
}
penalty_value <- function(pen, b, lam, gamma) {
  a <- abs(b)
  if (pen == "MCP") return(sum(ifelse(a <= gamma * lam, lam * a - a^2 / (2 * gamma), gamma * lam^2 / 2)))
  sum(ifelse(a <= lam, lam * a, ifelse(a <= gamma * lam,
             (2 * gamma * lam * a - a^2 - lam^2) / (2 * (gamma - 1)), lam^2 * (gamma + 1) / 2)))
}

# The objective and the largest condition violation per level, for
# coefficients on the standardised scale (p x L).
accuracy <- function(xs, time, status, beta, lambda, pen, gamma) {
  o <- order(time)
  xo <- xs[o, , drop = FALSE]
  st <- status[o]
  N <- nrow(xs)
  vapply(seq_along(lambda), function(l) {
    b <- beta[, l]
    eta <- drop(xo %*% b)
    e <- exp(eta)
    s0 <- rev(cumsum(rev(e)))
    ll <- sum(st * (eta - log(s0)))
    # the score from the weights of each row: x' (status - exp(eta) * H)
    haz <- cumsum(st / s0)
    score <- drop(crossprod(xo, st - e * haz)) / N
    nz <- b != 0
    gap <- max(c(0, abs(score[nz] - penalty_deriv(pen, b[nz], lambda[l], gamma)),
                 abs(score[!nz]) - lambda[l]))
    c(objective = -ll / N + penalty_value(pen, b, lambda[l], gamma), gap = gap)
  }, numeric(2))
}

for (shape in pick) {
  d <- simulate(shapes[[shape]][["N"]], shapes[[shape]][["p"]])
  N <- nrow(d$x)
  sdv <- apply(d$x, 2, function(v) sqrt(mean((v - mean(v))^2)))
  xs <- scale(d$x, scale = sdv)
  for (pen in c("MCP", "SCAD")) {
    gamma <- if (pen == "MCP") 3 else 3.7
    ref <- ncvsurv(d$x, d$y, penalty = pen, gamma = gamma)
    lambda <- ref$lambda
    runs <- c(sprintf("velkan() %g", thresholds), "ncvsurv 1e-4", "ncvsurv 1e-6")
    call_run <- function(run) {
      if (startsWith(run, "velkan")) {
        th <- as.numeric(sub("velkan\\(\\) ", "", run))
        fit <- suppressWarnings(velkan(d$x, d$y, penalty = pen, gamma = gamma, lambda = lambda,
                                       thresh = th))
        return(as.matrix(fit$beta) * sdv)
      }
      eps <- as.numeric(sub("ncvsurv ", "", run))
      fit <- suppressWarnings(ncvsurv(d$x, d$y, penalty = pen, gamma = gamma, lambda = lambda,
                                      eps = eps, max.iter = 1e6))
      fit$beta * sdv
    }
    times <- matrix(NA_real_, reps, length(runs), dimnames = list(NULL, runs))
    betas <- list()
    for (r in seq_len(reps)) {
      for (run in sample(runs)) {
        gc()
        t0 <- proc.time()[["elapsed"]]
        b <- call_run(run)
        times[r, run] <- proc.time()[["elapsed"]] - t0
        betas[[run]] <- b
      }
    }
    # the levels every run reached
    betas <- betas[runs]
    common <- seq_len(min(vapply(betas, ncol, integer(1))))
    acc <- lapply(betas, function(b)
      accuracy(xs, d$y[, 1], d$y[, 2], b[, common, drop = FALSE], lambda[common], pen, gamma))
    best <- do.call(pmin, lapply(acc, function(a) a["objective", ]))
    excess <- vapply(acc, function(a) max((a["objective", ] - best) / abs(best)), numeric(1))
    gap <- vapply(acc, function(a) max(a["gap", ]), numeric(1))
    med <- apply(times, 2, median)
    tab <- data.frame(run = runs, seconds = signif(med, 3), excess = signif(excess, 2),
                      gap = signif(gap, 2), row.names = NULL)
    cat(sprintf("\n%s: N = %d, p = %d, %s (gamma = %g), %d levels (%d reached by every run)\n",
                shape, N, ncol(d$x), pen, gamma, length(lambda), length(common)))
    print(tab, row.names = FALSE)
    ok <- which(startsWith(runs, "velkan") & gap <= gap[["ncvsurv 1e-4"]])
    if (length(ok)) {
      loosest <- ok[which.max(thresholds[ok])]
      cat(sprintf("matched accuracy: %s at %.3g s vs ncvsurv 1e-4 at %.3g s: ratio %.2f\n",
                  runs[loosest], med[loosest], med[["ncvsurv 1e-4"]],
                  med[loosest] / med[["ncvsurv 1e-4"]]))
    } else {
      cat("no velkan() tolerance reached the conditions as closely as ncvsurv\n")
    }
  }
}
