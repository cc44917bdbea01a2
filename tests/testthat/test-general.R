# The general likelihood, as coxph defines it: case weights, offsets, strata,
# (start, stop] rows and Efron's ties, alone and together, at fixed
# coefficients and through the path driver.

general_cases <- list(
  "weights", "offset", "strata", "start", "efron",
  c("start", "efron"), c("strata", "start"),
  c("weights", "offset", "strata", "start", "efron")
)

test_that("the likelihood, score and information at fixed beta are coxph's, in both modes", {
  f <- general_fixture()
  beta <- c(0.3, -0.2, 0.1, 0)
  for (use in general_cases) {
    label <- paste(use, collapse = "+")
    lay <- Velkan:::surv_layout(general_data(f, use))
    xs <- f$x[lay$rows, ]
    eta <- drop(xs %*% beta) + lay$rowdata[, 3]
    cf <- general_coxph(f, use, beta)
    w <- if ("weights" %in% use) f$weights else 1
    info <- diag(solve(cf$naive.var %||% cf$var))
    for (ifast in 0:1) {
      pc <- Velkan:::layout_pieces(lay, xs, eta, ifast)
      expect_identical(pc$itwo, 0L, label = label)
      expect_equal(pc$loglik, cf$loglik[1], tolerance = 1e-10, label = label)
      expect_equal(pc$score, unname(colSums(w * residuals(cf, "score"))), tolerance = 1e-10,
                   label = label)
      expect_equal(pc$info, unname(info), tolerance = 1e-10, label = label)
    }
  }
})

test_that("the row pieces are the derivatives of the likelihood in the linear predictor", {
  f <- general_fixture(n = 60, seed = 2)
  use <- c("weights", "offset", "strata", "start", "efron")
  lay <- Velkan:::surv_layout(general_data(f, use))
  eta <- drop(f$x[lay$rows, ] %*% c(0.2, 0.1, -0.3, 0.4)) + lay$rowdata[, 3]
  none <- matrix(0, lay$N, 0)
  ll <- function(e) Velkan:::layout_pieces(lay, none, e)$loglik
  pc <- Velkan:::layout_pieces(lay, none, eta)
  for (k in c(1, 7, 20, lay$N)) {
    step <- function(h) list(up = replace(eta, k, eta[k] + h), down = replace(eta, k, eta[k] - h))
    s1 <- step(1e-5)
    expect_equal(pc$grad[k], (ll(s1$up) - ll(s1$down)) / 2e-5, tolerance = 1e-7)
    grad <- function(e) Velkan:::layout_pieces(lay, none, e)$grad[k]
    expect_equal(pc$w[k], -(grad(s1$up) - grad(s1$down)) / 2e-5, tolerance = 1e-7)
  }
})

test_that("with lambda near zero the path ends at coxph's coefficients", {
  f <- general_fixture()
  for (use in general_cases) {
    data <- general_data(f, use)
    lay <- Velkan:::surv_layout(data)
    design <- Velkan:::prepare_design(data, 1, standardize = FALSE)
    top <- Velkan:::path_lambda_max(design, lay, 1)
    lambda <- top * c(1, 0.1, 1e-3, 1e-9)
    res <- Velkan:::native_path(design, lay, 1, lambda, 1e-14, 100000L)
    expect_identical(res$nlambda, 4L)
    expect_true(all(res$Beta[, 1] == 0))
    ref <- coef(general_coxph(f, use))
    # at 1e-9 of the top the lasso's solution is within ~lambda / curvature
    expect_equal(res$Beta[, 4], unname(ref), tolerance = 1e-6, label = paste(use, collapse = "+"))
  }
})

test_that("at the same lambda the path is glmnet's with weights, offsets, strata and (start, stop] rows", {
  skip_if_not_installed("glmnet")
  f <- general_fixture()
  # (glmnet 4.1's fits of stratified (start, stop] data are far from
  # stationary, so that combination is checked by its optimality alone)
  for (use in list("weights", "offset", "strata", "start", c("weights", "offset", "strata"),
                   c("weights", "offset", "start"))) {
    data <- general_data(f, use)
    lay <- Velkan:::surv_layout(data)
    design <- Velkan:::prepare_design(data, 1, standardize = FALSE)
    lambda <- Velkan:::path_lambda_max(design, lay, 1) * exp(seq(0, log(0.01), length.out = 8))
    res <- Velkan:::native_path(design, lay, 1, lambda, 1e-13, 100000L)
    y <- if ("start" %in% use) survival::Surv(f$start, f$stop, f$status)
         else survival::Surv(f$stop, f$status)
    if ("strata" %in% use) y <- glmnet::stratifySurv(y, f$strata)
    ref <- glmnet::glmnet(f$x, y, family = "cox", standardize = FALSE, lambda = lambda,
                          weights = if ("weights" %in% use) f$weights,
                          offset = if ("offset" %in% use) f$offset, thresh = 1e-15)
    label <- paste(use, collapse = "+")
    expect_equal(ref$lambda[1], lambda[1], label = label)
    for (m in c(3, 8)) {
      b <- res$Beta[, m]
      g <- as.numeric(ref$beta[, m])
      expect_lt(general_kkt(f, use, b, lambda[m]), 1e-7)
      bound <- general_distance_bound(f, use, b, g, lambda[m])
      expect_lt(bound, 0.01)
      expect_lt(sqrt(sum((b - g)^2)), bound, label = label)
    }
    # the deviance ratio against glmnet's saturated model
    null <- Velkan:::layout_loglik(lay, numeric(data$n))
    sat <- Velkan:::saturated_loglik(lay)
    expect_equal((res$ll - null) / (sat - null), ref$dev.ratio, tolerance = 1e-4, label = label)
  }
})

test_that("a general layout with nothing generalised gives the plain fits, for both penalties and the held-out scores", {
  f <- general_fixture(seed = 3)
  data <- general_data(f, character(0))
  plain <- Velkan:::surv_layout(data)
  expect_null(plain$general)
  data1 <- data
  data1$weights <- rep(1, data$n)
  gen <- Velkan:::surv_layout(data1)
  expect_true(gen$general)
  expect_identical(gen$rows, plain$rows)
  adj <- matrix(c(0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0), 4)
  train <- which(seq_len(data$n) %% 4 != 0)
  for (network in list(NULL, adj)) {
    design <- Velkan:::prepare_design(data, 0.6, network = network)
    lambda <- Velkan:::path_lambda_max(design, plain, 0.6) * exp(seq(0, log(0.02), length.out = 12))
    expect_equal(Velkan:::path_lambda_max(design, gen, 0.6), lambda[1], tolerance = 1e-14)
    a <- Velkan:::native_path(design, plain, 0.6, lambda, 1e-10, 100000L)
    b <- Velkan:::native_path(design, gen, 0.6, lambda, 1e-10, 100000L)
    expect_equal(b$Beta, a$Beta, tolerance = 1e-9)
    expect_equal(b$ll, a$ll, tolerance = 1e-12)
    cva <- Velkan:::native_path(design, Velkan:::surv_layout(data, train), 0.6, lambda, 1e-10,
                                100000L, eval = plain)
    cvb <- Velkan:::native_path(design, Velkan:::surv_layout(data1, train), 0.6, lambda, 1e-10,
                                100000L, eval = gen)
    expect_equal(cvb$lf, cva$lf, tolerance = 1e-10)
  }
})

test_that("the held-out scores of a general path are the likelihoods of the evaluation layout", {
  f <- general_fixture(seed = 4)
  use <- c("weights", "offset", "strata", "start", "efron")
  data <- general_data(f, use)
  train <- which(seq_len(data$n) %% 3 != 0)
  held <- setdiff(seq_len(data$n), train)
  design <- Velkan:::prepare_design(data, 0.8)
  tl <- Velkan:::surv_layout(data, train)
  el <- Velkan:::surv_layout(data, held)
  lambda <- Velkan:::path_lambda_max(design, tl, 0.8) * exp(seq(0, log(0.05), length.out = 6))
  res <- Velkan:::native_path(design, tl, 0.8, lambda, 1e-10, 100000L, eval = el)
  expect_identical(res$nlambda, 6L)
  for (m in c(1, 4, 6)) {
    eta <- drop(design$x %*% res$Beta[, m])
    expect_equal(res$lf[m], Velkan:::layout_loglik(el, eta), tolerance = 1e-12)
    expect_equal(res$ll[m], Velkan:::layout_loglik(tl, eta), tolerance = 1e-12)
  }
})

test_that("the general entry points refuse malformed layouts", {
  f <- general_fixture(n = 30, seed = 5)
  lay <- Velkan:::surv_layout(general_data(f, c("weights", "strata", "start")))
  x <- f$x[lay$rows, ]
  call <- function(rowdata = lay$rowdata, groups = lay$groups, entry = lay$entry, ties = 0L,
                   eta = numeric(lay$N))
    Velkan:::native("coxpiecesC", x, eta, rowdata, groups, entry, ties, 0L)
  G <- lay$ngroup
  bad_status <- lay$rowdata
  bad_status[lay$gstart[which(lay$nevent > 0)[1]], 1] <- 0
  cases <- list(
    list(rowdata = lay$rowdata[, 1:2], "rowdata has 2 columns"),
    list(rowdata = replace(lay$rowdata, cbind(3, 2), -1), "weight\\[3\\] must be finite and positive"),
    list(rowdata = replace(lay$rowdata, cbind(2, 3), NaN), "offset\\[2\\] must be finite"),
    list(rowdata = bad_status, "must be events"),
    list(groups = lay$groups[-1], "four per group"),
    list(groups = replace(lay$groups, 2 * G + 2, 99L), "does not continue the tiling"),
    list(groups = replace(lay$groups, 3 * G + 1, 9L), "stratum codes must not decrease"),
    list(entry = lay$entry[-1], "entry has"),
    list(entry = replace(lay$entry, 1, 0L), "entry\\[1\\] must name a group"),
    list(ties = 2L, "ties is 2"),
    list(eta = numeric(2), "eta has 2 entries")
  )
  for (cs in cases) {
    msg <- cs[[length(cs)]]
    expect_error(do.call(call, cs[-length(cs)]), paste0("coxpiecesC: .*", msg))
  }
})

test_that("without weights, offsets, strata, start times or Efron's ties velkan() makes the plain native call", {
  f <- general_fixture(seed = 6)
  y <- survival::Surv(f$stop, f$status)
  # unstandardised columns are centred (which changes no likelihood)
  d <- surv_data(f$stop, f$status, sweep(f$x, 2L, colMeans(f$x)))
  for (alpha in c(1, 0.5)) {
    fit <- velkan(f$x, y, alpha = alpha, standardize = FALSE, nlambda = 20)
    ref <- en_path(d, fit$lambda, alpha = alpha, thresh = 1e-8, maxit = 100000L)
    expect_identical(unname(as.matrix(fit$beta)), ref$Beta[, seq_len(ref$nlambda)])
    expect_identical(fit$loglik, ref$ll[seq_len(ref$nlambda)])
  }
})

test_that("case weights multiply the kernel weights of a local layout; start times give each row its entry group and Efron's ties the tie code", {
  f <- general_fixture(n = 80, seed = 8)
  z <- seq(0, 1, length.out = 80)
  sample <- list(time = f$stop, status = f$status, z = z, kernel = "gaussian")
  plain <- Velkan:::centre_layout(sample, 0.5, 0.3)
  weighted <- Velkan:::centre_layout(c(sample, list(weights = f$weights)), 0.5, 0.3)
  expect_identical(weighted$rows, plain$rows)
  ratio <- weighted$kweight / plain$kweight
  expect_equal(ratio / ratio[1], f$weights[plain$rows] / f$weights[plain$rows[1]],
               tolerance = 1e-12)
  expect_equal(sum(weighted$kweight), weighted$N)
  # a zero case weight leaves the row out
  zero <- replace(f$weights, plain$rows[3], 0)
  expect_false(plain$rows[3] %in% Velkan:::centre_layout(c(sample, list(weights = zero)),
                                                         0.5, 0.3)$rows)
  # a row is at risk from its entry group on: the groups before it end at or
  # before its start, the entry group after it
  counted <- Velkan:::centre_layout(c(sample, list(start = f$start)), 0.5, 0.3)
  expect_true(counted$general)
  gtime <- counted$time[counted$gstart]
  st <- f$start[counted$rows]
  inside <- counted$entry <= counted$ngroup
  expect_true(all(gtime[counted$entry[inside]] > st[inside]))
  before <- counted$entry > 1L
  expect_true(all(gtime[counted$entry[before] - 1L] <= st[before]))
  expect_identical(counted$ties, 0L)
  efron <- Velkan:::centre_layout(c(sample, list(ties = "efron")), 0.5, 0.3)
  expect_identical(efron$ties, 1L)
  expect_identical(efron$entry, integer(0))
  expect_identical(efron$rows, plain$rows)
})

test_that("a local fit with case weights, offsets and strata is coxph's with the kernel weights", {
  f <- general_fixture(n = 150, seed = 9)
  z <- seq(0, 1, length.out = 150)
  sample <- list(time = f$stop, status = f$status, z = z, kernel = "gaussian",
                 weights = f$weights, offset = f$offset, strata = f$strata)
  lay <- Velkan:::centre_layout(sample, 0.5, 0.4)
  expect_true(lay$general)
  shared <- list(x = f$x, alpha = 1, wbeta = rep(1, 4), p = 4L, thresh = 1e-13,
                 maxit = 1000L, hmin = 0)
  top <- Velkan:::local_lambda_max(shared, lay)
  res <- Velkan:::native_local(shared, lay, top * c(1, 1e-9))
  expect_identical(res$nlambda, 2L)
  expect_true(all(res$Beta[, 1] == 0))
  kw <- numeric(150)
  kw[lay$rows] <- lay$kweight
  use <- kw > 0
  df <- data.frame(stop = f$stop, status = f$status, h = f$strata, o = f$offset)[use, ]
  df$x <- f$x[use, ]
  env <- list2env(list(strata = survival::strata))
  ref <- survival::coxph(stats::as.formula("survival::Surv(stop, status) ~ x + strata(h) + offset(o)",
                                           env = env),
                         data = df, weights = kw[use], ties = "breslow",
                         control = survival::coxph.control(eps = 1e-10))
  expect_equal(as.numeric(res$Beta[, 2]), unname(coef(ref)), tolerance = 1e-6)
  expect_equal(res$ll[2], ref$loglik[2], tolerance = 1e-10)
  # the cross-validated form scores the evaluation layout at every level
  train <- which(seq_len(150) %% 3 != 0)
  tl <- Velkan:::centre_layout(sample, 0.5, 0.4, rows = train)
  cv <- Velkan:::native_local(shared, tl, top * c(1, 0.3, 0.1), eval = lay)
  for (m in seq_len(cv$nlambda))
    expect_equal(cv$lf[m], Velkan:::layout_loglik(lay, drop(f$x %*% cv$Beta[, m])),
                 tolerance = 1e-12)
  # with zero offsets and one stratum the general form is the plain local fit,
  # for both penalties
  plain_sample <- sample[c("time", "status", "z", "kernel")]
  pl <- Velkan:::centre_layout(plain_sample, 0.5, 0.4)
  gl <- Velkan:::centre_layout(c(plain_sample, list(offset = numeric(150))), 0.5, 0.4)
  omega <- matrix(0, 4, 4)
  omega[cbind(1:3, 2:4)] <- omega[cbind(2:4, 1:3)] <- 0.4
  for (net in list(NULL, omega)) {
    sh <- shared
    sh$alpha <- 0.6
    if (!is.null(net)) { sh$Omega <- net; sh$Lap <- diag(4) - net }
    lambda <- Velkan:::local_lambda_max(sh, pl) * c(0.8, 0.3, 0.05)
    a <- Velkan:::native_local(sh, pl, lambda)
    b <- Velkan:::native_local(sh, gl, lambda)
    expect_equal(as.matrix(b$Beta), as.matrix(a$Beta), tolerance = 1e-10)
    expect_equal(b$ll, a$ll, tolerance = 1e-12)
  }
})

test_that("a risk set that the backward sums cancel is summed over its own rows", {
  # a row that enters late with a large exb: before its entry the backward
  # sum holds it and then takes it off again
  start <- c(0, 0, 0, 0, 8, 0)
  stop <- c(2, 3, 4, 6, 10, 9)
  status <- c(1, 1, 0, 1, 1, 1)
  x <- matrix(c(0.1, -0.2, 0.3, 0, 0.2, -0.1), 6)
  d <- Velkan:::prepare_data(x, survival::Surv(stop, status))
  d$start <- start
  d$offset <- c(0, 0, 0, 0, 40, 0)
  lay <- Velkan:::surv_layout(d)
  eta <- lay$rowdata[, 3] + 0.5 * x[lay$rows, 1]
  direct <- function(eta_data) {
    ev <- which(status == 1)
    sum(vapply(ev, function(i) {
      at_risk <- start < stop[i] & stop >= stop[i]
      eta_data[i] - log(sum(exp(eta_data[at_risk])))
    }, 0))
  }
  eta_data <- numeric(6)
  eta_data[lay$rows] <- eta
  pc <- Velkan:::layout_pieces(lay, matrix(0, lay$N, 0), eta)
  expect_equal(pc$loglik, direct(eta_data), tolerance = 1e-12)
})

test_that("weighted fits standardise with the weighted moments, as glmnet", {
  skip_if_not_installed("glmnet")
  d <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "ph.karno", "wt.loss")])
  x <- as.matrix(d[, -(1:2)])
  y <- survival::Surv(d$time / 365.25, d$status == 2)
  set.seed(3)
  w <- runif(nrow(x), 0.2, 3)
  lam <- c(0.2, 0.05, 0.02)
  v <- velkan(x, y, weights = w, lambda = lam, thresh = 1e-14)
  g <- glmnet::glmnet(x, y, family = "cox", weights = w, lambda = lam, thresh = 1e-14)
  expect_equal(as.matrix(v$beta), as.matrix(g$beta), tolerance = 1e-6, ignore_attr = TRUE)
  m <- colSums(w * x) / sum(w)
  expect_equal(v$scale, sqrt(colSums(w * sweep(x, 2, m)^2) / sum(w)))
  # the folds standardise their training rows with their own weights
  f <- rep_len(1:4, nrow(x))
  cv <- cv_velkan(x, y, weights = w, lambda = lam, foldid = f, thresh = 1e-14)
  cvg <- glmnet::cv.glmnet(x, y, family = "cox", weights = w, lambda = lam, foldid = f,
                           thresh = 1e-14, grouped = TRUE)
  expect_equal(unname(cv$lambda_min), cvg$lambda.min)
  expect_equal(unname(cv$lambda_1se), cvg$lambda.1se)
})
