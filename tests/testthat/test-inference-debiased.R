# The de-biased lasso: the partial likelihood's derivatives against
# survival::coxph and finite differences, the nodewise lasso against its
# optimality conditions, the one-step estimate against coxph's own Newton
# step, and the coverage of its intervals in a small simulation.

# Tied survival data with weights, an offset, strata and (start, stop] rows.
debias_fixture <- function(N = 90, p = 4, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(N * p), N, p)
  time <- ceiling(5 * rexp(N, exp(0.5 * x[, 1])))
  start <- pmax(0, time - sample(0:3, N, replace = TRUE))
  start[start >= time] <- time[start >= time] - 0.5
  list(x = x, time = time, start = start, status = rbinom(N, 1, 0.8),
       weights = runif(N, 0.5, 2), offset = rnorm(N, sd = 0.2),
       strata = sample(1:2, N, replace = TRUE), beta = c(0.3, -0.2, 0.1, 0), N = N, p = p)
}

test_that("the log partial likelihood, its score and information are coxph's", {
  f <- debias_fixture()
  cases <- expand.grid(ties = c("breslow", "efron"), counting = c(FALSE, TRUE),
                       weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(cs$ties, if (cs$counting) "(start, stop]" else "right-censored",
                   if (cs$weighted) "weighted" else "")
    y <- if (cs$counting) survival::Surv(f$start, f$time, f$status)
         else survival::Surv(f$time, f$status)
    w <- if (cs$weighted) f$weights
    env <- list2env(list(y = y, x = f$x, w = w, st = f$strata, off = f$offset, b = f$beta,
                         ties = cs$ties), parent = asNamespace("survival"))
    at <- eval(quote(coxph(y ~ x + strata(st) + offset(off), weights = w, ties = ties, init = b,
                           control = coxph.control(iter.max = 0))), env)
    d <- Velkan:::cox_derivatives(y, f$x, drop(f$x %*% f$beta) + f$offset, w, f$strata, cs$ties)
    expect_equal(d$loglik, at$loglik[1L], tolerance = 1e-12, label = label)
    score <- colSums(residuals(at, type = "score") * if (is.null(w)) 1 else w)
    expect_equal(d$score, unname(score), tolerance = 1e-10, label = label)
    # the information: minus the derivative of the score, by central differences
    sc <- function(b) Velkan:::cox_derivatives(y, f$x, drop(f$x %*% b) + f$offset, w,
                                                f$strata, cs$ties)$score
    fd <- sapply(seq_len(f$p), function(j) {
      e <- replace(numeric(f$p), j, 1e-5)
      (sc(f$beta + e) - sc(f$beta - e)) / 2e-5
    })
    expect_equal(d$information, -fd, tolerance = 1e-7, label = label)
    # and at coxph's estimate, the inverse of its model-based variance
    mle <- eval(quote(coxph(y ~ x + strata(st) + offset(off), weights = w, ties = ties)), env)
    dm <- Velkan:::cox_derivatives(y, f$x, drop(f$x %*% coef(mle)) + f$offset, w, f$strata,
                                   cs$ties)
    naive <- if (is.null(mle$naive.var)) mle$var else mle$naive.var
    expect_equal(dm$information, solve(naive), tolerance = 1e-8, label = label)
  }
})

test_that("the nodewise lasso meets its optimality conditions", {
  set.seed(3)
  z <- matrix(rnorm(200 * 8), 200, 8) %*% (diag(8) + matrix(runif(64, -0.3, 0.3), 8, 8))
  C <- stats::cov2cor(crossprod(z) / 200)
  nodes <- c(1, 4, 8)
  for (lambda in c(0.05, 0.2)) {
    G <- Velkan:::nodewise_gram(C, nodes, lambda, thresh = 1e-12)
    for (m in seq_along(nodes)) {
      j <- nodes[m]
      g <- G[, m]
      expect_identical(g[j], 0)
      grad <- drop(C[-j, -j] %*% g[-j] - C[-j, j])
      on <- g[-j] != 0
      expect_equal(grad[on], -lambda * sign(g[-j][on]), tolerance = 1e-8)
      expect_true(all(abs(grad[!on]) <= lambda + 1e-8))
    }
  }
  # at level 0 the rows of the inverse
  G <- Velkan:::nodewise_gram(C, 1:8, 0, thresh = 1e-13)
  tau2 <- 1 - colSums(C * G)
  Theta <- (diag(8) - t(G)) / tau2
  expect_equal(Theta, solve(C), tolerance = 1e-7)
})

test_that("without nodewise penalty the de-biased estimate is coxph's Newton step from the lasso", {
  # with n > p and lambda_node = 0, Theta is the inverse of the curvature:
  # the de-biased estimate is one Newton step of the partial likelihood
  # from the lasso estimate, as coxph takes it from init, and its standard
  # errors are those of coxph's information there
  f <- debias_fixture(N = 150, p = 4, seed = 4)
  y <- survival::Surv(f$time, f$status)
  for (ties in c("breslow", "efron")) {
    fit <- velkan(f$x, y, strata = f$strata, offset = f$offset, ties = ties)
    s <- fit$lambda[20]
    b0 <- as.numeric(coef(fit, s = s))
    ci <- confint(fit, s = s, method = "debiased", lambda_node = 0, level = 0.9)
    env <- list2env(list(y = y, x = f$x, st = f$strata, off = f$offset, b = b0, ties = ties),
                    parent = asNamespace("survival"))
    step <- suppressWarnings(eval(quote(coxph(y ~ x + strata(st) + offset(off), ties = ties, init = b,
                             control = coxph.control(iter.max = 1))), env))
    at <- eval(quote(coxph(y ~ x + strata(st) + offset(off), ties = ties, init = b,
                           control = coxph.control(iter.max = 0))), env)
    expect_equal(ci$estimate, unname(coef(step)), tolerance = 1e-6, label = ties)
    expect_equal(ci$std.error, sqrt(diag(at$var)), tolerance = 1e-6, label = ties)
    expect_equal(ci$conf.low, ci$estimate - stats::qnorm(0.95) * ci$std.error)
    expect_equal(ci$p.value, 2 * stats::pnorm(-abs(ci$estimate / ci$std.error)))
  }
})

test_that("the de-biased intervals cover the true coefficients at about the nominal rate", {
  # a small version of the simulation of bench/inference.R: N = 200, p = 30,
  # three effects, the lasso at a fixed level; 40 data sets give 120 active
  # and 1080 inactive intervals
  nsim <- 40
  p <- 30
  beta <- c(1, -0.8, 0.6, rep(0, p - 3))
  cover <- matrix(NA, nsim, p)
  for (r in seq_len(nsim)) {
    set.seed(200 + r)
    x <- matrix(rnorm(200 * p), 200, p)
    t <- rexp(200, exp(drop(x %*% beta)))
    cens <- stats::quantile(t, 0.8)
    y <- survival::Surv(pmin(t, cens), as.numeric(t <= cens))
    fit <- velkan(x, y, nlambda = 40)
    ci <- confint(fit, s = sqrt(2 * log(p) / 200) / 2, method = "debiased")
    cover[r, ] <- ci$conf.low <= beta & beta <= ci$conf.high
  }
  expect_gt(mean(cover[, 1:3]), 0.85)
  expect_gt(mean(cover[, -(1:3)]), 0.90)
  expect_lt(mean(cover[, -(1:3)]), 0.99)
})

test_that("parm limits the nodewise fits to the covariates asked for", {
  f <- debias_fixture(N = 120, p = 6, seed = 9)
  fit <- velkan(f$x, survival::Surv(f$time, f$status), weights = f$weights)
  s <- fit$lambda[15]
  all <- confint(fit, s = s, method = "debiased")
  some <- confint(fit, parm = c(5, 2), s = s, method = "debiased")
  expect_identical(some$term, all$term[c(5, 2)])
  expect_equal(as.data.frame(some)[, -1], as.data.frame(all)[c(5, 2), -1], tolerance = 1e-7,
               ignore_attr = TRUE)
  expect_error(confint(fit, method = "debiased"), "'s' must be given")
  expect_error(confint(fit, s = s, method = "debiased", B = 3),
               "does not use the argument 'B'")
})
