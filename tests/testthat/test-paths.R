# Elastic-net paths (durmelC): optimality at every recorded level, a second
# oracle (glmnet), and the ways a path ends.

test_that("every recorded level satisfies the elastic-net optimality conditions", {
  lung <- lung_data()
  sim <- sim_data(N = 60, p = 100, seed = 4)
  set.seed(11)
  cases <- list(
    list(d = lung, alpha = 1, label = "lung, lasso"),
    list(d = lung, alpha = 0.4, wbeta = runif(lung$p, 0.5, 2), nscale = 100L,
         label = "lung, elastic net, weights, nscale != N"),
    list(d = lung, alpha = 0, label = "lung, ridge"),
    list(d = sim, alpha = 1, label = "p > N, lasso"),
    list(d = sim, alpha = 0.7, wbeta = c(0, runif(sim$p - 1, 0.5, 2)),
         label = "p > N, elastic net, one unpenalised covariate"),
    # more admitted covariates (267) than the sweeps keep packed (256): the
    # later ones are read in place
    list(d = sim_data(N = 40, p = 300, seed = 5), alpha = 0.02, top = 4,
         label = "p > N, hundreds admitted")
  )
  for (cs in cases) {
    d <- cs$d
    wbeta <- if (is.null(cs$wbeta)) rep(1, d$p) else cs$wbeta
    nscale <- if (is.null(cs$nscale)) d$N else cs$nscale
    top <- if (!is.null(cs$top)) cs$top
           else if (cs$alpha > 0) lambda_max(d, cs$alpha, pmax(wbeta, 0.5), nscale) else 1
    lambda <- top * 0.75^(0:11)
    fit <- en_path(d, lambda, alpha = cs$alpha, wbeta = wbeta, nscale = nscale, thresh = 1e-14)
    expect_identical(fit$nlambda, 12L, label = cs$label)
    expect_identical(fit$flag, integer(12), label = cs$label)
    for (m in seq_len(fit$nlambda)) {
      beta <- fit$Beta[, m]
      expect_lt(kkt_violation(d, beta, lambda[m], cs$alpha, wbeta, nscale), 2e-5)
      expect_equal(fit$ll[m], coxph_loglik(d, beta), tolerance = 1e-10, label = cs$label)
    }
    # the path does something: coefficients enter along it
    expect_gt(sum(fit$Beta[, 12] != 0), 1, label = cs$label)
  }
})

test_that("on untied data the path is glmnet's cox path", {
  skip_if_not_installed("glmnet")
  # glmnet's objective is -loglik/N + lambda (alpha |b|_1 + (1 - alpha)/2 |b|^2),
  # ours with nscale = N and unit weights; with tied times its solutions do
  # not satisfy the Breslow conditions, so the times here are distinct.
  set.seed(5)
  N <- 150; p <- 40
  x <- matrix(rnorm(N * p), N, p)
  time <- rexp(N, exp(drop(x[, 1:4] %*% c(1, -0.8, 0.6, 0.5))))
  status <- rbinom(N, 1, 0.8)
  d <- surv_data(time, status, x)
  for (alpha in c(1, 0.5)) {
    lambda <- lambda_max(d, alpha) * 0.85^(0:19)
    fit <- en_path(d, lambda, alpha = alpha, thresh = 1e-15)
    ref <- glmnet::glmnet(d$x, survival::Surv(d$time, d$status), family = "cox",
                          alpha = alpha, lambda = lambda, standardize = FALSE, thresh = 1e-16)
    expect_identical(fit$nlambda, 20L)
    expect_lt(max(abs(fit$Beta - as.matrix(ref$beta))), 1e-6)
  }
})

test_that("the top of the path: above the largest level nothing enters, just below the maximiser does", {
  d <- lung_data()
  for (alpha in c(1, 0.5)) {
    top <- lambda_max(d, alpha)
    above <- en_path(d, top * 1.001, alpha = alpha)
    expect_identical(above$nlambda, 1L)
    expect_true(all(above$Beta == 0))
    expect_equal(above$ll, coxph_loglik(d, rep(0, d$p)), tolerance = 1e-12)
    below <- en_path(d, top * 0.999, alpha = alpha)
    g0 <- abs(breslow_grad(d$x, d$time, d$status, rep(0, d$p)))
    expect_identical(which(below$Beta[, 1] != 0), unname(which.max(g0)))
  }
})

test_that("a path cut short by the iteration limit agrees step for step with the full path", {
  d <- sim_data(N = 50, p = 30, seed = 8)
  lambda <- lambda_max(d, 0.8) * 0.7^(0:7)
  full <- en_path(d, lambda, alpha = 0.8, thresh = 1e-10)
  expect_identical(full$nlambda, 8L)
  # the plain-R loop makes the same decisions
  ref <- ref_path(d, lambda, alpha = 0.8, thresh = 1e-10)
  expect_identical(ref$nlambda, 8L)
  expect_equal(full$Beta, ref$Beta, tolerance = 1e-9)
  counts <- integer(0)
  maxits <- c(1:6, 8, 10, 15, 20, 30, 50, 100)
  for (maxit in maxits) {
    cut <- en_path(d, lambda, alpha = 0.8, thresh = 1e-10, maxit = maxit)
    r <- ref_path(d, lambda, alpha = 0.8, thresh = 1e-10, maxit = maxit)
    k <- cut$nlambda
    expect_identical(k, r$nlambda, label = paste("maxit", maxit))
    expect_identical(cut$flag, r$flag, label = paste("maxit", maxit))
    if (k < 8L) {
      expect_identical(cut$flag, replace(integer(8), k + 1L, 1L))
      # unreached levels are zero-filled
      expect_true(all(cut$Beta[, (k + 1):8] == 0) && all(cut$ll[(k + 1):8] == 0))
    }
    expect_identical(cut$Beta[, seq_len(k)], full$Beta[, seq_len(k)])
    counts <- c(counts, k)
  }
  expect_true(all(diff(counts) >= 0))
  expect_lt(counts[1], 8L)
  expect_identical(counts[length(maxits)], 8L)
})

test_that("the endings of a path: no levels, thresh = 0, NaN objective", {
  d <- lung_data()
  lambda <- lambda_max(d, 0.5) * 0.8^(0:5)
  none <- en_path(d, lambda, alpha = 0.5, nlambda = 0L)
  expect_identical(dim(none$Beta), c(d$p, 0L))
  expect_identical(none$flag, integer(0))
  expect_identical(none$ll, numeric(0))
  expect_identical(none$nlambda, 0L)
  expect_identical(names(none), c("Beta", "flag", "ll", "nlambda"))

  zero <- en_path(d, lambda, alpha = 0.5, thresh = 0, maxit = 25L)
  expect_identical(zero$nlambda, 0L)
  expect_identical(zero$flag, c(1L, integer(5)))

  # an infinite level with a ridge part: the coefficients are thrown back to
  # 0 and the objective, 0 times an infinite ridge weight, is NaN
  bad <- en_path(d, replace(lambda, 4, Inf), alpha = 0.5)
  good <- en_path(d, lambda, alpha = 0.5)
  expect_identical(bad$nlambda, 3L)
  expect_identical(bad$flag, c(0L, 0L, 0L, 2L, 0L, 0L))
  expect_identical(bad$Beta[, 1:3], good$Beta[, 1:3])
  expect_true(all(bad$Beta[, 4:6] == 0))
})

test_that("a running-sum breakdown ends the path and withdraws the last recorded level", {
  # One covariate with a very strong effect: along the path the linear
  # predictor spreads over tens of units, and the running risk-set sums
  # cancel.  The two-pass fit carries on.
  set.seed(3)
  N <- 80
  x <- cbind(rnorm(N), runif(N, -3, 3))
  d <- surv_data(rexp(N, exp(12 * x[, 2])), rep(1, N), x)
  lambda <- lambda_max(d, 0.5) * 0.6^(0:20)
  slow <- en_path(d, lambda, alpha = 0.5, thresh = 1e-7, ifast = 0L)
  fast <- en_path(d, lambda, alpha = 0.5, thresh = 1e-7, ifast = 1L)
  k <- fast$nlambda
  expect_identical(slow$nlambda, 21L)
  expect_gt(k, 0L)
  expect_lt(k, 21L)
  expect_identical(fast$flag, integer(21))
  # the running sums lose accuracy as they near the breakdown: the levels
  # before the last reported one are the two-pass levels, the last is close
  expect_equal(fast$Beta[, 1:(k - 1)], slow$Beta[, 1:(k - 1)], tolerance = 1e-8)
  expect_equal(fast$Beta[, k], slow$Beta[, k], tolerance = 1e-2)
  # the breakdown is at level k + 2: stopping the path just before it
  # reports k + 1 levels, one level more reports k
  before <- en_path(d, lambda, alpha = 0.5, thresh = 1e-7, ifast = 1L, nlambda = k + 1L)
  expect_identical(before$nlambda, k + 1L)
  at <- en_path(d, lambda, alpha = 0.5, thresh = 1e-7, ifast = 1L, nlambda = k + 2L)
  expect_identical(at$nlambda, k)
  expect_identical(at$Beta[, 1:k], fast$Beta[, 1:k])

  # An observation censored before the first event has zero curvature at
  # beta = 0; that is no loss of positivity, and the running sums fit the
  # whole path like the two-pass mode.
  e <- lung_data()
  early <- surv_data(c(min(e$time) - 1, e$time), c(0, e$status), rbind(0, e$x))
  lambda <- lambda_max(early, 0.5) * 0.8^(0:4)
  running <- en_path(early, lambda, alpha = 0.5, ifast = 1L)
  two_pass <- en_path(early, lambda, alpha = 0.5, ifast = 0L)
  expect_identical(running$nlambda, 5L)
  expect_identical(running$flag, integer(5))
  expect_equal(running$Beta, two_pass$Beta, tolerance = 1e-8)
  # ifast other than 1 selects the running sums but never stops the path
  expect_identical(en_path(early, lambda, alpha = 0.5, ifast = 2L)$nlambda, 5L)
})

test_that("a covariate that leaves the model is recorded as an exact zero and stays optimal", {
  d <- sim_data(N = 60, p = 100, seed = 4)
  lambda <- lambda_max(d, 1) * 0.8^(0:24)
  fit <- en_path(d, lambda, alpha = 1, thresh = 1e-14)
  nz <- fit$Beta[, seq_len(fit$nlambda)] != 0
  left <- which(apply(nz, 1, function(b) any(diff(b) < 0)))   # non-zero, then zero
  expect_gt(length(left), 0)
  j <- left[1]
  m <- which(diff(nz[j, ]) < 0)[1] + 1
  expect_identical(fit$Beta[j, m], 0)
  expect_lt(kkt_violation(d, fit$Beta[, m], lambda[m], 1), 2e-5)
})

test_that("the single-precision screening changes no decision: screened and unscreened paths are identical with a level placed at a covariate's score", {
  # The level after the first m is placed within a relative 1e-10 ... 1e-7
  # of the score of the covariate that enters next, on either side: inside
  # the error of a single-precision score, far outside that of the exact
  # one.  The screened scores kept from the optimality check of level m were
  # certified against level m's thresholds only; judged against the new one
  # as they are, they would decide some of these cases otherwise.
  screening <- function(on) .Call("Velkan_screening", on, PACKAGE = "Velkan")
  before <- screening(NULL)
  on.exit(screening(before))
  fit <- function(d, lambda) {
    vk("durmelC", d$x, d$status, 1, lambda, length(lambda), rep(1, d$p), d$N, d$nobs, d$nevent,
       d$gstart, d$ngroup, d$p, d$N, 1e-9, 200L, 0L)
  }
  placed <- 0
  for (seed in 1:60) {
    set.seed(seed)
    n <- sample(60:300, 1); p <- sample(20:80, 1)
    x <- scale(matrix(rnorm(n * p), n, p)) * sqrt(n / (n - 1))
    d <- surv_data(round(rexp(n, exp(0.5 * x[, 1] - 0.5 * x[, 2])) * 20) + 1, rbinom(n, 1, 0.7), x)
    top <- vk("max_lambdaC", d$x, d$status, d$N, d$nobs, d$nevent, d$gstart, d$ngroup, 1, rep(1, d$p), d$N)
    m <- sample(3:8, 1)
    lambda <- top * 0.85^(0:(m - 1))
    screening(TRUE)
    path <- fit(d, lambda)
    if (path$nlambda < m) next
    b <- path$Beta[, m]
    score <- vk("coxpiecesC", d$x, drop(d$x %*% b), cbind(d$status, 1, 0),
                c(d$nobs, d$nevent, d$gstart, rep(1L, d$ngroup)), integer(0), 0L, 0L)$score
    out <- which(rowSums(path$Beta[, 1:m, drop = FALSE] != 0) == 0)
    if (length(out) == 0) next
    j <- out[which.max(abs(score[out]))]
    level <- abs(score[j]) * (1 + sample(c(-1, 1), 1) * 10^runif(1, -10, -7)) / d$N
    if (!(level < lambda[m])) next
    lambda <- c(lambda, level)
    screening(TRUE)
    screened <- fit(d, lambda)
    screening(FALSE)
    exact <- fit(d, lambda)
    expect_identical(screened, exact, label = paste("seed", seed))
    placed <- placed + 1
  }
  expect_gt(placed, 40)
  expect_identical(screening(NULL), FALSE)
  expect_error(screening(NA), "TRUE or FALSE")
})

test_that("no level of any path holds a coefficient of the size of a rounding error", {
  set.seed(26)
  n <- 120; p <- 12
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", 1:p)))
  y <- survival::Surv(rexp(n, exp(x[, 1] - x[, 2] + 0.5 * x[, 3])), rbinom(n, 1, 0.7))
  z <- runif(n)
  top <- velkan(x, y)$lambda[1]
  adj <- matrix(0, p, p); adj[cbind(1:(p - 1), 2:p)] <- 1; adj <- adj + t(adj)
  dup <- cbind(x, x[, 1:3])
  colnames(dup) <- paste0("d", seq_len(ncol(dup)))
  free <- c(0, 0, rep(1, p - 2))
  fits <- list(
    default = velkan(x, y),
    glmnet_grid = velkan(x, y, lambda = glmnet::glmnet(x, y, family = "cox")$lambda),
    below_top = velkan(x, y, lambda = top * c(1 - 1e-15, 0.5, 0.1)),
    duplicated = velkan(dup, y),
    duplicated_ridge = velkan(dup, y, alpha = 0.5),
    duplicated_sparse = velkan(Matrix::Matrix(dup, sparse = TRUE), y),
    duplicated_weighted = velkan(dup, y, weights = runif(n, 0.5, 2), ties = "efron"),
    duplicated_network = velkan(dup, y, alpha = 0.5, network = diag(ncol(dup))[, ncol(dup):1]),
    zero_penalty = velkan(x, y, penalty_factor = free),
    network = velkan(x, y, alpha = 0.5, network = adj),
    relaxed = velkan(x, y, lambda = top * c(1 - 1e-15, 0.5), relax = TRUE)
  )
  local <- list(
    local = velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.3),
    local_duplicated = velkan_local(dup, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.3),
    local_zero_penalty = velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.3,
                                      penalty_factor = free),
    local_sparse_duplicated = velkan_local(Matrix::Matrix(dup, sparse = TRUE), y, z = z,
                                           z0 = 0.5, bandwidth = 0.3)
  )
  tiny <- function(b) sum(b != 0 & abs(b) < 1e-12)
  for (nm in names(fits)) {
    b <- as.matrix(fits[[nm]]$beta)
    expect_identical(tiny(b), 0L, label = nm)
    expect_identical(as.integer(fits[[nm]]$df), as.integer(colSums(b != 0)), label = nm)
  }
  for (nm in names(local))
    for (b in local[[nm]]$beta) expect_identical(tiny(as.matrix(b)), 0L, label = nm)
  # a supplied top a rounding error below the largest level admits nothing
  for (nm in c("below_top", "relaxed", "glmnet_grid"))
    expect_true(all(fits[[nm]]$beta[, 1] == 0), label = nm)
  # with covariates free of penalty, the first level holds them alone, at
  # every centre of a local fit (there it used to admit a penalised one at
  # 1e-5, the tolerance of the free fit its top was found at)
  expect_true(all(fits$zero_penalty$beta[free == 1, 1] == 0))
  for (b in local$local_zero_penalty$beta) expect_true(all(b[free == 1, 1] == 0))
  for (seed in 1:4) {
    set.seed(seed)
    xs <- matrix(rnorm(100 * 10), 100, 10)
    ys <- survival::Surv(rexp(100, exp(xs[, 1] - xs[, 2])), rbinom(100, 1, 0.7))
    pf <- c(0, 0, rep(1, 8))
    fit <- velkan_local(xs, ys, z = runif(100), z0 = c(0.3, 0.5), bandwidth = 0.3, penalty_factor = pf)
    for (b in fit$beta) expect_true(all(b[pf == 1, 1] == 0), label = paste("seed", seed))
  }
  # a duplicated column is not split into rounding noise: the lasso keeps one
  # copy, as glmnet does
  b <- as.matrix(fits$duplicated$beta)
  expect_true(all(b[1:3, ] == 0 | b[p + 1:3, ] == 0))
})
