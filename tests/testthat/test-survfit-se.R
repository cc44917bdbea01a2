# Standard errors and bands of the survival curves of a level: the
# model-based ones are survfit.coxph's for the coxph model held at the
# level's coefficients; the bootstrap bands are the percentiles of the
# curves of the resampled fits.

# The new rows of the survfit tests, with their offsets and strata.
se_newrows <- function(d) {
  nx <- d$x[c(1, 5, 9), ]
  nx[3, ] <- nx[3, ] + 0.5
  list(x = nx, offset = c(0.1, -0.2, 0), strata = c("a", "b", "c"))
}

test_that("se.fit gives survfit.coxph's standard errors and limits, in every setting", {
  d <- resid_data()
  nw <- se_newrows(d)
  cases <- resid_cases()
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    f <- resid_fit(d, case)
    # coxph reports the robust variance for non-integer case weights; its
    # model variance (naive.var) is the one of the curves here
    oracle <- f$oracle
    if (!is.null(oracle$naive.var)) oracle$var <- oracle$naive.var
    nd <- data.frame(off = nw$offset, st = nw$strata)
    nd$xa <- nw$x[, f$beta != 0, drop = FALSE]
    for (ct in c("log", "log-log", "plain", "logit", "arcsin")) {
      lab <- paste(ct, "with", resid_label(case))
      sf <- survfit(f$fit, newx = nw$x, s = f$s, se.fit = TRUE, conf.type = ct,
                    conf.int = 0.9, newoffset = if (case$offset) nw$offset,
                    newstrata = if (case$strata) nw$strata)
      ref <- survival::survfit(oracle, newdata = nd, se.fit = TRUE, conf.type = ct,
                               conf.int = 0.9)
      expect_equal(sf$time, ref$time, label = lab)
      expect_lt(max(abs(sf$surv - ref$surv)), 1e-8, label = lab)
      expect_lt(max(abs(sf$std.err - ref$std.err)), 1e-8, label = lab)
      expect_lt(max(abs(sf$std.chaz - ref$std.chaz)), 1e-8, label = lab)
      expect_identical(unname(is.na(sf$lower)), unname(is.na(unclass(ref$lower))), label = lab)
      expect_lt(max(abs(sf$lower - ref$lower), na.rm = TRUE), 1e-8, label = lab)
      expect_lt(max(abs(sf$upper - ref$upper), na.rm = TRUE), 1e-8, label = lab)
      expect_identical(sf$conf.type, ct)
    }
  }
  # the survival package reads the limits
  sm <- summary(sf, times = c(5, 10))
  expect_false(is.null(sm$lower))
})

test_that("the relaxed refit's curves carry the standard errors of coxph on the selected covariates", {
  d <- resid_data()
  y <- survival::Surv(d$time, d$status)
  set.seed(4)
  rcv <- cv_velkan(d$x, y, nfolds = 5, relax = TRUE, gamma = c(0, 0.5, 1), ties = "efron")
  b <- coef(rcv, s = "lambda_min", gamma = 0)[, 1]
  xa <- d$x[, b != 0, drop = FALSE]
  nd <- data.frame(row.names = 1:3)
  nd$xa <- d$x[1:3, b != 0, drop = FALSE]
  sf <- survfit(rcv, s = "lambda_min", gamma = 0, newx = d$x[1:3, ], se.fit = TRUE)
  held <- survival::coxph(y ~ xa, init = unname(b[b != 0]),
                          control = survival::coxph.control(iter.max = 0))
  ref <- survival::survfit(held, newdata = nd)
  expect_lt(max(abs(sf$std.err - ref$std.err)), 1e-8)
  expect_lt(max(abs(sf$lower - ref$lower)), 1e-8)
  # and the refit is coxph's own maximum: the same curves to its accuracy
  mle <- survival::survfit(survival::coxph(y ~ xa), newdata = nd)
  expect_lt(max(abs(sf$std.err - mle$std.err)), 1e-6)
})

test_that("a stratified formula fit gives each curve its stratum's standard errors", {
  d <- survival::pbc[1:250, c("time", "status", "age", "bili", "albumin", "sex")]
  d$status <- as.numeric(d$status == 2)
  strata <- survival::strata
  fit <- velkan(survival::Surv(time, status) ~ age + log(bili) + albumin + strata(sex),
                data = d, ties = "efron")
  s <- min(fit$lambda)
  b <- coef(fit, s = s)[, 1]
  held <- survival::coxph(survival::Surv(time, status) ~ age + log(bili) + albumin +
                            strata(sex), data = d, init = unname(b),
                          control = survival::coxph.control(iter.max = 0))
  sf <- survfit(fit, newdata = d[c(2, 3, 7), ], s = s, se.fit = TRUE)
  ref <- survival::survfit(held, newdata = d[c(2, 3, 7), ])
  expect_identical(unname(sf$strata), unname(ref$strata))
  expect_lt(max(abs(sf$std.err - ref$std.err)), 1e-8)
  expect_lt(max(abs(sf$upper - ref$upper), na.rm = TRUE), 1e-8)
  # cross-validated fits pass se.fit on
  set.seed(1)
  cv <- cv_velkan(survival::Surv(time, status) ~ age + log(bili) + albumin, data = d,
                  nfolds = 4)
  one <- survfit(cv, newdata = d[2, ], s = "lambda_min", se.fit = TRUE)
  ref <- survfit(cv$fit, newdata = d[2, ], s = cv$lambda_min, se.fit = TRUE)
  expect_identical(one$std.err, ref$std.err)
})

test_that("bootstrap bands are the percentiles of the resampled fits' curves, on any plan", {
  d <- resid_data(n = 80)
  y <- survival::Surv(d$time, d$status)
  pf <- c(1, 1, 0.5, 1, 2)
  fit <- velkan(d$x, y, nlambda = 20, penalty_factor = pf, ties = "efron")
  s <- fit$lambda[12]
  nx <- d$x[1:2, ]
  set.seed(7)
  sf <- survfit(fit, newx = nx, s = s, bootstrap = 6, conf.int = 0.8)
  expect_identical(sf$conf.type, "bootstrap")
  expect_identical(sf$bootstrap$failed, 0L)
  # by hand: the same fit on each resample, its curves at the fit's times
  curves <- vapply(sf$bootstrap$rows, function(r) {
    refit <- velkan(d$x[r, ], y[r], lambda = fit$lambda, penalty_factor = pf, ties = "efron")
    predict(refit, newx = nx, s = s, type = "survival", times = sf$time)
  }, matrix(0, 2, length(sf$time)))
  for (i in 1:2) {
    expect_equal(sf$bootstrap$surv[[i]], curves[i, , ], tolerance = 1e-12, ignore_attr = TRUE)
    q <- apply(curves[i, , ], 1, stats::quantile, c(0.1, 0.9), names = FALSE)
    expect_equal(sf$lower[, i], q[1, ], tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(sf$upper[, i], q[2, ], tolerance = 1e-12, ignore_attr = TRUE)
  }
  # subjects: the rows of an id are drawn together
  id <- rep(1:40, each = 2)
  set.seed(8)
  sid <- survfit(fit, newx = nx, s = s, bootstrap = 3, id = id)
  for (r in sid$bootstrap$rows) expect_identical(r[c(TRUE, FALSE)] + 1L, r[c(FALSE, TRUE)])
  # the resamples are drawn before dispatch: another plan gives the same bands
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  started <- tryCatch({
    future::plan(future::multisession, workers = 2)
    TRUE
  }, error = function(e) FALSE)
  skip_if_not(started, "plan(multisession) could not start")
  set.seed(7)
  expect_identical(survfit(fit, newx = nx, s = s, bootstrap = 6, conf.int = 0.8)$lower,
                   sf$lower)
})

test_that("bootstrap_cv repeats the cross-validation and its choice on every resample", {
  d <- resid_data(n = 80)
  y <- survival::Surv(d$time, d$status)
  set.seed(3)
  cv <- cv_velkan(d$x, y, nfolds = 4, nlambda = 20)
  set.seed(5)
  sf <- survfit(cv, newx = d$x[1:2, ], bootstrap = 3, bootstrap_cv = TRUE)
  expect_true(sf$bootstrap$cv)
  b <- 2
  r <- sf$bootstrap$rows[[b]]
  fold <- sf$bootstrap$foldid[[b]]
  # the copies of a row share a fold
  expect_true(all(tapply(fold, r, function(f) length(unique(f))) == 1L))
  again <- cv_velkan(d$x[r, ], y[r], foldid = fold, lambda = cv$lambda)
  expect_equal(sf$bootstrap$surv[[1]][, b],
               predict(again, d$x[1:2, ], type = "survival", times = sf$time)[1, ],
               tolerance = 1e-12, ignore_attr = TRUE)
  # the point curves are those of the level chosen on all the data
  expect_equal(sf$surv, survfit(cv, newx = d$x[1:2, ])$surv)
  expect_error(survfit(cv, newx = d$x[1:2, ], bootstrap_cv = TRUE),
               "'bootstrap' must be given (resamples) with 'bootstrap_cv'", fixed = TRUE)
  expect_error(survfit(cv, newx = d$x[1:2, ], bootstrap = 3, bootstrap_cv = TRUE, se.fit = TRUE),
               "'bootstrap' and 'se.fit' give two kinds of limits", fixed = TRUE)
  expect_error(survfit(cv, newx = d$x[1:2, ], bootstrap_cv = NA), "'bootstrap_cv'")
})

test_that("standard errors and bands refuse what they cannot give", {
  d <- resid_data(n = 80)
  y <- survival::Surv(d$time, d$status)
  fit <- velkan(d$x, y, nlambda = 20)
  s <- fit$lambda[12]
  expect_error(survfit(fit, d$x[1:2, ], s = s, se.fit = TRUE, bootstrap = 5),
               "'bootstrap' and 'se.fit' give two kinds of limits", fixed = TRUE)
  expect_error(survfit(fit, d$x[1:2, ], s = s, id = 1:80), "'id'")
  expect_error(survfit(fit, d$x[1:2, ], s = s, se.fit = TRUE, conf.int = 95), "'conf.int'")
  expect_error(survfit(fit, d$x[1:2, ], s = s, se.fit = TRUE, conf.type = "wide"),
               "'conf.type'")
  expect_error(survfit(fit, d$x[1:2, ], s = s, se.fit = "yes"), "'se.fit'")
  expect_error(survfit(fit, d$x[1:2, ], s = s, bootstrap = 1),
               "'bootstrap' must be 0 (no bootstrap) or at least 2 resamples", fixed = TRUE)
  expect_error(survfit(fit, d$x[1:2, ], s = s, bootstrap = 3, id = 1:3), "'id'")
  # the null model: the curve's own variance alone, as coxph(y ~ 1) gives it
  null <- survfit(fit, d$x[1:2, ], s = fit$lambda[1], se.fit = TRUE)
  ref <- survival::survfit(survival::coxph(y ~ 1, ties = "breslow"))
  expect_lt(max(abs(null$std.err[, 2] - ref$std.err)), 1e-8)
  rfit <- velkan(d$x, y, nlambda = 20, relax = TRUE)
  expect_error(survfit(rfit, d$x[1:2, ], s = s, bootstrap = 3), "relaxed")
})
