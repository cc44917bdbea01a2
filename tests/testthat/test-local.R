# Kernel-weighted likelihood pieces and the local elastic-net fits.

# Lung data with Gaussian kernel weights in age around a centre.
lung_local <- function(centre = 0.3, bandwidth = 1) {
  d <- lung_data()
  list(d = d, kw = kernel_weights(d$x[, 1], centre, bandwidth))
}

test_that("locletaC, loclbetaC and loceobjF are the weighted Breslow likelihood of coxph", {
  L <- lung_local()
  d <- L$d
  set.seed(11)
  for (beta in list(rep(0, d$p), rnorm(d$p, sd = 0.3))) {
    eta <- drop(d$x %*% beta)
    ref <- coxph_loglik(d, beta, weights = L$kw)
    ll <- vk("locletaC", eta, L$kw, d$nobs, d$nevent, d$gstart, d$ngroup)
    expect_equal(ll, ref, tolerance = 1e-10)
    expect_equal(vk("loclbetaC", beta, d$x, L$kw, d$N, d$nobs, d$nevent, d$gstart, d$ngroup),
                 ref, tolerance = 1e-10)
    penv <- seq(0.01, 0.07, length.out = d$p)
    expect_equal(vk("loceobjF", beta, eta, penv, 0.3, L$kw, d$nobs, d$nevent, d$gstart,
                    d$ngroup, 50L),
                 -ref / 50 + sum(abs(beta) * penv) + 0.3 / 2 * sum(beta^2), tolerance = 1e-10)
  }
  # no groups: no likelihood, the objective is its penalty alone
  none <- integer(0)
  expect_identical(vk("locletaC", c(1, 2), c(1, 1), none, none, none, 0L), 0)
  expect_equal(vk("loceobjF", c(1, -2), c(1, 2), c(0.5, 0.25), 2, c(1, 1), none, none, none,
                  0L, 3L), 1 + 5)
})

test_that("with unit weights the local pieces are the whole-sample ones", {
  shim <- likelihood_shim()
  d <- lung_data()
  set.seed(5)
  eta <- unname(drop(d$x %*% rnorm(d$p, sd = 0.3)))
  one <- rep(1, d$N)
  expect_equal(vk("locletaC", eta, one, d$nobs, d$nevent, d$gstart, d$ngroup), pleta(d, eta),
               tolerance = 1e-12)
  ref <- shim(d, eta)
  garbage <- rev(d$nevent) + 7L  # the event counts must not be read
  zh <- vk("alocletaC", eta, d$status, one, as.numeric(d$nevent), d$N, d$nobs, garbage,
           d$gstart, d$ngroup)
  expect_equal(zh[, 2], -ref$w, tolerance = 1e-12)
  expect_equal((eta - zh[, 1]) * zh[, 2], ref$grad, tolerance = 1e-10)
  for (alpha in c(1, 0.3)) {
    w <- seq(0.5, 2, length.out = d$p)
    expect_equal(
      vk("max_loclambdaC", d$x, d$status, one, as.numeric(d$nevent), d$N, d$nobs, garbage,
         d$gstart, d$ngroup, alpha, w, 40L),
      vk("max_lambdaC", d$x, d$status, d$N, d$nobs, d$nevent, d$gstart, d$ngroup, alpha, w,
         40L), tolerance = 1e-12)
  }
})

test_that("the working response and curvature are the finite-difference derivatives", {
  L <- lung_local()
  d <- L$d
  set.seed(8)
  eta <- unname(drop(d$x %*% rnorm(d$p, sd = 0.3)))
  zh <- vk("alocletaC", eta, d$status, L$kw, weighted_events(d, L$kw), d$N, d$nobs, d$nevent,
           d$gstart, d$ngroup)
  ll <- function(e) vk("locletaC", e, L$kw, d$nobs, d$nevent, d$gstart, d$ngroup)
  step <- function(k, h) replace(eta, k, eta[k] + h)
  for (k in c(1, 2, 3, 60, 150, d$N)) {
    grad <- (ll(step(k, 1e-4)) - ll(step(k, -1e-4))) / 2e-4
    # a wider step for the second difference, whose rounding error grows as 1/h^2
    curv <- (ll(step(k, 1e-2)) - 2 * ll(eta) + ll(step(k, -1e-2))) / 1e-4
    expect_equal((eta[k] - zh[k, 1]) * zh[k, 2], grad, tolerance = 1e-6, label = k)
    expect_equal(zh[k, 2], curv, tolerance = 1e-4, label = k)
  }
})

test_that("alocletaC leaves uncovered rows zero and gives a row before any weighted event h = 0", {
  # five rows, the groups cover 1 ... 4; the first group has no event
  zh <- vk("alocletaC", c(0.2, -0.1, 0.4, 0, 1), c(0, 0, 1, 0, 0), c(1, 2, 0.5, 1, 1),
           c(0, 0.5), 5L, c(2L, 2L), c(0L, 1L), c(1L, 3L), 2L)
  expect_identical(zh[5, ], c(0, 0))
  expect_identical(zh[1:2, 2], c(0, 0))
  expect_true(all(is.nan(zh[1:2, 1])))
  m <- c(0.5, 1) * exp(c(0.4, 0))
  S <- sum(m)
  expect_equal(zh[3:4, 2], 0.5 / S^2 * m^2 - 0.5 / S * m)
})

test_that("every level of lodurmelC satisfies the optimality conditions", {
  d0 <- lung_data()
  cases <- list(
    gaussian = list(kernel = "gaussian", centre = 0.3, bw = 1, alpha = 1, wbeta = rep(1, d0$p)),
    gaussian_ridge = list(kernel = "gaussian", centre = -0.5, bw = 0.7, alpha = 0.4,
                          wbeta = c(0.5, 1, 1, 2, 1, 1.5, 1)),
    epanechnikov = list(kernel = "epanechnikov", centre = 0, bw = 1.5, alpha = 0.7,
                        wbeta = rep(1, d0$p)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    kw <- kernel_weights(d0$x[, 1], cs$centre, cs$bw, cs$kernel)
    keep <- which(kw > 0)  # weight-0 rows have no curvature
    d <- subset_data(d0, keep)
    kw <- kw[keep]
    lmax <- local_lmax(d, kw, cs$alpha, cs$wbeta)
    lambda <- lmax * exp(seq(log(0.95), log(0.02), length.out = 12))
    r <- local_fit("lodurmelC", d, kw, lambda, alpha = cs$alpha, wbeta = cs$wbeta,
                   thresh = 1e-15)
    expect_identical(c(r$flag, r$nlambda), c(0L, 12L), label = nm)
    B <- as.matrix(r$Beta)
    gap <- vapply(seq_along(lambda), function(i)
      local_kkt(d, kw, B[, i], lambda[i], cs$alpha, cs$wbeta), 0)
    expect_lt(max(gap), 2e-5, label = nm)
    expect_equal(r$ll, vapply(seq_along(lambda), function(i)
      coxph_loglik(d, B[, i], weights = kw), 0), tolerance = 1e-10, label = nm)
    expect_identical(r$nzero, as.integer(colSums(B != 0)), label = nm)
    expect_gt(r$nzero[12], r$nzero[1])
  }
})

test_that("lodurmelC ends its path as the levels and data demand", {
  L <- lung_local()
  d <- L$d
  kw <- L$kw
  lmax <- local_lmax(d, kw, 1)
  ll0 <- vk("locletaC", rep(0, d$N), kw, d$nobs, d$nevent, d$gstart, d$ngroup)

  # nothing to fit
  r <- local_fit("lodurmelC", d, kw, numeric(0))
  expect_identical(dim(r$Beta), c(d$p, 0L))
  expect_identical(list(r$ll, r$flag, r$nzero, r$nlambda), list(numeric(0), 0L, integer(0), 0L))

  # just above the top level nothing enters; just below only the covariate of
  # the largest gradient does
  g0 <- abs(drop(crossprod(d$x, local_gradient(d, kw, rep(0, d$N)))))
  r <- local_fit("lodurmelC", d, kw, lmax * c(1.01, 0.99), alpha = 1)
  expect_identical(r$nzero, c(0L, 1L))
  expect_equal(r$ll[1], ll0)
  expect_identical(which(r$Beta[, 2] != 0), unname(which.max(g0)))

  # one iteration per level: the first level stays at zero and converges, the
  # second has to move and runs out of iterations
  r <- local_fit("lodurmelC", d, kw, lmax * c(1.01, 0.5, 0.2), alpha = 1, maxit = 1L)
  expect_identical(c(r$flag, r$nlambda), c(1L, 1L))
  expect_identical(c(r$ll[2:3], r$nzero[2:3], length(r$Beta@x)), c(0, 0, 0, 0, 0))

  # the curvature guard: no events leave every curvature at 0 ...
  dn <- d
  dn$status[] <- 0
  r <- local_fit("lodurmelC", dn, kw, lmax * c(0.5, 0.2), wevent = rep(0, d$ngroup))
  expect_identical(c(r$flag, r$nlambda), c(3L, 0L))
  # ... and a bound between the scaled and the unscaled curvature passes the
  # start of the first iteration but stops the level once it has converged
  h0 <- min(abs(vk("alocletaC", rep(0, d$N), d$status, kw, weighted_events(d, kw), d$N,
                   d$nobs, d$nevent, d$gstart, d$ngroup)[, 2]))
  for (case in list(list(hmin = h0 / 2, flag = 3L, nlambda = 0L),
                    list(hmin = h0 / (2 * d$N), flag = 0L, nlambda = 1L))) {
    r <- local_fit("lodurmelC", d, kw, lmax * 1.01, hmin = case$hmin)
    expect_identical(c(r$flag, r$nlambda), c(case$flag, case$nlambda))
  }
})

test_that("the screening admits ties lower index first and passes over NaN ratios", {
  L <- lung_local()
  d <- L$d
  kw <- L$kw
  lmax <- local_lmax(d, kw, 1)
  g0 <- abs(drop(crossprod(d$x, local_gradient(d, kw, rep(0, d$N)))))
  j <- unname(which.max(g0))
  # a copy of the leading covariate at the end ties with it: the original,
  # admitted and updated first, takes the whole effect at the lasso
  dd <- d
  dd$x <- cbind(d$x, d$x[, j])
  dd$p <- d$p + 1L
  r <- local_fit("lodurmelC", dd, kw, lmax * c(0.95, 0.8), alpha = 1)
  B <- as.matrix(r$Beta)
  expect_true(all(B[j, ] > 0))
  expect_true(all(abs(B[dd$p, ]) < 1e-12 * B[j, ]))

  # unpenalized covariates: a zero column (ratio 0/0) never enters, and does
  # not keep the next one (ratio Inf) out, far above the top level
  dz <- d
  dz$x <- cbind(0, d$x)
  dz$p <- d$p + 1L
  r <- local_fit("lodurmelC", dz, kw, lmax * c(10, 5), alpha = 1,
                 wbeta = c(0, 0, rep(1, d$p - 1)))
  expect_identical(r$nzero, c(1L, 1L))
  expect_true(all(r$Beta[2, ] != 0))

  # a negative level, which would admit everything, is refused
  expect_error(local_fit("lodurmelC", dz, kw, -0.01, alpha = 1),
               "lodurmelC: lambda[1] is -0.01 but penalty levels must not be negative", fixed = TRUE)
})

test_that("cvlodurmelC is lodurmelC plus the local likelihood of the evaluation data", {
  d0 <- lung_data()
  kw0 <- kernel_weights(d0$x[, 1], 0.3, 1)
  set.seed(2)
  fold <- sample(rep(1:3, length.out = d0$N))
  train <- which(fold != 1)
  d <- subset_data(d0, train)
  kw <- kw0[train]
  de <- subset_data(d0, which(fold == 1))
  kwe <- kw0[which(fold == 1)]
  lambda <- local_lmax(d, kw) * exp(seq(log(1.01), log(0.05), length.out = 8))
  ref <- local_fit("lodurmelC", d, kw, lambda)

  for (ev in list(same = list(d = d, kw = kw), heldout = list(d = de, kw = kwe))) {
    r <- local_fit("cvlodurmelC", d, kw, lambda, eval = ev)
    expect_identical(names(r), c("Beta", "ll", "lf", "flag", "nzero", "nlambda"))
    expect_identical(r[c("Beta", "ll", "flag", "nzero", "nlambda")], ref)
    B <- as.matrix(r$Beta)
    expect_equal(r$lf, vapply(seq_along(lambda), function(i)
      coxph_loglik(ev$d, B[, i], weights = ev$kw), 0), tolerance = 1e-10)
  }
  r <- local_fit("cvlodurmelC", d, kw, lambda, eval = list(d = d, kw = kw))
  expect_equal(r$lf, r$ll, tolerance = 1e-12)
})

# Weights scaled by c leave the minimiser of the local objective at lambda c
# that of the original weights at lambda, but shift the log partial
# likelihood by -c log(c) W: with c = 1e-4 it is positive and the objective
# negative.  The convergence test on the objective must not end such a level
# early (the likelihood test is the one that can end it).
test_that("a level whose objective is negative is fitted to its optimum", {
  L <- lung_local()
  d <- L$d
  scale <- 1e-4
  lam <- local_lmax(d, L$kw, alpha = 0.5) * 0.6^(0:5)
  ref <- local_fit("lodurmelC", d, L$kw, lam, alpha = 0.5, thresh = 1e-13)
  neg <- local_fit("lodurmelC", d, L$kw * scale, lam * scale, alpha = 0.5, thresh = 1e-13)
  expect_identical(neg$nlambda, 6L)
  expect_true(all(neg$ll > 0))
  B <- as.matrix(neg$Beta)
  obj <- vapply(1:6, function(i) {
    pen <- 0.5 * lam[i] * scale
    vk("loceobjF", B[, i], drop(d$x %*% B[, i]), rep(pen, d$p), pen, L$kw * scale, d$nobs,
       d$nevent, d$gstart, d$ngroup, d$N)
  }, 0)
  expect_true(all(obj < 0))
  gap <- vapply(1:6, function(i) local_kkt(d, L$kw * scale, B[, i], lam[i] * scale, 0.5), 0)
  expect_lt(max(gap), 1e-9)
  expect_lt(max(abs(B - as.matrix(ref$Beta))), 1e-6)
})
