# The de-sparsified (de-biased) lasso for the Cox model: the one-step
# correction of a penalized estimate by an approximate inverse of the
# curvature of the partial likelihood, with Wald intervals.
#
# With L(b) = -l(b)/W the log partial likelihood divided by the total case
# weight (the scale of the fit's objective), g its gradient and Sigma its
# Hessian at the penalized estimate b0, the corrected estimate is
#     b = b0 - Theta g,
# Theta an approximate inverse of Sigma from one nodewise lasso per
# covariate (van de Geer, Buehlmann, Ritov and Dezeure 2014; for the Cox
# model Yu, Bradic and Samworth 2021), and its variance Theta Sigma
# Theta' / W.  The nodewise lasso regresses, in the geometry of Sigma,
# covariate j on the others: with C the correlation form of Sigma,
#     gamma_j = argmin (1/2) gamma' C gamma - C[, j]' gamma + lambda |gamma|_1
# over gamma with gamma_j = 0, tau_j^2 = 1 - C[j, ] gamma_j, and row j of
# the inverse of C is (e_j - gamma_j) / tau_j^2.  Sigma is the Cox
# curvature at b0, so the nodewise fits are weighted by it as the GLM
# version weights its design by the curvature of each observation.

# The log partial likelihood, its gradient and the information (minus its
# Hessian) at the linear predictors `eta`, for right-censored or (start,
# stop] data, with case weights, strata and Breslow or Efron ties, as
# survival::coxph defines them (an offset is part of eta).
#   y        a "Surv" object, n rows ("right" or "counting")
#   x        n x p dense matrix
#   eta      n linear predictors
#   weights  n case weights (or NULL); strata n codes (or NULL)
# Returns list(loglik, score (p), information (p x p)).  Within a stratum,
# the risk set of an event time t holds the rows with start < t <= stop;
# the sums over it are differences of two reverse cumulative sums (rows
# with stop >= t minus rows with start >= t).  The second-moment part of the
# information is sum_k r_k h_k x_k x_k', with h_k the sum over the event
# times whose risk set holds row k of their hazard increments, so that no
# p x p matrix is formed per event time.
cox_derivatives <- function(y, x, eta, weights = NULL, strata = NULL, ties = "breslow") {
  n <- nrow(x)
  p <- ncol(x)
  yc <- surv_columns(y)
  counting <- yc$counting
  stop_time <- yc$stop
  start <- yc$start
  status <- yc$status
  w <- if (is.null(weights)) rep(1, n) else as.numeric(weights)
  strata <- if (is.null(strata)) rep(1L, n) else as.integer(as.factor(strata))
  efron <- identical(ties, "efron")
  # a common factor of the risks cancels from the log-likelihood and every ratio
  r <- w * exp(eta - max(eta))
  loglik <- 0
  score <- numeric(p)
  h <- numeric(n)
  bar_rows <- list()             # sqrt(weight) * mean covariate, one row per term
  for (st in unique(strata)) {
    rows <- which(strata == st)
    ev <- rows[status[rows] == 1 & w[rows] > 0]
    if (length(ev) == 0L) next
    times <- sort(unique(stop_time[ev]))
    G <- length(times)
    xr <- cbind(1, x[rows, , drop = FALSE]) * r[rows]
    # sums over rows with stop >= t, minus rows with start >= t
    S <- tail_sums(xr, stop_time[rows], times)    # G x (1 + p): S0, S1
    if (counting) S <- S - tail_sums(xr, start[rows], times)
    grp <- match(stop_time[ev], times)
    Wg <- as.numeric(rowsum(w[ev], grp, reorder = TRUE))
    dg <- as.numeric(tabulate(grp, G))
    E <- rowsum(xr[match(ev, rows), , drop = FALSE], grp, reorder = TRUE)  # the deaths' sums
    loglik <- loglik + sum(w[ev] * (eta[ev] - max(eta)))
    score <- score + colSums(w[ev] * x[ev, , drop = FALSE])
    q <- numeric(G)        # sum over the terms of weight / S0: every row at risk
    qd <- numeric(G)       # sum of weight * f / S0: taken off the deaths
    for (g in seq_len(G)) {
      m <- if (efron && dg[g] > 1) dg[g] else 1
      f <- (seq_len(m) - 1) / m
      s0 <- S[g, 1L] - f * E[g, 1L]
      s1 <- outer(-f, E[g, -1L]) + rep(S[g, -1L], each = m)
      wt <- Wg[g] / m
      loglik <- loglik - wt * sum(log(s0))
      score <- score - wt * colSums(s1 / s0)
      q[g] <- wt * sum(1 / s0)
      qd[g] <- wt * sum(f / s0)
      bar_rows[[length(bar_rows) + 1L]] <- sqrt(wt) * s1 / s0
    }
    # h of every row of the stratum: the q of the event times in (start, stop]
    cq <- c(0, cumsum(q))
    hk <- cq[findInterval(stop_time[rows], times) + 1L]
    if (counting) hk <- hk - cq[findInterval(start[rows], times) + 1L]
    h[rows] <- hk
    h[ev] <- h[ev] - qd[grp]
  }
  xbar <- do.call(rbind, bar_rows)
  info <- crossprod(x, x * (r * h)) - crossprod(xbar)
  list(loglik = loglik, score = score, information = (info + t(info)) / 2)
}

# The nodewise lasso of the covariates `nodes` in the correlation form C of
# the curvature (p x p, unit diagonal), all at the same penalty level: a
# p x length(nodes) matrix whose column m is gamma of node nodes[m] (zero
# at the node itself).  The problems are solved together by cyclic
# coordinate descent, one coordinate of every column per step: with C
# holding unit diagonal, the update of coordinate k of column m is the
# soft-thresholding of gamma_km minus its gradient, and the gradients
# G = C Gamma - C[, nodes] of the columns that moved follow by a rank-one
# update.
# Each problem is warm-started down a short geometric sequence of levels
# that ends at `lambda`.
nodewise_gram <- function(C, nodes, lambda, thresh = 1e-8, maxit = 10000L) {
  p <- nrow(C)
  J <- length(nodes)
  Gam <- matrix(0, p, J)
  grad <- -C[, nodes, drop = FALSE]
  free <- matrix(TRUE, p, J)
  free[cbind(nodes, seq_len(J))] <- FALSE
  top <- max(abs(grad * free), lambda)
  levels <- if (top > lambda) c(exp(seq(log(top), log(max(lambda, 1e-3 * top)), length.out = 8L)),
                                if (lambda < 1e-3 * top) lambda)
            else lambda
  soft <- function(z, t) sign(z) * pmax(abs(z) - t, 0)
  # one sweep over the coordinates `rows`: the largest change
  sweep <- function(rows, lev) {
    change <- 0
    for (k in rows) {
      old <- Gam[k, ]
      new <- soft(old - grad[k, ], lev) * free[k, ]
      moved <- which(new != old)
      if (length(moved)) {
        d <- new[moved] - old[moved]
        Gam[k, moved] <<- new[moved]
        # only the columns that moved have new gradients
        grad[, moved] <<- grad[, moved, drop = FALSE] + outer(C[, k], d)
        change <- max(change, abs(d))
      }
    }
    change
  }
  # at every level: sweeps over the coordinates non-zero in some column
  # until they settle, then one over all, which ends the level when it
  # changes nothing beyond the tolerance
  for (lev in levels) {
    for (it in seq_len(maxit)) {
      if (sweep(seq_len(p), lev) < thresh) break
      active <- which(rowSums(Gam != 0) > 0)
      for (inner in seq_len(maxit)) if (sweep(active, lev) < thresh) break
    }
  }
  Gam
}

# One task of the de-biased lasso: the rows of the inverse of C for a block
# of covariates (`task$nodes`), from their nodewise fits.
debiased_nodes <- function(task, shared) {
  C <- shared$C
  nodes <- task$nodes
  Gam <- nodewise_gram(C, nodes, shared$lambda, shared$thresh)
  tau2 <- 1 - colSums(C[, nodes, drop = FALSE] * Gam)
  Theta <- -t(Gam)
  Theta[cbind(seq_along(nodes), nodes)] <- 1
  list(nodes = nodes, theta = Theta / tau2, tau2 = tau2)
}

# The de-biased lasso of a "velkan" fit at the coefficients `beta` (the
# fit's at one level, or any other initial estimate), for the covariates
# `parm` (indices).  `lambda_node` is the penalty level of the nodewise
# fits on the correlation scale.  Returns a data frame of term, estimate,
# std.error, statistic, p.value, conf.low, conf.high (log-hazard scale).
infer_debiased <- function(object, beta, parm, level, lambda_node = NULL) {
  x <- as.matrix(object$x)
  p <- ncol(x)
  eta <- drop(x %*% beta)
  if (!is.null(object$offset)) eta <- eta + object$offset
  d <- cox_derivatives(object$y, x, eta, object$weights, object$strata, object$ties)
  W <- if (is.null(object$weights)) nrow(x) else sum(object$weights)
  Sigma <- d$information / W
  grad <- -d$score / W
  scale <- sqrt(pmax(diag(Sigma), 0))
  usable <- scale > 1e-12 * max(scale)
  # half the universal level of a lasso on standardised columns: in
  # simulations (bench/inference.R) larger levels leave the active
  # coefficients under-covered, and the exact inverse (level 0, where it
  # exists) carries the outward bias of the unpenalised estimate
  if (is.null(lambda_node)) lambda_node <- sqrt(log(max(p, 2)) / W) / 2
  if (!is.numeric(lambda_node) || length(lambda_node) != 1L || is.na(lambda_node) ||
      lambda_node < 0 || !is.finite(lambda_node))
    stop_arg("lambda_node", "must be a single non-negative number")
  ok <- which(usable)
  C <- Sigma[ok, ok, drop = FALSE] / outer(scale[ok], scale[ok])
  diag(C) <- 1
  nodes <- match(intersect(parm, ok), ok)
  # four blocks of nodes (of at least 50): one step of the descent costs
  # about the same for a few columns as for many, so larger blocks are
  # cheaper, and four still share the work between workers; the blocks do
  # not depend on the plan, so neither does the result
  block <- max(50L, ceiling(length(nodes) / 4))
  blocks <- split(nodes, (seq_along(nodes) - 1L) %/% block)
  tasks <- lapply(seq_along(blocks), function(b)
    list(id = b, nodes = blocks[[b]], cost = length(blocks[[b]])))
  runs <- run_tasks(tasks, debiased_nodes, list(C = C, lambda = lambda_node, thresh = 1e-8),
                    label = "nodewise block")
  est <- se <- rep(NA_real_, length(parm))
  z <- stats::qnorm(1 - (1 - level) / 2)
  gs <- grad[ok] / scale[ok]          # the gradient on the correlation scale
  for (run in runs) {
    th <- run$theta                   # rows of the inverse of C
    j <- ok[run$nodes]
    at <- match(j, parm)
    # back on the scale of x: Theta = D^-1/2 Theta_C D^-1/2
    est[at] <- beta[j] - drop(th %*% gs) / scale[j]
    v <- rowSums((th %*% C) * th) / W
    se[at] <- sqrt(pmax(v, 0)) / scale[j]
  }
  stat <- est / se
  data.frame(term = object$names[parm], estimate = est, std.error = se, statistic = stat,
             p.value = 2 * stats::pnorm(-abs(stat)), conf.low = est - z * se,
             conf.high = est + z * se, stringsAsFactors = FALSE)
}
