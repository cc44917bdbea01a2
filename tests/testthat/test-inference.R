# The interface of the intervals after selection: confint() of fits and
# cross-validations, summary(inference = ), tidy(conf.int = ), print and the
# forest plot.

inference_fixture <- function() {
  d <- survival::pbc
  d <- d[stats::complete.cases(d[, c("time", "status", "age", "edema", "bili", "albumin",
                                      "protime", "copper")]), ]
  x <- as.matrix(d[, c("age", "edema", "bili", "albumin", "protime", "copper")])
  x[, "bili"] <- log(x[, "bili"])
  list(x = x, y = survival::Surv(d$time, as.numeric(d$status == 2)))
}

test_that("confint() of a cross-validation is that of its fit at the chosen level", {
  f <- inference_fixture()
  set.seed(1)
  cv <- cv_velkan(f$x, f$y, nfolds = 5)
  for (s in c("lambda_1se", "lambda_min")) {
    ci <- confint(cv, s = s, method = "debiased", level = 0.9)
    ref <- confint(cv$fit, s = cv[[s]], method = "debiased", level = 0.9)
    expect_s3_class(ci, "velkan_inference")
    expect_identical(names(ci), c("term", "estimate", "std.error", "statistic", "p.value",
                                  "conf.low", "conf.high"))
    expect_equal(as.data.frame(ci), as.data.frame(ref), ignore_attr = TRUE)
    expect_identical(attr(ci, "method"), "debiased")
    expect_identical(attr(ci, "level"), 0.9)
    expect_identical(attr(ci, "s"), cv[[s]])
  }
  # the splits of a cross-validation select by cross-validation on each
  # half, at the rule named by s: with lambda_min that of the fit's default
  splits <- Velkan:::draw_splits(f$y[, 2], 3)
  set.seed(2)
  a <- confint(cv, s = "lambda_min", method = "split", splits = splits, nfolds = 5)
  set.seed(2)
  b <- confint(cv$fit, method = "split", splits = splits, nfolds = 5)
  expect_equal(a, b)
  # the selection of the first split by hand: its folds are the first draw
  set.seed(2)
  rows <- splits[[1L]]
  foldid <- Velkan:::cv_folds(f$y[rows, 2], 5, NULL)
  half <- cv_velkan(f$x[rows, ], f$y[rows], foldid = foldid)
  expect_identical(attr(a, "runs")[[1L]]$selected,
                   unname(which(as.numeric(coef(half, s = "lambda_min")) != 0)))
})

test_that("a relaxed cross-validation is inferred about at its chosen model", {
  f <- inference_fixture()
  set.seed(3)
  cv <- cv_velkan(f$x, f$y, nfolds = 5, relax = TRUE, gamma = c(0, 0.5, 1))
  ci <- confint(cv, method = "debiased")
  pick <- cv$relaxed
  b <- relaxed_coef(cv$fit, s = pick$lambda_1se, gamma = pick$gamma_1se)[, 1L]
  ref <- Velkan:::infer_debiased(cv$fit, as.numeric(b), seq_len(ncol(f$x)), 0.95)
  expect_equal(as.data.frame(ci), ref, ignore_attr = TRUE)
  expect_identical(attr(ci, "gamma"), pick$gamma_1se)
  expect_identical(attr(ci, "s"), pick$lambda_1se)
  # summary() adds the intervals of the same chosen model, at any s and gamma
  sm <- summary(cv, inference = "debiased")
  expect_identical(sm$inference, ci)
  expect_equal(sm$coefficients$coef, unname(b[b != 0]))
  out <- capture.output(print(sm))
  expect_true(any(grepl("Relaxed fit: gamma", out)))
  expect_true(any(grepl(sprintf("(relaxed, gamma = %g)", pick$gamma_1se), out, fixed = TRUE)))
  expect_identical(summary(cv, s = "lambda_min", gamma = 0, inference = "debiased",
                           level = 0.9)$inference,
                   confint(cv, s = "lambda_min", gamma = 0, method = "debiased", level = 0.9))
  splits <- Velkan:::draw_splits(f$y[, 2], 3)
  set.seed(4)
  a <- summary(cv, s = "lambda_min", inference = "split", splits = splits, nfolds = 4)
  set.seed(4)
  expect_identical(a$inference, confint(cv, s = "lambda_min", method = "split",
                                        splits = splits, nfolds = 4))
  expect_null(summary(cv)$inference)
  expect_error(summary(cv, B = 4), "B")
  expect_error(summary(cv, inference = "debiased", B = 4), "does not use the argument 'B'")
  expect_error(summary(cv, inference = "splits"), "'inference' must be one of")
})

test_that("summary() adds the intervals and prints them as summary.coxph does", {
  f <- inference_fixture()
  fit <- velkan(f$x, f$y)
  s <- fit$lambda[25]
  plain <- summary(fit, s = s)
  expect_null(plain$inference)
  sm <- summary(fit, s = s, inference = "debiased", level = 0.9)
  expect_identical(sm$inference, confint(fit, s = s, method = "debiased", level = 0.9))
  expect_identical(unclass(sm)[names(plain)], unclass(plain))
  out <- capture.output(print(sm))
  expect_true(any(grepl("De-biased lasso", out)))
  expect_true(any(grepl("exp(coef)", out, fixed = TRUE) & grepl("lower .9", out, fixed = TRUE)))
  expect_true(any(grepl("^bili ", out)))
  expect_error(summary(fit, s = s, B = 4), "does not use the argument 'B'")
  expect_error(summary(fit, s = s, inference = "debiased", B = 4), "'B'")
  expect_error(summary(fit, s = s, inference = "bootstrap"), "'inference' must be one of")
  # some of the table's columns print as the data frame they are; some of
  # its rows as the table
  ci <- sm$inference
  part <- ci[, c("term", "conf.low", "conf.high")]
  expect_identical(capture.output(print(part)),
                   capture.output(print.data.frame(part, digits = 4L)))
  expect_match(capture.output(print(ci[1:2, ]))[1], "^De-biased lasso from the estimate at lambda")

  set.seed(4)
  cv <- cv_velkan(f$x, f$y, nfolds = 5)
  set.seed(5)
  sc <- summary(cv, inference = "split", B = 3, nfolds = 4)
  set.seed(5)
  expect_identical(sc$inference, confint(cv, method = "split", B = 3, nfolds = 4))
  expect_true(any(grepl("Multi-sample splitting: 3 splits", capture.output(print(sc)))))
  expect_error(summary(cv, inference = TRUE), "'inference' must be one of")
})

test_that("tidy() gives the intervals in broom's columns, as hazard ratios on request", {
  skip_if_not_installed("generics")
  f <- inference_fixture()
  fit <- velkan(f$x, f$y)
  s <- fit$lambda[25]
  ci <- confint(fit, s = s, method = "debiased")
  td <- generics::tidy(fit, s = s, conf.int = TRUE, method = "debiased")
  expect_identical(names(td), c("term", "lambda", "estimate", "std.error", "statistic",
                                "p.value", "conf.low", "conf.high"))
  expect_equal(td$estimate, ci$estimate)
  expect_equal(td$conf.high, ci$conf.high)
  hr <- generics::tidy(fit, s = s, conf.int = TRUE, exponentiate = TRUE, method = "debiased",
                       conf.level = 0.8)
  ci80 <- confint(fit, s = s, method = "debiased", level = 0.8)
  expect_equal(hr$estimate, exp(ci80$estimate))
  expect_equal(hr$conf.low, exp(ci80$conf.low))
  expect_equal(hr$std.error, ci80$std.error)
  # a cross-validation keeps its curve without conf.int
  set.seed(6)
  cv <- cv_velkan(f$x, f$y, nfolds = 5)
  expect_identical(names(generics::tidy(cv))[1:2], c("lambda", "estimate"))
  tc <- generics::tidy(cv, conf.int = TRUE, method = "debiased")
  expect_equal(tc$estimate, confint(cv, method = "debiased")$estimate)
  expect_identical(tc$lambda, rep(cv$lambda_1se, ncol(f$x)))
})

test_that("the forest plot draws one interval per covariate on a log axis", {
  f <- inference_fixture()
  fit <- velkan(f$x, f$y)
  ci <- confint(fit, s = fit$lambda[25], method = "debiased")
  # an interval open to one side ends in an arrow
  ci$conf.high[2] <- Inf
  calls <- drawn(plot(ci))
  expect_identical(attr(calls, "value"), ci)
  seg <- calls_of(calls, "C_segments")
  expect_length(seg, 1L)
  expect_length(seg[[1L]]$args[[1L]], nrow(ci))
  expect_length(calls_of(calls, "C_arrows"), 1L)
  labels <- unlist(lapply(calls_of(calls, "C_axis"), function(k) k$args[[3L]]))
  expect_true(all(ci$term %in% labels))
  expect_error(plot(ci, terms = "nope"), "'terms'")
  # the user's graphical parameters replace the plot's own
  titles <- calls_of(drawn(plot(ci, terms = c("bili", "age"), main = "HR", cex.main = 1.2)),
                     "C_title")
  expect_identical(titles[[1L]]$args[[1L]], "HR")
})

test_that("the selective method follows its contract", {
  skip_if_not(exists("infer_selective", asNamespace("Velkan")),
              "selective inference is not in this build")
  f <- inference_fixture()
  fit <- velkan(f$x, f$y)
  s <- fit$lambda[20]
  ci <- confint(fit, s = s, method = "selective")
  expect_s3_class(ci, "velkan_inference")
  active <- rownames(coef(fit, s = s))[as.numeric(coef(fit, s = s)) != 0]
  expect_setequal(ci$term, active)
  expect_true(all(is.na(ci$conf.low) | is.na(ci$conf.high) | ci$conf.low <= ci$conf.high))
  # at the top of the path nothing is active: an empty table that prints,
  # alone and in a summary
  empty <- confint(fit, s = fit$lambda[1], method = "selective")
  expect_identical(nrow(empty), 0L)
  expect_true(any(grepl("No covariate is active", capture.output(print(empty)))))
  out <- capture.output(print(summary(fit, s = fit$lambda[1], inference = "selective")))
  expect_true(any(grepl("Selective inference for the lasso", out)))
})

test_that("confint() names the argument it refuses", {
  f <- inference_fixture()
  fit <- velkan(f$x, f$y)
  s <- fit$lambda[25]
  expect_error(confint(fit, parm = "nope", s = s, method = "debiased"), "'parm'")
  expect_error(confint(fit, parm = 9, s = s, method = "debiased"), "'parm'")
  expect_error(confint(fit, s = s, level = 1.5, method = "debiased"), "'level'")
  expect_error(confint(fit, s = s, method = "bootstrap"), "'method'")
  expect_error(confint(fit, s = c(0.1, 0.2), method = "debiased"),
               "'s' must be a single penalty level, not 2", fixed = TRUE)
  expect_error(confint(fit, s = s, method = "debiased", lambda_node = -1), "'lambda_node'")
})
