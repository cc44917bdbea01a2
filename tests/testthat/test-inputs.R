# Input that a function accepts is either honoured or refused with an error
# that names the argument: nothing is read otherwise than the user meant it,
# or ignored.  One table of refusals, and the honoured cases checked against
# an independent computation (coxph, the fit on the columns kept, Score, the
# data themselves).

inputs_pbc <- function() {
  d <- survival::pbc[, c("time", "status", "age", "bili", "albumin", "protime", "edema")]
  d <- d[stats::complete.cases(d), ]
  d$status <- as.numeric(d$status == 2)
  d
}

# A sparse matrix whose slots were altered after it was built.
forged <- function(m, slot, value) {
  methods::slot(m, slot, check = FALSE) <- value
  m
}

test_that("input that would be ignored or misread is refused by name", {
  d <- inputs_pbc()
  x <- as.matrix(d[, c("age", "bili", "albumin", "protime", "edema")])
  y <- Surv(d$time, d$status)
  fit <- velkan(x, y, nlambda = 20)
  fs <- velkan(x, y, strata = d$edema > 0, nlambda = 10)
  ff <- velkan(Surv(time, status) ~ age + bili + albumin, data = d, nlambda = 10)
  dna <- d
  dna$bili[5] <- NA
  chr <- d[1:3, ]
  chr$bili <- as.character(chr$bili)
  sx <- Matrix::Matrix(x, sparse = TRUE)
  sx5 <- Matrix::Matrix(x[1:5, ], sparse = TRUE)
  last <- max(d$time)
  cases <- list(
    # a response with a time column beside start and stop, or with names
    # that say neither
    list(quote(velkan(x, data.frame(start = 0, stop = d$time, status = d$status,
                                    time = d$time / 2))),
         "'y' has a time column and start and stop columns: keep time and status"),
    list(quote(velkan(x, cbind(start = 0, time = d$time, status = d$status))),
         "'y' has a time column and a start column"),
    list(quote(velkan(x, data.frame(futime = d$time, death = d$status))),
         "'y' has columns \"futime\", \"death\": name them time and status"),
    list(quote(velkan(x, cbind(a = d$time, b = d$status, c = 1))),
         "'y' has columns \"a\", \"b\", \"c\""),
    # coxph's penalised terms
    list(quote(velkan(Surv(time, status) ~ age + survival::frailty(edema), data = d)),
         "'formula' has the term survival::frailty\\(edema\\): this is one of coxph's penalised terms"),
    list(quote(velkan(Surv(time, status) ~ age + survival::ridge(albumin, protime), data = d)),
         "'formula' has the term survival::ridge\\(albumin, protime\\)"),
    list(quote(cv_velkan(Surv(time, status) ~ age + survival::pspline(bili) +
                           survival::frailty.gaussian(edema), data = d)),
         "'formula' has the terms survival::pspline\\(bili\\), survival::frailty.gaussian\\(edema\\): these are"),
    list(quote(velkan_local(Surv(time, status) ~ bili + survival::frailty(edema), data = d,
                            z = age, bandwidth = 10)),
         "'formula' has the term survival::frailty\\(edema\\)"),
    # (found whether or not survival is attached)
    list(quote(velkan(Surv(time, status) ~ age + frailty(edema) + pspline(bili), data = d)),
         "'formula' has the terms frailty\\(edema\\), pspline\\(bili\\): these are coxph's penalised terms"),
    # newz of a fit that has no z
    list(quote(velkan_assess(fit, x, y, times = 1000, s = 0.01, newz = d$age)),
         "'newz' is for local fits .* this \"velkan\" fit has no z"),
    list(quote(riskRegression::predictRisk(fit, as.data.frame(x[1:3, ]), times = 1000,
                                           s = 0.01, newz = d$age[1:3])),
         "'newz' is for local fits"),
    # new rows of a local fit as many as its training rows are not those rows:
    # their z is not the training z
    list(quote(velkan_assess(velkan_local(x[, -1], y, z = d$age, z0 = c(45, 55), bandwidth = 12,
                                          nlambda = 3),
                             x[nrow(x):1, -1], y[nrow(x):1], times = 1000, s = 0.05)),
         "^'newz' must be given with 'newx'$"),
    # horizons beyond the last follow-up time
    list(quote(velkan_assess(fit, x, y, times = c(1000, 5000), s = 0.01)),
         sprintf("'times' must not lie beyond the last follow-up time of the data \\(%d\\): nothing is observed at 5000$",
                 last)),
    list(quote(velkan_assess(matrix(0.5, nrow(d), 1), y = y, times = 5000)),
         "'times' must not lie beyond the last follow-up time"),
    list(quote(cv_velkan(x, y, type_measure = "brier", times = 5000, nfolds = 3)),
         "'times' must not lie beyond the last follow-up time of the data"),
    # messages that say what is wrong
    list(quote(velkan(x, y, penalty_factor = as.character(1:5))),
         "'penalty_factor' must be numeric, not character"),
    list(quote(velkan(x, y, penalty_factor = factor(1:5))),
         "'penalty_factor' must be numeric, not a factor"),
    list(quote(predict(fs, newx = x[1:2, ], newstrata = c("TRUE", NA), s = 0.01)),
         "'newstrata' must not contain missing values; missing in row 2"),
    list(quote(velkan(forged(sx, "p", replace(sx@p, 3L, 100000L)), y)),
         "^'x' is a \"dgCMatrix\" with inconsistent slots"),
    list(quote(velkan(forged(sx, "x", sx@x[-1]), y)),
         "^'x' is a \"dgCMatrix\" with inconsistent slots: 'i' and 'x'"),
    list(quote(predict(fit, newx = forged(sx5, "i", replace(sx5@i, 1L, 99L)), s = 0.01)),
         "^'newx' is a \"dgCMatrix\" with inconsistent slots"),
    list(quote(predict(fit, newx = forged(sx5, "x", sx5@x[-1]), s = 0.01)),
         "^'newx' is a \"dgCMatrix\" with inconsistent slots"),
    list(quote(velkan(x, y, alpha = 0.5,
                      network = forged(Matrix::sparseMatrix(i = 1:5, j = 1:5, x = 1), "i", 5:9))),
         "^'network' is a \"dgCMatrix\" with inconsistent slots"),
    list(quote(velkan_local(x, y, z = d$age, bandwidth = 10, id = d$age[-1])),
         "'id' must hold one value per observation \\(416\\), not 415"),
    list(quote(predict(ff, newdata = chr, s = 0.01)),
         "'newdata' has the variable bili as character, but the fit has it numeric"),
    list(quote(predict(ff, newdata = transform(d[1:3, ], age = factor(age)), s = 0.01)),
         "'newdata' has the variable age as factor, but the fit has it numeric"),
    list(quote(riskRegression::predictRisk(ff, chr, times = 1000, s = 0.01)),
         "'newdata' has the variable bili as character"),
    list(quote(riskRegression::predictRisk(fit, chr, times = 1000, s = 0.01)),
         "'newdata' must have numeric columns; not numeric: bili"),
    list(quote(predict(ff, newdata = transform(d[1:3, ], albumin = "high"), s = 0.01)),
         "'newdata' has the variable albumin as character"),
    list(quote(cv_velkan(Surv(time, status) ~ age + bili, data = dna,
                         foldid = rep(1:4, length.out = nrow(dna)))),
         sprintf("'foldid' must hold one fold number per row of the model \\(%d\\), not %d: na.action left out 1 row with missing values \\(%s\\); give the folds of the rows kept",
                 nrow(dna) - 1L, nrow(dna), rownames(dna)[5])),
    list(quote(cv_velkan(Surv(time, status) ~ age + bili, data = d, subset = age > 40,
                         foldid = rep(1:4, length.out = nrow(d)))),
         sprintf("'foldid' must hold one fold number per row of the model \\(%d\\), not %d: 'subset' selected %d rows of 'data'; give the folds",
                 sum(d$age > 40), nrow(d), sum(d$age > 40))),
    list(quote(cv_velkan_local(Surv(time, status) ~ bili + albumin, data = dna, z = age,
                               bandwidth = 15, foldid = rep(1:4, length.out = nrow(dna)))),
         "'foldid' must hold one fold number per row of the model"),
    # x = beside a formula: the formula, not 'data', is what is wrong
    list(quote(velkan(Surv(time, status) ~ age + bili, data = d, x = x)),
         "^velkan\\(\\) was given a formula and 'x'.*remove 'x ='"),
    list(quote(velkan(Surv(time, status) ~ age + bili, d, x = TRUE)),
         "^velkan\\(\\) was given a formula and 'x'"),
    list(quote(cv_velkan(Surv(time, status) ~ age + bili, data = d, x = x)),
         "^cv_velkan\\(\\) was given a formula and 'x'"),
    list(quote(velkan_local(Surv(time, status) ~ bili, data = d, z = age, bandwidth = 10,
                            x = x)),
         "^velkan_local\\(\\) was given a formula and 'x'"),
    list(quote(cv_velkan_local(Surv(time, status) ~ bili, data = d, z = age, bandwidth = 10,
                               x = x)),
         "^cv_velkan_local\\(\\) was given a formula and 'x'")
  )
  if (!requireNamespace("riskRegression", quietly = TRUE))
    cases <- Filter(function(k) !grepl("riskRegression", deparse1(k[[1]])), cases)
  for (k in seq_along(cases)) {
    expect_error(eval(cases[[k]][[1]]), cases[[k]][[2]],
                 label = deparse1(cases[[k]][[1]]))
  }
})

test_that("input that was misread or ignored is honoured, as an independent computation has it", {
  d <- inputs_pbc()
  x <- as.matrix(d[, c("age", "bili", "albumin", "protime", "edema")])
  y <- Surv(d$time, d$status)
  lambda <- exp(seq(log(0.2), log(0.002), length.out = 15))

  # each honoured input (its coefficients) against a reference: the fit of
  # the Surv response, coxph, or the fit on the columns kept
  beta_of <- function(fit) unname(as.matrix(fit$beta))
  ref <- velkan(x, y, lambda = lambda)
  cg <- survival::cgd
  xc <- as.matrix(cg[, c("age", "height", "weight", "steroids")])
  near_zero <- function(yc) beta_of(velkan(xc, yc, lambda = 1e-9, thresh = 1e-14))
  cox <- survival::coxph(Surv(tstart, tstop, status) ~ age + height + weight + steroids,
                         data = cg, ties = "breslow")
  # the fit on the columns kept, with zero rows at the excluded ones
  kept_fit <- function(keep) {
    out <- matrix(0, ncol(x), length(lambda))
    out[keep, ] <- beta_of(velkan(x[, keep, drop = FALSE], y, lambda = lambda))
    out
  }
  honoured <- list(
    list("a data frame response by name, in any order",
         quote(beta_of(velkan(x, data.frame(status = d$status, time = d$time), lambda = lambda))),
         quote(beta_of(ref)), 0),
    list("a matrix response without names, by position",
         quote(beta_of(velkan(x, unname(cbind(d$time, d$status)), lambda = lambda))),
         quote(beta_of(ref)), 0),
    list("a (start, stop] data frame response by name",
         quote(near_zero(data.frame(stop = cg$tstop, start = cg$tstart, status = cg$status))),
         quote(near_zero(Surv(cg$tstart, cg$tstop, cg$status))), 0),
    list("a (start, stop] matrix response without names, against coxph",
         quote(near_zero(unname(cbind(cg$tstart, cg$tstop, cg$status)))),
         quote(matrix(unname(coef(cox)))), 1e-6),
    list("a covariate excluded twice by index",
         quote(beta_of(velkan(x, y, lambda = lambda, exclude = c(2, 2)))),
         quote(kept_fit(-2)), 1e-10),
    list("covariates excluded by name, one of them twice",
         quote(beta_of(velkan(x, y, lambda = lambda, exclude = c("bili", "edema", "bili")))),
         quote(kept_fit(c(1, 3, 4))), 1e-10),
    list("all but one covariate excluded, one of them twice",
         quote(beta_of(velkan(x[, 1:2], y, lambda = lambda, exclude = c(1, 1)))),
         quote(kept_fit(2)[1:2, ]), 1e-10))
  for (h in honoured) {
    got <- eval(h[[2]])
    want <- eval(h[[3]])
    if (h[[4]] == 0) expect_identical(got, want, label = h[[1]])
    else expect_equal(got, want, tolerance = h[[4]], label = h[[1]])
  }

  # close levels get labels that tell them apart; each column is its level's
  s <- c(0.012345, 0.0123456, 0.05)
  pr <- predict(ref, newx = x[1:4, ], s = s)
  expect_identical(anyDuplicated(colnames(pr)), 0L)
  expect_identical(anyDuplicated(colnames(coef(ref, s = s))), 0L)
  expect_identical(colnames(pr), c("s=0.012345", "s=0.012346", "s=0.050000"))
  for (k in seq_along(s))
    expect_equal(pr[, k], predict(ref, newx = x[1:4, ], s = s[k])[, 1], tolerance = 1e-14)

  # a horizon at the last follow-up time is scored, as riskRegression scores it
  skip_if_not_installed("riskRegression")
  last <- max(d$time)
  tt <- c(1000, last)
  acc <- velkan_assess(ref, x, y, times = tt, s = 0.02)
  risk <- riskRegression::predictRisk(ref, as.data.frame(x), times = tt, s = 0.02)
  score <- suppressMessages(riskRegression::Score(
    list(v = risk), Surv(time, status) ~ 1, data = d, times = tt, null.model = FALSE,
    metrics = "brier", conf.int = FALSE))
  expect_equal(acc$brier, score$Brier$score$Brier, tolerance = 1e-10)
})

test_that("subjects of (start, stop] data stay in one fold, or the split is warned about", {
  cg <- survival::cgd
  f <- Surv(tstart, tstop, status) ~ treat + age + sex + steroids
  set.seed(3)
  expect_warning(cv <- cv_velkan(f, data = cg, nfolds = 5, nlambda = 10),
                 "dealt to the folds one by one.*75 of the 203 rows begin where another row ends.*give id = ")
  # the warning is right: the deal split subjects
  expect_gt(sum(tapply(cv$foldid, cg$id, function(k) length(unique(k))) > 1), 0L)
  set.seed(3)
  expect_no_warning(cv <- cv_velkan(f, data = cg, id = id, nfolds = 5, nlambda = 10))
  expect_true(all(tapply(cv$foldid, cg$id, function(k) length(unique(k))) == 1))
  # rows that all start at 0 are one per subject; late entries are said to be so
  late <- cg[!duplicated(cg$id), ]
  expect_no_warning(cv_velkan(f, data = late, nfolds = 4, nlambda = 5))
  late$tstart <- late$tstop / 3
  late$row <- seq_len(nrow(late))
  expect_no_warning(cv_velkan(f, data = late, id = row, nfolds = 4, nlambda = 5))

  # the local cross-validation deals subjects, not rows
  r <- survival::retinopathy
  set.seed(2)
  cvl <- cv_velkan_local(Surv(futime, status) ~ trt + risk, data = r, z = age,
                         bandwidth = 15, id = id, nfolds = 5, nlambda = 8)
  expect_true(all(tapply(cvl$foldid, r$id, function(k) length(unique(k))) == 1))
  set.seed(2)
  m <- cv_velkan_local(as.matrix(r[, c("trt", "risk")]), Surv(r$futime, r$status),
                       z = r$age, bandwidth = 15, id = r$id, nfolds = 5, nlambda = 8)
  expect_true(all(tapply(m$foldid, r$id, function(k) length(unique(k))) == 1))
  expect_error(cv_velkan_local(as.matrix(r[, c("trt", "risk")]), Surv(r$futime, r$status),
                               z = r$age, bandwidth = 15, id = r$id[-1]),
               "'id' must hold one value per observation \\(394\\), not 393")
})

test_that("na.exclude, (start, stop] responses and the concordance reach predict(), augment() and glance()", {
  skip_if_not_installed("generics")
  d <- survival::pbc[1:300, c("time", "status", "age", "bili", "albumin", "protime")]
  d$status <- as.numeric(d$status == 2)
  d$protime[c(3, 10)] <- NA
  kept <- setdiff(seq_len(nrow(d)), c(3, 10))
  f <- Surv(time, status) ~ bili + albumin + protime

  # local fits pad the training rows as coxph does
  lx <- suppressWarnings(velkan_local(f, data = d, z = age, bandwidth = 15, nlambda = 10,
                                      na.action = na.exclude))
  lo <- suppressWarnings(velkan_local(f, data = d[kept, ], z = age, bandwidth = 15,
                                      nlambda = 10))
  s <- lx$lambda[5]
  for (type in c("link", "risk")) {
    px <- suppressWarnings(predict(lx, s = s, type = type))
    expect_identical(dim(px), c(nrow(d), 1L))
    expect_true(all(is.na(px[c(3, 10), ])))
    expect_equal(px[kept, ], suppressWarnings(predict(lo, s = s, type = type))[, 1],
                 ignore_attr = TRUE)
  }
  sx <- suppressWarnings(predict(lx, s = s, type = "survival", times = c(500, 1000)))
  expect_identical(dim(sx), c(nrow(d), 2L))
  expect_true(all(is.na(sx[c(3, 10), ])))
  set.seed(5)
  cx <- suppressWarnings(cv_velkan_local(f, data = d, z = age, bandwidth = 15, nlambda = 10,
                                         nfolds = 4, na.action = na.exclude))
  pc <- suppressWarnings(predict(cx))
  expect_identical(nrow(pc), nrow(d))
  expect_true(all(is.na(pc[c(3, 10), ])))
  expect_equal(pc[kept, ], suppressWarnings(predict(cx, newx = cx$fit$x, newz = cx$fit$z))[, 1],
               ignore_attr = TRUE)
  ax <- suppressWarnings(generics::augment(lx, s = s))
  expect_identical(nrow(ax), nrow(d))
  expect_equal(ax$z, replace(d$age, c(3, 10), NA))
  expect_equal(ax$time[kept], d$time[kept])
  expect_true(all(is.na(ax$.fitted[c(3, 10)])))

  # whole-sample fits: augment() keeps the covariates and the response
  wx <- velkan(f, data = d, nlambda = 10, na.action = na.exclude)
  aw <- generics::augment(wx, s = wx$lambda[5])
  expect_identical(nrow(aw), nrow(d))
  expect_equal(aw$bili, ifelse(seq_len(nrow(d)) %in% c(3, 10), NA, d$bili))
  expect_equal(aw$status[kept], d$status[kept])
  expect_equal(aw$.fitted, unname(predict(wx, s = wx$lambda[5])[, 1]))

  cg <- survival::cgd
  fc <- velkan(Surv(tstart, tstop, status) ~ treat + age + steroids, data = cg, id = id,
               nlambda = 10)
  ac <- generics::augment(fc, s = fc$lambda[5])
  expect_equal(ac[, c("start", "stop", "status")],
               data.frame(start = cg$tstart, stop = cg$tstop, status = cg$status),
               ignore_attr = TRUE)
  expect_equal(ac$.fitted, unname(predict(fc, s = fc$lambda[5])[, 1]))

  # the criterion of a local cross-validation by concordance
  set.seed(3)
  cc <- cv_velkan_local(f, data = d[kept, ], z = age, bandwidth = c(15, 25), nfolds = 4,
                        nlambda = 10, type_measure = "C")
  g <- generics::glance(cc)
  expect_identical(g$measure, "C")
  expect_equal(g$concordance.max, unname(cc$concordance[match(cc$bandwidth_min, cc$bandwidth)]))
})

test_that("pictures of local fits draw early-stopped paths and each centre's level with resamples", {
  d <- inputs_pbc()
  x <- as.matrix(d[, c("bili", "albumin", "protime")])
  y <- Surv(d$time, d$status)
  # paths cut short by the iteration limit, most of them after a few levels
  lf <- suppressWarnings(velkan_local(x, y, z = d$age, bandwidth = 3, maxit = 3))
  expect_lt(min(lf$nfit), length(lf$lambda))
  drew <- drawn(plot(lf))
  B <- attr(drew, "value")
  # each covariate is drawn as its row of the returned coefficients along the
  # centres, with gaps where a centre stopped short
  curves <- Filter(function(k) identical(k$args[[2]], "b"), calls_of(drew, "C_plotXY"))
  expect_length(curves, nrow(B))
  for (j in seq_len(nrow(B))) {
    expect_equal(curves[[j]]$args[[1]]$x, lf$z0, tolerance = 0)
    expect_equal(curves[[j]]$args[[1]]$y, unname(B[j, ]), tolerance = 0)
  }
  # the middle of the levels that half the centres completed, which those
  # centres draw at their fitted coefficients and the others leave out
  k <- ceiling(stats::median(lf$nfit[lf$nfit > 0]) / 2)
  for (m in seq_along(lf$z0)) {
    want <- if (lf$nfit[m] >= k) as.numeric(lf$beta[[m]][rownames(B), k]) else NA_real_
    expect_equal(unname(B[, m]), rep_len(want, nrow(B)))
  }
  expect_gte(mean(lf$nfit >= k), 0.5)

  # with resamples: the bands of each centre's chosen level
  set.seed(4)
  cv <- cv_velkan_local(x, y, z = d$age, z0 = c(45, 55), bandwidth = 15, nfolds = 4,
                        nlambda = 8, bootstrap = 3)
  drew <- drawn(plot(cv, type = "coefficients"))
  expect_equal(attr(drew, "value"), confint(cv))
  # each covariate's panel is titled by it, the picture by the level
  titles <- vapply(calls_of(drew, "C_title"), function(k) k$args[[1]], "")
  expect_setequal(titles, unique(attr(drew, "value")$covariate))
  outer <- vapply(calls_of(drew, "C_mtext"), function(k) as.character(k$args[[1]]), "")
  expect_identical(outer, "Local coefficients at each centre's lambda_1se")
  expect_equal(attr(drawn(plot(cv$fit, s = cv$lambda_min[, 1])), "value"),
               confint(cv, s = "lambda_min"))
})

test_that("a fold does not score horizons beyond the last time of its held-out rows", {
  f <- cv_fixture()
  # fold 1 holds the latest times: a horizon between the other folds' last
  # times and its own lies beyond their follow-up
  late <- rank(f$time, ties.method = "first") > f$N - 10
  foldid <- ifelse(late, 1L, f$foldid %% 3L + 2L)
  horizon <- (max(f$time[!late]) + max(f$time)) / 2
  expect_gt(horizon, max(f$time[!late]))
  for (measure in c("brier", "ibs")) {
    times <- if (measure == "ibs") c(5, horizon) else horizon
    expect_warning(
      cv <- cv_velkan(f$x, f$y, foldid = foldid, type_measure = measure, times = times,
                      standardize = FALSE, nlambda = 8),
      "folds 2, 3, 4 have a horizon beyond the last time of its held-out rows and are left out of the")
    # the curve is that of fold 1 alone, scored on its rows as velkan_assess() scores them
    fit <- velkan(f$x[!late, ], f$y[!late], lambda = cv$lambda, standardize = FALSE)
    one <- vapply(cv$lambda, function(s) {
      acc <- velkan_assess(fit, f$x[late, ], f$y[late], times = times, s = s)
      if (measure == "ibs") attr(acc, "ibs") else acc$brier
    }, numeric(1))
    expect_equal(cv$cvm, one, tolerance = 1e-8)
    if (measure == "ibs") {
      # at the early horizon every fold is scored
      expect_true(all(!is.na(cv$cvm_times[, 1])))
      expect_false(isTRUE(all.equal(cv$cvm_times[, 1], cv$cvm)))
    }
  }
})
