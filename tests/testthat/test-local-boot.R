# Bootstrap bands of local fits: the bands against velkan_local() refitted
# by hand on the same resamples, subjects resampled whole, coverage of a
# constant effect, a sign-changing effect, and the argument checks.

local_boot_data <- function(n, beta_z, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("a", "b")))
  z <- runif(n, -1, 1)
  time <- rexp(n, exp(beta_z(z) * x[, 1] + 0.3 * x[, 2]))
  cens <- rexp(n, 0.3)
  list(x = x, z = z, y = survival::Surv(pmin(time, cens), as.numeric(time <= cens)))
}

# Bands against the percentiles of coefficients refitted by hand: by_hand
# is covariates x z x resamples, estimate covariates x z.
expect_band_by_hand <- function(band, by_hand, estimate, level) {
  probs <- c((1 - level) / 2, (1 + level) / 2)
  for (j in seq_len(nrow(estimate))) {
    q <- apply(by_hand[j, , , drop = FALSE][1, , ], 1, quantile, probs = probs)
    mine <- band[band$covariate == rownames(estimate)[j], ]
    expect_equal(mine$lower, unname(q[1, ]), tolerance = 1e-10)
    expect_equal(mine$upper, unname(q[2, ]), tolerance = 1e-10)
    expect_equal(mine$estimate, unname(estimate[j, ]), tolerance = 1e-14)
  }
}

test_that("bands are the percentiles of velkan_local() refitted on the same resamples", {
  d <- local_boot_data(150, function(z) 0.5 + 0 * z, seed = 1)
  id <- rep(seq_len(75), each = 2)
  set.seed(2)
  lf <- velkan_local(d$x, d$y, z = d$z, z0 = c(-0.5, 0, 0.5), bandwidth = 0.8, alpha = 0.5,
                     nlambda = 8, bootstrap = 7, id = id)
  boot <- lf$bootstrap
  expect_length(boot$rows, 7)
  for (rows in boot$rows) {
    # whole subjects, as many as there are
    expect_true(all(table(id[rows]) %% 2 == 0))
    expect_length(rows, 150)
  }
  s <- lf$lambda[6]
  zz <- c(-0.5, -0.2, 0.4)
  by_hand <- vapply(boot$rows, function(r) {
    fb <- velkan_local(d$x[r, ], d$y[r], z = d$z[r], z0 = lf$z0, bandwidth = lf$bandwidth,
                       alpha = 0.5, lambda = lf$lambda)
    coef(fb, z = zz, s = s)
  }, matrix(0, 2, 3))
  band <- confint(lf, s = s, z = zz, level = 0.8)
  expect_band_by_hand(band, by_hand, coef(lf, z = zz, s = s), 0.8)
  expect_true(all(band$nboot == 7))
  expect_identical(confint(lf, parm = "b", s = s)$covariate, rep("b", 3))
})

test_that("a resample draws subjects with replacement and carries their rows' weights, offsets and strata", {
  d <- local_boot_data(160, function(z) 0.6 + 0 * z, seed = 21)
  id <- rep(seq_len(80), each = 2)
  set.seed(22)
  w <- runif(160, 0.2, 3)
  off <- rnorm(160, sd = 0.5)
  st <- rep(rep(c("p", "q"), each = 2), 40)          # one stratum per subject
  args <- list(z0 = c(-0.4, 0.4), bandwidth = 0.9, nlambda = 6, alpha = 0.7)
  set.seed(23)
  lf <- do.call(velkan_local, c(list(d$x, d$y, z = d$z, bootstrap = 5, id = id, weights = w,
                                     offset = off, strata = st), args))
  boot <- lf$bootstrap
  for (r in boot$rows) {
    # 80 subjects drawn, each with both its rows, some of them more than once
    subjects <- id[r][c(TRUE, FALSE)]
    expect_identical(id[r][c(FALSE, TRUE)], subjects)
    expect_length(subjects, 80)
    expect_lt(length(unique(subjects)), 80)
  }
  refit <- function(r, keep = c("weights", "offset", "strata")) {
    per_row <- list(weights = w[r], offset = off[r], strata = st[r])[keep]
    do.call(velkan_local, c(list(d$x[r, ], d$y[r], z = d$z[r], lambda = lf$lambda),
                            per_row, args[c("z0", "bandwidth", "alpha")]))
  }
  for (b in seq_along(boot$rows)) {
    by_hand <- refit(boot$rows[[b]])
    for (m in 1:2)
      expect_equal(boot$beta[[b]][[m]], by_hand$beta[[m]], tolerance = 1e-14,
                   label = sprintf("resample %d, centre %d", b, m))
  }
  # the same through a formula (strata() and offset() terms, weights and id
  # in the data) and through a stratified response of glmnet
  frame <- data.frame(d$x, time = d$y[, 1], status = d$y[, 2], z = d$z, w = w, off = off,
                      st = st, id = id)
  set.seed(24)
  lf_formula <- velkan_local(Surv(time, status) ~ a + b + strata(st) + offset(off),
                             data = frame, z = z, weights = w, id = id, bootstrap = 2,
                             z0 = args$z0, bandwidth = args$bandwidth, nlambda = args$nlambda,
                             alpha = args$alpha)
  expect_equal(lf_formula$lambda, lf$lambda, tolerance = 1e-15)
  refits <- list(formula = lf_formula$bootstrap)
  if (requireNamespace("glmnet", quietly = TRUE)) {
    set.seed(25)
    refits$stratifySurv <- do.call(velkan_local, c(list(d$x, glmnet::stratifySurv(d$y, st),
                                                        z = d$z, bootstrap = 2, id = id,
                                                        weights = w, offset = off), args))$bootstrap
  }
  for (nm in names(refits)) for (b in 1:2) {
    by_hand <- refit(refits[[nm]]$rows[[b]])
    for (m in 1:2)
      expect_equal(refits[[nm]]$beta[[b]][[m]], by_hand$beta[[m]], tolerance = 1e-14,
                   label = sprintf("%s, resample %d, centre %d", nm, b, m))
  }
  # each of the three settings changes the fit: none of them may be dropped
  r <- boot$rows[[1]]
  for (drop in c("weights", "offset", "strata")) {
    other <- refit(r, setdiff(c("weights", "offset", "strata"), drop))
    expect_gt(max(abs(as.matrix(other$beta[[1]]) - as.matrix(boot$beta[[1]][[1]]))), 1e-3,
              label = drop)
  }
})

test_that("the bands of a constant effect cover it at about the nominal rate", {
  reps <- 20
  covered <- vapply(seq_len(reps), function(r) {
    d <- local_boot_data(300, function(z) 0.5 + 0 * z, seed = 300 + r)
    lf <- velkan_local(d$x, d$y, z = d$z, z0 = 0, bandwidth = 1, lambda = c(0.1, 1e-4),
                       bootstrap = 30)
    b <- confint(lf, parm = "a", s = 1e-4, level = 0.9)
    b$lower <= 0.5 && b$upper >= 0.5
  }, logical(1))
  # nominal 0.9; 30 resamples make the band a little narrow
  expect_gte(mean(covered), 0.7)
})

test_that("the band of a sign-changing effect excludes zero at both ends", {
  d <- local_boot_data(500, function(z) 1.5 * z, seed = 5)
  set.seed(6)
  lf <- velkan_local(d$x, d$y, z = d$z, z0 = c(-0.8, 0, 0.8), bandwidth = 0.5,
                     lambda = c(0.1, 1e-3), bootstrap = 40)
  b <- confint(lf, parm = "a", s = 1e-3)
  expect_true(b$upper[1] < 0)
  expect_true(b$lower[3] > 0)
  expect_identical(b$excludes_zero[c(1, 3)], c(TRUE, TRUE))
  # the plot of the fit draws a panel per covariate: its band as a polygon,
  # the estimate along z, and the bar on zero where the band excludes zero
  calls <- drawn(plot(lf, s = 1e-3))
  expect_s3_class(attr(calls, "value"), "velkan_local_bands")
  all_bands <- confint(lf, s = 1e-3)
  polys <- calls_of(calls, "C_polygon")
  xy <- calls_of(calls, "C_plotXY")
  expect_length(polys, 2)
  for (j in 1:2) {
    bj <- all_bands[all_bands$covariate == c("a", "b")[j], ]
    expect_equal(polys[[j]]$args[[1]], c(bj$z, rev(bj$z)), tolerance = 0)
    expect_equal(polys[[j]]$args[[2]], c(bj$lower, rev(bj$upper)), tolerance = 0)
    # per panel: the empty frame, the estimate's line and points, the bar
    panel <- xy[4 * (j - 1) + 2:4]
    expect_equal(panel[[1]]$args[[1]]$y, bj$estimate, tolerance = 0)
    expect_equal(panel[[3]]$args[[1]]$y, ifelse(bj$excludes_zero, 0, NA), tolerance = 0)
  }
  expect_output(print(b), "95% pointwise bootstrap bands")
})

test_that("bad bootstrap settings get clear errors", {
  d <- local_boot_data(80, function(z) 0.5 + 0 * z, seed = 7)
  fit <- velkan_local(d$x, d$y, z = d$z, z0 = 0, bandwidth = 1, nlambda = 5)
  cases <- list(
    list(quote(velkan_local(d$x, d$y, z = d$z, bandwidth = 1, bootstrap = 1)),
         "'bootstrap' must be 0 \\(no bootstrap\\) or at least 2"),
    list(quote(velkan_local(d$x, d$y, z = d$z, bandwidth = 1, bootstrap = 2.5)),
         "'bootstrap' must be a single whole number"),
    list(quote(velkan_local(d$x, d$y, z = d$z, z0 = 0, bandwidth = 1, nlambda = 3,
                            bootstrap = 2, id = 1:3)), "'id' must hold one value per observation \\(80\\), not 3"),
    list(quote(confint(fit)), "the fit has no bootstrap resamples"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  set.seed(1)
  fit <- velkan_local(d$x, d$y, z = d$z, z0 = 0, bandwidth = 1, nlambda = 5, bootstrap = 3)
  expect_error(confint(fit, level = 95), "'level' must be a single number in \\(0, 1\\)")
  expect_error(confint(fit, parm = "c"), "'parm' names no covariate of the fit: c")
  expect_error(confint(fit, s = 0.1, extra = 1), "unknown arguments")
})

test_that("bands of a cross-validated local fit take each centre's chosen level", {
  d <- local_boot_data(150, function(z) 0.8 * z, seed = 3)
  id <- rep(seq_len(75), each = 2)
  set.seed(4)
  cv <- cv_velkan_local(d$x, d$y, z = d$z, z0 = c(-0.5, 0, 0.5), bandwidth = c(0.6, 1),
                        nlambda = 8, nfolds = 3, bootstrap = 6, id = id)
  fit <- cv$fit
  boot <- fit$bootstrap
  expect_length(boot$rows, 6)
  expect_true(all(vapply(boot$rows, function(r) all(table(id[r]) %% 2 == 0), NA)))
  b <- match(cv$bandwidth_min, cv$bandwidth)
  zz <- c(-0.5, -0.1, 0.5)
  for (s in c("lambda_1se", "lambda_min")) {
    chosen <- cv[[s]][, b]
    # every resample refitted at the chosen bandwidth and the fit's levels,
    # each centre read at its own chosen level, then interpolated along z
    by_hand <- vapply(boot$rows, function(r) {
      fb <- velkan_local(d$x[r, ], d$y[r], z = d$z[r], z0 = fit$z0, bandwidth = cv$bandwidth_min,
                         lambda = fit$lambda)
      at_centres <- vapply(seq_along(chosen), function(m)
        as.numeric(coef(fb, s = chosen[m], z = fit$z0[m])), numeric(2))
      t(apply(at_centres, 1, function(v) stats::approx(fit$z0, v, xout = zz)$y))
    }, matrix(0, 2, 3))
    band <- confint(cv, s = s, z = zz, level = 0.8)
    expect_equal(attr(band, "s"), chosen, ignore_attr = TRUE)
    expect_band_by_hand(band, by_hand, coef(cv, s = s, z = zz), 0.8)
  }
  # one numeric level for every centre is the velkan_local() band at that level
  s1 <- fit$lambda[5]
  expect_equal(confint(cv, s = s1)[, c("lower", "upper")],
               confint(fit, s = s1)[, c("lower", "upper")])
  expect_true(any(grepl("each centre's level", capture.output(print(band)))))

  plain <- cv_velkan_local(d$x, d$y, z = d$z, z0 = 0, bandwidth = 1, nlambda = 5, nfolds = 3)
  expect_error(confint(plain), "cv_velkan_local\\(\\.\\.\\., bootstrap = B\\)")
  expect_error(confint(cv, level = 2), "'level' must be a single number in \\(0, 1\\)")
  expect_error(confint(cv, s = "lambda_best"), "'s'")
})
