# Benchmark: the group paths of velkan(group = ) against grpreg::grpsurv on
# simulated data with distinct times (where both minimise the same
# objective), over grpsurv's own lambda sequence, at matched accuracy: each
# fit's largest violation of the group optimality conditions over the path
# (the norm of the smallest subgradient, on the orthonormalised scale of the
# groups) is reported, and velkan's tolerance is the largest on a grid of
# quarter decades from 1e-4 down whose violation is at most grpsurv's.
#   Rscript bench/groups.R            (uses VELKAN_LIB if set)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(grpreg); library(survival) })

# N rows of nf factors with `levels` levels, coded as one indicator column
# per level (nf * levels columns, each group of rank levels - 1), and an
# untied response driven by five of the factors.
simulate <- function(N, nf, levels, seed = 1) {
  set.seed(seed)
  f <- matrix(sample.int(levels, N * nf, TRUE), N, nf)
  x <- matrix(0, N, nf * levels)
  for (j in seq_len(nf)) x[cbind(seq_len(N), (j - 1) * levels + f[, j])] <- 1
  eff <- matrix(0, levels, nf)
  eff[, 1:5] <- rnorm(5 * levels, sd = 0.5)
  eta <- rowSums(sapply(seq_len(nf), function(j) eff[f[, j], j]))
  t <- rexp(N, exp(eta))
  cens <- rexp(N, 0.2)
  list(x = x, y = Surv(pmin(t, cens), as.numeric(t <= cens)),
       group = rep(seq_len(nf), each = levels))
}

# The whitening of every group (as both packages define the penalty) and the
# Breslow score of untied data, for the optimality gaps.
whitening <- function(x, group) {
  lapply(split(seq_len(ncol(x)), group), function(J) {
    z <- scale(x[, J], scale = FALSE)
    e <- eigen(crossprod(z) / nrow(x), symmetric = TRUE)
    keep <- e$values > 1e-10 * max(e$values)
    list(J = J, T = e$vectors[, keep, drop = FALSE] %*% diag(1 / sqrt(e$values[keep]), sum(keep)),
         V = e$vectors[, keep, drop = FALSE], d = e$values[keep])
  })
}
score <- function(x, y, beta) {
  o <- order(y[, 1])
  eta <- drop(x %*% beta)[o]
  d <- y[o, 2]
  e <- exp(eta - max(eta))
  S <- rev(cumsum(rev(e)))
  grad <- d - e * cumsum(d / S)
  drop(crossprod(x[o, ], grad)) / nrow(x)
}
path_gap <- function(x, y, group, wh, beta, lambda, kind, gamma) {
  deriv <- function(s, lam) switch(kind, grLasso = lam, grMCP = max(lam - s / gamma, 0),
                                   grSCAD = if (s <= lam) lam else max(gamma * lam - s, 0) / (gamma - 1))
  max(vapply(seq_along(lambda), function(l) {
    g <- score(x, y, beta[, l])
    max(vapply(wh, function(w) {
      b <- sqrt(w$d) * drop(crossprod(w$V, beta[w$J, l]))
      h <- drop(crossprod(w$T, g[w$J]))
      lam <- lambda[l] * sqrt(length(w$d))
      s <- sqrt(sum(b^2))
      if (s > 0) sqrt(sum((h - deriv(s, lam) * b / s)^2)) else max(sqrt(sum(h^2)) - lam, 0)
    }, 0))
  }, 0))
}

best_of <- function(k, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(k), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}

bench <- function(N, nf, levels, kind, gamma = if (kind == "grSCAD") 4 else 3, seed = 1,
                  eps = 1e-3) {
  d <- simulate(N, nf, levels, seed)
  wh <- whitening(d$x, d$group)
  tg <- best_of(3, ref <- grpsurv(d$x, d$y, group = d$group, penalty = kind, gamma = gamma,
                                  eps = eps))
  gap_g <- path_gap(d$x, d$y, d$group, wh, ref$beta, ref$lambda, kind, gamma)
  pen <- c(grLasso = "lasso", grMCP = "MCP", grSCAD = "SCAD")[[kind]]
  for (thresh in 10^seq(-4, -12, by = -0.25)) {
    fit <- velkan(d$x, d$y, group = d$group, penalty = pen, gamma = gamma, lambda = ref$lambda,
                  thresh = thresh)
    gap_v <- path_gap(d$x, d$y, d$group, wh, as.matrix(fit$beta), fit$lambda, kind, gamma)
    if (gap_v <= gap_g) break
  }
  tv <- best_of(3, velkan(d$x, d$y, group = d$group, penalty = pen, gamma = gamma,
                          lambda = ref$lambda, thresh = thresh))
  cat(sprintf("N %5d  p %4d (%d factors of %d levels)  %-7s  levels %3d  grpsurv eps %.0e %6.3f s (gap %.1e)  velkan %6.3f s (thresh %.1e, gap %.1e)  ratio %.2f\n",
              N, ncol(d$x), nf, levels, kind, length(ref$lambda), eps, tg, gap_g, tv, thresh, gap_v,
              tv / tg))
}

# grpsurv's default accuracy, and a tighter one
for (kind in c("grLasso", "grMCP", "grSCAD")) bench(1000, 100, 5, kind)
for (kind in c("grLasso", "grMCP", "grSCAD")) bench(1000, 100, 5, kind, eps = 1e-5)
