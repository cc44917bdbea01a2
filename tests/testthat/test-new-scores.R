# A level scored on new rows: the partial-likelihood deviance (glmnet's
# coxnet.deviance, and the coxph log likelihood of the rows at the level's
# linear predictor) and survival::concordance() of the linear predictor.

# The log partial likelihood of rows at fixed linear predictors, by coxph
# (an offset only), and the saturated one by hand: -sum d log d over the
# event times, d their weighted number of events (and Efron's term for its
# ties).
hand_deviance <- function(y, eta, weights, strata, ties) {
  w <- if (is.null(weights)) rep(1, nrow(y)) else weights
  st <- if (is.null(strata)) rep(1, nrow(y)) else strata
  strata <- survival::strata
  ll <- if (is.null(attr(st, "dummy")) && length(unique(st)) > 1L) {
    survival::coxph(y ~ offset(eta) + strata(st), weights = w, ties = ties)$loglik
  } else survival::coxph(y ~ offset(eta), weights = w, ties = ties)$loglik
  time <- y[, ncol(y) - 1L]
  d <- tapply(w * y[, ncol(y)], list(st, time), sum)
  m <- tapply(w > 0 & y[, ncol(y)] == 1, list(st, time), sum)
  keep <- !is.na(d) & d > 0
  d <- d[keep]
  m <- m[keep]
  # Efron's saturated term adds -(d / m) sum_{r < m} log(1 - r / m) for the
  # m tied events of a time
  efron <- if (ties == "efron")
    sum(mapply(function(d, m) -(d / m) * sum(log(1 - seq_len(m - 1) / m)), d, m)) else 0
  2 * (-sum(d * log(d)) + efron - ll)
}

test_that("deviance() on new rows is the hand-computed deviance, in every setting", {
  d <- resid_data()
  cases <- resid_cases()
  train <- 1:80
  test <- 81:120
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    lab <- resid_label(case)
    y <- if (case$counting) survival::Surv(d$start, d$time, d$status)
         else survival::Surv(d$time, d$status)
    args <- list(d$x[train, ], y[train], ties = case$ties, nlambda = 20)
    for (a in c("weights", "offset", "strata")) if (case[[a]]) args[[a]] <- d[[a]][train]
    fit <- do.call(velkan, args)
    pick <- function(a) if (case[[a]]) d[[a]][test]
    dev <- deviance(fit, newx = d$x[test, ], newy = y[test], newoffset = pick("offset"),
                    newstrata = pick("strata"), newweights = pick("weights"))
    expect_length(dev, length(fit$lambda))
    eta <- predict(fit, newx = d$x[test, ], newoffset = pick("offset"))
    for (k in c(1, 10, 20))
      expect_equal(unname(dev[k]), hand_deviance(y[test], eta[, k], pick("weights"),
                                                  pick("strata"), case$ties),
                   tolerance = 1e-10, label = paste(lab, "level", k))
    # on the training rows it is the fit's own deviance
    again <- deviance(fit, newx = d$x[train, ], newy = y[train],
                      newoffset = if (case$offset) d$offset[train],
                      newstrata = if (case$strata) d$strata[train],
                      newweights = if (case$weights) d$weights[train])
    expect_equal(unname(again), deviance(fit), tolerance = 1e-10, label = lab)
    expect_equal(unname(deviance(fit, s = fit$lambda[c(3, 7)])), deviance(fit)[c(3, 7)],
                 tolerance = 1e-10, label = lab)
  }
})

test_that("deviance() on new rows is glmnet's coxnet.deviance for Breslow ties", {
  skip_if_not_installed("glmnet")
  d <- resid_data()
  y <- survival::Surv(d$time, d$status)
  fit <- velkan(d$x[1:80, ], y[1:80], nlambda = 20)
  new <- 81:120
  eta <- predict(fit, newx = d$x[new, ])
  expect_equal(unname(deviance(fit, newx = d$x[new, ], newy = y[new])),
               glmnet::coxnet.deviance(pred = eta, y = y[new]), tolerance = 1e-10)
  # glmnet rescales case weights to sum to the number of rows; here they
  # enter as given, as in coxph
  w <- d$weights[new]
  expect_equal(unname(deviance(fit, newx = d$x[new, ], newy = y[new],
                               newweights = w * length(w) / sum(w))),
               glmnet::coxnet.deviance(pred = eta, y = y[new], weights = w), tolerance = 1e-10)
})

test_that("concordance() is survival's concordance of the held coxph model on the new rows", {
  d <- resid_data()
  cases <- resid_cases()
  train <- 1:80
  test <- 81:120
  for (r in which(cases$ties == "efron")) {
    case <- cases[r, ]
    lab <- resid_label(case)
    y <- if (case$counting) survival::Surv(d$start, d$time, d$status)
         else survival::Surv(d$time, d$status)
    args <- list(d$x[train, ], y[train], ties = "efron", nlambda = 20)
    for (a in c("weights", "offset", "strata")) if (case[[a]]) args[[a]] <- d[[a]][train]
    fit <- do.call(velkan, args)
    s <- fit$lambda[12]
    pick <- function(a) if (case[[a]]) d[[a]][test]
    mine <- concordance(fit, s = s, newx = d$x[test, ], newy = y[test],
                        newoffset = pick("offset"), newstrata = pick("strata"),
                        newweights = pick("weights"))
    expect_s3_class(mine, "concordance")
    eta <- predict(fit, s = s, newx = d$x[test, ], newoffset = pick("offset"))[, 1]
    yt <- y[test]
    w <- if (case$weights) d$weights[test] else rep(1, 40)
    st <- if (case$strata) d$strata[test] else rep(1, 40)
    strata <- survival::strata
    ref <- if (case$strata) survival::concordance(yt ~ eta + strata(st), weights = w, reverse = TRUE)
           else survival::concordance(yt ~ eta, weights = w, reverse = TRUE)
    expect_equal(mine$concordance, ref$concordance, tolerance = 1e-12, label = lab)
    expect_equal(mine$var, ref$var, tolerance = 1e-12, label = lab)
    expect_equal(mine$count, ref$count, label = lab)
    # the package's own C of held-out folds agrees
    expect_equal(unname(mine$concordance),
                 Velkan:::harrell_c(eta, yt, strata = if (case$strata) st,
                                    weights = if (case$weights) w), tolerance = 1e-12)
  }
})

test_that("a formula fit and a cross-validation score a data frame of new rows", {
  d <- survival::pbc[, c("time", "status", "age", "bili", "albumin", "edema", "sex")]
  d$status <- as.numeric(d$status == 2)
  d <- d[stats::complete.cases(d), ]
  strata <- survival::strata
  fit <- velkan(survival::Surv(time, status) ~ age + log(bili) + albumin + strata(sex),
                data = d[1:250, ])
  s <- fit$lambda[15]
  new <- d[251:nrow(d), ]
  held <- survival::coxph(survival::Surv(time, status) ~ age + log(bili) + albumin +
                            strata(sex), data = d[1:250, ], ties = "breslow",
                          init = unname(coef(fit, s = s)[, 1]),
                          control = survival::coxph.control(iter.max = 0))
  ref <- survival::concordance(held, newdata = new)
  mine <- concordance(fit, s = s, newdata = new)
  expect_equal(mine$concordance, ref$concordance, tolerance = 1e-12)
  expect_equal(mine$var, ref$var, tolerance = 1e-12)
  x <- stats::model.matrix(~ age + log(bili) + albumin, new)[, -1]
  expect_equal(deviance(fit, newdata = new),
               deviance(fit, newx = x, newy = survival::Surv(new$time, new$status),
                        newstrata = new$sex), tolerance = 1e-12)
  set.seed(1)
  cv <- cv_velkan(survival::Surv(time, status) ~ age + log(bili) + albumin, data = d[1:250, ],
                  nfolds = 5)
  expect_equal(concordance(cv, newdata = new)$concordance,
               concordance(cv$fit, s = cv$lambda_1se, newdata = new)$concordance)
  expect_equal(deviance(cv, s = "lambda_min", newdata = new),
               deviance(cv$fit, s = cv$lambda_min, newdata = new))
  expect_error(deviance(fit, newdata = new, newy = survival::Surv(new$time, new$status)),
               "'newy' is read from the response of 'newdata'", fixed = TRUE)
  expect_error(deviance(fit, newx = x, newstrata = new$sex), "'newy' must be given",
               fixed = TRUE)
  expect_error(deviance(fit, newx = x, newy = survival::Surv(new$time, new$status)[1:5],
                        newstrata = new$sex),
               "'newy' must hold one observation per new row (168), not 5", fixed = TRUE)
  expect_error(concordance(fit, newdata = new), "'s' must be given", fixed = TRUE)
  expect_error(deviance(fit, newy = survival::Surv(new$time, new$status)),
               "'newy' needs new covariates", fixed = TRUE)
})

test_that("a relaxed cross-validation is scored at its mixed coefficients", {
  d <- resid_data()
  y <- survival::Surv(d$time, d$status)
  set.seed(6)
  rcv <- cv_velkan(d$x[1:80, ], y[1:80], nfolds = 4, relax = TRUE, gamma = c(0, 1))
  new <- 81:120
  eta <- predict(rcv, newx = d$x[new, ], s = "lambda_min", gamma = 0)[, 1]
  yt <- y[new]
  ref <- survival::concordance(yt ~ eta, reverse = TRUE)
  mine <- concordance(rcv, s = "lambda_min", gamma = 0, newx = d$x[new, ], newy = yt)
  expect_equal(mine$concordance, ref$concordance, tolerance = 1e-12)
  expect_identical(deparse(mine$call[[1]]), "concordance")
  expect_equal(unname(deviance(rcv, s = "lambda_min", gamma = 0, newx = d$x[new, ], newy = yt)),
               hand_deviance(yt, eta, NULL, NULL, "breslow"), tolerance = 1e-10)
})
