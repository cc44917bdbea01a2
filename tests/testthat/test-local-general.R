# Local fits on the general layout: Efron's ties, (start, stop] rows and box
# limits, against survival::coxph with the kernel weights as case weights
# and against the optimality conditions of the constrained objective.

# Tied times, delayed entry, a kernel window that leaves rows out.
local_general_fixture <- function(n = 160, seed = 41) {
  set.seed(seed)
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  z <- runif(n)
  t <- round(rexp(n, exp(0.6 * x[, 1] - 0.5 * x[, 2])) * 4) / 4 + 0.25
  cens <- round(rexp(n, 0.2) * 4) / 4 + 0.25
  stop <- pmin(t, cens)
  status <- as.numeric(t <= cens)
  start <- pmax(0, stop - round(runif(n, 0.5, 3) * 4) / 4)
  z0 <- 0.5
  h <- 0.4
  list(x = x, z = z, stop = stop, status = status, start = start, z0 = z0, h = h,
       strata = rep(1:3, length.out = n), weights = runif(n, 0.5, 2),
       offset = round(rnorm(n, sd = 0.3), 2),
       kw = pmax(0, 0.75 * (1 - ((z - z0) / h)^2)))
}

# The weighted log partial likelihood at beta, from coxph (no iteration).
coxph_loglik <- function(f, beta, counting, ties, w) {
  y <- if (counting) survival::Surv(f$start, f$stop, f$status) else survival::Surv(f$stop, f$status)
  keep <- w > 0
  fit <- survival::coxph(y[keep] ~ f$x[keep, ], weights = w[keep], ties = ties, init = beta,
                         control = survival::coxph.control(iter.max = 0))
  fit$loglik[1]
}

test_that("local fits with Efron's ties, (start, stop] rows, strata, case weights, offsets and a sparse x are coxph's with the kernel weights near lambda = 0", {
  f <- local_general_fixture()
  strata <- survival::strata  # for the formulas of the references
  cases <- list(
    list(ties = "efron", counting = FALSE),
    list(ties = "breslow", counting = TRUE),
    list(ties = "efron", counting = TRUE),
    list(ties = "efron", counting = TRUE, strata = TRUE),
    list(ties = "efron", counting = FALSE, weights = TRUE, offset = TRUE),
    list(ties = "efron", counting = TRUE, sparse = TRUE),
    list(ties = "breslow", counting = TRUE, strata = TRUE, sparse = TRUE))
  efron_moves <- FALSE
  for (cs in cases) {
    label <- paste(names(cs)[unlist(cs) != FALSE], unlist(cs)[unlist(cs) != FALSE], collapse = " ")
    y <- if (cs$counting) survival::Surv(f$start, f$stop, f$status) else survival::Surv(f$stop, f$status)
    x <- if (isTRUE(cs$sparse)) Matrix::Matrix(f$x * (abs(f$x) > 0.4), sparse = TRUE) else f$x
    w <- f$kw * if (isTRUE(cs$weights)) f$weights else 1
    args <- list(x, y, f$z, z0 = f$z0, bandwidth = f$h, ties = cs$ties, lambda = 1e-10,
                 thresh = 1e-14)
    if (isTRUE(cs$strata)) args$strata <- f$strata
    if (isTRUE(cs$weights)) args$weights <- f$weights
    if (isTRUE(cs$offset)) args$offset <- f$offset
    fit <- do.call(velkan_local, args)
    b <- as.numeric(fit$beta[[1]][, 1])
    keep <- w > 0
    xm <- as.matrix(x)[keep, ]
    rhs <- "xm"
    if (isTRUE(cs$strata)) rhs <- paste(rhs, "+ strata(f$strata[keep])")
    if (isTRUE(cs$offset)) rhs <- paste(rhs, "+ offset(f$offset[keep])")
    ref <- survival::coxph(stats::as.formula(paste("y[keep] ~", rhs)), weights = w[keep],
                           ties = cs$ties)
    expect_equal(b, unname(coef(ref)), tolerance = 1e-6, label = label)
    # the path's log likelihood is coxph's at its coefficients, with the
    # weights of the fit (the kernel weights scaled to sum to the rows kept)
    wf <- fit$weights[, 1]
    loglik_at <- function(beta)
      survival::coxph(stats::as.formula(paste("y[keep] ~", rhs)), weights = wf[keep],
                      ties = cs$ties, init = beta,
                      control = survival::coxph.control(iter.max = 0))$loglik[1]
    expect_equal(unname(fit$loglik[1, 1]), loglik_at(b), tolerance = 1e-10, label = label)
    expect_equal(unname(fit$null_loglik[1]), loglik_at(0 * b), tolerance = 1e-10, label = label)
    if (cs$ties == "efron" && !cs$counting && is.null(cs$weights)) {
      bres <- survival::coxph(y[keep] ~ xm, weights = w[keep], ties = "breslow")
      efron_moves <- max(abs(coef(bres) - coef(ref))) > 1e-3
    }
  }
  # the fixture's ties are heavy enough for Efron's rule to matter
  expect_true(efron_moves)
})

test_that("a local path with Efron's ties, (start, stop] rows and box limits satisfies the constrained optimality conditions, checked on coxph's likelihood by finite differences", {
  f <- local_general_fixture(seed = 43)
  y <- survival::Surv(f$start, f$stop, f$status)
  lower <- c(-Inf, 0, -0.05)
  upper <- c(0.2, Inf, Inf)
  alpha <- 0.7
  fit <- velkan_local(f$x, y, f$z, z0 = f$z0, bandwidth = f$h, ties = "efron", alpha = alpha,
                      standardize = FALSE, lower_limits = lower, upper_limits = upper,
                      nlambda = 12, lambda_min_ratio = 0.05, thresh = 1e-14)
  beta <- as.matrix(fit$beta[[1]])
  expect_true(all(beta >= lower - 1e-15 & beta <= upper + 1e-15))
  w <- f$kw
  at_bound <- 0
  for (l in c(4, 8, ncol(beta))) {
    b <- beta[, l]
    lambda <- fit$lambda[l]
    # the objective divides the likelihood by the kept rows, its weights
    # summing to their number: the gradient is that of the kernel-weighted
    # likelihood over the kernel weights' total
    step <- 1e-5
    grad <- vapply(1:3, function(j) {
      e <- replace(numeric(3), j, step)
      (coxph_loglik(f, b + e, TRUE, "efron", w) - coxph_loglik(f, b - e, TRUE, "efron", w)) /
        (2 * step)
    }, numeric(1)) / sum(w[w > 0])
    r <- grad - lambda * (1 - alpha) * b
    t <- alpha * lambda
    for (j in 1:3) {
      if (b[j] == upper[j] && b[j] != 0) {
        expect_gt(r[j], t - 1e-6)
        at_bound <- at_bound + 1
      } else if (b[j] == lower[j] && b[j] != 0) {
        expect_lt(r[j], -t + 1e-6)
        at_bound <- at_bound + 1
      } else if (b[j] != 0) {
        expect_equal(r[j], t * sign(b[j]), tolerance = 1e-6, scale = 1)
      } else if (abs(r[j]) > t) {
        # held at 0 by a bound of 0 that the gradient pushes against
        expect_true((r[j] > 0 && upper[j] == 0) || (r[j] < 0 && lower[j] == 0),
                    label = paste("level", l, "covariate", j))
        at_bound <- at_bound + 1
      }
    }
  }
  expect_gt(at_bound, 0)
})

test_that("cross-validated local fits take Efron's ties, (start, stop] rows and limits, and score the held-out rows on the same likelihood", {
  f <- local_general_fixture(n = 150, seed = 44)
  y <- survival::Surv(f$start, f$stop, f$status)
  cv <- cv_velkan_local(f$x, y, f$z, z0 = f$z0, bandwidth = f$h, ties = "efron",
                        lower_limits = c(-Inf, -Inf, 0), nlambda = 8,
                        foldid = rep_len(1:3, 150))
  expect_true(all(is.finite(cv$cvm[[1]])))
  expect_true(all(as.matrix(cv$fit$beta[[1]])[3, ] >= 0))
  # the whole-sample fit of the same call is velkan_local's
  direct <- velkan_local(f$x, y, f$z, z0 = f$z0, bandwidth = f$h, ties = "efron",
                         lower_limits = c(-Inf, -Inf, 0), lambda = cv$lambda)
  expect_identical(cv$fit$beta, direct$beta)
})

test_that("the local fits' screened scans and packed columns change no result", {
  # the scan copy is kept for an x of at least 32 MiB (the rows of the
  # window): 140 rows of 36000 columns
  screening <- function(on) .Call("Velkan_screening", on, PACKAGE = "Velkan")
  before <- screening(NULL)
  on.exit(screening(before))
  for (seed in 1:2) {
    set.seed(seed)
    n <- 140
    p <- 36000
    x <- matrix(rnorm(n * p), n, p)
    z <- runif(n)
    y <- survival::Surv(round(rexp(n, exp(0.7 * x[, 1] - 0.6 * x[, 2] + 0.4 * x[, 3])) * 10) + 1,
                        rbinom(n, 1, 0.8))
    fits <- lapply(c(TRUE, FALSE), function(on) {
      screening(on)
      list(velkan_local(x, y, z, z0 = 0.5, bandwidth = 2, kernel = "gaussian", nlambda = 12,
                        lambda_min_ratio = 0.2),
           velkan_local(x[, 1:300], y, z, z0 = c(0.3, 0.7), bandwidth = 0.5, nlambda = 30,
                        ties = "efron", lambda_min_ratio = 0.15))
    })
    expect_identical(fits[[1]], fits[[2]], label = paste("seed", seed))
  }
})

test_that("survival curves of a local fit with (start, stop] rows or Efron's ties at a centre are survfit.coxph's with the kernel weights", {
  f <- local_general_fixture(seed = 45)
  new <- f$x[c(2, 30, 77), ]
  for (cs in list(list(counting = TRUE, ties = "breslow"), list(counting = FALSE, ties = "efron"),
                  list(counting = TRUE, ties = "efron"))) {
    y <- if (cs$counting) survival::Surv(f$start, f$stop, f$status) else survival::Surv(f$stop, f$status)
    lf <- velkan_local(f$x, y, f$z, z0 = c(0.3, f$z0), bandwidth = f$h, ties = cs$ties,
                       nlambda = 6, lambda_min_ratio = 0.1)
    lev <- lf$lambda[5]
    b <- coef(lf, lev, z = f$z0)[, 1]
    w <- lf$weights[, 2]
    keep <- w > 0
    xk <- f$x[keep, ]
    cf <- survival::coxph(y[keep] ~ xk, weights = w[keep], init = b, ties = cs$ties,
                          control = survival::coxph.control(iter.max = 0))
    ref <- survival::survfit(cf, newdata = list(xk = new), se.fit = FALSE)
    sf <- survfit(lf, s = lev, newx = new, newz = rep(f$z0, 3))
    at <- findInterval(ref$time, sf$time)
    expect_equal(unname(sf$cumhaz[at, ]), unname(ref$cumhaz), tolerance = 1e-8,
                 label = paste(cs, collapse = " "))
  }
})
