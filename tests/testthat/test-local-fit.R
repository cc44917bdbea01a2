# velkan_local() and cv_velkan_local(): the kernel-weighted fits of the R
# interface against native calls on hand-built data, against velkan(), and
# against the optimality conditions of the weighted objective.

test_that("every centre is the native local path on hand-built weights and groups", {
  s <- local_sim(n = 150)
  st <- standardise(s$x)
  A <- (abs(cor(s$x)) > 0.05) * 1
  diag(A) <- 0
  graph <- graph_matrices(A)
  cases <- list(
    epanechnikov = list(kernel = "epanechnikov", h = 0.4, alpha = 1, network = NULL),
    gaussian = list(kernel = "gaussian", h = 0.3, alpha = 0.6, network = NULL),
    network = list(kernel = "epanechnikov", h = 0.6, alpha = 0.5, network = A))
  z0 <- c(-0.9, 0, 0.7)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    lf <- velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = cs$h, kernel = cs$kernel,
                       alpha = cs$alpha, nlambda = 12, network = cs$network)
    expect_identical(unname(lf$status), rep("converged", 3), label = nm)
    for (m in seq_along(z0)) {
      hc <- hand_centre(st$x, s$time, s$status, s$z, z0[m], cs$h, cs$kernel)
      if (cs$kernel == "epanechnikov") expect_lt(hc$d$N, 150)  # rows were dropped
      expect_identical(unname(lf$nobs[m]), hc$d$N)
      expect_equal(lf$weights[hc$rows, m], hc$kw, tolerance = 1e-14)
      expect_identical(sum(lf$weights[, m] > 0), hc$d$N)
      net <- if (!is.null(cs$network)) list(Lap = graph$Lap, Omega = graph$Omega)
      ref <- do.call(local_fit, c(list(if (is.null(net)) "lodurmelC" else "lovelkanC",
                                       hc$d, hc$kw, lf$lambda, alpha = cs$alpha,
                                       thresh = lf$thresh, hmin = lf$hmin, maxit = lf$maxit),
                                  net))
      expect_identical(ref$nlambda, 12L)
      expect_equal(as.matrix(lf$beta[[m]]), as.matrix(ref$Beta) / st$sd,
                   tolerance = 1e-10, ignore_attr = TRUE, label = paste(nm, m))
      expect_equal(lf$loglik[, m], ref$ll, tolerance = 1e-12, ignore_attr = TRUE)
    }
    # the top of the common sequence is the largest local top over the centres
    tops <- vapply(z0, function(c) {
      hc <- hand_centre(st$x, s$time, s$status, s$z, c, cs$h, cs$kernel)
      local_lmax(hc$d, hc$kw, alpha = cs$alpha)
    }, 0)
    expect_equal(lf$lambda[1], max(tops), tolerance = 1e-12)
  }
})

test_that("equal weights reproduce velkan() at the same penalty levels", {
  # both fits converged far below their default tolerances, so that what is
  # left is the difference of two accurate optima
  s <- local_sim(n = 200)
  for (alpha in c(1, 0.4)) {
    fit <- velkan(s$x, s$y, alpha = alpha, nlambda = 15, lambda_min_ratio = 0.01,
                  thresh = 1e-13)
    lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0.5), bandwidth = 1e6, alpha = alpha,
                       lambda = fit$lambda, thresh = 1e-13)
    for (m in 1:2) {
      expect_equal(unname(lf$nobs[m]), fit$nobs)
      expect_lt(max(abs(as.matrix(lf$beta[[m]]) - as.matrix(fit$beta))), 1e-6)
      expect_equal(unname(lf$loglik[, m]), fit$loglik, tolerance = 1e-9)
      expect_equal(unname(lf$dev_ratio[, m]), fit$dev_ratio, tolerance = 1e-6)
    }
  }
})

test_that("every centre and level satisfies the optimality conditions of the weighted objective", {
  s <- local_sim(n = 200, seed = 4)
  st <- standardise(s$x)
  d <- surv_data(s$time, s$status, st$x)
  pf <- c(0.5, 1, 1, 2, 1)
  for (kernel in c("epanechnikov", "gaussian")) {
    lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.8, -0.2, 0.5), bandwidth = 0.5,
                       kernel = kernel, alpha = 0.7, penalty_factor = pf, nlambda = 20,
                       lambda_min_ratio = 0.02, thresh = 1e-14)
    for (m in seq_along(lf$z0)) {
      kw <- lf$weights[d$order, m]  # 0 for rows left out
      n <- sum(kw)
      expect_equal(n, unname(lf$nobs[m]))
      B <- as.matrix(lf$beta[[m]]) * st$sd
      gap <- vapply(seq_along(lf$lambda), function(i)
        local_kkt(d, kw, B[, i], lf$lambda[i], 0.7, wbeta = pf * 5 / sum(pf), nscale = n), 0)
      expect_lt(max(gap), 2e-5, label = paste(kernel, m))
    }
  }
})

test_that("an effect that changes sign along z is recovered at both ends", {
  s <- local_sim(n = 300, slope = 1.5, seed = 2)
  for (kernel in c("epanechnikov", "gaussian")) {
    lf <- velkan_local(s$x, s$y, s$z, z0 = seq(-0.8, 0.8, by = 0.4),
                       bandwidth = if (kernel == "gaussian") 0.3 else 0.6,
                       kernel = kernel, nlambda = 30)
    b <- coef(lf, s = 0.02)
    expect_lt(b["x1", 1], -0.4)
    expect_gt(b["x1", 5], 0.4)
    expect_true(all(b["x2", ] > 0))
  }
})

test_that("coef() and predict() interpolate in lambda and along z", {
  s <- local_sim(n = 150)
  lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0, 0.5), bandwidth = 0.8, nlambda = 10)
  B <- lapply(lf$beta, as.matrix)
  # at a centre and a level: the fitted column; half-way: the mean
  expect_equal(coef(lf, z = 0, s = lf$lambda[4]), B[[2]][, 4, drop = FALSE],
               ignore_attr = TRUE)
  mid <- exp(mean(log(lf$lambda[4:5])))  # half-way in log(lambda)
  expect_equal(coef(lf, z = 0.25, s = mid)[, 1],
               (B[[2]][, 4] + B[[2]][, 5] + B[[3]][, 4] + B[[3]][, 5]) / 4)
  # below the path its last level, above its first the first
  expect_equal(coef(lf, z = -0.5, s = lf$lambda[10] / 2)[, 1], B[[1]][, 10])
  expect_identical(dim(coef(lf)), c(5L, 3L, 10L))
  # each new row is predicted with the coefficients at its own z
  newz <- c(-0.5, 0.1, 0.4)
  eta <- predict(lf, s$x[1:3, ], newz = newz, s = c(mid, lf$lambda[8]))
  for (i in 1:3) for (j in 1:2)
    expect_equal(unname(eta[i, j]),
                 sum(s$x[i, ] * coef(lf, z = newz[i], s = c(mid, lf$lambda[8])[j])))
  expect_equal(predict(lf, s$x[1:3, ], newz, s = mid, type = "risk"), exp(eta[, 1, drop = FALSE]))
  # beyond the centres the nearest one's coefficients, with a warning
  expect_warning(out <- coef(lf, z = 0.6), "1 value of 'z' outside the range of the centres")
  expect_identical(unname(out), unname(coef(lf, z = 0.5)))
  expect_error(predict(lf, s$x[1:3, ], newz = 0), "one value per row")
  expect_error(predict(lf, s$x[, 1:2], newz = s$z), "lacks the columns x3, x4, x5")
  expect_error(predict(lf, unname(s$x[, 1:2]), newz = s$z), "must have 5 columns")
})

test_that("a centre with fewer than two events of positive weight is reported and not fitted", {
  s <- local_sim(n = 150)
  # one event in the window at the far end
  ev <- which(s$status == 1)
  zend <- max(s$z[ev])
  keep <- !(s$z > zend - 0.1 & s$z < zend) | s$status == 0
  s$x <- s$x[keep, ]; s$z <- s$z[keep]; s$y <- s$y[keep]
  expect_warning(
    lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0, zend), bandwidth = 0.05, nlambda = 10),
    "1 of 3 centres not fitted.*fewer than two events")
  expect_identical(unname(lf$nfit), c(10L, 10L, 0L))
  expect_match(lf$status[[3]], "fewer than two events")
  expect_true(is.na(lf$flag[[3]]))
  expect_identical(dim(lf$beta[[3]]), c(5L, 0L))
  expect_true(all(is.na(coef(lf, z = zend, s = 0.01))))
  expect_false(anyNA(coef(lf, z = c(-0.5, 0), s = 0.01)))
  # no centre at all with two events: nothing to fit
  expect_error(velkan_local(s$x, s$y, s$z, z0 = zend, bandwidth = 0.05), "no centre")
})

test_that("far from a centre the Gaussian kernel is cut before its weights underflow", {
  s <- local_sim(n = 200)
  lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.8, 0, 0.9), bandwidth = 0.01,
                     kernel = "gaussian", nlambda = 10)
  expect_identical(unname(lf$status), rep("converged", 3))
  far <- abs(outer(s$z, lf$z0, "-")) > 8 * 0.01
  expect_true(all(lf$weights[far] == 0))
  expect_gt(min(lf$weights[lf$weights > 0]), 1e-15)
})

test_that("a centre that stops early keeps its completed levels and one warning lists it", {
  s <- local_sim(n = 150)
  expect_warning(
    lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0.5), bandwidth = 0.8, nlambda = 10,
                       maxit = 1),
    "stopped early at 2 of 2 centres: z0 = -0.5 \\(iteration limit at level 2\\)")
  expect_identical(unname(lf$nfit), c(1L, 1L))
  expect_identical(ncol(lf$beta[[1]]), 1L)
  expect_true(all(is.na(lf$loglik[2:10, ])))
  # below the levels it completed a centre has no coefficients
  expect_true(all(is.na(coef(lf, z = 0, s = lf$lambda[5]))))
  # in cross-validation, one warning for the fold fits that stopped
  expect_warning(expect_warning(
    cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0.5), bandwidth = 0.8, nlambda = 10,
                    maxit = 1, nfolds = 3),
    "stopped early in 6 of 6 fold fits \\(iteration limit\\)"),
    "stopped early at 2 of 2 centres")
})

test_that("bad z, z0, bandwidth and kernel get clear errors", {
  s <- local_sim(n = 60)
  fit <- function(...) {
    args <- modifyList(list(x = s$x, y = s$y, z = s$z, bandwidth = 0.5), list(...))
    do.call(velkan_local, args)
  }
  cases <- list(
    list(args = list(z = s$z[-1]), msg = "'z' must hold one value per row of x \\(60\\), not 59"),
    list(args = list(z = replace(s$z, 3, NA)), msg = "'z' must not contain missing"),
    list(args = list(z = replace(s$z, 3, Inf)), msg = "'z' must not contain .*infinite"),
    list(args = list(z = as.character(s$z)), msg = "'z' must be a numeric vector"),
    list(args = list(z = rep(1, 60)), msg = "'z' is constant"),
    list(args = list(z0 = c(0, NA)), msg = "'z0' must hold finite centres"),
    list(args = list(z0 = Inf), msg = "'z0' must hold finite centres"),
    list(args = list(z0 = numeric(0)), msg = "'z0' must hold finite centres"),
    list(args = list(bandwidth = 0), msg = "'bandwidth' must be a single positive"),
    list(args = list(bandwidth = c(0.2, 0.5)), msg = "'bandwidth' must be a single positive"),
    list(args = list(bandwidth = NA_real_), msg = "'bandwidth' must be a single positive"),
    list(args = list(bandwidth = "wide"), msg = "'bandwidth' as a rule must be one of"),
    list(args = list(bandwidth = NULL), msg = "'bandwidth' is needed"),
    list(args = list(kernel = "box"), msg = "'kernel' must be one of \"epanechnikov\", \"gaussian\""),
    list(args = list(kernel = 1), msg = "'kernel' must be one of"),
    list(args = list(hmin = -1), msg = "'hmin' must be a single number"))
  for (cs in cases) expect_error(do.call(fit, cs$args), cs$msg, label = cs$msg)
  expect_error(velkan_local(s$x, s$y, s$z), "'bandwidth' is needed")
  expect_error(cv_velkan_local(s$x, s$y, s$z, bandwidth = c(0.5, -1)),
               "'bandwidth' must be positive")
  expect_error(cv_velkan_local(s$x, s$y, s$z, bandwidth = 0.5, foldid = rep(1:3, 10)),
               "'foldid' must hold one fold number per observation")
  # a rule is the kernel's standard deviation; the Epanechnikov window is sqrt(5) times wider
  expect_equal(suppressWarnings(fit(bandwidth = "nrd0", kernel = "gaussian"))$bandwidth,
               stats::bw.nrd0(s$z))
  expect_equal(suppressWarnings(fit(bandwidth = "nrd0"))$bandwidth, stats::bw.nrd0(s$z) * sqrt(5))
  # partial names of the kernel are matched
  expect_identical(fit(kernel = "gauss", z0 = 0)$kernel, "gaussian")
})

test_that("cross-validation with fixed folds is the fold-by-fold native fits", {
  s <- local_sim(n = 120, seed = 6)
  st <- standardise(s$x)
  foldid <- rep_len(1:4, 120)
  z0 <- c(-0.4, 0.3)
  bws <- c(0.5, 1.5)
  A <- (abs(cor(s$x)) > 0.05) * 1
  diag(A) <- 0
  graph <- graph_matrices(A)
  for (network in list(NULL, A)) {
    cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = bws, alpha = 0.8, nlambda = 8,
                           foldid = foldid, network = network)
    for (b in seq_along(bws)) for (m in seq_along(z0)) {
      full <- hand_centre(st$x, s$time, s$status, s$z, z0[m], bws[b], "epanechnikov")
      contrib <- matrix(0, 4, 8)
      wfold <- numeric(4)
      for (k in 1:4) {
        tr <- hand_centre(st$x, s$time, s$status, s$z, z0[m], bws[b], "epanechnikov",
                          rows = which(foldid != k))
        ref <- if (is.null(network))
          local_fit("lodurmelC", tr$d, tr$kw, cvf$lambda, alpha = 0.8, thresh = 1e-10,
                    hmin = 1e-200, maxit = 1000L)
        else
          local_fit("lovelkanC", tr$d, tr$kw, cvf$lambda, alpha = 0.8, thresh = 1e-10,
                    hmin = 1e-200, maxit = 1000L, Lap = graph$Lap, Omega = graph$Omega)
        expect_identical(ref$nlambda, 8L)
        # the fold's contribution on the weights of the whole sample:
        # l(whole) - l(training)
        w <- full$kw[match(tr$rows, full$rows)]
        contrib[k, ] <- vapply(1:8, function(i) {
          beta <- ref$Beta[, i]
          coxph_loglik(full$d, beta, weights = full$kw) - coxph_loglik(tr$d, beta, weights = w)
        }, 0)
        wfold[k] <- sum(full$kw[foldid[full$rows] == k & full$d$status == 1])
      }
      raw <- -2 * contrib / wfold
      cvm <- colSums(raw * wfold) / sum(wfold)
      label <- paste(if (is.null(network)) "elastic net" else "network", b, m)
      expect_equal(unname(cvf$cvm[, m, b]), cvm, tolerance = 1e-8, label = label)
      cvsd <- sqrt(colSums(wfold * sweep(raw, 2, cvm)^2) / sum(wfold) / 3)
      expect_equal(unname(cvf$cvsd[, m, b]), cvsd, tolerance = 1e-8, label = label)
      expect_equal(cvf$lambda_min[m, b], cvf$lambda[which.min(cvm)], label = label)
    }
  }
  # the chosen bandwidth: the least total gain over the null model, refitted
  gain <- apply(cvf$cvm, c(2, 3), min) - cvf$cvm_null
  expect_equal(unname(cvf$deviance), unname(colSums(gain)))
  expect_identical(cvf$bandwidth_min, bws[which.min(colSums(gain))])
  refit <- velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = cvf$bandwidth_min, alpha = 0.8,
                        lambda = cvf$lambda, network = A)
  expect_equal(cvf$fit$beta, refit$beta)
  # per-centre chosen levels in coef(): each centre at its own lambda_min
  b <- match(cvf$bandwidth_min, bws)
  expect_equal(coef(cvf, "lambda_min", z = z0[2])[, 1],
               coef(cvf$fit, z = z0[2], s = cvf$lambda_min[2, b])[, 1])
})

test_that("sequential and multisession runs agree", {
  s <- local_sim(n = 120, seed = 6)
  foldid <- rep_len(1:3, 120)
  run <- function() cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.4, 0.3), bandwidth = c(0.5, 1),
                                    nlambda = 6, foldid = foldid)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_fit <- run()
  ok <- tryCatch({
    future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
    future::value(future::future(requireNamespace("Velkan", quietly = TRUE)))
  }, error = function(e) FALSE)
  if (!isTRUE(ok)) skip("cannot start two background R sessions with Velkan")
  par_fit <- run()
  for (nm in c("cvm", "cvsd", "lambda_min", "deviance", "bandwidth_min"))
    expect_identical(par_fit[[nm]], seq_fit[[nm]], label = nm)
  expect_identical(par_fit$fit$beta, seq_fit$fit$beta)
})

test_that("each centre, and in cross-validation each task, reports one progress step", {
  skip_if_not_installed("progressr")
  s <- local_sim(n = 120, seed = 6)
  count <- function(expr) {
    steps <- 0
    progressr::with_progress(withCallingHandlers(
      expr,
      progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount),
      handlers = progressr::handler_void(), enable = TRUE)
    steps
  }
  expect_identical(count(velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0, 0.5), bandwidth = 0.8,
                                      nlambda = 5)), 3)
  # 2 bandwidths x 2 centres x (3 folds + the fit on all rows)
  expect_identical(count(cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0.5),
                                         bandwidth = c(0.5, 1), nlambda = 5, nfolds = 3)), 16)
})

test_that("print and plot of local fits and their cross-validation run", {
  s <- local_sim(n = 120, seed = 6)
  cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.4, 0.3), bandwidth = c(0.5, 1),
                         nlambda = 6, nfolds = 3)
  expect_output(print(cvf), "bandwidth")
  expect_output(print(cvf$fit), "2 centres, 6 penalty levels")
  pdf(NULL)
  on.exit(dev.off())
  B <- plot(cvf$fit, s = cvf$lambda[4])
  expect_identical(colnames(B), names(cvf$fit$beta))
  expect_error(plot(cvf$fit, covariates = "x9"), "names no covariate")
  # what the plots drew: the chosen covariates' coefficients along the centres,
  # with their names in the legend
  s4 <- cvf$lambda[4]
  calls <- drawn(plot(cvf$fit, s = s4, covariates = c("x1", "x2")))
  curves <- Filter(function(k) identical(k$args[[2]], "b"), calls_of(calls, "C_plotXY"))
  expect_length(curves, 2)
  at_s <- centre_coef(cvf$fit, rep(s4, 2))
  for (j in 1:2) {
    expect_equal(curves[[j]]$args[[1]]$x, cvf$fit$z0, tolerance = 0)
    expect_equal(curves[[j]]$args[[1]]$y, unname(at_s[c("x1", "x2")[j], ]), tolerance = 0)
  }
  expect_identical(unlist(lapply(calls_of(calls, "C_text"), function(k) k$args[[2]])),
                   c("x1", "x2"))
  # the bandwidths' scores, the chosen one marked
  calls <- drawn(plot(cvf))
  expect_identical(attr(calls, "value"), cvf)
  xy <- calls_of(calls, "C_plotXY")
  expect_equal(xy[[1]]$args[[1]]$x, cvf$bandwidth, tolerance = 0)
  expect_equal(xy[[1]]$args[[1]]$y, unname(cvf$deviance), tolerance = 0)
  expect_equal(xy[[2]]$args[[1]]$x, cvf$bandwidth_min, tolerance = 0)
  expect_equal(calls_of(calls, "C_abline")[[1]]$args[[4]], cvf$bandwidth_min, tolerance = 0)
  # every centre's curve at the chosen bandwidth: points, bars and the two levels
  calls <- drawn(plot(cvf, type = "curve"))
  b <- match(cvf$bandwidth_min, cvf$bandwidth)
  pts <- Filter(function(k) identical(k$args[[2]], "p"), calls_of(calls, "C_plotXY"))
  bars <- calls_of(calls, "C_segments")
  lines <- calls_of(calls, "C_abline")
  expect_length(pts, 2)
  expect_length(bars, 2)
  for (m in 1:2) {
    cvm <- unname(cvf$cvm[, m, b])
    expect_equal(pts[[m]]$args[[1]]$x, log(cvf$lambda), tolerance = 0)
    expect_equal(pts[[m]]$args[[1]]$y, cvm, tolerance = 0)
    sd <- ifelse(is.na(cvf$cvsd[, m, b]), 0, cvf$cvsd[, m, b])
    expect_equal(unname(bars[[m]]$args[[2]]), cvm - unname(sd), tolerance = 0)
    expect_equal(unname(bars[[m]]$args[[4]]), cvm + unname(sd), tolerance = 0)
    expect_equal(c(lines[[2 * m - 1]]$args[[4]], lines[[2 * m]]$args[[4]]),
                 log(c(cvf$lambda_min[m, b], cvf$lambda_1se[m, b])), tolerance = 0)
  }
})

test_that("the Gaussian kernel is cut at eight bandwidths, and only there", {
  t <- c(0, 1, -7.999, 8, -8, 8.001, -8.001, 20)
  expect_identical(kernel_value(t, "gaussian"),
                   c(1, exp(-0.5), exp(-7.999^2 / 2), exp(-32), exp(-32), 0, 0, 0))
  expect_identical(kernel_value(c(0, 0.5, 1, -1.2), "epanechnikov"), c(1, 0.75, 0, 0))
})

test_that("a centre's cross-validation curve needs two usable folds", {
  # the run of one centre and bandwidth over three folds, by hand: the
  # whole-sample layout of six rows (two events per fold) and the fold
  # results; a fold whose training data could not be fitted has no
  # contribution (null_contrib NA)
  ev <- list(rows = 1:6, kweight = rep(1, 6), status = rep(1, 6))
  foldid <- rep(1:3, 2)
  fold <- function(ok, contrib) if (ok) list(nfit = 2L, contrib = contrib, null_contrib = -1)
                                else list(nfit = 0L, null_contrib = NA_real_)
  run <- function(usable) list(
    full = list(list(ev)), index = array(1:4, c(1, 1, 4)),
    results = c(list(NULL), Map(fold, usable, list(c(-0.5, -0.4), c(-0.6, -0.3), c(-0.7, -0.2)))))
  one <- centre_cv(run(c(TRUE, FALSE, FALSE)), 1, 1, foldid, c(0.2, 0.1))
  expect_true(all(is.na(one$cvm)))
  expect_true(is.na(one$lambda_min))
  two <- centre_cv(run(c(TRUE, TRUE, FALSE)), 1, 1, foldid, c(0.2, 0.1))
  expect_equal(two$cvm, c(-2 * (-0.5 - 0.6) / 2 / 2, -2 * (-0.4 - 0.3) / 2 / 2))
  expect_identical(two$lambda_min, 0.1)
  expect_equal(two$nfold, c(2, 2))
})

# (unstandardised: the standardisation of x, as that of velkan(), does not
# weigh the rows)
test_that("case weights multiply the kernel weights: whole numbers repeat the rows", {
  s <- local_sim(n = 120, seed = 9)
  set.seed(2)
  w <- sample(1:3, 120, replace = TRUE)
  rep_rows <- rep(seq_len(120), w)
  z0 <- c(-0.4, 0.3)
  for (kernel in c("epanechnikov", "gaussian")) {
    lam <- velkan_local(s$x[rep_rows, ], s$y[rep_rows], s$z[rep_rows], z0 = z0,
                        bandwidth = 0.7, kernel = kernel, nlambda = 8, thresh = 1e-13,
                        standardize = FALSE)
    wt <- velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = 0.7, kernel = kernel,
                       lambda = lam$lambda, weights = w, thresh = 1e-13, standardize = FALSE)
    for (m in 1:2) {
      expect_lt(max(abs(as.matrix(wt$beta[[m]]) - as.matrix(lam$beta[[m]]))), 1e-6)
      # the weights used: kernel times case weight, scaled to the rows kept
      k <- kernel_value((s$z - z0[m]) / 0.7, kernel) * w
      expect_equal(unname(wt$weights[, m]), k * sum(k > 0) / sum(k), tolerance = 1e-14)
    }
    expect_equal(unname(wt$nobs), unname(colSums(wt$weights > 0)))
  }
  # a zero weight leaves a row out, as if it were not there
  w0 <- replace(w, c(5, 17, 80), 0)
  drop <- velkan_local(s$x[-c(5, 17, 80), ], s$y[-c(5, 17, 80)], s$z[-c(5, 17, 80)], z0 = z0,
                       bandwidth = 0.7, nlambda = 6, weights = w[-c(5, 17, 80)],
                       thresh = 1e-13, standardize = FALSE)
  zero <- velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = 0.7, lambda = drop$lambda,
                       weights = w0, thresh = 1e-13, standardize = FALSE)
  for (m in 1:2)
    expect_equal(as.matrix(zero$beta[[m]]), as.matrix(drop$beta[[m]]), tolerance = 1e-10)
  expect_identical(zero$weights[c(5, 17, 80), ], matrix(0, 3, 2, dimnames = list(NULL, c("-0.4", "0.3"))))
  # a bootstrap resample carries the case weights of the rows it draws
  set.seed(4)
  bw <- velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = 0.7, nlambda = 5, weights = w,
                     bootstrap = 2)
  r <- bw$bootstrap$rows[[2]]
  one <- suppressWarnings(velkan_local(s$x[r, ], s$y[r], s$z[r], z0 = z0, bandwidth = 0.7,
                                       lambda = bw$lambda, weights = w[r]))
  expect_identical(bw$bootstrap$beta[[2]], one$beta)
  # cross-validation with case weights: folds scored with them
  cvw <- cv_velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = 0.7, nlambda = 6,
                         weights = w, foldid = rep_len(1:3, 120))
  expect_equal(cvw$fit$weights, velkan_local(s$x, s$y, s$z, z0 = z0, bandwidth = 0.7,
                                             lambda = cvw$lambda, weights = w)$weights)
})

test_that("what the local likelihood cannot hold is refused by name", {
  s <- local_sim(n = 60, seed = 9)
  strata <- factor(rep(c("a", "b"), 30))
  cases <- list(
    list(list(weights = -rep(1, 60)), "'weights' must not be negative"),
    list(list(weights = rep(1, 59)), "'weights' must hold one weight per observation"),
    list(list(ties = "exact"), "'ties' must be one of \"breslow\", \"efron\""))
  for (cs in cases) {
    args <- modifyList(list(x = s$x, y = s$y, z = s$z, bandwidth = 0.5), cs[[1]])
    expect_error(do.call(velkan_local, args), cs[[2]], label = cs[[2]])
  }
  expect_error(cv_velkan_local(s$x, s$y, s$z, bandwidth = 0.5, ties = "exact"),
               "'ties' must be one of")
  d <- data.frame(time = s$time, status = s$status, s$x, age = s$z, w = rep(2, 60))
  # the formula method passes case weights on
  fw <- velkan_local(survival::Surv(time, status) ~ x1 + x2, data = d, z = age, weights = w,
                     z0 = c(-0.3, 0.3), bandwidth = 0.8, nlambda = 5)
  mw <- velkan_local(s$x[, 1:2], s$y, s$z, z0 = c(-0.3, 0.3), bandwidth = 0.8, nlambda = 5,
                     weights = rep(2, 60))
  expect_equal(fw$beta, mw$beta)
})

test_that("offsets and strata enter the local fits as in coxph's weighted likelihood", {
  s <- local_sim(n = 150, seed = 10)
  o <- 0.3 * sin(3 * s$z)
  h <- factor(rep(c("a", "b", "c"), 50))
  d <- data.frame(time = s$time, status = s$status, s$x, o = o, h = h)
  oracle <- function(lf, m, b, terms) {
    w <- lf$weights[, m]
    keep <- w > 0
    fml <- stats::as.formula(paste("survival::Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 +",
                                   terms), env = list2env(list(strata = survival::strata)))
    survival::coxph(fml, data = d[keep, ], weights = w[keep], init = b, iter.max = 0,
                    ties = "breslow")
  }
  lf <- velkan_local(s$x, s$y, s$z, z0 = c(-0.3, 0.4), bandwidth = 0.8, nlambda = 6,
                     offset = o, strata = h)
  expect_identical(unname(lf$status), c("converged", "converged"))
  for (m in 1:2) {
    b <- coef(lf, lf$lambda[4], z = lf$z0[m])[, 1]
    expect_equal(unname(lf$null_loglik[m]),
                 oracle(lf, m, rep(0, 5), "offset(o) + strata(h)")$loglik[1], tolerance = 1e-10)
    expect_equal(unname(lf$loglik[4, m]), oracle(lf, m, b, "offset(o) + strata(h)")$loglik[1],
                 tolerance = 1e-10)
  }
  # the linear predictor carries the offsets; new rows need theirs
  v <- lf$lambda[4]
  eta <- suppressWarnings(predict(lf, v))
  expect_equal(eta[, 1], suppressWarnings(predict(lf, v, s$x, s$z, newoffset = o))[, 1])
  expect_equal(predict(lf, v, s$x[1:2, ], c(0, 0.1), newoffset = c(1, 2))[, 1] -
                 predict(lf, v, s$x[1:2, ], c(0, 0.1), newoffset = c(0, 0))[, 1], c(1, 2),
               ignore_attr = TRUE)
  expect_error(predict(lf, v, s$x[1:2, ], c(0, 0.1)), "'newoffset' must be given")
  expect_error(survfit(lf, s = v, newx = s$x[1:2, ], newz = c(0, 0.1), newoffset = c(0, 0)),
               "survival curves of a local fit with strata are not available")
  # with an offset alone, the curves of coxph at the centre
  lo <- velkan_local(s$x, s$y, s$z, z0 = c(-0.3, 0.4), bandwidth = 0.8, nlambda = 6, offset = o)
  b <- coef(lo, v, z = 0.4)[, 1]
  ref <- survival::survfit(oracle(lo, 2, b, "offset(o)"),
                           newdata = data.frame(s$x[1:2, ], o = o[1:2]), se.fit = FALSE)
  sf <- survfit(lo, s = v, newx = s$x[1:2, ], newz = c(0.4, 0.4), newoffset = o[1:2])
  expect_equal(unname(sf$cumhaz[findInterval(ref$time, sf$time), ]), unname(ref$cumhaz),
               tolerance = 1e-8)
  # folds are dealt within the strata
  set.seed(3)
  cvs <- cv_velkan_local(s$x, s$y, s$z, z0 = 0, bandwidth = 2, nlambda = 3, strata = h,
                         nfolds = 3)
  for (k in levels(h)) {
    ev <- table(factor(cvs$foldid[h == k & s$status == 1], levels = 1:3))
    expect_lte(max(ev) - min(ev), 1, label = k)
  }
  # cross-validation, by deviance and by C
  for (tm in c("deviance", "C")) {
    cvf <- cv_velkan_local(s$x, s$y, s$z, z0 = c(-0.3, 0.4), bandwidth = 0.8, nlambda = 5,
                           offset = o, strata = h, foldid = rep_len(1:3, 150),
                           type_measure = tm)
    expect_false(anyNA(cvf$lambda_min))
  }
})
