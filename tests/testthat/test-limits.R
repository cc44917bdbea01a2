# Box constraints lower_limits <= beta <= upper_limits: the constrained
# optimality conditions in plain R, glmnet's lower.limits / upper.limits
# fits, the folds of cross-validation and the relaxed refit.

# Data with effects of both signs, columns on their own scales.
limits_fixture <- function(n = 160, seed = 5) {
  set.seed(seed)
  x <- matrix(rnorm(n * 6), n, dimnames = list(NULL, paste0("v", 1:6)))
  x[, 2] <- 3 * x[, 2] + 1
  x[, 5] <- x[, 5] / 4
  time <- rexp(n, 0.1 * exp(drop(x %*% c(0.8, -0.3, 0.5, -0.7, 0, 0.4))))
  cens <- rexp(n, 0.05)
  status <- as.numeric(time <= cens)
  list(x = x, time = pmin(time, cens), status = status,
       y = survival::Surv(pmin(time, cens), status))
}

# Largest violation, relative to lambda, of the optimality conditions of
#   -l(b)/n + alpha lambda sum_j s_j |b_j| + (1 - alpha) lambda / 2 b' K b
# subject to lower <= b <= upper, on the original scale (s_j the scales of
# the standardisation, K = S (I - Omega) S or S^2).  g is the negative
# gradient of the smooth part: inside the box the usual conditions; at a
# bound only the sign condition that the gradient pushes outward; at zero
# against a bound of zero, only the side that can move.
box_kkt <- function(f, beta, lambda, alpha, lower, upper, scale = rep(1, length(beta)),
                    K = diag(scale^2, length(beta))) {
  g <- breslow_grad(f$x, f$time, f$status, beta) / nrow(f$x) -
    (1 - alpha) * lambda * drop(K %*% beta)
  l1 <- alpha * lambda * scale
  viol <- ifelse(
    beta == 0, (upper > 0) * pmax(g - l1, 0) + (lower < 0) * pmax(-g - l1, 0),
    ifelse(beta > 0, ifelse(beta < upper, abs(g - l1), pmax(l1 - g, 0)),
           ifelse(beta > lower, abs(g + l1), pmax(g + l1, 0))))
  max(viol) / lambda
}

sd_n <- function(x) sqrt(colMeans(sweep(x, 2L, colMeans(x))^2))

test_that("constrained paths stay in the box and meet the constrained optimality conditions", {
  f <- limits_fixture()
  adj <- 1 * (abs(cor(f$x)) > 0.05); diag(adj) <- 0
  net <- velkan(f$x, f$y, network = adj, nlambda = 2)
  cases <- list(
    list(lower = 0, upper = Inf, alpha = 1, std = FALSE),
    list(lower = c(-Inf, -0.1, -Inf, -0.2, 0, -Inf), upper = c(0.5, Inf, 0.2, 0, 0, Inf),
         alpha = 1, std = TRUE),
    list(lower = -0.3, upper = 0.3, alpha = 0.5, std = TRUE),
    list(lower = 0, upper = c(Inf, Inf, 0.25, Inf, Inf, Inf), alpha = 0.5, std = FALSE,
         network = adj))
  for (case in cases) {
    fit <- velkan(f$x, f$y, alpha = case$alpha, nlambda = 25, thresh = 1e-13,
                  lambda_min_ratio = 0.05,
                  standardize = case$std, network = case$network,
                  lower_limits = case$lower, upper_limits = case$upper)
    lower <- rep_len(case$lower, 6); upper <- rep_len(case$upper, 6)
    b <- as.matrix(fit$beta)
    expect_true(all(b >= lower & b <= upper))
    scale <- if (case$std) sd_n(f$x) else rep(1, 6)
    K <- if (is.null(case$network)) diag(scale^2) else {
      om <- Velkan:::prepare_network(adj, NULL, 6, colnames(f$x))$Omega
      diag(scale) %*% (diag(6) - as.matrix(om)) %*% diag(scale)
    }
    for (l in c(5, 15, 25))
      expect_lt(box_kkt(f, b[, l], fit$lambda[l], case$alpha, lower, upper, scale, K), 2e-5)
    # a finite non-zero bound binds somewhere on the path
    on_bound <- (b == lower & lower != 0) | (b == upper & upper != 0)
    if (any(is.finite(c(lower, upper)) & c(lower, upper) != 0)) expect_true(any(on_bound))
  }
})

test_that("limits that never bind leave the path as it is, and limits of zero keep a covariate out", {
  f <- limits_fixture()
  free <- velkan(f$x, f$y, nlambda = 30, thresh = 1e-13)
  wide <- velkan(f$x, f$y, nlambda = 30, thresh = 1e-13, lower_limits = -50,
                 upper_limits = 50)
  expect_identical(wide$lambda, free$lambda)
  expect_equal(as.matrix(wide$beta), as.matrix(free$beta), tolerance = 1e-9)
  expect_identical(velkan(f$x, f$y, nlambda = 30, lower_limits = -Inf)$beta,
                   velkan(f$x, f$y, nlambda = 30)$beta)

  # non-negative effects: v2 and v4 act against the risk and stay at zero
  nonneg <- velkan(f$x, f$y, nlambda = 30, lower_limits = 0,
                   upper_limits = c(v1 = Inf, v2 = Inf, v3 = 0, v4 = Inf, v5 = Inf, v6 = Inf))
  b <- as.matrix(nonneg$beta)
  expect_true(all(b >= 0))
  expect_true(all(b[c("v2", "v3", "v4"), ] == 0))
  expect_true(any(as.matrix(free$beta)[c("v2", "v4"), ] < 0))
  expect_gt(max(b["v1", ]), 0)
})

test_that("constrained fits equal glmnet's lower.limits / upper.limits fits", {
  skip_if_not_installed("glmnet")
  f <- limits_fixture()
  lower <- c(0, -0.1, -Inf, -0.2, 0, -Inf)
  upper <- c(Inf, Inf, 0.2, Inf, Inf, 0.1)
  for (alpha in c(1, 0.6)) {
    g <- glmnet::glmnet(f$x, f$y, family = "cox", alpha = alpha, lower.limits = lower,
                        upper.limits = upper, nlambda = 20, thresh = 1e-15)
    fit <- velkan(f$x, f$y, alpha = alpha, lambda = g$lambda, thresh = 1e-14,
                  lower_limits = lower, upper_limits = upper)
    scale <- sd_n(f$x)
    for (l in c(4, 10, 20)) {
      b1 <- as.matrix(fit$beta)[, l]
      b2 <- as.matrix(g$beta)[, l]
      # twice the sum of the optimality gaps over the smallest curvature
      gaps <- vapply(list(b1, b2), function(b)
        box_kkt(f, b, g$lambda[l], alpha, lower, upper, scale) * g$lambda[l], 0)
      mu <- 1 / (nrow(f$x) * max(eigen(coxph_at(f$x, f$y, b1)$var, symmetric = TRUE,
                                       only.values = TRUE)$values))
      expect_lt(max(abs(b1 - b2)), max(2 * sqrt(6) * sum(gaps) / mu, 1e-9))
    }
  }
})

test_that("cross-validation fits its folds under the limits, on each fold's own scale", {
  f <- limits_fixture()
  foldid <- rep_len(1:4, nrow(f$x))
  lower <- c(0, -0.1, -Inf, -0.2, 0, -Inf)
  cv <- cv_velkan(f$x, f$y, foldid = foldid, nlambda = 15, lower_limits = lower,
                  keep = TRUE, thresh = 1e-12)
  expect_true(all(as.matrix(cv$fit$beta) >= lower))
  for (k in c(1, 3)) {
    out <- foldid != k
    fk <- velkan(f$x[out, ], f$y[out], lambda = cv$lambda, lower_limits = lower,
                 thresh = 1e-12)
    expect_equal(unname(cv$fit_preval[!out, ]),
                 unname(as.matrix(f$x[!out, ] %*% fk$beta)), tolerance = 1e-8)
  }
})

test_that("the relaxed refit keeps the fit's weights, strata and offsets, and its limits", {
  g <- general_fixture(n = 150)
  y <- survival::Surv(g$stop, g$status)
  use <- c("weights", "strata", "offset")
  fit <- velkan(g$x, y, weights = g$weights, strata = g$strata, offset = g$offset,
                nlambda = 12, relax = TRUE)
  l <- 12
  active <- which(as.matrix(fit$beta)[, l] != 0)
  h <- g$strata; o <- g$offset; strata <- survival::strata
  cf <- survival::coxph(y ~ g$x[, active] + strata(h) + offset(o), weights = g$weights,
                        ties = "breslow")
  expect_equal(unname(as.matrix(fit$relaxed$beta)[active, l]), unname(coef(cf)),
               tolerance = 1e-8)
  expect_equal(fit$relaxed$loglik[l], cf$loglik[2], tolerance = 1e-10)

  # with limits the refit is the constrained maximum of the likelihood
  f <- limits_fixture()
  lower <- c(0, -0.05, -Inf, -0.2, 0, -Inf)
  rf <- velkan(f$x, f$y, nlambda = 20, lower_limits = lower, relax = TRUE)
  rel <- as.matrix(rf$relaxed$beta)
  expect_true(all(rel >= lower))
  l <- 20
  act <- as.matrix(rf$beta)[, l] != 0
  sub <- list(x = f$x[, act, drop = FALSE], time = f$time, status = f$status)
  expect_true(any(rel[act, l] == lower[act] & lower[act] != 0))
  expect_lt(box_kkt(sub, rel[act, l], 1, 1, lower[act], rep(Inf, sum(act)),
                    scale = rep(0, sum(act))), 1e-6)
})

test_that("limits are checked, for the whole-sample and the local fits alike", {
  f <- limits_fixture(n = 60)
  cases <- list(
    list(list(lower_limits = 0.1), "'lower_limits' must be <= 0"),
    list(list(upper_limits = c(-1, 1, 1, 1, 1, 1)), "'upper_limits' must be >= 0"),
    list(list(lower_limits = c(0, 0)), "'lower_limits' must be a number or a vector of 6"),
    list(list(upper_limits = NA_real_), "'upper_limits' must be a number"),
    list(list(lower_limits = c(v9 = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0, v5 = 0)),
         "lower_limits"))
  for (case in cases)
    expect_error(do.call(velkan, c(list(f$x, f$y, nlambda = 5), case[[1]])), case[[2]])
  z <- f$x[, 6]
  for (case in cases[1:4])
    expect_error(do.call(velkan_local, c(list(f$x, f$y, z, bandwidth = 1, nlambda = 5),
                                         case[[1]])), case[[2]])
  expect_error(cv_velkan_local(f$x[, 1:3], f$y, z, bandwidth = 1, upper_limits = c(0, -1, 0),
                               nfolds = 3), "'upper_limits' must be >= 0")
})
