# glmnet's fitting options of velkan(): exclude, dfmax and pmax, and the
# relaxed fit against coxph on each level's active set.

test_that("exclude, dfmax and pmax give the paths they describe", {
  f <- cv_fixture(N = 90)
  full <- velkan(f$x, f$y, nlambda = 30)
  ex <- velkan(f$x, f$y, nlambda = 30, exclude = c("g2", "g5"))
  pf <- velkan(f$x, f$y, nlambda = 30, penalty_factor = c(1, Inf, 1, 1, Inf, 1))
  expect_identical(ex$beta, pf$beta)
  expect_true(all(ex$beta[c("g2", "g5"), ] == 0))
  expect_identical(velkan(f$x, f$y, nlambda = 30, exclude = c(2, 5))$beta, ex$beta)

  for (limit in list(list(dfmax = 2), list(pmax = 3))) {
    lim <- do.call(velkan, c(list(f$x, f$y, nlambda = 30), limit))
    m <- length(lim$lambda)
    expect_lt(m, 30)
    expect_identical(lim$lambda, full$lambda[seq_len(m)])
    expect_equal(as.matrix(lim$beta), as.matrix(full$beta[, seq_len(m)]), tolerance = 1e-14)
    if (!is.null(limit$dfmax)) {
      expect_true(all(lim$df <= 2))
      expect_gt(full$df[m + 1], 2)
    } else {
      nz <- as.matrix(full$beta) != 0
      expect_lte(sum(rowSums(nz[, seq_len(m), drop = FALSE]) > 0), 3)
      expect_gt(sum(rowSums(nz[, seq_len(m + 1), drop = FALSE]) > 0), 3)
    }
  }
  # the folds of cross-validation leave excluded covariates out too
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 15, exclude = "g1", keep = TRUE)
  cvp <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 15,
                   penalty_factor = c(Inf, 1, 1, 1, 1, 1), keep = TRUE)
  expect_equal(cv$cvm, cvp$cvm, tolerance = 1e-14)

  cases <- list(
    list(list(exclude = "g9"), "'exclude' names no covariate of the fit: g9"),
    list(list(exclude = 1:6), "'exclude' must leave at least one covariate"),
    list(list(dfmax = -1), "'dfmax' must be a single whole number"),
    list(list(pmax = 1.5), "'pmax' must be a single whole number"),
    list(list(relax = NA), "'relax' must be TRUE or FALSE"))
  for (case in cases)
    expect_error(do.call(velkan, c(list(f$x, f$y, nlambda = 10), case[[1]])), case[[2]])
})

test_that("the relaxed fit is coxph with Breslow ties on each level's active set", {
  f <- cv_fixture(N = 90)
  fit <- velkan(f$x, f$y, nlambda = 20, relax = TRUE)
  rel <- as.matrix(fit$relaxed$beta)
  for (l in c(3, 8, 15, 20)) {
    active <- which(as.matrix(fit$beta)[, l] != 0)
    cf <- survival::coxph(f$y ~ f$x[, active, drop = FALSE], ties = "breslow")
    expect_equal(unname(rel[active, l]), unname(coef(cf)), tolerance = 1e-8)
    expect_true(all(rel[-active, l] == 0))
    expect_equal(fit$relaxed$loglik[l], cf$loglik[2], tolerance = 1e-10)
  }
  expect_true(all(rel[, 1] == 0) || fit$df[1] > 0)
  s <- fit$lambda[8]
  expect_equal(as.matrix(relaxed_coef(fit, s = s, gamma = 1)), as.matrix(coef(fit, s = s)),
               ignore_attr = TRUE)
  expect_equal(as.matrix(relaxed_coef(fit, s = s, gamma = 0))[, 1], rel[, 8])
  mix <- relaxed_coef(fit, s = c(s, s), gamma = c(0.25, 0.75))
  expect_equal(as.matrix(mix)[, 1], 0.25 * as.matrix(coef(fit, s = s))[, 1] + 0.75 * rel[, 8])
  expect_error(relaxed_coef(velkan(f$x, f$y, nlambda = 5)), "made with relax = TRUE")
  expect_error(relaxed_coef(fit, gamma = 2), "'gamma' must hold numbers in \\[0, 1\\]")
  # as many levels as covariates, none active: still general sparse matrices
  # (Matrix() would have made the zero square a diagonal one, whose coercion
  # Matrix deprecates; made an error here, as it warns once a session only)
  old <- options(Matrix.warnDeprecatedCoerce = 2)
  on.exit(options(old))
  top <- velkan(f$x[, 1:3], f$y, nlambda = 1)$lambda
  expect_no_warning(none <- velkan(f$x[, 1:3], f$y, lambda = top * c(4, 3, 2), relax = TRUE))
  expect_s4_class(none$relaxed$beta, "dgCMatrix")
  expect_no_warning(expect_s4_class(relaxed_coef(none, gamma = 0.5), "dgCMatrix"))
})

test_that("exclude, dfmax, pmax and relax apply to the network penalty", {
  f <- cv_fixture(N = 90)
  adj <- 1 * (abs(cor(f$x)) > 0.02); diag(adj) <- 0
  full <- velkan(f$x, f$y, network = adj, alpha = 0.5, nlambda = 20)
  ex <- velkan(f$x, f$y, network = adj, alpha = 0.5, nlambda = 20, exclude = "g1")
  expect_identical(ex$beta, velkan(f$x, f$y, network = adj, alpha = 0.5, nlambda = 20,
                                   penalty_factor = c(Inf, 1, 1, 1, 1, 1))$beta)
  lim <- velkan(f$x, f$y, network = adj, alpha = 0.5, nlambda = 20, dfmax = 2)
  m <- length(lim$lambda)
  expect_true(m < 20 && all(lim$df <= 2) && full$df[m + 1] > 2)
  rel <- velkan(f$x, f$y, network = adj, alpha = 0.5, nlambda = 20, relax = TRUE)
  active <- which(as.matrix(rel$beta)[, 12] != 0)
  cf <- survival::coxph(f$y ~ f$x[, active], ties = "breslow")
  expect_equal(unname(as.matrix(rel$relaxed$beta)[active, 12]), unname(coef(cf)),
               tolerance = 1e-8)
  cv <- cv_velkan(f$x, f$y, network = adj, alpha = 0.5, foldid = f$foldid, nlambda = 10,
                  relax = TRUE, gamma = c(0, 1))
  expect_identical(cv$relaxed$cvm[2, ], cv$cvm, ignore_attr = TRUE)
  expect_true(all(is.finite(cv$relaxed$cvm[1, ])))
})
