# The proportional-hazards test of a level: survival::cox.zph on the coxph
# model held at the level's coefficients, per covariate and global.

test_that("velkan_zph() is cox.zph at the same coefficients, for every setting and transform", {
  d <- resid_data()
  cases <- resid_cases()
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    f <- resid_fit(d, case, k = 30)
    for (tr in c("km", "rank", "identity", "log")) {
      lab <- paste(tr, "with", resid_label(case))
      mine <- velkan_zph(f$fit, s = f$s, transform = tr)
      ref <- survival::cox.zph(f$oracle, transform = tr, terms = FALSE)
      expect_s3_class(mine, "cox.zph")
      expect_identical(dim(mine$table), dim(ref$table), label = lab)
      expect_lt(max(abs(mine$table - ref$table)), 1e-8, label = lab)
      expect_equal(mine$time, ref$time, tolerance = 0, label = lab)
      expect_lt(max(abs(mine$x - ref$x)), 1e-10, label = lab)
      # NA where a covariate is constant within a stratum
      expect_identical(unname(is.na(mine$y)), unname(is.na(ref$y)), label = lab)
      expect_lt(max(abs(mine$y - ref$y), na.rm = TRUE), 1e-8, label = lab)
      expect_lt(max(abs(mine$var - ref$var)), 1e-8, label = lab)
      if (case$strata) expect_identical(as.character(mine$strata), as.character(ref$strata))
    }
  }
})

test_that("a function of time, no global test, and the chosen model of a cross-validation", {
  d <- resid_data()
  y <- survival::Surv(d$time, d$status)
  set.seed(2)
  cv <- cv_velkan(d$x, y, nfolds = 5, ties = "efron")
  b <- coef(cv, s = "lambda_min")[, 1]
  xa <- d$x[, b != 0, drop = FALSE]
  oracle <- survival::coxph(y ~ xa, init = unname(b[b != 0]),
                            control = survival::coxph.control(iter.max = 0))
  mine <- velkan_zph(cv, s = "lambda_min", transform = sqrt, global = FALSE)
  ref <- survival::cox.zph(oracle, transform = sqrt, terms = FALSE, global = FALSE)
  expect_identical(rownames(mine$table), colnames(xa))
  expect_lt(max(abs(mine$table - ref$table)), 1e-8)
  expect_lt(max(abs(mine$y - ref$y)), 1e-8)
  expect_identical(mine$s, cv$lambda_min)
  # the survival package prints and subsets it
  expect_output(print(mine), colnames(xa)[1])
  expect_identical(colnames(mine[1]$y), colnames(xa)[1])
})

test_that("plot() draws the residuals, a smooth and the constant coefficient per covariate", {
  d <- resid_data()
  fit <- velkan(d$x, survival::Surv(d$time, d$status))
  s <- fit$lambda[30]
  z <- velkan_zph(fit, s = s)
  calls <- drawn(plot(z, covariates = 1))
  xy <- calls_of(calls, "C_plotXY")
  expect_true(any(vapply(xy, function(k) identical(k$args[[1]]$y, unname(z$y[, 1])), NA)))
  lines <- calls_of(calls, "C_abline")
  expect_true(length(lines) >= 1L)
  expect_identical(attr(calls, "value"), z)
  # one panel per covariate, each with its residuals
  every <- drawn(plot(z))
  expect_length(calls_of(every, "C_plot_new"), ncol(z$y))
  ys <- lapply(calls_of(every, "C_plotXY"), function(k) k$args[[1]]$y)
  for (j in seq_len(ncol(z$y)))
    expect_true(any(vapply(ys, identical, NA, unname(z$y[, j]))), label = colnames(z$y)[j])
  expect_error(plot(z, covariates = "nope"), "'covariates'")
  expect_error(velkan_zph(fit, s = s, transform = "sqrt"), "'transform'")
  expect_error(velkan_zph(fit, s = fit$lambda[1]), "without covariates")
  expect_error(velkan_zph(fit), "'s' must be given", fixed = TRUE)
  expect_error(velkan_zph(fit, s = s, gamma = 0), "'gamma'")
})

test_that("a formula fit tests its terms, a factor's columns together, as cox.zph does", {
  d <- survival::pbc[, c("time", "status", "age", "bili", "albumin", "edema", "stage", "sex")]
  d$status <- as.numeric(d$status == 2)
  d <- d[stats::complete.cases(d), ]
  strata <- survival::strata
  for (st in c(FALSE, TRUE)) {
    f <- if (st) survival::Surv(time, status) ~ age + log(bili) + factor(stage) + strata(sex)
         else survival::Surv(time, status) ~ age + log(bili) + albumin + factor(stage) + factor(edema)
    fit <- velkan(f, data = d, ties = "efron")
    s <- min(fit$lambda)
    b <- coef(fit, s = s)[, 1]
    expect_true(all(b != 0))
    oracle <- survival::coxph(f, data = d, ties = "efron", init = unname(b),
                              control = survival::coxph.control(iter.max = 0))
    for (tr in c("km", "identity")) {
      lab <- paste(tr, if (st) "stratified")
      mine <- velkan_zph(fit, s = s, transform = tr)
      ref <- survival::cox.zph(oracle, transform = tr)
      expect_identical(rownames(mine$table), rownames(ref$table), label = lab)
      expect_lt(max(abs(mine$table - ref$table)), 1e-8, label = lab)
      expect_lt(max(abs(mine$y - ref$y), na.rm = TRUE), 1e-8, label = lab)
      expect_identical(unname(is.na(mine$y)), unname(is.na(ref$y)), label = lab)
      expect_lt(max(abs(mine$var - ref$var)), 1e-8, label = lab)
      # and column by column
      cols <- velkan_zph(fit, s = s, transform = tr, terms = FALSE)
      ref_cols <- survival::cox.zph(oracle, transform = tr, terms = FALSE)
      expect_lt(max(abs(cols$table - ref_cols$table)), 1e-8, label = lab)
    }
  }
  expect_error(velkan_zph(fit, s = s, terms = NA), "'terms'")
})
