# Accuracy at horizons: the AUC, Brier and integrated Brier scores against
# riskRegression::Score() on the same predictions, the riskRegression and pec
# methods, and cross-validation by these measures against the folds scored
# one by one.

score_oracle <- function(risks, time, status, times) {
  data <- data.frame(time = time, status = status)
  sc <- riskRegression::Score(risks, stats::as.formula("Surv(time, status) ~ 1"), data = data,
                              times = times, metrics = c("auc", "brier"),
                              null.model = FALSE, conf.int = FALSE,
                              split.method = "none", cens.model = "km")
  list(auc = matrix(sc$AUC$score$AUC, length(times)),
       brier = matrix(sc$Brier$score$Brier, length(times)))
}

test_that("AUC and Brier scores equal riskRegression's Score() on the same predictions", {
  skip_if_not_installed("riskRegression")
  f <- cv_fixture(N = 120, seed = 5)   # tied times, events and censorings tied too
  fit <- velkan(f$x, f$y)
  times <- c(5, 15, 30)
  s <- fit$lambda[20]
  nd <- as.data.frame(f$x)
  risk <- riskRegression::predictRisk(fit, nd, times = times, s = s)
  expect_equal(risk, 1 - predict(fit, f$x, s = s, type = "survival", times = times),
               tolerance = 1e-14, ignore_attr = TRUE)
  # risks rounded to one decimal: many ties between cases and controls
  coarse <- round(risk, 1)
  oracle <- score_oracle(list(a = risk, b = coarse), f$time, f$status, times)
  for (k in 1:2) {
    r <- list(risk, coarse)[[k]]
    a <- velkan_assess(1 - r, y = f$y, times = times)
    expect_equal(a$auc, oracle$auc[, k], tolerance = 1e-8)
    expect_equal(a$brier, oracle$brier[, k], tolerance = 1e-8)
    trapezoid <- sum(diff(times) * (head(oracle$brier[, k], -1) + oracle$brier[-1, k]) / 2) /
      diff(range(times))
    expect_equal(attr(a, "ibs"), trapezoid, tolerance = 1e-8)
  }
  # a fit scored directly, and through Score() itself with the package's method
  expect_equal(velkan_assess(fit, times = times, s = s)$auc, oracle$auc[, 1], tolerance = 1e-8)
  sc <- riskRegression::Score(list(fit), stats::as.formula("Surv(time, status) ~ 1"),
                              data = cbind(data.frame(time = f$time, status = f$status), nd),
                              times = times, metrics = "auc", null.model = FALSE,
                              conf.int = FALSE, predictRisk.args = list(velkan = list(s = s)))
  expect_equal(sc$AUC$score$AUC, oracle$auc[, 1], tolerance = 1e-8)
})

test_that("the riskRegression and pec methods agree with predict() for every kind of fit", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("pec")
  f <- cv_fixture(N = 80)
  nd <- as.data.frame(f$x[1:5, ])
  times <- c(20, 3, 10, 10)   # unsorted, repeated: as pec may ask
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 20)
  S <- predict(cv$fit, f$x[1:5, ], s = cv$lambda_1se, type = "survival", times = sort(unique(times)))
  want <- unname(S[, match(times, sort(unique(times)))])
  expect_equal(pec::predictSurvProb(cv, nd, times = times), want, tolerance = 1e-14)
  expect_equal(riskRegression::predictRisk(cv, nd, times = times), 1 - want, tolerance = 1e-14)
  expect_equal(riskRegression::predictRisk(cv$fit, nd, times = times, s = cv$lambda_1se),
               1 - want, tolerance = 1e-14)
  # columns are found by name
  expect_equal(pec::predictSurvProb(cv, nd[, rev(names(nd))], times = times), want,
               tolerance = 1e-14)

  errors <- list(
    list(quote(riskRegression::predictRisk(cv$fit, nd, times = 5)), "'s' must be given"),
    list(quote(riskRegression::predictRisk(cv, nd, times = 5, cause = 2)), "'cause' must be 1"),
    list(quote(riskRegression::predictRisk(cv, nd[, -2], times = 5)), "'newdata' lacks the covariate g2"),
    list(quote(riskRegression::predictRisk(cv, nd, times = 5, product.limit = TRUE)),
         "unknown argument 'product.limit'"),
    list(quote(velkan_assess(cv$fit, f$x[1:5, ], times = 5, s = 0.1)), "'y' must be given"),
    list(quote(velkan_assess(matrix(0.5, 3, 1), y = f$y, times = 5)), "'object' must have one row per"))
  for (e in errors) expect_error(eval(e[[1]]), e[[2]])

  # a formula fit rebuilds its covariates (here a factor) from newdata
  d <- data.frame(f$x, time = f$time, status = f$status,
                  grp = factor(rep_len(c("a", "b"), f$N)))
  ff <- velkan(survival::Surv(time, status) ~ g1 + g2 + grp, data = d)
  s <- ff$lambda[10]
  expect_equal(riskRegression::predictRisk(ff, d[1:6, ], times = c(3, 10), s = s),
               1 - unname(predict(ff, s = s, newdata = d[1:6, ], type = "survival",
                                  times = c(3, 10))), tolerance = 1e-14)

  local <- velkan_local(f$x, f$y, z = f$x[, 4], bandwidth = 1.5, nlambda = 10)
  inside <- which(f$x[, 4] > min(local$z0) & f$x[, 4] < max(local$z0))[1:5]
  S <- predict(local, f$x[inside, ], newz = f$x[inside, 4], s = local$lambda[5],
               type = "survival", times = c(3, 10))
  expect_equal(pec::predictSurvProb(local, as.data.frame(f$x[inside, ]), times = c(3, 10),
                                    s = local$lambda[5], newz = f$x[inside, 4]),
               unname(as.matrix(S)), tolerance = 1e-14)
})

test_that("a single horizon is scored as it is among several", {
  f <- cv_fixture()
  one <- cv_velkan(f$x, f$y, foldid = f$foldid, type_measure = "brier", times = 12,
                   nlambda = 10)
  three <- cv_velkan(f$x, f$y, foldid = f$foldid, type_measure = "brier",
                     times = c(5, 12, 25), nlambda = 10)
  expect_equal(one$cvm, unname(three$cvm_times[, 2]), tolerance = 1e-12)
})

test_that("folds without a case at a horizon are left out of the AUC, and none at all is a clear error", {
  f <- cv_fixture()
  t1 <- sort(unique(f$time))[2]
  foldid <- f$foldid
  foldid[f$time <= t1] <- 1L            # every early case in fold 1
  expect_warning(cv_velkan(f$x, f$y, foldid = foldid, type_measure = "auc",
                           times = c(t1, 20), nlambda = 10),
                 "folds 2, 3, 4 have at some horizon no held-out case .* left out of the time-dependent AUC")
  expect_error(cv_velkan(f$x, f$y, foldid = foldid, type_measure = "auc",
                         times = min(f$time) / 2, nlambda = 10),
               "every fold has at some horizon no held-out case .* so the time-dependent AUC cannot score any level; use fewer folds or other horizons")
})

test_that("cross-validated AUC, Brier and integrated Brier scores equal the folds scored one by one", {
  skip_if_not_installed("riskRegression")
  f <- cv_fixture()
  times <- c(5, 12, 25)
  cv <- list(auc = cv_velkan(f$x, f$y, foldid = f$foldid, type_measure = "auc", times = times,
                             standardize = FALSE, nlambda = 15),
             brier = cv_velkan(f$x, f$y, foldid = f$foldid, type_measure = "brier",
                               times = times, standardize = FALSE, nlambda = 15),
             ibs = cv_velkan(f$x, f$y, foldid = f$foldid, type_measure = "ibs", times = times,
                             standardize = FALSE, nlambda = 15))
  lambda <- cv$auc$lambda
  expect_identical(cv$ibs$lambda, lambda)
  folds <- sort(unique(f$foldid))
  per_fold <- lapply(folds, function(k) {
    out <- f$foldid != k
    fit <- velkan(f$x[out, ], f$y[out], lambda = lambda, standardize = FALSE)
    nd <- as.data.frame(f$x[!out, ])
    risks <- lapply(lambda, function(s) riskRegression::predictRisk(fit, nd, times = times, s = s))
    score_oracle(risks, f$time[!out], f$status[!out], times)
  })
  sizes <- vapply(folds, function(k) sum(f$foldid == k), numeric(1))
  for (k in seq_along(times)) {
    hand <- weighted_curve(lapply(per_fold, function(p) p$auc[k, ]), sizes)
    expect_equal(unname(cv$auc$cvm_times[, k]), hand$cvm, tolerance = 1e-8)
    expect_equal(unname(cv$auc$cvsd_times[, k]), hand$cvsd, tolerance = 1e-8)
  }
  hand <- weighted_curve(lapply(per_fold, function(p) colMeans(p$auc)), sizes)
  expect_equal(cv$auc$cvm, hand$cvm, tolerance = 1e-8)
  hand <- weighted_curve(lapply(per_fold, function(p) colMeans(p$brier)), sizes)
  expect_equal(cv$brier$cvm, hand$cvm, tolerance = 1e-8)
  ibs <- lapply(per_fold, function(p)
    colSums(diff(times) * (p$brier[-1, ] + p$brier[-3, ]) / 2) / diff(range(times)))
  hand <- weighted_curve(ibs, sizes)
  expect_equal(cv$ibs$cvm, hand$cvm, tolerance = 1e-8)
  expect_equal(cv$ibs$cvsd, hand$cvsd, tolerance = 1e-8)
  # the AUC is maximised, the Brier scores minimised
  expect_equal(cv$auc$lambda_min, lambda[which.max(cv$auc$cvm)])
  expect_equal(cv$ibs$lambda_min, lambda[which.min(cv$ibs$cvm)])
  expect_false("times" %in% names(cv$auc$fit$call))
})
