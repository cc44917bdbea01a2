# Sparse covariates: a "dgCMatrix" x is fitted from its non-zeros, with the
# standardisation applied implicitly.  The oracle is the dense fit of the
# same matrix (and glmnet's sparse fit): coefficients, levels, likelihoods
# and cross-validated curves agree to rounding.

# Binary 8 % columns beside the awkward ones: all zeros, a single non-zero,
# a non-zero constant (every row stored), an explicitly stored zero, and a
# dense column far from zero (centring matters most there).  Tied times,
# strata, weights, offsets and (start, stop] rows for the general cases.
sparse_fixture <- function(n = 160, p = 14, seed = 3) {
  set.seed(seed)
  x <- matrix(rbinom(n * p, 1, 0.08), n, p, dimnames = list(NULL, paste0("g", seq_len(p))))
  x[, 2] <- 0
  x[, 3] <- 0; x[7, 3] <- 1
  x[, 4] <- 1
  x[, 5] <- rnorm(n, 40, 2)
  stop <- ceiling(rexp(n, 0.1 * exp(0.8 * x[, 1] - 0.6 * x[, 6] + 0.1 * (x[, 5] - 40))))
  s <- methods::as(x, "CsparseMatrix")
  # the first stored entry of column 7 made an explicit zero
  k <- s@p[7] + 1L
  x[s@i[k] + 1L, 7] <- 0
  s@x[k] <- 0
  list(x = x, s = s, y = survival::Surv(stop, rbinom(n, 1, 0.75)), stop = stop,
       start = pmax(0, stop - ceiling(runif(n, 1, 6))), weights = runif(n, 0.3, 2),
       offset = rnorm(n, sd = 0.3), strata = rep(1:2, length.out = n))
}

# The fitting arguments of each case, given the fixture.
sparse_cases <- function(f) {
  p <- ncol(f$x)
  net <- matrix(0, p, p)
  net[cbind(c(1, 6, 8, 9), c(6, 1, 9, 8))] <- 1
  list(
    plain = list(),
    unstandardised = list(standardize = FALSE),
    weights = list(weights = f$weights),
    strata = list(strata = f$strata),
    efron = list(ties = "efron"),
    offset = list(offset = f$offset),
    start = list(y = survival::Surv(f$start, f$stop, f$y[, 2])),
    network = list(network = net, alpha = 0.6),
    free = list(alpha = 0.5, penalty_factor = c(0, rep(1, p - 1))),
    limits = list(lower_limits = -0.3, upper_limits = c(0.2, rep(Inf, p - 1)), relax = TRUE),
    everything = list(y = survival::Surv(f$start, f$stop, f$y[, 2]), weights = f$weights,
                      offset = f$offset, strata = f$strata, ties = "efron")
  )
}

rel_diff <- function(a, b) max(abs(as.matrix(a) - as.matrix(b))) / max(1, max(abs(as.matrix(a))))

test_that("velkan() on a dgCMatrix is the dense fit of the same matrix", {
  f <- sparse_fixture()
  for (nm in names(cases <- sparse_cases(f))) {
    args <- cases[[nm]]
    y <- if (is.null(args$y)) f$y else args$y
    args$y <- NULL
    dense <- do.call(velkan, c(list(f$x, y), args))
    sparse <- do.call(velkan, c(list(f$s, y), args))
    expect_s4_class(sparse$x, "dgCMatrix")
    expect_identical(length(sparse$lambda), length(dense$lambda), label = nm)
    expect_lt(max(abs(sparse$lambda / dense$lambda - 1)), 1e-12, label = nm)
    expect_lt(rel_diff(dense$beta, sparse$beta), 1e-10, label = nm)
    expect_equal(sparse$loglik, dense$loglik, tolerance = 1e-12, label = nm)
    if (!is.null(dense$relaxed))
      expect_lt(rel_diff(dense$relaxed$beta, sparse$relaxed$beta), 1e-8, label = nm)
    expect_identical(sparse$constant, dense$constant, label = nm)
    expect_equal(sparse$center, dense$center, tolerance = 1e-12, label = nm)
    expect_equal(sparse$scale, dense$scale, tolerance = 1e-12, label = nm)
  }
  # the constant columns (all zero; all one) stay out, the single non-zero not
  expect_identical(unname(which(dense$constant)), c(2L, 4L))
})

test_that("cv_velkan() on a dgCMatrix gives the dense curves with the same folds", {
  f <- sparse_fixture()
  foldid <- rep(1:4, length.out = nrow(f$x))
  cases <- sparse_cases(f)[c("plain", "unstandardised", "weights", "network", "everything")]
  cases$limits <- list(lower_limits = -0.3)
  for (nm in names(cases)) {
    args <- cases[[nm]]
    y <- if (is.null(args$y)) f$y else args$y
    args$y <- NULL
    dense <- do.call(cv_velkan, c(list(f$x, y, foldid = foldid, nlambda = 30), args))
    sparse <- do.call(cv_velkan, c(list(f$s, y, foldid = foldid, nlambda = 30), args))
    expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-12, label = nm)
    expect_equal(sparse$cvm, dense$cvm, tolerance = 1e-10, label = nm)
    expect_equal(sparse$cvsd, dense$cvsd, tolerance = 1e-8, label = nm)
    expect_equal(sparse$lambda_min, dense$lambda_min, tolerance = 1e-12, label = nm)
  }
  dense <- cv_velkan(f$x, f$y, foldid = foldid, type_measure = "C", keep = TRUE, nlambda = 30)
  sparse <- cv_velkan(f$s, f$y, foldid = foldid, type_measure = "C", keep = TRUE, nlambda = 30)
  expect_equal(sparse$cvm, dense$cvm, tolerance = 1e-12)
  expect_lt(rel_diff(sparse$fit_preval, dense$fit_preval), 1e-10)
})

test_that("the methods of a sparse fit take sparse or dense new data", {
  f <- sparse_fixture()
  dense <- velkan(f$x, f$y, nlambda = 20)
  sparse <- velkan(f$s, f$y, nlambda = 20)
  s <- dense$lambda[c(5, 12)]
  new <- f$s[1:6, ]
  for (fit in list(dense, sparse)) {
    for (type in c("link", "risk")) {
      expect_equal(predict(fit, newx = new, s = s, type = type),
                   predict(dense, newx = f$x[1:6, ], s = s, type = type), tolerance = 1e-9)
    }
  }
  expect_equal(fitted(sparse), fitted(dense), tolerance = 1e-9)
  expect_equal(coef(sparse, s = s), coef(dense, s = s), tolerance = 1e-9)
  sd <- survival::survfit(dense, newx = f$x[1:3, ], s = s[2])
  ss <- survival::survfit(sparse, newx = f$s[1:3, ], s = s[2])
  expect_equal(ss$surv, sd$surv, tolerance = 1e-9)
  expect_equal(deviance(sparse), deviance(dense), tolerance = 1e-9)
})

test_that("the sparse fit is at least as optimal as glmnet's sparse fit at its levels", {
  skip_if_not_installed("glmnet")
  f <- sparse_fixture(n = 300, p = 30, seed = 5)
  x <- f$s[, -c(2, 4)]            # no constant columns: glmnet would not drop them
  y <- survival::Surv(f$stop + runif(nrow(x)) / 10, f$y[, 2])  # no ties
  fit <- velkan(x, y, nlambda = 15, lambda_min_ratio = 0.05)
  ref <- suppressWarnings(glmnet::glmnet(x, y, family = "cox", lambda = fit$lambda))
  # the objective both minimise: -l / n + lambda sum_j sd_j |beta_j|
  sd <- sqrt(colMeans(as.matrix(x)^2) - colMeans(as.matrix(x))^2)
  xd <- as.matrix(x)
  objective <- function(b, lambda) {
    -coxph_at(xd, y, b)$loglik[1] / nrow(x) + lambda * sum(sd * abs(b))
  }
  excess <- vapply(seq_along(fit$lambda), function(m) {
    l <- fit$lambda[m]
    objective(fit$beta[, m], l) - objective(ref$beta[, m], l)
  }, numeric(1))
  # (glmnet stops further from the minimum, most on the column far from zero)
  expect_lt(max(excess), 1e-10)
})

test_that("a sparse x is checked as a dense one", {
  f <- sparse_fixture()
  bad <- f$s
  bad@x[3] <- NA
  expect_error(velkan(bad, f$y), "'x' must not contain missing")
  bad@x[3] <- Inf
  expect_error(velkan(bad, f$y), "'x' must not contain infinite")
  expect_error(predict(velkan(f$s, f$y, nlambda = 5), newx = bad),
               "'newx' must not contain infinite")
  # other sparse classes of the Matrix package are read as dgCMatrix
  fit <- velkan(methods::as(f$s != 0, "CsparseMatrix"), f$y, nlambda = 5)
  expect_s4_class(fit$x, "dgCMatrix")
})
