# The scale of the objective: -loglik / W + penalty, W the number (or total
# case weight) of all rows given to a fit, as glmnet counts them, including
# rows censored before the first event, which lie in no risk set.

# Simulated data (as in glmnet's own Cox examples) with six rows censored
# before the first event time.
early_censored_data <- function() {
  set.seed(2)
  n <- 100
  x <- matrix(rnorm(n * 6), n)
  time <- rexp(n, exp(drop(x[, 1:3] %*% c(0.5, -0.4, 0.3))))
  status <- rbinom(n, 1, 0.7)
  first <- min(time[status == 1])
  early <- 1:6
  time[early] <- first * runif(6, 0.1, 0.9)
  status[early] <- 0
  list(x = x, y = survival::Surv(time, status))
}

test_that("a penalty level means glmnet's model on data with rows censored before the first event", {
  skip_if_not_installed("glmnet")
  e <- early_censored_data()
  fit <- velkan(e$x, e$y, standardize = FALSE, nlambda = 20, thresh = 1e-13)
  ref <- glmnet::glmnet(e$x, e$y, family = "cox", standardize = FALSE,
                        lambda = fit$lambda, thresh = 1e-14)
  expect_equal(fit$nobs, nrow(e$x))
  expect_equal(fit$lambda[1], ref$lambda[1])
  B <- as.matrix(fit$beta)
  R <- as.matrix(ref$beta)
  expect_lt(max(abs(B - R)), 1e-6)
  # the same data with the early rows removed is another model at the same
  # lambda: the difference is large enough for the test above to see it
  kept <- e$y[, 1] >= min(e$y[e$y[, 2] == 1, 1])
  other <- velkan(e$x[kept, ], e$y[kept], standardize = FALSE, lambda = fit$lambda,
                  thresh = 1e-13)
  expect_gt(max(abs(as.matrix(other$beta) - R)), 1e-3)
})

test_that("cross-validation fits each fold on the scale of all its training rows", {
  skip_if_not_installed("glmnet")
  e <- early_censored_data()
  set.seed(4)
  foldid <- sample(rep(1:4, length.out = nrow(e$x)))
  fit <- velkan(e$x, e$y, standardize = FALSE, nlambda = 15, thresh = 1e-13)
  for (k in 1:2) {
    tr <- foldid != k
    ref <- glmnet::glmnet(e$x[tr, ], e$y[tr], family = "cox", standardize = FALSE,
                          lambda = fit$lambda, thresh = 1e-14)
    design <- Velkan:::prepare_design(Velkan:::prepare_data(e$x, e$y), 1, standardize = FALSE)
    data <- Velkan:::prepare_data(e$x, e$y)
    lay <- Velkan:::surv_layout(data, which(tr))
    expect_identical(lay$nscale, sum(tr))
    res <- Velkan:::native_path(design, lay, 1, fit$lambda, 1e-13, 100000L)
    expect_lt(max(abs(res$Beta - as.matrix(ref$beta))), 1e-6)
  }
})
