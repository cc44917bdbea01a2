# Helpers of the local (kernel-weighted) tests.

# Kernel weights of every observation from one covariate around a centre.
# The Epanechnikov kernel gives weight 0 outside the bandwidth.
kernel_weights <- function(u, centre, bandwidth, kernel = c("gaussian", "epanechnikov")) {
  t <- (u - centre) / bandwidth
  switch(match.arg(kernel),
         gaussian = exp(-t^2 / 2),
         epanechnikov = pmax(0, 0.75 * (1 - t^2)))
}

# The weighted event count of every group.
weighted_events <- function(d, kweight) {
  grp <- rep(seq_len(d$ngroup), d$nobs)
  as.numeric(vapply(seq_len(d$ngroup), function(g) sum((kweight * d$status)[grp == g]), 0))
}

# Gradient of the kernel-weighted Breslow log partial likelihood with respect
# to eta, straight from its definition on the times (not the groups):
# g_i = w_i d_i - m_i sum over events e at or before time_i of w_e / S(time_e).
local_gradient <- function(d, kweight, eta) {
  m <- kweight * exp(eta)
  ev <- which(d$status == 1)
  S <- vapply(ev, function(e) sum(m[d$time >= d$time[e]]), 0)
  vapply(seq_len(d$N), function(i) {
    before <- d$time[ev] <= d$time[i]
    kweight[i] * d$status[i] - m[i] * sum(kweight[ev][before] / S[before])
  }, 0)
}

# A local fit on data d with kernel weights kw; `fn` names the fit, `...`
# gives the network matrices (Lap, Omega) where the fit takes them, `eval`
# the evaluation data (d and weights) of the cross-validated fits.
local_fit <- function(fn, d, kw, lambda, alpha = 0.5, wbeta = rep(1, d$p), nscale = d$N,
                      thresh = 1e-13, hmin = 1e-14, maxit = 200L, Lap = NULL, Omega = NULL,
                      eval = NULL, wevent = weighted_events(d, kw)) {
  args <- list(d$x, d$status, alpha, as.numeric(lambda), length(lambda), as.numeric(wbeta))
  if (!is.null(Lap)) args <- c(args, list(Lap, Omega))
  args <- c(args, list(as.numeric(kw), as.numeric(wevent), d$N, d$nobs, d$nevent, d$gstart,
                       d$ngroup, d$p, as.integer(nscale), thresh, hmin, as.integer(maxit)))
  if (!is.null(eval))
    args <- c(args, list(eval$d$x, as.numeric(eval$kw), eval$d$N, eval$d$nobs,
                         eval$d$nevent, eval$d$gstart, eval$d$ngroup))
  do.call(vk, c(list(fn), args))
}

local_lmax <- function(d, kw, alpha = 0.5, wbeta = rep(1, d$p), nscale = d$N) {
  vk("max_loclambdaC", d$x, d$status, kw, weighted_events(d, kw), d$N, d$nobs, d$nevent,
     d$gstart, d$ngroup, alpha, as.numeric(wbeta), as.integer(nscale))
}

# Largest violation of the optimality conditions of
#   -l(beta)/n + alpha lambda sum_j wbeta_j |beta_j| + lambda (1 - alpha) / 2 * beta' Q beta
# (Q the identity for the elastic net, Lap for the network penalty), relative
# to lambda: for beta_j != 0 the smooth gradient equals the subgradient of the
# L1 term, for beta_j = 0 it lies within the L1 bound.  M replaces the
# gradient (Q + Q') / 2 of the quadratic form where the coordinate updates
# follow another field (an asymmetric Omega: M = I - Omega').
local_kkt <- function(d, kw, beta, lambda, alpha, wbeta = rep(1, d$p), nscale = d$N, Q = NULL,
                      M = NULL) {
  if (is.null(Q)) Q <- diag(d$p)
  if (is.null(M)) M <- (Q + t(Q)) / 2
  G <- drop(crossprod(d$x, local_gradient(d, kw, drop(d$x %*% beta)))) / nscale -
    lambda * (1 - alpha) * drop(M %*% beta)
  bound <- alpha * lambda * wbeta
  viol <- ifelse(beta != 0, abs(G - bound * sign(beta)), pmax(0, abs(G) - bound))
  max(viol) / lambda
}

# Normalised adjacency of a graph, D^-1/2 A D^-1/2, and its Laplacian.
graph_matrices <- function(A) {
  deg <- rowSums(abs(A))
  s <- ifelse(deg > 0, 1 / sqrt(deg), 0)
  Omega <- A * outer(s, s)
  list(Omega = Omega, Lap = diag(nrow(A)) - Omega)
}
