# Selective inference at a fixed penalty level: against
# selectiveInference::fixedLassoInf(family = "cox"), against the same
# polyhedral construction assembled in the test from survival::coxph and
# selectiveInference's truncated-Gaussian routines (for the settings the
# oracle does not take), and the truncated-Gaussian tails against their
# asymptotic series where the plain formula underflows.

infer_selective <- Velkan:::infer_selective

# Survival data without tied times (fixedLassoInf's coxph uses Efron's
# ties, the fits here Breslow's: they agree without ties); covariates on
# unequal scales so that the standardisation matters.
selective_fixture <- function(n = 160, p = 8, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p) %*% diag(seq(0.5, 2, length.out = p))
  colnames(x) <- paste0("v", seq_len(p))
  eta <- 0.9 * x[, 1] - 0.5 * x[, 2] + 0.25 * x[, 3]
  t <- rexp(n, exp(eta))
  cens <- rexp(n, 0.3)
  list(x = x, y = survival::Surv(pmin(t, cens), as.numeric(t <= cens)), n = n, p = p)
}

# The oracle's equal-tailed interval from its own pivot on the truncation
# limits it reports, with a grid fine enough (about 2e-8 sd) to compare
# root-finding with; `estimate` is the signed one-step estimate.
oracle_interval <- function(estimate, sd, vlo, vup, sign, level) {
  info <- list(vlo = vlo, vup = vup, sd = sd, estimate = estimate)
  selectiveInference:::TG.interval.base(info, alpha = 1 - level, griddepth = 5,
                                        flip = sign < 0)$int
}

# coxph held at the coefficients b (no iteration), with weights, strata,
# offset and ties.
coxph_fixed <- function(y, x, b, weights, h = NULL, o = NULL, ties = "breslow") {
  n <- NROW(x)
  h <- if (is.null(h)) rep(1L, n) else h
  o <- if (is.null(o)) numeric(n) else o
  strata <- survival::strata    # coxph finds its strata() term by name
  survival::coxph(y ~ x + strata(h) + offset(o), weights = weights, ties = ties,
                  init = as.numeric(b), control = survival::coxph.control(iter.max = 0))
}

# A tail of a Gaussian N(mu, sd^2) truncated to [a, b] at t by quadrature,
# P(X > t) (upper) or P(X < t): the density relative to its largest value on
# [a, b], so that nothing underflows far out, and infinite limits cut where
# it has fallen below exp(-60).
quadrature_tail <- function(t, mu, sd, a, b, upper) {
  za <- (a - mu) / sd
  zb <- (b - mu) / sd
  zt <- (min(max(t, a), b) - mu) / sd
  m <- min(max(0, za), zb)
  za <- max(za, m - 12)
  zb <- min(zb, m + 12)
  f <- function(x) exp(-(x - m) * (x + m) / 2)
  part <- if (upper) c(zt, zb) else c(za, zt)
  stats::integrate(f, part[1], part[2], rel.tol = 1e-11)$value /
    stats::integrate(f, za, zb, rel.tol = 1e-11)$value
}

# Interval ends (two numbers, or a k x 2 matrix, on the scale of the
# coefficient) checked twice: the pivot at each end by quadrature (P(X > t)
# at the lower end of the signed mean, P(X < t) at its upper end, equal to
# `tail`), and the oracle's fine-grid ends, in units of the standard errors
# sd.  The oracle's pivot is the plain ratio (Phi(b) - Phi(t)) /
# (Phi(b) - Phi(a)) of standardised values, exact where the standardised
# estimate (t - mu) / sd at the end is at most 5; beyond, its numerator
# cancels (and it falls back to an approximation), and beyond 100 sd its
# grid ends.  Returns the number of ends compared with the oracle.
check_ends <- function(mine, oracle, estimate, sign, sd, vlo, vup, tail, label) {
  mine <- matrix(mine, ncol = 2L)
  oracle <- matrix(oracle, ncol = 2L)
  for (j in seq_len(nrow(mine))) {
    mu <- sort(sign[j] * mine[j, ])
    t <- sign[j] * estimate[j]
    expect_equal(c(quadrature_tail(t, mu[1], sd[j], vlo[j], vup[j], TRUE),
                   quadrature_tail(t, mu[2], sd[j], vlo[j], vup[j], FALSE)),
                 c(tail, tail), tolerance = 1e-7, label = label)
  }
  z <- (sign * estimate - sign * mine) / sd
  exact <- is.finite(oracle) & z <= 5
  expect_lt(max(c(0, (abs(mine - oracle) / sd)[exact])), 1e-6, label = label)
  sum(exact)
}

# The one-step estimate on the active set at the lasso coefficients b, from
# coxph's variance there: b + V (lambda * sign(b)).
one_step <- function(fit_coxph, b, lambda) {
  as.numeric(b + fit_coxph$var %*% (lambda * sign(b)))
}

test_that("selective inference equals fixedLassoInf(family = 'cox') on the same beta, lambda and x", {
  skip_if_not_installed("selectiveInference")
  f <- selective_fixture()
  cases <- list(list(standardize = FALSE, level = 0.95, k = 8),
                list(standardize = FALSE, level = 0.9, k = 14),
                list(standardize = TRUE, level = 0.95, k = 11))
  for (cs in cases) {
    label <- sprintf("standardize = %s, level %g, level index %d", cs$standardize,
                     cs$level, cs$k)
    fit <- velkan(f$x, f$y, standardize = cs$standardize, nlambda = 25, thresh = 1e-13)
    s <- fit$lambda[cs$k]
    b <- as.numeric(fit$beta[, cs$k])
    active <- which(b != 0)
    # the oracle checks the optimality conditions; check them first in plain R
    # from coxph's score at b: |score_j| = n s d_j on the active set
    d <- if (cs$standardize) unname(fit$scale) else rep(1, f$p)
    cx <- survival::coxph(f$y ~ f$x, ties = "breslow", init = b,
                          control = survival::coxph.control(iter.max = 0))
    score <- colSums(residuals(cx, type = "score"))
    expect_lt(max(abs(score[active] / (f$n * s * d[active]) - sign(b[active]))), 1e-4)
    if (length(active) < f$p)
      expect_lt(max(abs(score[-active] / (f$n * s * d[-active]))), 1)
    expect_gte(length(active), 3L)
    # fixedLassoInf works on the x given: the standardised fit is the lasso of
    # x / d with coefficients b * d, and its intervals are those of b * d
    xo <- sweep(f$x, 2L, d, "/")
    orc <- suppressWarnings(selectiveInference::fixedLassoInf(
      xo, f$y[, 1], b * d, f$n * s, family = "cox", status = f$y[, 2],
      alpha = 1 - cs$level))
    res <- infer_selective(fit, s, level = cs$level)
    expect_identical(res$term, colnames(f$x)[orc$vars], label = label)
    expect_lt(max(abs(attr(res, "p_one_sided") - orc$pv)), 1e-6, label = label)
    expect_lt(max(abs(res$p.value - 2 * pmin(orc$pv, 1 - orc$pv))), 1e-6, label = label)
    expect_equal(unname(attr(res, "vlo")), orc$vlo / d[active], tolerance = 1e-6,
                 label = label)
    expect_equal(unname(attr(res, "vup")), orc$vup / d[active], tolerance = 1e-6,
                 label = label)
    expect_equal(res$std.error, unname(orc$sd) / d[active], tolerance = 1e-6, label = label)
    # its intervals from its own pivot on a fine grid, and its default coarse
    # grid, which widens each end outwards by at most one step of 0.0204 sd
    cxa <- survival::coxph(f$y ~ xo[, active], init = b[active] * d[active],
                           control = survival::coxph.control(iter.max = 0))
    bbar <- one_step(cxa, b[active] * d[active], f$n * s)
    sg <- sign(b[active])
    fine <- t(vapply(seq_along(active), function(j)
      oracle_interval(sg[j] * bbar[j], orc$sd[j], orc$vlo[j], orc$vup[j], sg[j], cs$level),
      numeric(2))) / d[active]
    mine <- cbind(res$conf.low, res$conf.high)
    exact <- check_ends(mine, fine, res$estimate, sg, res$std.error, attr(res, "vlo"),
                        attr(res, "vup"), (1 - cs$level) / 2, label)
    expect_gte(exact, length(active), label = label)
    # fixedLassoInf's own coarse grid moves each end outwards by at most one
    # step of 200 / 99^2 sd
    step <- 200 / 99 / 99 * res$std.error
    slack <- 1e-3 * res$std.error
    ok <- is.finite(orc$ci)
    lo <- orc$ci[, 1] / d[active]
    hi <- orc$ci[, 2] / d[active]
    expect_true(all((lo <= res$conf.low + slack & lo >= res$conf.low - step - slack)[ok[, 1]]),
                label = label)
    expect_true(all((hi >= res$conf.high - slack & hi <= res$conf.high + step + slack)[ok[, 2]]),
                label = label)
    expect_equal(res$estimate, unname(bbar) / d[active], tolerance = 1e-8, label = label)
    expect_equal(res$statistic, res$estimate / res$std.error)
  }
})

test_that("weights, strata, offsets, (start, stop] rows and Efron ties enter through the fit's own likelihood", {
  skip_if_not_installed("selectiveInference")
  f <- selective_fixture(n = 180, p = 6, seed = 8)
  set.seed(21)
  w <- rexp(f$n) + 0.2
  h <- sample(1:3, f$n, TRUE)
  o <- rnorm(f$n, sd = 0.3)
  tied <- survival::Surv(ceiling(f$y[, 1] * 4) / 4, f$y[, 2])
  start <- pmin(runif(f$n, 0, 0.5), tied[, 1] / 2)
  counting <- survival::Surv(start, tied[, 1], tied[, 2])
  pf <- c(1, 0.5, 2, 1, 0, 1)
  cases <- list(
    list(label = "weights", y = f$y, args = list(weights = w, standardize = FALSE)),
    list(label = "strata and offset, standardised", y = f$y,
         args = list(strata = h, offset = o, standardize = TRUE)),
    list(label = "(start, stop], Efron ties, weights", y = counting,
         args = list(weights = w, ties = "efron", standardize = FALSE)),
    list(label = "penalty factors with a free covariate", y = tied,
         args = list(penalty_factor = pf, ties = "efron", standardize = TRUE)))
  for (cs in cases) {
    fit <- do.call(velkan, c(list(f$x, cs$y, nlambda = 20, thresh = 1e-13), cs$args))
    k <- 9
    s <- fit$lambda[k]
    b <- as.numeric(fit$beta[, k])
    active <- which(b != 0)
    expect_gte(length(active), 3L)
    wts <- if (is.null(cs$args$weights)) rep(1, f$n) else w
    d <- if (cs$args$standardize) unname(fit$scale) else rep(1, f$p)
    pen <- if (is.null(cs$args$penalty_factor)) rep(1, f$p) else pf / mean(pf)
    lambda <- sum(wts) * s * pen * d
    # coxph at the fit's coefficients, with the same settings
    cx <- coxph_fixed(cs$y, f$x, b, wts, cs$args$strata, cs$args$offset, fit$ties)
    score <- colSums(wts * residuals(cx, type = "score"))
    pa <- active[pen[active] > 0]
    expect_lt(max(abs(score[pa] / lambda[pa] - sign(b[pa]))), 1e-4, label = cs$label)
    cxa <- coxph_fixed(cs$y, f$x[, active], b[active], wts, cs$args$strata,
                       cs$args$offset, fit$ties)
    V <- cxa$var
    bbar <- one_step(cxa, b[active], lambda[active])
    sg <- sign(b[active])
    # the sign constraints of the penalised active covariates, A bbar <= c
    rows <- which(pen[active] > 0)
    A <- -diag(sg, length(sg))[rows, , drop = FALSE]
    cc <- -(sg * (V %*% (lambda[active] * sg)))[rows]
    res <- infer_selective(fit, s)
    expect_equal(res$estimate, bbar, tolerance = 1e-8, label = cs$label)
    expect_equal(res$std.error, sqrt(diag(V)), tolerance = 1e-8, label = cs$label)
    exact <- 0
    for (j in seq_along(active)) {
      eta <- replace(numeric(length(active)), j, sg[j])
      lim <- selectiveInference:::TG.limits(bbar, A, cc, eta, V)
      pv <- selectiveInference:::TG.pvalue.base(lim)$pv
      ci <- selectiveInference:::TG.interval.base(lim, alpha = 0.05, griddepth = 5,
                                                  flip = sg[j] < 0)$int
      lab <- paste(cs$label, colnames(f$x)[active[j]])
      expect_equal(attr(res, "vlo")[[j]], lim$vlo, tolerance = 1e-8, label = lab)
      expect_equal(attr(res, "vup")[[j]], lim$vup, tolerance = 1e-8, label = lab)
      expect_lt(abs(attr(res, "p_one_sided")[[j]] - pv), 1e-6, label = lab)
      exact <- exact + check_ends(c(res$conf.low[j], res$conf.high[j]), ci, res$estimate[j],
                                  sg[j], res$std.error[j], lim$vlo, lim$vup, 0.025, lab)
    }
    expect_gte(exact, length(active), label = cs$label)
  }
})

test_that("integer case weights (zeros among them) give the inference of the rows repeated", {
  f <- selective_fixture(n = 120, p = 5, seed = 5)
  set.seed(2)
  w <- sample(0:3, f$n, TRUE)
  rep_rows <- rep(seq_len(f$n), w)
  fw <- velkan(f$x, f$y, weights = w, nlambda = 15, thresh = 1e-13)
  fr <- velkan(f$x[rep_rows, ], f$y[rep_rows], lambda = fw$lambda, thresh = 1e-13)
  a <- infer_selective(fw, fw$lambda[8])
  b <- infer_selective(fr, fw$lambda[8])
  expect_gte(nrow(a), 2L)
  expect_equal(a[, -1], b[, -1], tolerance = 1e-5)
})

test_that("a level off the fitted grid is refitted, and a sparse x gives the dense result", {
  f <- selective_fixture(seed = 4)
  fit <- velkan(f$x, f$y, nlambda = 20, thresh = 1e-13)
  s <- sqrt(fit$lambda[8] * fit$lambda[9])
  on_grid <- velkan(f$x, f$y, lambda = c(fit$lambda[1:8], s), thresh = 1e-13)
  a <- infer_selective(fit, s)
  b <- infer_selective(on_grid, s)
  expect_lt(attr(a, "kkt")[["active"]], 1e-4)
  expect_lte(attr(a, "kkt")[["inactive"]], 0)
  expect_equal(a, b, tolerance = 1e-6)
  sp <- velkan(Matrix::Matrix(f$x, sparse = TRUE), f$y, nlambda = 20, thresh = 1e-13)
  expect_equal(infer_selective(sp, fit$lambda[8]), infer_selective(fit, fit$lambda[8]),
               tolerance = 1e-6)
})

test_that("above the largest level: no rows, or the Wald inference of the free covariates", {
  f <- selective_fixture(seed = 6)
  fit <- velkan(f$x, f$y, nlambda = 10)
  for (s in c(fit$lambda[1], 3 * fit$lambda[1])) {
    res <- infer_selective(fit, s)
    expect_identical(nrow(res), 0L)
    expect_named(res, c("term", "estimate", "std.error", "statistic", "p.value",
                        "conf.low", "conf.high"))
    expect_identical(attr(res, "s"), s)
  }
  # a covariate without L1 penalty is in the model at any level; with no
  # penalised covariate selected it is unconstrained: coxph's Wald inference
  free <- velkan(f$x, f$y, penalty_factor = c(0, rep(1, f$p - 1)), nlambda = 10,
                 thresh = 1e-13)
  res <- infer_selective(free, 2 * free$lambda[1])
  cx <- summary(survival::coxph(f$y ~ f$x[, 1], ties = "breslow"))
  expect_identical(res$term, "v1")
  expect_equal(res$estimate, cx$coefficients[, "coef"], tolerance = 1e-6)
  expect_equal(res$std.error, cx$coefficients[, "se(coef)"], tolerance = 1e-6)
  expect_equal(res$p.value, cx$coefficients[, "Pr(>|z|)"], tolerance = 1e-6)
  expect_equal(c(res$conf.low, res$conf.high), log(unname(cx$conf.int[, 3:4])),
               tolerance = 1e-6)
})

test_that("fits the construction does not hold for are refused, naming why", {
  f <- selective_fixture(n = 100, p = 4, seed = 7)
  fit <- velkan(f$x, f$y, nlambda = 10)
  expect_error(infer_selective(velkan(f$x, f$y, alpha = 0.5, nlambda = 10), 0.01),
               "lasso fit \\(alpha = 1\\), not alpha = 0.5")
  expect_error(infer_selective(velkan(f$x, f$y, lower_limits = 0, nlambda = 10), 0.01),
               "without box limits")
  expect_error(infer_selective(cv_velkan(f$x, f$y, nfolds = 3, nlambda = 10), 0.01),
               "whole-sample \"velkan\" fit")
  expect_error(infer_selective(fit), "'s' must be given")
  expect_error(infer_selective(fit, fit$lambda[2:3]), "'s' must be a single")
  expect_error(infer_selective(fit, fit$lambda[2], level = 95), "'level'")
  expect_error(infer_selective(fit, fit$lambda[2], conf = 0.9), "does not use the argument 'conf'")
})

test_that("truncated-Gaussian tails stay accurate where the plain ratio underflows", {
  tails <- Velkan:::tnorm_tails
  # the Mills ratio Q(x) / phi(x) by its asymptotic series (relative error
  # below 1e-11 for x >= 20)
  mills <- function(x) 1 / x - 1 / x^3 + 3 / x^5 - 15 / x^7 + 105 / x^9 - 945 / x^11
  cases <- list(c(t = 25.02, a = 25, b = Inf), c(t = 40.1, a = 40, b = 41),
                c(t = 60, a = 59.5, b = Inf))
  for (cs in cases) {
    t <- cs[["t"]]; a <- cs[["a"]]; b <- cs[["b"]]
    q <- function(x) if (is.finite(x)) exp(-(x^2 - a^2) / 2) * mills(x) else 0
    upper <- (q(t) - q(b)) / (q(a) - q(b))
    expect_equal(exp(tails(t, 0, 1, a, b)[["upper"]]), upper, tolerance = 1e-9)
    expect_equal(exp(tails(t, 0, 1, a, b)[["lower"]]), 1 - upper, tolerance = 1e-9)
    # mirrored into the lower tail, and on another location and scale
    expect_equal(exp(tails(-t, 0, 1, -b, -a)[["lower"]]), upper, tolerance = 1e-9)
    expect_equal(exp(tails(3 + 2 * t, 3, 2, 3 + 2 * a, 3 + 2 * b)[["upper"]]), upper,
                 tolerance = 1e-9)
  }
  # where the plain ratio holds, it is the same
  for (cs in list(c(0.3, -0.5, 1.2), c(-1, -2, Inf), c(2, -Inf, 2.5))) {
    plain <- (pnorm(cs[3]) - pnorm(cs[1])) / (pnorm(cs[3]) - pnorm(cs[2]))
    expect_equal(exp(tails(cs[1], 0, 1, cs[2], cs[3])[["upper"]]), plain, tolerance = 1e-12)
  }
})

test_that("truncated-Gaussian intervals invert the pivot, far into the tails", {
  tails <- Velkan:::tnorm_tails
  interval <- Velkan:::tnorm_interval
  # untruncated: the Wald interval
  expect_equal(interval(1.3, 0.5, -Inf, Inf, 0.025), 1.3 + c(-1, 1) * qnorm(0.975) * 0.5,
               tolerance = 1e-10)
  # the estimate close to the lower edge of its interval puts the lower end
  # of the confidence interval many standard deviations below, where the
  # pivot's numerator and denominator underflow in double precision
  for (cs in list(c(t = 2.001, a = 2, b = Inf), c(t = 0.5, a = 0.49, b = 0.8),
                  c(t = -3.999, a = -Inf, b = -3.99))) {
    ci <- interval(cs[["t"]], 1, cs[["a"]], cs[["b"]], 0.05)
    expect_true(all(is.finite(ci)))
    expect_gt(max(abs(ci - cs[["t"]])), 50)
    expect_equal(exp(tails(cs[["t"]], ci[1], 1, cs[["a"]], cs[["b"]])[["upper"]]), 0.05,
                 tolerance = 1e-8)
    expect_equal(exp(tails(cs[["t"]], ci[2], 1, cs[["a"]], cs[["b"]])[["lower"]]), 0.05,
                 tolerance = 1e-8)
  }
  # at the edge itself the end is infinite
  expect_identical(interval(2, 1, 2, Inf, 0.05)[1], -Inf)
})

test_that("under the null the selective p-values are uniform and the intervals cover", {
  # one true effect among ten independent covariates, the level fixed in
  # advance; the targets are the coefficients of the selected model (0.5 for
  # the true effect, 0 for the others, the covariates being independent)
  set.seed(42)
  n <- 200
  p <- 10
  pv <- cover <- NULL
  for (r in seq_len(300)) {
    x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
    t <- rexp(n, exp(0.5 * x[, 1]))
    cens <- rexp(n, 0.5)
    y <- survival::Surv(pmin(t, cens), as.numeric(t <= cens))
    fit <- velkan(x, y, lambda = c(0.2, 0.1, 0.05, 0.03), thresh = 1e-12)
    res <- infer_selective(fit, 0.03)
    pv <- c(pv, res$p.value[res$term != "x1"])
    truth <- ifelse(res$term == "x1", 0.5, 0)
    cover <- c(cover, res$conf.low <= truth & truth <= res$conf.high)
  }
  # binomial limits of 4 standard errors
  near <- function(rate, m, target) abs(rate - target) <= 4 * sqrt(target * (1 - target) / m)
  expect_gt(length(pv), 1000)
  for (a in c(0.05, 0.2, 0.5)) expect_true(near(mean(pv < a), length(pv), a), label = a)
  expect_true(near(mean(cover), length(cover), 0.95))
})
