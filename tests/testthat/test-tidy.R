# tidy(), glance() and augment() of every kind of fit against the fits' own
# coefficients, scores and predictions.

test_that("tidy(), glance() and augment() give the fits' coefficients, scores and predictions", {
  skip_if_not_installed("generics")
  f <- cv_fixture(N = 80)
  fit <- velkan(f$x, f$y, nlambda = 15)
  td <- generics::tidy(fit)
  beta <- as.matrix(fit$beta)
  expect_equal(nrow(td), sum(beta != 0))
  expect_equal(td$estimate, beta[cbind(match(td$term, rownames(beta)), td$step)])
  expect_equal(td$lambda, fit$lambda[td$step])
  expect_equal(nrow(generics::tidy(fit, return_zeros = TRUE)), length(beta))
  s <- fit$lambda[c(5, 9)]
  ts <- generics::tidy(fit, s = s)
  expect_equal(ts$estimate, as.numeric(as.matrix(coef(fit, s = s))))
  expect_equal(nrow(generics::glance(fit)), 1L)
  au <- generics::augment(fit, s = s[1])
  expect_equal(au$.fitted, unname(predict(fit, s = s[1])[, 1]))
  expect_equal(au$time, f$time)
  au <- generics::augment(fit, newx = f$x[1:3, ], s = s[1])
  expect_equal(au$g1, f$x[1:3, "g1"])
  expect_equal(au$.risk, unname(predict(fit, f$x[1:3, ], s = s[1], type = "risk")[, 1]))

  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 15)
  expect_equal(generics::tidy(cv)$estimate, cv$cvm)
  expect_equal(generics::glance(cv)$lambda.1se, cv$lambda_1se)
  expect_equal(generics::augment(cv)$.fitted,
               unname(predict(cv$fit, s = cv$lambda_1se)[, 1]))

  lf <- velkan_local(f$x, f$y, z = f$x[, 4], bandwidth = 1.5, nlambda = 8)
  tl <- generics::tidy(lf, s = lf$lambda[6])
  B <- coef(lf, s = lf$lambda[6])
  expect_equal(tl$estimate, as.numeric(B))
  expect_equal(nrow(generics::tidy(lf)),
               sum(vapply(lf$beta, function(b) sum(as.matrix(b) != 0), numeric(1))))
  expect_equal(generics::glance(lf)$ncentre, length(lf$z0))
  inside <- f$x[, 4] >= min(lf$z0) & f$x[, 4] <= max(lf$z0)
  al <- generics::augment(lf, newx = f$x[inside, ], newz = f$x[inside, 4], s = lf$lambda[6])
  expect_equal(al$.fitted, unname(predict(lf, newx = f$x[inside, ], newz = f$x[inside, 4],
                                          s = lf$lambda[6])[, 1]))

  set.seed(1)
  st <- velkan_stability(f$x, f$y, B = 4, nlambda = 10)
  tst <- generics::tidy(st)
  expect_equal(tst$probability, as.numeric(st$prob))
  expect_equal(generics::glance(st)$bound, st$selection$bound)
  expect_error(generics::tidy(fit, extra = 1), "unknown arguments in '...': extra")
  # broom's generics are the same
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fit), td)
})
