# The top of a path: the first level is the largest level itself and admits
# nothing penalised, on data where every score is noise, and with
# covariates left unpenalised it is glmnet's level at their fit alone.

test_that("on pure noise the first level of every path is empty", {
  bad <- list(en = 0L, net = 0L, local = 0L)
  for (seed in 1:30) {
    set.seed(seed)
    n <- 60; p <- 8
    x <- matrix(rnorm(n * p), n)
    y <- survival::Surv(rexp(n), rbinom(n, 1, 0.7))
    adj <- 1 * (abs(cor(x)) > 0.1) - diag(p)
    for (alpha in c(1, 0.5)) {
      fit <- velkan(x, y, alpha = alpha, nlambda = 3)
      bad$en <- bad$en + (fit$df[1] != 0)
    }
    fit <- velkan(x, y, alpha = 0.8, nlambda = 3, network = adj)
    bad$net <- bad$net + (fit$df[1] != 0)
    lf <- velkan_local(x, y, z = runif(n), bandwidth = 0.4, nlambda = 3, alpha = 0.8)
    bad$local <- bad$local + any(lf$df[1, ] != 0)
  }
  expect_identical(bad, list(en = 0L, net = 0L, local = 0L))
})

test_that("the first level is the largest level itself, and the next one admits", {
  set.seed(7)
  x <- matrix(rnorm(80 * 5), 80)
  y <- survival::Surv(rexp(80, exp(x[, 1])), rbinom(80, 1, 0.8))
  data <- Velkan:::prepare_data(x, y)
  lay <- Velkan:::surv_layout(data)
  design <- Velkan:::prepare_design(data, 1, rows = lay$rows)
  top <- Velkan:::path_lambda_max(design, lay, 1)
  fit <- velkan(x, y, nlambda = 10)
  expect_identical(fit$lambda[1], top)
  # just below the top the strongest covariate enters
  below <- Velkan:::native_path(design, lay, 1, top * (1 - 1e-9), 1e-8, 100000L)
  expect_identical(sum(below$Beta[, 1] != 0), 1L)
})

test_that("with unpenalised covariates the top is glmnet's, at their fit alone", {
  skip_if_not_installed("glmnet")
  set.seed(2)
  n <- 100; p <- 6
  x <- matrix(rnorm(n * p), n)
  y <- survival::Surv(rexp(n, exp(0.5 * x[, 1])), rbinom(n, 1, 0.7))
  pf <- c(0, 0, 1, 1, 1, 1)
  for (alpha in c(1, 0.5)) {
    fit <- velkan(x, y, alpha = alpha, penalty_factor = pf, standardize = FALSE, nlambda = 10,
                  thresh = 1e-12)
    expect_true(all(fit$beta[3:6, 1] == 0))
    expect_true(all(fit$beta[1:2, 1] != 0))
    expect_gt(sum(fit$beta[3:6, 2] != 0), 0)
    if (alpha == 1) {
      ref <- glmnet::glmnet(x, y, family = "cox", penalty.factor = pf, standardize = FALSE,
                            thresh = 1e-15, nlambda = 10)
      expect_equal(fit$lambda[1], ref$lambda[1], tolerance = 1e-6)
      at <- glmnet::glmnet(x, y, family = "cox", penalty.factor = pf, standardize = FALSE,
                           thresh = 1e-15, lambda = fit$lambda)
      expect_lt(max(abs(as.matrix(fit$beta) - as.matrix(at$beta))), 1e-6)
    }
  }
  # the local fits fit such data too, and their top level leaves the
  # penalised coefficients at zero at the centre that sets it
  z <- runif(n)
  lf <- velkan_local(x, y, z = z, bandwidth = 0.3, penalty_factor = pf, nlambda = 4)
  first <- vapply(lf$beta, function(b) sum(b[3:6, 1] != 0), 0L)
  expect_true(any(first == 0))
  expect_true(all(vapply(lf$beta, function(b) all(b[1:2, 1] != 0), TRUE)))
})
