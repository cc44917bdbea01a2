# Residuals of a level: those of survival::coxph held at the level's
# coefficients on its active covariates, for every type and setting.

resid_types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta", "dfbetas",
                 "scaledsch")

test_that("every residual type is coxph's at the same coefficients, in every setting", {
  d <- resid_data()
  cases <- resid_cases()
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    f <- resid_fit(d, case)
    expect_gt(sum(f$beta != 0), 1)
    for (type in resid_types) {
      lab <- paste(type, "with", resid_label(case))
      mine <- residuals(f$fit, s = f$s, type = type)
      ref <- stats::residuals(f$oracle, type = type)
      expect_identical(dim(mine), dim(ref), label = lab)
      expect_lt(max(abs(unclass(mine) - unclass(ref))), 1e-8, label = lab)
      if (type == "schoenfeld") {
        expect_identical(rownames(mine), rownames(ref), label = lab)
        expect_identical(c(attr(mine, "strata")), c(attr(ref, "strata")), label = lab)
      }
    }
    # weighted and collapsed, as coxph weighs and sums them
    id <- rep(seq_len(40), length.out = nrow(d$x))
    for (type in c("martingale", "score", "dfbeta")) {
      lab <- paste(type, "weighted, collapsed, with", resid_label(case))
      mine <- residuals(f$fit, s = f$s, type = type, weighted = TRUE, collapse = id)
      ref <- stats::residuals(f$oracle, type = type, weighted = TRUE, collapse = id)
      expect_lt(max(abs(unclass(mine) - unclass(ref))), 1e-8, label = lab)
    }
  }
})

test_that("the variance behind dfbeta and scaledsch is coxph's inverse information", {
  d <- resid_data()
  case <- resid_cases()[16, ]
  f <- resid_fit(d, case)
  m <- Velkan:::level_model(f$fit, f$s)
  # with case weights coxph reports the robust variance, and keeps the
  # model's own (the one its residuals use) as naive.var
  expect_false(is.null(f$oracle$naive.var))
  expect_equal(unname(Velkan:::level_variance(m)), unname(f$oracle$naive.var),
               tolerance = 1e-10)
})

test_that("cross-validated and relaxed fits give the residuals of their chosen model", {
  d <- resid_data()
  y <- survival::Surv(d$time, d$status)
  set.seed(1)
  cv <- cv_velkan(d$x, y, nfolds = 5, ties = "efron")
  for (s in c("lambda_1se", "lambda_min"))
    expect_identical(residuals(cv, s = s, type = "score"),
                     residuals(cv$fit, s = cv[[s]], type = "score"))
  set.seed(1)
  rcv <- cv_velkan(d$x, y, nfolds = 5, relax = TRUE, gamma = c(0, 0.5, 1))
  b <- coef(rcv, s = "lambda_min", gamma = 0)[, 1]
  xa <- d$x[, b != 0, drop = FALSE]
  oracle <- survival::coxph(y ~ xa, ties = "breslow", init = unname(b[b != 0]),
                            control = survival::coxph.control(iter.max = 0))
  # gamma = 0 is the unpenalised refit of the active set: coxph's own fit
  expect_equal(unname(b[b != 0]), unname(coef(survival::coxph(y ~ xa, ties = "breslow"))),
               tolerance = 1e-6)
  for (type in c("martingale", "dfbeta", "scaledsch"))
    expect_lt(max(abs(unclass(residuals(rcv, s = "lambda_min", gamma = 0, type = type)) -
                        unclass(stats::residuals(oracle, type = type)))), 1e-8, label = type)
})

test_that("a formula fit gives residuals in the rows of its data, padded under na.exclude", {
  d <- survival::pbc[1:200, c("time", "status", "age", "bili", "albumin", "edema", "sex")]
  d$status <- as.numeric(d$status == 2)
  d$albumin[c(5, 17)] <- NA
  strata <- survival::strata
  fit <- velkan(survival::Surv(time, status) ~ age + log(bili) + albumin + factor(edema) +
                  strata(sex) + offset(0.01 * age), data = d, na.action = stats::na.exclude,
                ties = "efron")
  s <- min(fit$lambda)
  b <- coef(fit, s = s)[, 1]
  oracle <- survival::coxph(survival::Surv(time, status) ~ age + log(bili) + albumin +
                              factor(edema) + strata(sex) + offset(0.01 * age), data = d,
                            na.action = stats::na.exclude,
                            ties = "efron", init = unname(b),
                            control = survival::coxph.control(iter.max = 0))
  expect_true(all(b != 0))
  for (type in c("martingale", "deviance", "score", "dfbeta")) {
    mine <- residuals(fit, s = s, type = type)
    ref <- stats::residuals(oracle, type = type)
    expect_identical(NROW(mine), nrow(d), label = type)
    expect_identical(unname(which(is.na(if (is.matrix(mine)) mine[, 1] else mine))),
                     c(5L, 17L))
    expect_lt(max(abs(unclass(mine) - unclass(ref)), na.rm = TRUE), 1e-8, label = type)
  }
})

test_that("residuals refuse what they cannot give, naming the argument", {
  d <- resid_data()
  fit <- velkan(d$x, survival::Surv(d$time, d$status))
  expect_error(residuals(fit), "'s' must be given", fixed = TRUE)
  expect_error(residuals(fit, s = fit$lambda[1], type = "score"), "without covariates")
  # martingale residuals of the null model: every row's event less its hazard
  m0 <- residuals(fit, s = fit$lambda[1])
  ref <- stats::residuals(survival::coxph(survival::Surv(d$time, d$status) ~ 1,
                                                   ties = "breslow"))
  expect_lt(max(abs(m0 - ref)), 1e-8)
  expect_error(residuals(fit, s = 0.05, type = "pearson"), "'type'")
  expect_error(residuals(fit, s = 0.05, collapse = 1:3), "'collapse'")
  expect_error(residuals(fit, s = 0.05, type = "schoenfeld", collapse = seq_len(120)),
               "'collapse'")
  expect_error(residuals(fit, s = 0.05, weighted = NA), "'weighted'")
  expect_error(residuals(fit, s = 0.05, method = "x"), "does not use")
})

test_that("a sparse x gives the residuals of the same dense fit", {
  d <- resid_data()
  xs <- d$x
  xs[abs(xs) < 0.8] <- 0
  y <- survival::Surv(d$time, d$status)
  dense <- velkan(xs, y, ties = "efron")
  sparse <- velkan(Matrix::Matrix(xs, sparse = TRUE), y, ties = "efron")
  s <- dense$lambda[20]
  for (type in c("martingale", "score", "scaledsch"))
    expect_equal(residuals(sparse, s = s, type = type), residuals(dense, s = s, type = type),
                 tolerance = 1e-8, label = type)
})

test_that("rows of weight 0 change nothing for the others, as if they were left out", {
  # (coxph refuses them: the oracle is coxph without those rows)
  d <- resid_data()
  w <- d$weights
  zero <- c(3, 10, 20, 33, 50)
  w[zero] <- 0
  for (ties in c("breslow", "efron")) {
    y <- survival::Surv(d$start, d$time, d$status)
    fit <- velkan(d$x, y, weights = w, ties = ties, strata = d$strata)
    s <- fit$lambda[15]
    b <- coef(fit, s = s)[, 1]
    xa <- d$x[-zero, b != 0, drop = FALSE]
    st <- d$strata[-zero]
    strata <- survival::strata
    yk <- y[-zero]
    oracle <- survival::coxph(yk ~ xa + strata(st), weights = w[-zero], ties = ties,
                              init = unname(b[b != 0]),
                              control = survival::coxph.control(iter.max = 0))
    for (type in c("martingale", "score", "dfbeta")) {
      mine <- residuals(fit, s = s, type = type)
      mine <- if (is.matrix(mine)) mine[-zero, , drop = FALSE] else mine[-zero]
      expect_lt(max(abs(unclass(mine) - unclass(stats::residuals(oracle, type = type)))), 1e-8,
                label = paste(ties, type))
    }
    z <- velkan_zph(fit, s = s)
    zr <- survival::cox.zph(oracle, terms = FALSE)
    expect_lt(max(abs(z$table - zr$table)), 1e-8, label = ties)
    expect_lt(max(abs(z$y - zr$y), na.rm = TRUE), 1e-8, label = ties)
    nd <- data.frame(row.names = 1:2)
    nd$xa <- d$x[1:2, b != 0, drop = FALSE]
    nd$st <- d$strata[1:2]
    oracle$var <- oracle$naive.var
    sf <- survfit(fit, d$x[1:2, ], s = s, se.fit = TRUE, newstrata = d$strata[1:2])
    ref <- survival::survfit(oracle, newdata = nd)
    expect_lt(max(abs(sf$std.err - ref$std.err)), 1e-8, label = ties)
  }
})
