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

# A fitted path held at the coefficients beta on data with case weights, an
# offset, strata, (start, stop] intervals and a choice of ties: the fields the
# curves read, set on a plain fit.
path_at <- function(x, y, beta, weights = NULL, offset = NULL, strata = NULL,
                    ties = "breslow") {
  fit <- velkan(x, survival::Surv(y[, ncol(y) - 1L], y[, ncol(y)]), nlambda = 2)
  fit$beta <- methods::as(Matrix::Matrix(beta, ncol = 1, sparse = TRUE), "dgCMatrix")
  dimnames(fit$beta) <- list(colnames(x), "s0")
  fit$lambda <- 1
  fit$nlambda_requested <- 1L
  fit$x <- x
  fit$y <- y
  fit$weights <- weights
  fit$offset <- offset
  fit$strata <- if (!is.null(strata)) structure(as.integer(factor(strata)),
                                                levels = levels(factor(strata)))
  fit$ties <- ties
  fit
}

test_that("survfit() per stratum, with weights, offsets, (start, stop] data and Efron ties is survfit.coxph's", {
  u <- lung_user()
  strata <- survival::strata  # for coxph's formulas
  set.seed(5)
  n <- nrow(u$x)
  x <- u$x[, c("age", "ph.ecog", "wt.loss")]
  beta <- c(0.01, 0.4, -0.01)
  w <- runif(n, 0.5, 2)
  off <- rnorm(n, sd = 0.3)
  sex <- survival::lung$sex[match(rownames(u$x), rownames(survival::lung))]
  sex <- ifelse(sex == 1, "m", "f")
  # (start, stop] rows: each subject split at 150 days, time-fixed covariates
  split <- survival::survSplit(Surv(time, status) ~ ., cut = 150,
                               data = data.frame(time = u$time, status = u$status, x,
                                                 w = w, off = off, sex = sex, id = seq_len(n)))
  xs <- as.matrix(split[, colnames(x)])
  ys <- survival::Surv(split$tstart, split$time, split$status)
  newx <- rbind(x[c(3, 40), ], c(50, 2, 0))
  newoff <- c(0.1, -0.2, 0)
  cases <- list(
    list(name = "strata", strata = TRUE),
    list(name = "weights, offset", weights = TRUE, offset = TRUE),
    list(name = "efron", ties = "efron"),
    list(name = "(start, stop]", counting = TRUE),
    list(name = "all at once", strata = TRUE, weights = TRUE, offset = TRUE,
         ties = "efron", counting = TRUE))
  for (cs in cases) {
    ties <- if (is.null(cs$ties)) "breslow" else cs$ties
    d <- if (isTRUE(cs$counting)) split else data.frame(x, w = w, off = off, sex = sex)
    X <- if (isTRUE(cs$counting)) xs else x
    Y <- if (isTRUE(cs$counting)) ys else u$y
    f <- Y ~ age + ph.ecog + wt.loss
    if (isTRUE(cs$offset)) f <- update(f, . ~ . + offset(off))
    if (isTRUE(cs$strata)) f <- update(f, . ~ . + strata(sex))
    ref_fit <- survival::coxph(f, data = d, ties = ties, init = beta,
                               weights = if (isTRUE(cs$weights)) d$w,
                               control = survival::coxph.control(iter.max = 0))
    fit <- path_at(X, Y, beta, weights = if (isTRUE(cs$weights)) d$w,
                   offset = if (isTRUE(cs$offset)) d$off,
                   strata = if (isTRUE(cs$strata)) d$sex, ties = ties)
    nd <- data.frame(newx, off = newoff, sex = c("m", "f", "f"))
    ref <- survival::survfit(ref_fit, newdata = nd)
    sf <- survfit(fit, newx, s = 1, newoffset = if (isTRUE(cs$offset)) newoff,
                  newstrata = if (isTRUE(cs$strata)) nd$sex)
    expect_equal(sf$time, ref$time, label = cs$name)
    for (el in c("n.risk", "n.event", "n.censor"))
      expect_equal(sf[[el]], ref[[el]], tolerance = 1e-12, label = paste(cs$name, el))
    expect_equal(sf$strata, ref$strata, ignore_attr = TRUE, label = cs$name)
    expect_lt(max(abs(sf$cumhaz - ref$cumhaz)), 1e-8, label = cs$name)
    expect_lt(max(abs(sf$surv - ref$surv)), 1e-8, label = cs$name)
    # predict(type = "survival") reads the same curves
    times <- c(10, 200, 400, 2000)
    pr <- predict(fit, 1, newx, type = "survival", times = times,
                  newoffset = if (isTRUE(cs$offset)) newoff,
                  newstrata = if (isTRUE(cs$strata)) nd$sex)
    oracle <- vapply(seq_len(3), function(i)
      summary(ref[i], times = times, extend = TRUE)$surv, numeric(4))
    expect_lt(max(abs(pr - t(oracle))), 1e-8, label = cs$name)
  }
})

test_that("survfit() and predict() name what is missing or unused", {
  u <- lung_user()
  fit <- path_at(u$x, u$y, rep(0.01, ncol(u$x)), strata = rep(1:2, length.out = nrow(u$x)),
                 offset = rep(0.1, nrow(u$x)))
  cases <- list(
    list(quote(survfit(fit, u$x[1:2, ], s = 1, individual = TRUE)), "survfit\\(\\) does not use the argument 'individual'"),
    list(quote(predict(fit, 1, u$x[1:2, ], newoffset = c(0, 0), foo = 1)), "predict\\(\\) does not use the argument 'foo'"),
    list(quote(survfit(fit, u$x[1:2, ], s = 1, newoffset = c(0, 0))), "'newstrata' must give the stratum of each new row"),
    list(quote(survfit(fit, u$x[1:2, ], s = 1, newoffset = c(0, 0), newstrata = 3)), "'newstrata' has stratum \"3\", which the fit does not have"),
    list(quote(survfit(fit, u$x[1:2, ], s = 1, newstrata = 1)), "'newoffset' must be given: the fit has an offset"),
    list(quote(predict(fit, 1, u$x[1:2, ], newoffset = 0)), "'newoffset' must hold one value per observation \\(2\\), not 1"),
    list(quote(predict(fit, 1, newoffset = 0)), "'newoffset' needs new covariates"),
    list(quote(predict(fit, 1, newdata = data.frame(age = 1))), "'newdata' is for fits made with a formula"),
    list(quote(predict(fit, 1, u$x, times = 3)), "'times' is only used by type = \"survival\""))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]], width.cutoff = 500L))
})
