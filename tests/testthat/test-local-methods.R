# Methods of local fits and of their cross-validation: curves against
# survival's weighted Cox model, predictions of the training rows, the
# calling convention, labels, summaries and pictures.

local_fixture <- function() {
  s <- local_sim(n = 200, seed = 3)
  lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.6, -0.2, 0.2, 0.6), bandwidth = 0.6,
                     nlambda = 12, lambda_min_ratio = 0.05)
  list(s = s, lf = lf)
}

test_that("survival curves at a centre are those of coxph with the kernel weights", {
  f <- local_fixture()
  s <- f$s
  lf <- f$lf
  lev <- lf$lambda[7]
  new <- s$x[c(3, 50, 120), ]
  # the Breslow baseline (x = 0) of a centre, from survival
  oracle <- function(m, newx) {
    w <- lf$weights[, m]
    keep <- w > 0
    b <- coef(lf, lev, z = lf$z0[m])[, 1]
    d <- data.frame(time = s$time, status = s$status, s$x)[keep, ]
    cf <- survival::coxph(survival::Surv(time, status) ~ x1 + x2 + x3 + x4 + x5, data = d,
                          weights = w[keep], init = b, iter.max = 0, ties = "breslow")
    survival::survfit(cf, newdata = as.data.frame(newx), se.fit = FALSE)
  }
  for (m in c(2, 4)) {
    ref <- oracle(m, new)
    sf <- survfit(lf, s = lev, newx = new, newz = rep(lf$z0[m], 3))
    expect_s3_class(sf, "survfit")
    at <- findInterval(ref$time, sf$time)
    expect_equal(unname(sf$cumhaz[at, ]), unname(ref$cumhaz), tolerance = 1e-8)
    pr <- predict(lf, lev, new, newz = rep(lf$z0[m], 3), type = "survival",
                  times = ref$time[c(5, 40)])
    expect_equal(unname(pr), unname(t(ref$surv[c(5, 40), ])), tolerance = 1e-8)
  }
  # between two centres: their baselines interpolated in z, at the
  # interpolated coefficients
  z <- -0.2 + 0.25 * 0.4
  H0 <- function(m) {
    r <- oracle(m, matrix(0, 1, 5, dimnames = list(NULL, colnames(s$x))))
    stats::stepfun(r$time, c(0, r$cumhaz))
  }
  tt <- c(0.3, 1, 2.5)
  eta <- drop(new %*% coef(lf, lev, z = z))
  expect_equal(predict(lf, lev, new, newz = rep(z, 3), type = "survival", times = tt),
               exp(-outer(exp(eta), 0.75 * H0(2)(tt) + 0.25 * H0(3)(tt))),
               tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("survival curves of (start, stop] rows leave out the rows not yet at risk", {
  set.seed(7)
  n <- 150
  x <- matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("a", "b")))
  z <- runif(n)
  start <- sample(0:5, n, TRUE)
  y <- survival::Surv(start, start + sample(1:20, n, TRUE), rbinom(n, 1, 0.8))
  lf <- velkan_local(x, y, z, z0 = c(0.3, 0.7), bandwidth = 0.4, nlambda = 5,
                     lambda_min_ratio = 0.01)
  lev <- lf$lambda[4]
  new <- x[1:2, ]
  for (m in 1:2) {
    w <- lf$weights[, m]
    keep <- w > 0
    d <- data.frame(start = start, stop = y[, 2], status = y[, 3], x)[keep, ]
    cf <- survival::coxph(survival::Surv(start, stop, status) ~ a + b, data = d,
                          weights = w[keep], init = coef(lf, lev, z = lf$z0[m])[, 1],
                          iter.max = 0, ties = "breslow")
    ref <- survival::survfit(cf, newdata = as.data.frame(new), se.fit = FALSE)
    sf <- survfit(lf, s = lev, newx = new, newz = rep(lf$z0[m], 2))
    at <- match(ref$time, sf$time)
    expect_false(anyNA(at))
    expect_equal(unname(sf$cumhaz[at, ]), unname(ref$cumhaz), tolerance = 1e-8)
    pr <- predict(lf, lev, new, newz = rep(lf$z0[m], 2), type = "survival",
                  times = ref$time[c(3, 15)])
    expect_equal(unname(pr), unname(t(ref$surv[c(3, 15), ])), tolerance = 1e-8)
  }
  # the counts at risk are those of all training rows, entered and not yet out
  km <- survival::survfit(y ~ 1)
  expect_equal(sf$n.risk[match(km$time, sf$time)], km$n.risk)
  expect_identical(sf$type, "counting")
})

test_that("predict() covers the training rows, beyond the centres with the nearest one's", {
  f <- local_fixture()
  s <- f$s
  lf <- f$lf
  outside <- s$z < -0.6 | s$z > 0.6
  expect_gt(sum(outside), 10)
  expect_warning(eta <- predict(lf, lf$lambda[8]),
                 sprintf("%d values of 'z' outside the range of the centres, \\[-0.6, 0.6\\]",
                         sum(outside)))
  expect_identical(dim(eta), c(200L, 1L))
  expect_false(anyNA(eta))
  near <- ifelse(s$z < 0, 1, 4)
  B <- coef(lf, lf$lambda[8])
  expect_equal(eta[outside, 1], rowSums(s$x[outside, ] * t(B[, near[outside]])),
               ignore_attr = TRUE)
  # the same rows given as new data
  expect_warning(again <- predict(lf, lf$lambda[8], s$x, newz = s$z), "of 'newz' outside")
  expect_identical(again, eta)
  expect_warning(sv <- predict(lf, lf$lambda[8], type = "survival", times = c(0.5, 1)))
  expect_identical(dim(sv), c(200L, 2L))
  expect_error(predict(lf, lf$lambda[8], newx = s$x), "'newz' must be given with 'newx'")
})

test_that("s is the second argument of coef() and predict(), and choices are checked", {
  f <- local_fixture()
  s <- f$s
  lf <- f$lf
  v <- lf$lambda[5]
  expect_identical(coef(lf, v), coef(lf, s = v))
  expect_identical(coef(lf, v, z = 0.1), coef(lf, s = v, z = 0.1))
  nx <- s$x[1:3, ]
  nz <- c(-0.3, 0, 0.5)
  link <- predict(lf, v, nx, nz)
  expect_identical(predict(lf, newx = nx, newz = nz, s = v), link)
  # written in the order of newx first, as before
  expect_identical(predict(lf, nx, nz, s = v), link)
  expect_identical(predict(lf, v, nx, nz, type = "response"), exp(link))
  expect_identical(predict(lf, v, nx, nz, type = "risk"), exp(link))
  cases <- list(
    list(quote(predict(lf, v, nx, nz, type = "hazard")), "'type' must be one of \"link\", \"risk\""),
    list(quote(predict(lf, v, nx, nz, times = 1)), "'times' is only used with type = \"survival\""),
    list(quote(predict(lf, c(v, v / 2), nx, nz, type = "survival", times = 1)),
         "'s' must be a single penalty level"),
    list(quote(predict(lf, v, nx, nz, type = "survival")), "'times' must be given"),
    list(quote(coef(lf, v, zz = 1)), "coef\\(\\) does not use the argument 'zz'"),
    list(quote(predict(lf, v, nx, nz, se.fit = TRUE)), "predict\\(\\) does not use the argument 'se.fit'"),
    list(quote(survfit(lf, s = v, newx = nx, newz = nz, conf.int = 0.9)),
         "survfit\\(\\) does not use the argument 'conf.int'"),
    list(quote(survfit(lf, newx = nx, newz = nz)), "'s' must be given"),
    list(quote(summary(lf, s = c(v, v))), "'s' must be a single penalty level"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("labels of centres, bandwidths and levels stay distinct however close the values", {
  s <- local_sim(n = 150, seed = 4)
  z0 <- c(0.0001, 0.0002, 0.5)
  bw <- c(10.0001, 10.0002)
  cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = bw, nlambda = 5,
                         foldid = rep_len(1:3, 150))
  expect_identical(dimnames(cvf$cvm)[[2]], c("1e-04", "2e-04", "0.5"))
  expect_identical(dimnames(cvf$cvm)[[3]], c("10.0001", "10.0002"))
  expect_identical(cvf$cvm[, , "10.0002"], cvf$cvm[, , 2])
  expect_identical(names(cvf$fit$beta), c("1e-04", "2e-04", "0.5"))
  lev <- cvf$fit$lambda[2] * c(1, 1 + 1e-9)
  expect_identical(length(unique(dimnames(coef(cvf$fit, lev))[[3]])), 2L)
  expect_identical(colnames(coef(cvf$fit, lev[1], z = c(0.1, 0.1))), c("0.1", "0.1.1"))
})

test_that("summaries list the centres and the coefficients at the chosen levels", {
  f <- local_fixture()
  lf <- f$lf
  v <- lf$lambda[6]
  sm <- summary(lf, s = v)
  B <- coef(lf, v)
  expect_identical(sm$coefficients, B[rowSums(B != 0) > 0, , drop = FALSE])
  expect_identical(sm$centres$nobs, unname(lf$nobs))
  expect_output(print(sm), "Coefficients at 0\\.[0-9]+ \\(covariates non-zero at some centre\\)")
  expect_null(summary(lf)$coefficients)
  s <- f$s
  cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.4, 0.4), bandwidth = c(0.5, 1),
                         nlambda = 8, foldid = rep_len(1:4, 200))
  sc <- summary(cvf)
  b <- match(cvf$bandwidth_min, cvf$bandwidth)
  expect_identical(sc$centres$lambda, unname(cvf$lambda_1se[, b]))
  expect_identical(sc$coefficients, {
    B <- coef(cvf)
    B[rowSums(B != 0) > 0, , drop = FALSE]
  })
  expect_output(print(sc), "4-fold cross-validation by deviance")
  expect_identical(summary(cvf, s = "lambda_min")$centres$lambda, unname(cvf$lambda_min[, b]))
  # one default level for every method of the cross-validation: lambda_1se
  nx <- s$x[1:3, ]
  nz <- c(-0.4, 0, 0.4)
  per <- cvf$lambda_1se[, b]
  expect_identical(coef(cvf, z = nz), coef_along_z(cvf$fit, centre_coef(cvf$fit, per), nz))
  expect_equal(predict(cvf, newx = nx, newz = nz)[, 1], rowSums(nx * t(coef(cvf, z = nz))),
               ignore_attr = TRUE)
  sf <- survfit(cvf, newx = nx, newz = nz)
  expect_equal(summary(sf, times = 1)$surv[1, ],
               predict(cvf, newx = nx, newz = nz, type = "survival", times = 1)[, 1],
               ignore_attr = TRUE)
})

test_that("plots take matplot's arguments, keep the legend off the curves and say what is wrong", {
  f <- local_fixture()
  lf <- f$lf
  pdf(NULL)
  on.exit(dev.off())
  B <- plot(lf, s = lf$lambda[8], main = "Effects", xlab = "age", ylab = "log HR", lwd = 2,
            ylim = c(-2, 2))
  usr <- par("usr")
  box <- attr(B, "legend")
  expect_gte(box$left, usr[2])  # right of the plot region
  expect_equal(usr[3:4], c(-2, 2) + c(-0.16, 0.16))
  # a level per centre, as the cross-validation's chosen ones
  per <- lf$lambda[c(3, 5, 7, 9)]
  drawn <- plot(lf, s = per)
  expect_equal(unclass(drawn)[, ], centre_coef(lf, per)[rownames(drawn), ], ignore_attr = TRUE)
  expect_error(plot(lf, s = per[1:2]), "'s' must be one positive penalty level, or one per centre \\(4\\)")
  # a centre that stopped at the first level has no coefficients below it
  s <- f$s
  short <- suppressWarnings(velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0.5), bandwidth = 0.8,
                                         nlambda = 10, maxit = 1))
  expect_error(plot(short, s = short$lambda[5]), "'s' is below the levels that every centre completed")
  cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.4, 0.4), bandwidth = c(0.5, 1),
                         nlambda = 8, foldid = rep_len(1:4, 200))
  b <- match(cvf$bandwidth_min, cvf$bandwidth)
  drawn <- plot(cvf, type = "coefficients", s = "lambda_min")
  expect_equal(unclass(drawn)[, ], centre_coef(cvf$fit, cvf$lambda_min[, b])[rownames(drawn), ],
               ignore_attr = TRUE)
  expect_error(plot(cvf, type = "path"), "'type' must be one of \"bandwidth\", \"curve\"")
  expect_error(plot(cvf, type = "curve", bandwidth = 3), "'bandwidth' must be one of")
  expect_identical(velkan_local(s$x, s$y, z = s[["z"]], z0 = 0, bandwidth = 1, nlambda = 3)$zname,
                   "z")
  dd <- list(age = s$z)
  expect_identical(velkan_local(s$x, s$y, z = dd$age, z0 = 0, bandwidth = 1, nlambda = 3)$zname,
                   "age")
})

test_that("a square coefficient matrix raises no deprecation notice from Matrix", {
  s <- local_sim(n = 120, p = 5, seed = 5)
  old <- options(Matrix.warnDeprecatedCoerce = 2)
  on.exit(options(old))
  lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.3, 0.3), bandwidth = 1, nlambda = 5)
  expect_identical(dim(lf$beta[[1]]), c(5L, 5L))
  expect_silent(coef(lf, lf$lambda[3]))
  expect_silent(summary(lf, s = lf$lambda[3]))
})

test_that("cross-validation by concordance is the weighted C of each fold's held-out rows", {
  s <- local_sim(n = 160, seed = 8)
  foldid <- rep_len(1:4, 160)
  z0 <- c(-0.3, 0.4)
  cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = c(0.7, 1.5), nlambda = 6,
                         foldid = foldid, type_measure = "C", standardize = FALSE)
  expect_identical(cvf$type_measure, "C")
  for (b in 1:2) for (m in 1:2) {
    w <- kernel_value((s$z - z0[m]) / cvf$bandwidth[b], "epanechnikov")
    cm <- wf <- matrix(NA_real_, 4, 6)
    for (k in 1:4) {
      tr <- foldid != k
      fit <- velkan_local(s$x[tr, ], s$y[tr], s$z[tr], z0 = z0[m], bandwidth = cvf$bandwidth[b],
                          lambda = cvf$lambda, standardize = FALSE)
      held <- !tr & w > 0
      for (l in 1:6) {
        eta <- drop(s$x[held, ] %*% coef(fit, cvf$lambda[l])[, 1])
        cm[k, l] <- survival::concordance(s$y[held] ~ eta, weights = w[held],
                                          reverse = TRUE)$concordance
      }
      wf[k, ] <- sum(w[held] * s$status[held])
    }
    expect_equal(unname(cvf$cvm[, m, b]), colSums(cm * wf) / colSums(wf), tolerance = 1e-9)
    expect_identical(cvf$lambda_min[m, b], cvf$lambda[which.max(colSums(cm * wf))])
  }
  expect_identical(unname(cvf$concordance), unname(colMeans(cvf$cvm_min)))
  expect_identical(cvf$bandwidth_min, cvf$bandwidth[which.max(cvf$concordance)])
  expect_null(cvf$deviance)
  expect_output(print(cvf), "mean best C")
  expect_error(cv_velkan_local(s$x, s$y, s$z, bandwidth = 1, type_measure = "auc"),
               "'type_measure' must be one of \"deviance\", \"C\"")
})
