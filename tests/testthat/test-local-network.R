# The local network fits, and what a NaN objective does in each local fit.

test_that("lovelkanC without a graph is lodurmelC level by level", {
  d <- lung_data()
  kw <- kernel_weights(d$x[, 1], 0.3, 1)
  lambda <- local_lmax(d, kw) * exp(seq(log(1.01), log(0.02), length.out = 10))
  ref <- local_fit("lodurmelC", d, kw, lambda)
  r <- local_fit("lovelkanC", d, kw, lambda, Lap = diag(d$p), Omega = matrix(0, d$p, d$p))
  expect_identical(c(r$flag, r$nlambda), c(0L, 10L))
  expect_equal(as.matrix(r$Beta), as.matrix(ref$Beta), tolerance = 1e-10)
  expect_equal(r$ll, ref$ll, tolerance = 1e-12)
  expect_identical(r$nzero, ref$nzero)
})

test_that("every level of lovelkanC satisfies the optimality conditions of the network objective", {
  d <- lung_data()
  kw <- kernel_weights(d$x[, 1], -0.4, 0.8)
  C <- cor(d$x)
  A <- (abs(C) > 0.3) * sign(C)
  diag(A) <- 0
  graph <- graph_matrices(A)
  # a diagonal Omega feeds c Omega(j, j) beta_j back into every update: the
  # fit then minimises the form of (I - Omega), a ridge of 0.7 c
  diagonal <- list(Omega = diag(0.3, d$p), Lap = diag(0.7, d$p))
  # an asymmetric Omega: the updates settle where the neighbour term is
  # Omega' beta, which tells Omega from its transpose
  up <- graph$Omega * upper.tri(graph$Omega)
  asymmetric <- list(Omega = up, Lap = diag(d$p) - (up + t(up)) / 2, M = diag(d$p) - t(up))
  cases <- list(graph = c(graph, alpha = 0.5), graph_lasso_heavy = c(graph, alpha = 0.8),
                diagonal = c(diagonal, alpha = 0.3), asymmetric = c(asymmetric, alpha = 0.3))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    lambda <- local_lmax(d, kw, cs$alpha) * exp(seq(log(0.95), log(0.02), length.out = 10))
    r <- local_fit("lovelkanC", d, kw, lambda, alpha = cs$alpha, Lap = cs$Lap,
                   Omega = cs$Omega, thresh = 1e-15)
    expect_identical(c(r$flag, r$nlambda), c(0L, 10L), label = nm)
    B <- as.matrix(r$Beta)
    gap <- vapply(seq_along(lambda), function(i)
      local_kkt(d, kw, B[, i], lambda[i], cs$alpha, Q = cs$Lap, M = cs$M), 0)
    expect_lt(max(gap), 2e-5, label = nm)
    expect_equal(r$ll, vapply(seq_along(lambda), function(i)
      coxph_loglik(d, B[, i], weights = kw), 0), tolerance = 1e-10, label = nm)
  }
})

test_that("cvlovelkanC is lovelkanC plus the local likelihood of the evaluation data", {
  d0 <- lung_data()
  kw0 <- kernel_weights(d0$x[, 1], 0.3, 1)
  set.seed(4)
  held <- sort(sample(d0$N, 50))
  d <- subset_data(d0, setdiff(seq_len(d0$N), held))
  kw <- kw0[-held]
  de <- subset_data(d0, held)
  C <- cor(d$x)
  graph <- graph_matrices((abs(C) > 0.3) * sign(C) - diag(d$p))
  lambda <- local_lmax(d, kw) * exp(seq(log(1.01), log(0.05), length.out = 8))
  ref <- local_fit("lovelkanC", d, kw, lambda, Lap = graph$Lap, Omega = graph$Omega)
  for (ev in list(list(d = d, kw = kw), list(d = de, kw = kw0[held]))) {
    r <- local_fit("cvlovelkanC", d, kw, lambda, Lap = graph$Lap, Omega = graph$Omega,
                   eval = ev)
    expect_identical(names(r), c("Beta", "ll", "lf", "flag", "nzero", "nlambda"))
    expect_identical(r[c("Beta", "ll", "flag", "nzero", "nlambda")], ref)
    B <- as.matrix(r$Beta)
    expect_equal(r$lf, vapply(seq_along(lambda), function(i)
      coxph_loglik(ev$d, B[, i], weights = ev$kw), 0), tolerance = 1e-10)
  }
  r <- local_fit("cvlovelkanC", d, kw, lambda, Lap = graph$Lap, Omega = graph$Omega,
                 eval = list(d = d, kw = kw))
  expect_equal(r$lf, r$ll, tolerance = 1e-12)
})

test_that("a NaN objective ends lodurmelC and cvlovelkanC but is recorded by the other two", {
  d <- lung_data()
  kw <- kernel_weights(d$x[, 1], 0.3, 1)
  lmax <- local_lmax(d, kw)
  none <- matrix(0, d$p, d$p)
  run <- function(fn, kweight, lambda) {
    local_fit(fn, d, kweight, lambda, wevent = weighted_events(d, kw),
              Lap = if (grepl("velkan", fn)) diag(d$p), Omega = if (grepl("velkan", fn)) none,
              eval = if (grepl("^cv", fn)) list(d = d, kw = kw))
  }
  ends <- c(lodurmelC = TRUE, cvlodurmelC = FALSE, lovelkanC = FALSE, cvlovelkanC = TRUE)
  ll0 <- vk("locletaC", rep(0, d$N), kw, d$nobs, d$nevent, d$gstart, d$ngroup)

  # zero kernel weights over the last risk set that holds an event make every
  # likelihood NaN (a zero weight times the log of a zero sum): nothing is
  # admitted and every level either ends the path or is recorded with flag 2
  last <- max(which(d$nevent > 0))
  kwn <- replace(kw, d$gstart[last]:d$N, 0)
  for (fn in names(ends)) {
    r <- run(fn, kwn, lmax * c(0.9, 0.5, 0.2))
    expect_identical(r$flag, 2L, label = fn)
    if (ends[[fn]]) {
      expect_identical(c(r$nlambda, r$nzero), c(0L, 0L, 0L, 0L), label = fn)
      expect_identical(r$ll, c(0, 0, 0), label = fn)
    } else {
      expect_identical(r$nlambda, 3L, label = fn)
      expect_true(all(is.nan(r$ll)), label = fn)
      if (!is.null(r$lf)) expect_equal(r$lf, rep(ll0, 3), label = fn)
    }
  }

  # an infinite level drives every coefficient to 0, where its objective is
  # 0 * Inf; a later finite level converges again and clears the flag
  lambda <- lmax * c(0.5, Inf, 0.3)
  ref <- run("lodurmelC", kw, lambda[c(1, 3)])
  for (fn in names(ends)) {
    r <- run(fn, kw, lambda)
    if (ends[[fn]]) {
      expect_identical(c(r$flag, r$nlambda), c(2L, 1L), label = fn)
    } else {
      expect_identical(c(r$flag, r$nlambda), c(0L, 3L), label = fn)
      expect_identical(r$nzero[2], 0L, label = fn)
      expect_equal(r$ll[2], ll0, label = fn)
      expect_gt(r$nzero[3], 0L, label = fn)
    }
    expect_equal(r$Beta[, 1], ref$Beta[, 1], tolerance = 1e-10, label = fn)
  }
})
