# Helpers of the path-fit tests: the fits called with data sets of
# helper-velkan.R, and the optimality conditions computed in plain R.

# Elastic-net path on a data set d; nscale defaults to N, the weights to 1.
en_path <- function(d, lambda, alpha = 1, wbeta = rep(1, d$p), nscale = d$N,
                    thresh = 1e-13, maxit = 1000L, ifast = 0L, nlambda = length(lambda)) {
  vk("durmelC", d$x, d$status, alpha, as.numeric(lambda), as.integer(nlambda), as.numeric(wbeta),
     d$N, d$nobs, d$nevent, d$gstart, d$ngroup, d$p, as.integer(nscale), thresh,
     as.integer(maxit), as.integer(ifast))
}

# Network weights of an adjacency matrix, in the form the network fits read.
network <- function(adj, sgn = rep(1L, nrow(adj))) {
  net <- vk("OmegaC", adj, as.integer(sgn))
  loc <- net$loc + 1L
  storage.mode(loc) <- "double"
  list(Omega = net$Omega, loc = loc, nadj = net$nadj)
}

# The same network path for velkanC (net from network()).
net_path <- function(d, net, lambda, alpha = 0.5, wbeta = rep(1, d$p), nscale = d$N,
                     thresh = 1e-13, maxit = 1000L, ifast = 0L, nlambda = length(lambda)) {
  vk("velkanC", d$x, d$status, alpha, as.numeric(lambda), as.integer(nlambda),
     as.numeric(wbeta), net$Omega, net$loc, net$nadj, d$N, d$nobs, d$nevent, d$gstart,
     d$ngroup, d$p, as.integer(nscale), thresh, as.integer(maxit), as.integer(ifast))
}

# A "dgCMatrix" storing exactly the non-zero entries of a dense matrix.
dgc <- function(a) {
  nz <- which(a != 0, arr.ind = TRUE)
  Matrix::sparseMatrix(i = nz[, 1], j = nz[, 2], x = a[nz], dims = dim(a))
}

# An empty network over p covariates.
empty_network <- function(p) {
  list(Omega = dgc(matrix(0, p, p)), loc = matrix(0, 0, p), nadj = integer(p))
}

# Gradient of the Breslow log partial likelihood with respect to beta, from
# its definition: every event against the exp(eta)-weighted mean of x over
# everyone still at risk at its time (time >= the event's time).
breslow_grad <- function(x, time, status, beta) {
  e <- exp(drop(x %*% beta))
  g <- numeric(ncol(x))
  for (i in which(status == 1)) {
    risk <- time >= time[i]
    g <- g + x[i, ] - colSums(x[risk, , drop = FALSE] * e[risk]) / sum(e[risk])
  }
  g
}

# Largest violation, relative to lambda, of the optimality conditions of
#   -l(beta)/nscale + alpha lambda sum wbeta |beta| + (1 - alpha) lambda / 2 beta' K beta
# at beta, with K the identity (elastic net) or I - Omega (network):
# for beta_j != 0 the gradient vanishes, for beta_j = 0 the score stays
# within the L1 bound.
kkt_violation <- function(d, beta, lambda, alpha, wbeta = rep(1, d$p), nscale = d$N,
                          K = diag(d$p)) {
  g <- breslow_grad(d$x, d$time, d$status, beta) / nscale -
    (1 - alpha) * lambda * drop(K %*% beta)
  l1 <- alpha * lambda * wbeta
  nz <- beta != 0
  viol <- numeric(d$p)
  viol[nz] <- abs(g[nz] - l1[nz] * sign(beta[nz]))
  viol[!nz] <- pmax(abs(g[!nz]) - l1[!nz], 0)
  max(viol) / lambda
}

# Largest penalty level of the elastic net on d.
lambda_max <- function(d, alpha = 1, wbeta = rep(1, d$p), nscale = d$N) {
  vk("max_lambdaC", d$x, d$status, d$N, d$nobs, d$nevent, d$gstart, d$ngroup, alpha,
     as.numeric(wbeta), as.integer(nscale))
}

# A plain-R reference of the path loop (two-pass likelihood, the quadratic
# part recomputed from beta at every evaluation), for step-for-step
# comparisons where a path is cut short.  K: the matrix of the quadratic form
# (identity for the elastic net, I - Omega for a network, whose off-diagonal
# entries give the neighbour sums).  "trace" holds, per evaluation, the
# relative changes of the likelihood and of the objective that the
# convergence test compares with thresh.
ref_path <- function(d, lambda, alpha, K = diag(d$p), wbeta = rep(1, d$p), nscale = d$N,
                     thresh = 1e-13, maxit = 1000L) {
  x <- d$x; n <- d$N; p <- d$p; ns <- nscale
  last <- d$gstart + d$nobs - 1L
  grp <- rep(seq_len(d$ngroup), d$nobs)
  loglik <- function(eta) {
    S <- rev(cumsum(rev(exp(eta))))[d$gstart]
    sum(eta[d$status == 1]) - sum(d$nevent * log(S))
  }
  derivs <- function(eta) {
    e <- exp(eta)
    S <- rev(cumsum(rev(e)))[d$gstart]
    A <- cumsum(d$nevent / S)[grp]; B <- cumsum(d$nevent / S^2)[grp]
    list(grad = d$status - A * e, w = e * (A - B * e))
  }
  Omega <- diag(p) - K                 # neighbour weights (zero diagonal assumed)
  nl <- length(lambda)
  Beta <- matrix(0, p, nl); flag <- integer(nl); ll_out <- numeric(nl)
  beta <- numeric(p); eta <- numeric(n); admitted <- logical(p); active <- integer(0)
  dv <- derivs(eta); ll <- loglik(eta); F <- -ll / ns; m <- 0L
  trace <- matrix(numeric(0), 0, 2, dimnames = list(NULL, c("ll", "F")))
  done <- function() list(Beta = Beta, flag = flag, ll = ll_out, nlambda = m, trace = trace)
  score <- function(j, c2) sum(dv$grad * x[, j]) + c2 * sum(Omega[, j] * beta)
  while (m < nl) {
    lam <- lambda[m + 1]; lw <- wbeta * alpha * lam; t <- lw * ns
    lam2 <- lam * (1 - alpha); c2 <- ns * lam2
    admit <- function() {
      new <- which(!admitted & vapply(seq_len(p), function(j) abs(score(j, c2)), 0) > t)
      admitted[new] <<- TRUE; active <<- c(active, new); length(new)
    }
    admit()
    it <- 0L; llprev <- ll; Fprev <- F
    repeat {
      l1 <- 0
      for (j in active) {
        v <- sum(dv$w * x[, j]^2); b <- beta[j]
        z <- b * v + sum(dv$grad * x[, j]) + c2 * sum(Omega[, j] * beta)
        bnew <- if (z > t[j]) (z - t[j]) / (c2 + v) else if (z < -t[j]) (z + t[j]) / (c2 + v) else 0
        if (bnew == 0 && b == 0) next
        beta[j] <- bnew
        dv$grad <- dv$grad + (b - bnew) * dv$w * x[, j]
        eta <- eta - (b - bnew) * x[, j]
        if (bnew != 0) l1 <- l1 + abs(bnew) * lw[j]
      }
      ll <- loglik(eta); it <- it + 1L
      F <- drop(crossprod(beta, K %*% beta)) * lam2 * 0.5 + (-ll / ns + l1)
      trace <- rbind(trace, c(abs(llprev - ll) / abs(llprev), abs(Fprev - F) / abs(Fprev)))
      if (abs(llprev * thresh) > abs(llprev - ll) || abs(Fprev * thresh) > abs(Fprev - F)) {
        dv <- derivs(eta)
        if (admit() > 0) { llprev <- ll; Fprev <- F; next }
        m <- m + 1L; Beta[, m] <- beta; ll_out[m] <- ll
        break
      }
      if (is.nan(F)) { flag[m + 1] <- 2L; return(done()) }
      if (it >= maxit) { flag[m + 1] <- 1L; return(done()) }
      dv <- derivs(eta); llprev <- ll; Fprev <- F
    }
  }
  done()
}

# The cross-validated forms: the fit on d scored on the evaluation data e
# (the same covariates; e = d scores the training data themselves).
cv_en_path <- function(d, e, lambda, alpha = 1, wbeta = rep(1, d$p), nscale = d$N,
                       thresh = 1e-13, maxit = 1000L, ifast = 0L, nlambda = length(lambda)) {
  vk("cvdurmelC", d$x, d$status, alpha, as.numeric(lambda), as.integer(nlambda),
     as.numeric(wbeta), d$N, d$nobs, d$nevent, d$gstart, d$ngroup, d$p, as.integer(nscale),
     thresh, as.integer(maxit), as.integer(ifast), e$x, e$N, e$nobs, e$nevent, e$gstart,
     e$ngroup)
}
cv_net_path <- function(d, e, net, lambda, alpha = 0.5, wbeta = rep(1, d$p), nscale = d$N,
                        thresh = 1e-13, maxit = 1000L, ifast = 0L, nlambda = length(lambda)) {
  vk("cvvelkanC", d$x, d$status, alpha, as.numeric(lambda), as.integer(nlambda),
     as.numeric(wbeta), net$Omega, net$loc, net$nadj, d$N, d$nobs, d$nevent, d$gstart,
     d$ngroup, d$p, as.integer(nscale), thresh, as.integer(maxit), as.integer(ifast),
     e$x, e$N, e$nobs, e$nevent, e$gstart, e$ngroup)
}

# Covariates on a chain (neighbours correlated, neighbouring effects alike)
# or in blocks with mixed signs; x is standardised.
network_data <- function(N, p, seed, graph = c("chain", "blocks")) {
  graph <- match.arg(graph)
  set.seed(seed)
  z <- matrix(rnorm(N * (p + 1)), N, p + 1)
  x <- scale(z[, -1] + 0.6 * z[, -(p + 1)])
  beta <- c(0.6, 0.6, 0.5, rep(0, p - 6), -0.5, -0.4, -0.4)
  time <- rexp(N, exp(drop(x %*% beta)))
  d <- surv_data(round(time, 2), rbinom(N, 1, 0.8), x)
  adj <- matrix(0, p, p)
  sgn <- rep(1L, p)
  if (graph == "chain") {
    adj[cbind(1:(p - 1), 2:p)] <- 1
  } else {
    block <- (seq_len(p) - 1) %/% 5
    adj[outer(block, block, "==")] <- 1
    diag(adj) <- 0
    sgn <- ifelse(seq_len(p) %% 2 == 0, -1L, 1L)
  }
  adj <- adj + t(adj)
  d$net <- network(adj, sgn)
  d$K <- diag(p) - as.matrix(d$net$Omega)
  d
}
