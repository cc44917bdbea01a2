# Cross-validation over the relaxed fits (gamma, lambda) against
# cv.glmnet(relax = TRUE) on the same folds, and the methods at the choice.

relax_cv_fixture <- function(n = 150, seed = 2) {
  set.seed(seed)
  x <- matrix(rnorm(n * 5), n, dimnames = list(NULL, paste0("v", 1:5)))
  time <- rexp(n, exp(drop(x %*% c(0.8, -0.5, 0.3, 0, 0))))
  cens <- rexp(n, 0.4)
  list(x = x, y = survival::Surv(pmin(time, cens), as.numeric(time <= cens)),
       foldid = rep_len(1:5, n), weights = runif(n, 0.5, 2))
}

test_that("relaxed cross-validation gives cv.glmnet(relax = TRUE)'s curves and pairs", {
  skip_if_not_installed("glmnet")
  f <- relax_cv_fixture()
  gamma <- c(0, 0.25, 0.5, 1)
  for (measure in c("deviance", "C")) {
    cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 20, relax = TRUE, gamma = gamma,
                    type_measure = measure, thresh = 1e-12)
    g <- glmnet::cv.glmnet(f$x, f$y, family = "cox", foldid = f$foldid, lambda = cv$lambda,
                           relax = TRUE, gamma = gamma, thresh = 1e-14,
                           type.measure = measure)
    rel <- cv$relaxed
    for (k in seq_along(gamma)) {
      # glmnet's unpenalised refits are its path run to lambda = 0, converged
      # to its thresh: 1e-7 apart from coxph's
      expect_equal(rel$cvm[k, ], g$relaxed$statlist[[k]]$cvm, tolerance = 1e-6,
                   ignore_attr = TRUE)
      expect_equal(rel$cvsd[k, ], g$relaxed$statlist[[k]]$cvsd, tolerance = 1e-5,
                   ignore_attr = TRUE)
    }
    expect_identical(rel$cvm[gamma == 1, ], cv$cvm, ignore_attr = TRUE)
    expect_equal(unname(rel$index), unname(g$relaxed$index))
    expect_equal(c(rel$lambda_min, rel$gamma_min, rel$lambda_1se, rel$gamma_1se),
                 c(g$relaxed$lambda.min, g$relaxed$gamma.min, g$relaxed$lambda.1se,
                   g$relaxed$gamma.1se))
    # (glmnet's refit coefficients are within 1e-5 of coxph's)
    for (s in c("lambda_1se", "lambda_min"))
      expect_equal(as.matrix(coef(cv, s = s)),
                   as.matrix(coef(g, s = sub("_", ".", s))), tolerance = 1e-5,
                   ignore_attr = TRUE)
  }
})

test_that("the methods of a relaxed cross-validation read the chosen pair", {
  f <- relax_cv_fixture()
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 15, relax = TRUE,
                  gamma = c(0, 0.5, 1), weights = f$weights)
  expect_s3_class(cv, c("cv_velkan_relaxed", "cv_velkan"))
  rel <- cv$relaxed
  at <- function(s, gamma) as.matrix(relaxed_coef(cv$fit, s = s, gamma = gamma))
  expect_equal(as.matrix(coef(cv)), at(rel$lambda_1se, rel$gamma_1se), ignore_attr = TRUE)
  expect_equal(as.matrix(coef(cv, "lambda_min")), at(rel$lambda_min, rel$gamma_min),
               ignore_attr = TRUE)
  expect_equal(as.matrix(coef(cv, "lambda_min", gamma = 0)), at(rel$lambda_min, 0),
               ignore_attr = TRUE)
  expect_equal(as.matrix(coef(cv, s = cv$lambda[6], gamma = "gamma_min")),
               at(cv$lambda[6], rel$gamma_min), ignore_attr = TRUE)
  expect_equal(predict(cv, f$x[1:4, ]), f$x[1:4, ] %*% at(rel$lambda_1se, rel$gamma_1se),
               ignore_attr = TRUE)
  expect_equal(predict(cv, newx = f$x[1:4, ], type = "risk", gamma = 1),
               exp(f$x[1:4, ] %*% at(rel$lambda_1se, 1)), ignore_attr = TRUE)
  sf <- survfit(cv, newx = f$x[1:2, ])
  expect_s3_class(sf, "survfit")
  out <- capture.output(print(cv))
  expect_true(any(grepl("Relaxed fits, over gamma", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(cv), cv)

  cases <- list(
    list(list(gamma = 2), "'gamma' must hold numbers in \\[0, 1\\]"),
    list(list(type_measure = "auc", times = 1), "'relax' is cross-validated with"))
  for (case in cases)
    expect_error(do.call(cv_velkan, c(list(f$x, f$y, nfolds = 3, relax = TRUE), case[[1]])),
                 case[[2]])
  sm <- summary(cv, "lambda_min")
  expect_equal(c(sm$lambda, sm$gamma, sm$cvm), c(rel$lambda_min, rel$gamma_min,
                                              rel$cvm[rel$index["min", "gamma"], rel$index["min", "lambda"]]))
  b <- at(rel$lambda_min, rel$gamma_min)[, 1]
  expect_equal(sm$coefficients$coef, unname(b[b != 0]))
  expect_true(any(grepl("Relaxed fit: gamma", capture.output(print(sm)))))
  skip_if_not_installed("generics")
  td <- generics::tidy(cv)
  expect_equal(td$estimate[td$gamma == 0.5], unname(rel$cvm[2, ]))
  expect_equal(td$lambda[td$gamma == 0.5], cv$lambda)
  gl <- generics::glance(cv)
  expect_equal(unlist(gl[c("lambda.min", "gamma.min", "lambda.1se", "gamma.1se")]),
               unlist(rel[c("lambda_min", "gamma_min", "lambda_1se", "gamma_1se")]),
               ignore_attr = TRUE)
  expect_equal(generics::augment(cv)$.fitted, drop(f$x %*% at(rel$lambda_1se, rel$gamma_1se)))
  expect_equal(generics::augment(cv, newx = f$x[1:3, ], s = "lambda_min", gamma = 0)$.fitted,
               drop(f$x[1:3, ] %*% at(rel$lambda_min, 0)))
  expect_error(coef(cv, gamma = c(0, 1)), "'gamma' must be a single number")
  expect_error(coef(cv, s = "lambda_best"), "'s' must be \"lambda_1se\"")
})

test_that("under limits and weights each fold's relaxed scores are its own relaxed fit's", {
  f <- relax_cv_fixture(n = 120, seed = 4)
  lower <- c(0, -0.2, 0, -Inf, 0)
  gamma <- c(0, 0.5, 1)
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 8, relax = TRUE, gamma = gamma,
                  weights = f$weights, lower_limits = lower, thresh = 1e-12)
  w <- f$weights
  all <- rep(TRUE, nrow(f$x))
  ll <- function(rows, b) coxph_loglik_at(f$y[rows], f$x[rows, , drop = FALSE], b, w[rows])
  sat <- function(rows) saturated_weighted(f$y[rows, 1], f$y[rows, 2], w[rows])
  folds <- lapply(1:5, function(k) {
    tr <- f$foldid != k
    fit <- velkan(f$x[tr, ], f$y[tr], lambda = cv$lambda, weights = w[tr],
                  lower_limits = lower, relax = TRUE, thresh = 1e-12)
    pen <- as.matrix(fit$beta)
    rel <- as.matrix(fit$relaxed$beta)
    expect_true(all(rel >= lower))
    t(vapply(gamma, function(g) vapply(seq_along(cv$lambda), function(l) {
      b <- g * pen[, l] + (1 - g) * rel[, l]
      2 * (sat(all) - sat(tr)) - 2 * (ll(all, b) - ll(tr, b))
    }, 0), numeric(length(cv$lambda))))
  })
  events <- vapply(1:5, function(k) sum((w * f$y[, 2])[f$foldid == k]), 0)
  expect_equal(unname(cv$relaxed$cvm), Reduce(`+`, folds) / sum(events), tolerance = 1e-7)
})
