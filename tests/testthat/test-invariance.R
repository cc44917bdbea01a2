# What the partial likelihood does not see must not move a fit: a constant
# shift of a covariate (within each stratum), a common factor of the case
# weights, a constant offset; matched designs, whose strata are pairs or
# small sets, fitted as coxph and clogit fit them; and columns, weights or
# offsets that no scale can represent refused by name.

# 100 pairs of one treated and one untreated row with distinct times (the
# minimal matched design), and 150 matched sets of one case and three
# controls with a set-level nuisance covariate.
matched_pairs <- function() {
  set.seed(1)
  x <- rep(c(0.5, -0.5), 100)
  data.frame(time = rexp(200) * exp(-1.5 * x), status = 1, x = x,
             z = rnorm(200), id = rep(1:100, each = 2))
}
matched_sets <- function() {
  set.seed(3)
  K <- 150
  d <- data.frame(set = rep(seq_len(K), each = 4), case = rep(c(1, 0, 0, 0), K),
                  z1 = rnorm(4 * K), z2 = rnorm(4 * K))
  d$z1 <- d$z1 + 0.8 * d$case
  d$z2 <- d$z2 - 0.5 * d$case + rep(rnorm(K), each = 4)
  d$time <- 1
  d
}
# n rows of three named columns a, b, c, the times driven by column `col`
# with log hazard ratio `b`, 80% events, and case weights in [0.5, 2]
weighted_three <- function(seed, n, col, b) {
  set.seed(seed)
  x <- matrix(rnorm(n * 3), n, dimnames = list(NULL, c("a", "b", "c")))
  list(n = n, x = x, y = survival::Surv(rexp(n, exp(b * x[, col])), rbinom(n, 1, 0.8)),
       w = runif(n, 0.5, 2))
}

test_that("matched pairs and matched sets are fitted as coxph and clogit fit them at a level near zero", {
  strata <- survival::strata  # for the formulas
  coxph <- survival::coxph      # called by name inside clogit()
  retino <- survival::retinopathy
  pairs <- matched_pairs()
  sets <- matched_sets()
  cases <- list(
    retinopathy = list(
      fit = function(...) velkan(survival::Surv(futime, status) ~ trt + laser:trt + risk +
                                   strata(id), data = retino, ...),
      ref = survival::coxph(survival::Surv(futime, status) ~ trt + laser:trt + risk + strata(id),
                            data = retino, ties = "breslow")),
    pairs = list(
      fit = function(...) velkan(survival::Surv(time, status) ~ x + z + strata(id), data = pairs,
                                 standardize = FALSE, ...),
      ref = survival::coxph(survival::Surv(time, status) ~ x + z + strata(id), data = pairs,
                            ties = "breslow")),
    sets = list(
      fit = function(...) velkan(survival::Surv(time, case) ~ z1 + z2 + strata(set), data = sets,
                                 ...),
      ref = survival::clogit(case ~ z1 + z2 + strata(set), data = sets)))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    fit <- k$fit(lambda = 1e-9, thresh = 1e-14)
    b <- coef(fit)[, 1]
    expect_equal(fit$status, "converged", info = nm)
    expect_lt(max(abs(b - coef(k$ref)[names(b)])), 1e-6)
    expect_equal(fit$loglik, k$ref$loglik[2], tolerance = 1e-10, info = nm)
    # and with the default tolerance, as a user would fit it
    b <- coef(k$fit(lambda = 1e-9))[, 1]
    expect_lt(max(abs(b - coef(k$ref)[names(b)])), 1e-5)
    # the default path fits every level
    path <- k$fit()
    expect_equal(path$status, "converged", info = nm)
    expect_length(path$lambda, 100)
  }
  # many small strata with (start, stop] rows, case weights and tied times,
  # under both ties
  set.seed(7)
  n <- 300
  d <- data.frame(h = sample(1:60, n, TRUE), x1 = rnorm(n) + 5, x2 = rbinom(n, 1, 0.5),
                  start = sample(0:20, n, TRUE), w = runif(n, 0.5, 3))
  d$stop <- d$start + ceiling(10 * rexp(n, exp(0.5 * d$x1 - 2.5)))
  d$status <- rbinom(n, 1, 0.7)
  X <- as.matrix(d[, c("x1", "x2")])
  ys <- survival::Surv(d$start, d$stop, d$status)
  for (ties in c("breslow", "efron")) {
    ref <- survival::coxph(ys ~ X + strata(d$h), weights = d$w, ties = ties)
    fit <- velkan(X, ys, strata = d$h, weights = d$w, ties = ties, lambda = 1e-9)
    expect_lt(max(abs(coef(fit)[, 1] - coef(ref))), 1e-6)
    expect_equal(fit$loglik, ref$loglik[2], tolerance = 1e-10)
  }
  # the same on a sparse x, and through the folds of a cross-validation
  y <- survival::Surv(pairs$time, pairs$status)
  xs <- Matrix::Matrix(cbind(x = pairs$x, z = pairs$z), sparse = TRUE)
  sp <- velkan(xs, y, strata = pairs$id, standardize = FALSE, lambda = 1e-9, thresh = 1e-14)
  expect_lt(max(abs(coef(sp)[, 1] - coef(cases$pairs$ref))), 1e-5)
  cv <- cv_velkan(cbind(x = pairs$x, z = pairs$z), y, strata = pairs$id, nfolds = 4,
                  foldid = rep(rep(1:4, 25), each = 2))
  expect_true(all(is.finite(cv$cvm)))
})

test_that("a constant shift of a covariate leaves a fit as it was, to rounding", {
  strata <- survival::strata  # for the formulas
  retino <- survival::retinopathy
  pairs <- matched_pairs()
  fit_retino <- function(d, standardize)
    velkan(survival::Surv(futime, status) ~ trt + laser:trt + risk + strata(id), data = d,
           lambda = c(0.05, 0.005, 1e-9), standardize = standardize)
  fit_pairs <- function(d, standardize)
    velkan(survival::Surv(time, status) ~ x + z + strata(id), data = d,
           lambda = c(0.05, 0.005, 1e-9), standardize = standardize)
  # the same rows without strata, weighted: a plain and a general layout
  fit_plain <- function(d, standardize)
    velkan(survival::Surv(time, status) ~ x + z, data = d, lambda = c(0.05, 0.005, 1e-9),
           standardize = standardize)
  fit_weighted <- function(d, standardize)
    velkan(survival::Surv(time, status) ~ x + z, data = d, lambda = c(0.05, 0.005, 1e-9),
           standardize = standardize, weights = rep(1:2, 100))
  fits <- list(retino = fit_retino, pairs = fit_pairs, plain = fit_plain,
               weighted = fit_weighted)
  cases <- expand.grid(data = names(fits), shift = c(0.5, -3, 1e4),
                       standardize = c(TRUE, FALSE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    d <- if (k$data == "retino") retino else pairs
    fit <- fits[[k$data]]
    moved <- d
    if (k$data == "retino") moved$risk <- moved$risk + k$shift else moved$x <- moved$x + k$shift
    a <- fit(d, k$standardize)
    b <- fit(moved, k$standardize)
    label <- paste(k$data, k$shift, k$standardize)
    # rounding of the shifted column, amplified by the shift (1e4 eps)
    expect_lt(max(abs(as.matrix(a$beta - b$beta))), 1e-9 * max(1, abs(k$shift)))
    expect_equal(a$loglik, b$loglik, tolerance = 1e-10, info = label)
  }
  # unstandardised and far from zero, a column is still fitted to coxph's
  # coefficient (its curvature taken about zero is far too large, and steps
  # on it stop short of the optimum)
  ref <- survival::coxph(survival::Surv(time, status) ~ x + z, data = pairs, ties = "breslow")
  for (shift in c(0, 100, 1e4)) {
    moved <- pairs
    moved$z <- moved$z + shift
    fit <- velkan(survival::Surv(time, status) ~ x + z, data = moved, lambda = 1e-9,
                  standardize = FALSE, thresh = 1e-12)
    expect_lt(max(abs(coef(fit)[, 1] - coef(ref))), 1e-5)
  }
})

test_that("case weights times any constant and constant offsets give the fit without them", {
  list2env(weighted_three(seed = 2, n = 150, col = 1, b = 0.5), environment())
  h <- rep(1:3, 50)
  lambda <- c(0.1, 0.01, 0.001)
  for (strata in list(NULL, h)) {
    plain <- velkan(x, y, weights = w, strata = strata, lambda = lambda)
    for (factor in c(1e-300, 1e-100, 1e100, 1e300)) {
      fit <- velkan(x, y, weights = w * factor, strata = strata, lambda = lambda)
      expect_lt(max(abs(as.matrix(fit$beta - plain$beta))), 1e-10)
      expect_equal(fit$dev_ratio, plain$dev_ratio, tolerance = 1e-10)
      # the log likelihood of the weights given, as coxph weighs it
      expect_equal(fit$loglik / factor, plain$loglik - log(factor) * sum(w[y[, 2] == 1]),
                   tolerance = 1e-12)
    }
    bare <- velkan(x, y, strata = strata, lambda = lambda)
    for (shift in c(-1e4, 100, 600, 650, 700, 720, 1e4)) {
      fit <- velkan(x, y, offset = rep(shift, n), strata = strata, lambda = lambda)
      expect_lt(max(abs(as.matrix(fit$beta - bare$beta))), 1e-10)
      expect_equal(fit$loglik, bare$loglik, tolerance = 1e-12)
      # and the default path starts where the plain one does
      expect_equal(velkan(x, y, offset = rep(shift, n), strata = strata, nlambda = 5)$lambda,
                   velkan(x, y, strata = strata, nlambda = 5)$lambda, tolerance = 1e-12)
    }
  }
  # a few rows of huge weight: the fit of those rows
  w10 <- rep(1, n)
  w10[1:30] <- 1e300
  heavy <- velkan(x, y, weights = w10, lambda = 0.01)
  ref <- velkan(x[1:30, ], y[1:30], lambda = 0.01 * 30 / 30)
  expect_equal(heavy$status, "converged")
  expect_lt(max(abs(as.matrix(heavy$beta - ref$beta))), 1e-6)
  # offsets constant within strata, of a size coxph refuses, are the
  # stratified model without them
  strata <- survival::strata
  ref <- survival::coxph(y ~ x + strata(h), ties = "breslow")
  fit <- velkan(x, y, strata = h, offset = 1e4 * h, lambda = 1e-9, thresh = 1e-14)
  expect_lt(max(abs(coef(fit)[, 1] - coef(ref))), 1e-6)
  # the relaxed refits (coxph saw tiny weights as a singular information and
  # refitted every active set to 0, and huge offsets overflowed its risk
  # scores) and the concordance of the folds (whose pair weights overflowed)
  foldid <- rep(1:5, 30)
  rel <- velkan(x, y, weights = w, strata = h, lambda = lambda, relax = TRUE)
  cvc <- cv_velkan(x, y, weights = w, foldid = foldid, lambda = lambda, type_measure = "C")
  conc <- concordance(rel, s = 0.01)
  for (factor in c(1e-300, 1e-100, 1e100, 1e300)) {
    fit <- velkan(x, y, weights = w * factor, strata = h, lambda = lambda, relax = TRUE)
    expect_lt(max(abs(as.matrix(fit$relaxed$beta - rel$relaxed$beta))), 1e-10)
    # the concordance, its variance and its pair counts in the weights' units
    k <- concordance(fit, s = 0.01)
    expect_equal(k[c("concordance", "var")], conc[c("concordance", "var")], tolerance = 1e-12)
    if (abs(log10(factor)) < 150) expect_equal(k$count / factor^2, conc$count, tolerance = 1e-12)
    expect_equal(cv_velkan(x, y, weights = w * factor, foldid = foldid, lambda = lambda,
                           type_measure = "C")$cvm, cvc$cvm, tolerance = 1e-12)
  }
  # and with constant offsets, the relaxed refits, the coxph refits of the
  # inference (selective and split) and the deviance of new rows, whose
  # sums overflowed from an offset of about 710 on
  rel <- velkan(x, y, strata = h, lambda = lambda, relax = TRUE)
  plain <- velkan(x, y, lambda = lambda)
  sel <- confint(plain, s = 0.01, method = "selective")
  split <- Velkan:::split_refit(rel, 1:100, 1:2)
  dev <- deviance(plain, s = 0.01, newx = x[1:50, ], newy = y[1:50])
  for (offset in list(rep(720, n), rep(1e4, n), 1e4 * h)) {
    label <- paste(range(offset), collapse = " ")
    fit <- velkan(x, y, offset = offset, strata = h, lambda = lambda, relax = TRUE)
    expect_lt(max(abs(as.matrix(fit$relaxed$beta - rel$relaxed$beta))), 1e-10, label = label)
    expect_equal(Velkan:::split_refit(fit, 1:100, 1:2), split, tolerance = 1e-8, label = label)
    if (length(unique(offset)) > 1L) next
    fit <- velkan(x, y, offset = offset, lambda = lambda)
    expect_equal(as.data.frame(confint(fit, s = 0.01, method = "selective")),
                 as.data.frame(sel), tolerance = 1e-6, label = label)
    expect_equal(deviance(fit, s = 0.01, newx = x[1:50, ], newy = y[1:50],
                          newoffset = offset[1:50]), dev, tolerance = 1e-12, label = label)
  }
})

test_that("weights and offsets that no scale can represent are refused by row", {
  set.seed(4)
  n <- 40
  x <- matrix(rnorm(n * 2), n)
  y <- survival::Surv(rexp(n), rep(1, n))
  w <- rep(1, n); w[7] <- 1e-200; w[8] <- 1e200
  o <- rep(0, n); o[5] <- -800
  cases <- list(
    list(args = list(weights = w), arg = "weights", row = "row 7"),
    list(args = list(offset = o), arg = "offset", row = "row 5"),
    list(args = list(offset = o + 800 * (seq_len(n) > 20), strata = seq_len(n) > 20),
         arg = "offset", row = "row 5"))
  for (k in cases) {
    err <- tryCatch(do.call(velkan, c(list(x, y, lambda = 0.1), k$args)), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), k$arg, fixed = TRUE)
    expect_match(conditionMessage(err), k$row, fixed = TRUE)
  }
  # within a stratum of its own, an offset far from the others is only a constant
  o2 <- o; o2[1:20] <- o2[1:20] + 800; o2[5] <- 800
  expect_s3_class(velkan(x, y, offset = o2, strata = seq_len(n) > 20, lambda = 0.1), "velkan")
})

test_that("columns of huge magnitude are standardised without overflow or refused by name", {
  list2env(weighted_three(seed = 5, n = 80, col = 2, b = 0.7), environment())
  big <- x
  big[, 2] <- big[, 2] * 1e300
  xs <- Matrix::Matrix(x, sparse = TRUE)
  bigs <- Matrix::Matrix(big, sparse = TRUE)
  cases <- list(plain = list(), weighted = list(weights = w), strata = list(strata = rep(1:2, 40)))
  for (nm in names(cases)) {
    for (sparse in c(FALSE, TRUE)) {
      fit <- do.call(velkan, c(list(if (sparse) xs else x, y, nlambda = 10), cases[[nm]]))
      huge <- do.call(velkan, c(list(if (sparse) bigs else big, y, lambda = fit$lambda),
                                cases[[nm]]))
      expect_equal(unname(huge$scale[2]), unname(fit$scale[2]) * 1e300, tolerance = 1e-12)
      b <- as.matrix(huge$beta)
      b[2, ] <- b[2, ] * 1e300
      expect_equal(b, as.matrix(fit$beta), tolerance = 1e-8, info = paste(nm, sparse))
      expect_gt(sum(b[2, ] != 0), 0)
    }
  }
  # scaleC and the design passes on their own, with the sums of squares
  # beyond the doubles (sd near 1e160 and beyond)
  sd2 <- sqrt(mean((x[, 2] - mean(x[, 2]))^2))
  for (factor in c(1e160, 1e300)) {
    xf <- x
    xf[, 2] <- xf[, 2] * factor
    s <- Velkan:::native("scaleC", xf)
    expect_equal(s$sd[2], sd2 * factor, tolerance = 1e-12)
    expect_equal(s$x[, 2], (x[, 2] - mean(x[, 2])) / sd2, tolerance = 1e-12)
    expect_equal(Velkan:::native("designC", xf, seq_len(n), 1L)$scale, s$sd, tolerance = 1e-14)
    sp <- Velkan:::native("sdesignC", Matrix::Matrix(xf, sparse = TRUE), seq_len(n), 1L,
                          numeric(0))
    expect_equal(sp$scale, s$sd, tolerance = 1e-12)
  }
  # unstandardised, such a column is refused by name, whatever the layout
  for (nm in names(cases)) {
    for (sparse in c(FALSE, TRUE)) {
      err <- tryCatch(do.call(velkan, c(list(if (sparse) bigs else big, y, lambda = 0.1,
                                             standardize = FALSE), cases[[nm]])),
                      error = identity)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "column b has a norm", fixed = TRUE)
      err <- tryCatch(velkan_local(if (sparse) bigs else big, y, z = seq_len(n) / n, z0 = 0.5,
                                   bandwidth = 0.5, lambda = 0.1, standardize = FALSE,
                                   strata = rep(1:2, 40)), error = identity)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "column b has a norm", fixed = TRUE)
    }
  }
  # the native paths on a general layout refuse such a column themselves, as
  # the plain ones do, rather than hold it at 0 with every flag 0
  lay <- Velkan:::surv_layout(Velkan:::prepare_data(x, y, weights = w))
  xs <- big[lay$rows, ]
  sx <- Matrix::Matrix(xs, sparse = TRUE)
  p <- ncol(x)
  none <- list(omega = methods::new("dgCMatrix"), loc = matrix(0, 0, 0), nadj = integer(0))
  calls <- list(
    gpathC = list(xs, lay$rowdata, lay$groups, lay$entry, lay$ties, 1, 0.1, 1L, rep(1, p),
                  sum(w), 1e-8, 100L, 0L, none$omega, none$loc, none$nadj, 0L, matrix(0, 0, 0),
                  matrix(0, 0, 3), integer(0), integer(0), numeric(0), numeric(0)),
    foldpathC = list(xs, lay$rowdata, lay$groups, lay$entry, lay$ties, lay$rowdata[, 2], 1, 0.1,
                     1L, rep(1, p), sum(w), 1e-8, 100L, 0L, none$omega, none$loc, none$nadj,
                     numeric(0), numeric(0), numeric(0), numeric(0)),
    spathC = list(sx, rep(0, p), rep(1, p), lay$rowdata, lay$groups, lay$entry, lay$ties,
                  numeric(0), 1, 0.1, 1L, rep(1, p), sum(w), 1e-8, 100L, 0L, none$omega,
                  none$loc, none$nadj, numeric(0), numeric(0)),
    glocalC = list(xs, lay$rowdata, lay$groups, 1, 0.1, 1L, rep(1, p), lay$N, 1e-8, 1e-200, 100L,
                   matrix(0, 0, 0), matrix(0, 0, 0), 0L, matrix(0, 0, 0), matrix(0, 0, 3),
                   integer(0)),
    glocalSC = list(sx, rep(0, p), rep(1, p), lay$rowdata, lay$groups, 1, 0.1, 1L, rep(1, p),
                    lay$N, 1e-8, 1e-200, 100L, matrix(0, 0, 0), matrix(0, 0, 0), 0L, sx,
                    matrix(0, 0, 3), integer(0), integer(0), integer(0), 0L, numeric(0),
                    numeric(0)))
  for (fn in names(calls)) {
    err <- tryCatch(do.call(vk, c(list(fn), calls[[fn]])), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), paste0(fn, ": x[, 2] has a Euclidean norm"), fixed = TRUE)
    # the same call on the column as it was is a fit
    ok <- calls[[fn]]
    ok[[1]][, 2] <- ok[[1]][, 2] / 1e300
    if (fn == "glocalSC") ok[[17]] <- ok[[1]]
    expect_type(do.call(vk, c(list(fn), ok)), "list")
  }
  # columns near the largest double keep a finite scale
  span <- x
  span[, 1] <- rep(c(1.5e308, -1.5e308), n / 2)
  expect_true(all(is.finite(velkan(span, y, nlambda = 5)$scale)))
})

test_that("data that identify no effect are refused alike under Breslow's and Efron's ties", {
  set.seed(6)
  n <- 60
  x <- matrix(rnorm(n * 3), n)
  cases <- expand.grid(ties = c("breslow", "efron"), weighted = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    # every row an event at one time: every covariate's score is zero
    y <- survival::Surv(rep(5, n), rep(1, n))
    w <- if (k$weighted) runif(n, 0.5, 2)
    expect_error(velkan(x, y, ties = k$ties, weights = w), "no covariate has a non-zero gradient")
    # a level given: nothing enters
    fit <- velkan(x, y, ties = k$ties, weights = w, lambda = 1e-9)
    expect_equal(fit$df, 0L)
  }
  # a covariate constant within every matched set (clogit: NA) is refused
  # alone and held at 0 beside one the sets identify
  sets <- matched_sets()
  sets$level <- rep(rnorm(150), each = 4) * 3.7
  strata <- survival::strata
  for (ties in c("breslow", "efron")) {
    expect_error(velkan(survival::Surv(time, case) ~ level + strata(set), data = sets,
                        ties = ties), "no covariate has a non-zero gradient")
    fit <- velkan(survival::Surv(time, case) ~ z1 + level + strata(set), data = sets,
                  ties = ties, lambda = 1e-9)
    expect_identical(coef(fit)["level", 1], 0)
    expect_gt(abs(coef(fit)["z1", 1]), 0.5)
  }
})

test_that("cross-validated and local fits do not see weight factors, constant offsets or a column's magnitude", {
  list2env(weighted_three(seed = 8, n = 120, col = 2, b = 0.7), environment())
  z <- runif(n)
  big <- x
  big[, 2] <- big[, 2] * 1e300
  unbig <- function(b, f) { b[2, ] <- b[2, ] * f; b }
  foldid <- rep(1:5, 24)
  cv <- cv_velkan(x, y, weights = w, foldid = foldid, nlambda = 10)
  local <- velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.5, nlambda = 5, weights = w)
  cases <- list(
    list(name = "weights * 1e-300", x = x, args = list(weights = w * 1e-300)),
    list(name = "weights * 1e300", x = x, args = list(weights = w * 1e300)),
    list(name = "offset 1e4", x = x, args = list(weights = w, offset = rep(1e4, n))),
    list(name = "huge column", x = big, args = list(weights = w), factor = 1e300),
    list(name = "huge sparse column", x = Matrix::Matrix(big, sparse = TRUE),
         args = list(weights = w), factor = 1e300))
  # and columns of tiny values, whose squares underflow: their standard
  # deviation, curvature and the folds' scales are taken on the column scaled
  # by a power of two
  for (f in c(1e-160, 1e-300)) {
    tiny <- x
    tiny[, 2] <- tiny[, 2] * f
    expect_equal(Velkan:::native("scaleC", tiny)$sd, Velkan:::native("scaleC", x)$sd * c(1, f, 1),
                 tolerance = 1e-12)
    for (sparse in c(FALSE, TRUE))
      cases <- c(cases, list(list(name = paste("column *", f, if (sparse) "sparse"),
                                  x = if (sparse) Matrix::Matrix(tiny, sparse = TRUE) else tiny,
                                  args = list(weights = w), factor = f, tiny = TRUE)))
  }
  for (k in cases) {
    if (isTRUE(k$tiny)) {
      # the whole-sample fit too, unweighted: its scale and coefficients
      whole <- velkan(k$x, y, lambda = cv$lambda)
      plain <- velkan(x, y, lambda = cv$lambda)
      expect_equal(unname(whole$scale[2]), unname(plain$scale[2]) * k$factor, tolerance = 1e-12,
                   info = k$name)
      expect_equal(unbig(as.matrix(whole$beta), k$factor), as.matrix(plain$beta),
                   tolerance = 1e-8, info = k$name)
    }
    f <- do.call(cv_velkan, c(list(k$x, y, foldid = foldid, lambda = cv$lambda), k$args))
    expect_equal(f$cvm, cv$cvm, tolerance = 1e-10, info = k$name)
    b <- as.matrix(f$fit$beta)
    if (!is.null(k$factor)) b <- unbig(b, k$factor)
    expect_equal(b, as.matrix(cv$fit$beta), tolerance = 1e-8, info = k$name)
    l <- do.call(velkan_local, c(list(k$x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.5,
                                      lambda = local$lambda), k$args))
    expect_true(all(l$status == "converged"), info = k$name)
    for (i in 1:2) {
      b <- as.matrix(l$beta[[i]])
      if (!is.null(k$factor)) b <- unbig(b, k$factor)
      expect_equal(b, as.matrix(local$beta[[i]]), tolerance = 1e-8, info = k$name)
    }
  }
})

test_that("local fits of matched pairs are the kernel-weighted coxph fits, whatever a covariate's shift", {
  pairs <- matched_pairs()
  set.seed(9)
  zz <- runif(nrow(pairs))
  y <- survival::Surv(pairs$time, pairs$status)
  strata <- survival::strata
  for (shift in c(0, 3, 1e4)) {
    x <- cbind(x = pairs$x + shift, z = pairs$z)
    for (standardize in c(TRUE, FALSE)) {
      fit <- velkan_local(x, y, z = zz, z0 = c(0.3, 0.7), bandwidth = 0.6, strata = pairs$id,
                          lambda = c(0.05, 1e-9), standardize = standardize, thresh = 1e-13)
      expect_true(all(fit$status == "converged"))
      for (m in 1:2) {
        w <- fit$weights[, m]
        keep <- w > 0
        ref <- survival::coxph(y[keep] ~ x[keep, ] + strata(pairs$id[keep]), weights = w[keep],
                               ties = "breslow")
        expect_lt(max(abs(as.matrix(fit$beta[[m]])[, 2] - coef(ref))), 1e-6)
      }
    }
  }
})
