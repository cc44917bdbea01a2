# Survival curves of a fitted path: the Breslow baseline at the level's
# coefficients is survival::survfit.coxph's for the same coefficients.

test_that("survfit() is survfit.coxph at the same coefficients, Breslow ties", {
  u <- lung_user()
  # an observation censored before the first event, and tied times (lung)
  x <- rbind(u$x[1, ] * 1.1, u$x)
  y <- survival::Surv(c(1, u$time), c(0, u$status))
  adj <- 1 * (abs(stats::cor(x)) > 0.3)
  diag(adj) <- 0
  fits <- list(elastic_net = velkan(x, y, alpha = 0.7),
               network = velkan(x, y, alpha = 0.5, network = adj))
  newx <- x[c(1, 2, 50, 120), ]
  newx[4, ] <- newx[4, ] + 2
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    for (s in c(fit$lambda[30], 0.05, 0.003)) {
      lab <- sprintf("%s at s = %g", nm, s)
      sf <- survfit(fit, newx, s = s)
      ref <- coxph_curves(x, y, coef(fit, s = s), newx)
      expect_s3_class(sf, "survfit")
      expect_equal(sf$time, ref$time, label = lab)
      for (el in c("n.risk", "n.event", "n.censor"))
        expect_equal(sf[[el]], ref[[el]], label = paste(lab, el))
      expect_lt(max(abs(sf$surv - ref$surv)), 1e-8, label = lab)
      expect_lt(max(abs(sf$cumhaz - ref$cumhaz)), 1e-8, label = lab)
      # the survival package reads it: summary at times, quantiles, plot
      times <- c(0, 3, 60, 183, 365.5, 700, 5000)
      pr <- predict(fit, newx, s = s, type = "survival", times = times)
      expect_identical(dim(pr), c(4L, 7L))
      oracle <- summary(ref, times = times, extend = TRUE)$surv
      expect_lt(max(abs(pr - t(oracle))), 1e-8, label = lab)
      expect_lt(max(abs(summary(sf, times = times, extend = TRUE)$surv - oracle)), 1e-8)
      expect_equal(unname(quantile(sf)), unname(quantile(ref, conf.int = FALSE)),
                   tolerance = 1e-8)
    }
  }
  # survival's plot draws one step curve per row, through its survival values
  sf <- survfit(fits$network, newx[1:3, ], s = 0.05)
  curves <- Filter(function(k) identical(k$args[[2]], "l"),
                   calls_of(drawn(plot(sf, col = 1:3)), "C_plotXY"))
  expect_length(curves, 3)
  for (k in 1:3) {
    expect_identical(curves[[k]]$args[[5]], k)
    expect_equal(sort(unique(curves[[k]]$args[[1]]$y)), sort(unique(c(1, sf$surv[, k]))),
                 tolerance = 0)
  }
})

test_that("one row gives one curve; without newx every training observation gets its own", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 30)
  one <- survfit(fit, u$x[7, ], s = 0.05)
  expect_null(dim(one$surv))
  expect_equal(one$surv, survfit(fit, u$x[c(7, 8), ], s = 0.05)$surv[, 1], ignore_attr = TRUE)
  all <- survfit(fit, s = 0.05)
  expect_identical(dim(all$surv), c(length(all$time), nrow(u$x)))
  expect_equal(all$surv[, 7], one$surv, ignore_attr = TRUE)
  # the survival package indexes the curves
  expect_identical(dim(all), c(data = nrow(u$x)))
  expect_equal(all[c(7, 9)]$surv, all$surv[, c(7, 9)])
  pr <- predict(fit, s = 0.05, type = "survival", times = c(100, 200))
  expect_identical(dim(pr), c(nrow(u$x), 2L))
  expect_equal(pr[7, ], predict(fit, u$x[7, ], s = 0.05, type = "survival",
                                times = c(100, 200))[1, ])
})
