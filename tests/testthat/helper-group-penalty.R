# Helpers of the group penalty tests: data with factors, and the optimality
# conditions of the group problems computed in plain R from coxph's score.

# n rows of nf factors with `levels` levels each, as treatment-coded dummies
# (levels - 1 columns per factor, grouped by factor), and an untied
# right-censored response driven by the first two factors.
factor_data <- function(n = 300, nf = 6, levels = 4, seed = 1) {
  set.seed(seed)
  x <- do.call(cbind, lapply(seq_len(nf), function(f) {
    z <- factor(sample(seq_len(levels), n, TRUE), levels = seq_len(levels))
    stats::model.matrix(~z)[, -1, drop = FALSE]
  }))
  colnames(x) <- paste0("f", rep(seq_len(nf), each = levels - 1), "_", seq_len(levels - 1))
  k <- levels - 1
  eta <- drop(x[, 1:k] %*% seq(0.8, -0.5, length.out = k) +
                x[, k + 1:k] %*% rep(0.4, k))
  t <- stats::rexp(n, exp(eta))
  cens <- stats::rexp(n, 0.3)
  list(x = x, group = rep(seq_len(nf), each = k),
       y = survival::Surv(pmin(t, cens), as.numeric(t <= cens)))
}

# The score of the log partial likelihood divided by the total weight W, and
# the information divided by W, at beta, from coxph (iter.max = 0): y may be
# a counting-process response; strata, offsets, weights and ties as coxph
# takes them.
cox_derivs <- function(x, y, beta, weights = NULL, offset = NULL, strata = NULL,
                       ties = "breslow") {
  n <- nrow(x)
  df <- data.frame(o = if (is.null(offset)) rep(0, n) else offset,
                   h = if (is.null(strata)) rep(1, n) else strata)
  df$x <- x
  df$y <- y
  env <- list2env(list(strata = survival::strata))
  form <- stats::as.formula("y ~ x + offset(o) + strata(h)", env = env)
  cf <- survival::coxph(form, data = df, weights = weights, ties = ties, init = beta,
                        control = survival::coxph.control(iter.max = 0))
  w <- if (is.null(weights)) rep(1, n) else weights
  v <- if (!is.null(cf$naive.var)) cf$naive.var else cf$var
  list(score = unname(colSums(w * residuals(cf, "score"))) / sum(w),
       info = solve(v) / sum(w))
}

# The derivative of a group penalty in the norm s of the group (lam = lambda m).
norm_derivative <- function(kind, s, lam, gamma) {
  switch(kind,
         lasso = lam,
         MCP = max(lam - s / gamma, 0),
         SCAD = if (s <= lam) lam else max(gamma * lam - s, 0) / (gamma - 1))
}

# The optimality conditions of a group fit at one level, checked in plain R.
# The penalty is defined on each group's whitened coordinates
# b_g = D^(1/2) V' beta_g, where V D V' is the weighted covariance of the
# group's columns (divisor W): sum_g P(||b_g||; lambda m_g), m_g = sqrt of
# the group's rank times its factor.  With alpha > 0 (the sparse group lasso)
# the coordinates are the standardised ones, beta_j sd_j, and the penalty
# lambda sum_g ((1 - alpha) m_g ||b_g|| + alpha ||b_g||_1).
# Returns per group the norm of the smallest element of the subdifferential
# (`viol`), the coordinates b and the map M (beta = M b) and the information
# in b (`info_b`), for distances between two fits.
# The norm is that of the case weights, or of `norm_weights` (the local
# fits: the kernel weights in the likelihood, the whole sample's norm).
group_kkt <- function(x, y, beta, lambda, group, kind = "lasso", gamma = 3, alpha = 0,
                      factor = NULL, weights = NULL, offset = NULL, strata = NULL,
                      ties = "breslow", norm_weights = weights) {
  d <- cox_derivs(x, y, beta, weights, offset, strata, ties)
  w <- if (is.null(norm_weights)) rep(1, nrow(x)) else norm_weights
  labels <- unique(group)
  if (is.null(factor)) factor <- rep(1, length(labels))
  p <- ncol(x)
  M <- matrix(0, p, 0)
  b_all <- numeric(0)
  viol <- numeric(length(labels))
  for (g in seq_along(labels)) {
    J <- which(group == labels[g])
    xc <- sweep(x[, J, drop = FALSE], 2, colSums(w * x[, J, drop = FALSE]) / sum(w))
    C <- crossprod(xc, w * xc) / sum(w)
    if (alpha == 0) {
      e <- eigen(C, symmetric = TRUE)
      keep <- e$values > 1e-10 * max(e$values)
      V <- e$vectors[, keep, drop = FALSE]
      T <- V %*% diag(1 / sqrt(e$values[keep]), sum(keep))
      b <- sqrt(e$values[keep]) * drop(crossprod(V, beta[J]))
    } else {
      T <- diag(1 / sqrt(diag(C)), length(J))
      b <- beta[J] * sqrt(diag(C))
    }
    h <- drop(crossprod(T, d$score[J]))
    lam <- lambda * sqrt(ncol(T)) * factor[g]
    s <- sqrt(sum(b^2))
    if (alpha == 0) {
      viol[g] <- if (s > 0) sqrt(sum((h - norm_derivative(kind, s, lam, gamma) * b / s)^2))
                 else max(sqrt(sum(h^2)) - lam, 0)
    } else {
      l1 <- lambda * alpha
      soft <- sign(h) * pmax(abs(h) - l1, 0)
      viol[g] <- if (s > 0) {
        r <- ifelse(b != 0, h - (1 - alpha) * lam * b / s - l1 * sign(b),
                    sign(h) * pmax(abs(h) - l1, 0))
        sqrt(sum(r^2))
      } else max(sqrt(sum(soft^2)) - (1 - alpha) * lam, 0)
    }
    M <- cbind(M, matrix(0, p, ncol(T)))
    M[J, ncol(M) - ncol(T) + seq_len(ncol(T))] <- T
    b_all <- c(b_all, b)
  }
  list(viol = viol, gap = sqrt(sum(viol^2)), b = b_all, M = M,
       info_b = crossprod(M, d$info %*% M))
}

# A bound on the distance, in the whitened coordinates, between two
# near-minimisers of a group objective from their optimality gaps: the
# objective is at least mu-strongly convex near them, mu the smallest
# curvature of -l/W less the largest concavity of the penalty (1/gamma for
# MCP, 1/(gamma - 1) for SCAD).
group_distance_bound <- function(k1, k2, kind = "lasso", gamma = 3) {
  concave <- switch(kind, lasso = 0, MCP = 1 / gamma, SCAD = 1 / (gamma - 1))
  mu <- min(eigen(k1$info_b, symmetric = TRUE, only.values = TRUE)$values) - concave
  if (!(mu > 0)) return(Inf)
  (k1$gap + k2$gap) / mu
}
