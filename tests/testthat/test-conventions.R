# One model per fitted object and one calling convention for every method:
# a relaxed cross-validation scored as the model its coef() gives, new data
# passed alike to every method, and the spellings of other packages named.

pbc_fixture <- function() {
  d <- na.omit(survival::pbc[, c("time", "status", "age", "edema", "bili", "albumin",
                                 "protime", "copper", "ast")])
  x <- as.matrix(transform(d[, -(1:2)], bili = log(bili)))
  list(x = x, y = survival::Surv(d$time, d$status == 2), time = d$time,
       status = as.numeric(d$status == 2))
}

test_that("a relaxed cross-validation is scored as the model its coef() and predict() give", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("pec")
  f <- pbc_fixture()
  set.seed(1)
  cv <- cv_velkan(f$x, f$y, nfolds = 5, nlambda = 30, relax = TRUE, gamma = c(0, 0.5, 1))
  rel <- cv$relaxed
  times <- c(1000, 2000, 3000)
  nd <- as.data.frame(f$x)
  data <- cbind(data.frame(time = f$time, status = f$status), nd)
  for (s in c("lambda_1se", "lambda_min")) {
    pair <- c(lambda = rel[[s]], gamma = rel[[sub("lambda", "gamma", s)]])
    expect_lt(pair[["gamma"]], 1)
    # by hand: the mixture of the penalized and the refitted coefficients,
    # and coxph's Breslow curves at those coefficients held fixed
    b <- as.numeric(relaxed_coef(cv$fit, s = pair[["lambda"]], gamma = pair[["gamma"]]))
    expect_equal(as.numeric(coef(cv, s = s)), b, tolerance = 1e-14)
    cdata <- data.frame(time = f$time, status = f$status)
    cdata$x <- f$x
    cox <- survival::coxph(survival::Surv(time, status) ~ x, data = cdata, init = b,
                           ties = "breslow", control = survival::coxph.control(iter.max = 0))
    ref <- t(summary(survival::survfit(cox, newdata = cdata[1:3, ]), times = times,
                     extend = TRUE)$surv)
    S <- predict(cv, s = s, newx = f$x, type = "survival", times = times)
    expect_equal(unname(S[1:3, ]), unname(ref[1:3, ]), tolerance = 1e-8, label = s)
    # every consumer reads that one model
    expect_equal(pec::predictSurvProb(cv, nd, times = times, s = s), unname(S),
                 tolerance = 1e-14, label = s)
    expect_equal(riskRegression::predictRisk(cv, nd, times = times, s = s), 1 - unname(S),
                 tolerance = 1e-14, label = s)
    sf <- summary(survfit(cv, s = s, newx = f$x[1:3, ]), times = times, extend = TRUE)
    expect_equal(t(sf$surv), unname(S[1:3, ]), tolerance = 1e-12, ignore_attr = TRUE)
    acc <- velkan_assess(cv, times = times, s = s)
    expect_equal(acc, velkan_assess(S, y = f$y, times = times), tolerance = 1e-14)
    sc <- riskRegression::Score(list(cv), stats::as.formula("Surv(time, status) ~ 1"),
                                data = data, times = times, metrics = c("auc", "brier"),
                                null.model = FALSE, conf.int = FALSE,
                                predictRisk.args = list(cv_velkan_relaxed = list(s = s)))
    expect_equal(sc$Brier$score$Brier, acc$brier, tolerance = 1e-8, label = s)
    expect_equal(sc$AUC$score$AUC, acc$auc, tolerance = 1e-8, label = s)
    # and it is not the penalized path's at the same level
    pen <- predict(cv$fit, s = pair[["lambda"]], newx = f$x, type = "survival", times = times)
    expect_gt(max(abs(pen - S)), 0.05)
  }
  # pec's prediction error curves at lambda_1se, the default level
  env <- list2env(list(Hist = prodlim::Hist))
  pe <- pec::pec(list(cv = cv), stats::as.formula("Hist(time, status) ~ 1", env = env),
                 data = data, times = times, exact = FALSE, start = NULL, verbose = FALSE)
  expect_equal(unname(pe$AppErr$cv), velkan_assess(cv, times = times)$brier, tolerance = 1e-8)
})

test_that("formula fits take newdata in predict() and augment(), local and whole-sample alike", {
  d <- na.omit(survival::pbc[, c("time", "status", "age", "bili", "albumin", "edema", "sex")])
  d$status <- as.numeric(d$status == 2)
  nd <- d[1:6, ]
  nd$bili[3] <- NA                # a row with a missing value gives NA
  # the covariates of newdata built by hand: log(bili), albumin and the
  # treatment contrasts of factor(edema)
  xnew <- cbind(`log(bili)` = log(nd$bili), albumin = nd$albumin,
                `factor(edema)0.5` = as.numeric(nd$edema == 0.5),
                `factor(edema)1` = as.numeric(nd$edema == 1))
  form <- survival::Surv(time, status) ~ log(bili) + albumin + factor(edema)
  set.seed(3)
  fits <- list(
    velkan = velkan(form, data = d, nlambda = 20),
    cv_velkan = cv_velkan(form, data = d, nlambda = 20, nfolds = 4),
    cv_velkan_relaxed = cv_velkan(form, data = d, nlambda = 20, nfolds = 4, relax = TRUE,
                                  gamma = c(0, 1)),
    velkan_local = velkan_local(form, data = d, z = age, z0 = c(45, 50, 55), bandwidth = 12,
                                nlambda = 10),
    cv_velkan_local = cv_velkan_local(form, data = d, z = age, z0 = c(45, 50, 55),
                                      bandwidth = 12, nlambda = 10, nfolds = 4))
  inside <- pmin(pmax(nd$age, 45), 55)   # the ages inside the centres' range
  nd$age <- inside
  for (kind in names(fits)) {
    fit <- fits[[kind]]
    local <- grepl("local", kind)
    s <- if (kind %in% c("velkan", "velkan_local")) 0.02 else "lambda_1se"
    by_hand <- if (local) predict(fit, s = s, newx = xnew[-3, ], newz = inside[-3])
               else predict(fit, s = s, newx = xnew[-3, ])
    pred <- predict(fit, s = s, newdata = nd)
    expect_equal(unname(pred[-3, 1]), unname(by_hand[, 1]), tolerance = 1e-12, label = kind)
    expect_true(is.na(pred[3, 1]), label = kind)
    expect_equal(sum(is.na(pred)), 1L, label = kind)
    skip_if_not_installed("generics")
    aug <- generics::augment(fit, s = s, newdata = nd)
    expect_identical(aug$sex, nd$sex, label = kind)      # newdata's columns, factors kept
    expect_equal(aug$.fitted, unname(pred[, 1]), tolerance = 1e-12, label = kind)
    if (local) expect_equal(aug$z, inside)
  }
  cases <- list(
    list(quote(predict(fits$velkan_local, s = 0.02, newdata = as.matrix(nd))),
         "'newdata' must be a data frame"),
    list(quote(predict(fits$velkan_local, s = 0.02, newdata = nd, newx = xnew)),
         "'newdata' and 'newx' must not both be given"),
    list(quote(predict(velkan_local(xnew[-3, ], survival::Surv(nd$time, nd$status)[-3],
                                    z = inside[-3], bandwidth = 5, nlambda = 3),
                       s = 0.1, newdata = nd)),
         "'newdata' is for fits made with a formula"),
    list(quote(survfit(fits$velkan_local, s = 0.02, newdata = nd)),
         "'newdata' has missing values in row 3"))
  for (case in cases) expect_error(suppressWarnings(eval(case[[1]])), case[[2]])
  sf <- survfit(fits$velkan_local, s = 0.02, newdata = nd[-3, ])
  ref <- survfit(fits$velkan_local, s = 0.02, newx = xnew[-3, ], newz = inside[-3])
  expect_equal(sf$surv, ref$surv, ignore_attr = TRUE)
})

test_that("summary() of a formula cv_velkan_local shows the user's call", {
  d <- na.omit(survival::pbc[, c("time", "status", "age", "bili", "albumin")])
  set.seed(4)
  cvf <- cv_velkan_local(survival::Surv(time, status == 2) ~ bili + albumin, data = d, z = age,
                         z0 = c(45, 55), bandwidth = 12, nlambda = 8, nfolds = 3)
  out <- paste(capture.output(print(summary(cvf))), collapse = "\n")
  expect_match(out, "Call: cv_velkan_local(formula = survival::Surv(time, status == 2) ~",
               fixed = TRUE)
  expect_false(grepl("frame$x", out, fixed = TRUE))
  expect_identical(cvf$fit$call, cvf$call)
})

test_that("predictRisk() and predictSurvProb() of matrix fits take the offsets and strata of new rows", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("pec")
  f <- pbc_fixture()
  set.seed(5)
  off <- rnorm(nrow(f$x), sd = 0.3)
  h <- sample(c("a", "b"), nrow(f$x), TRUE)
  nd <- cbind(as.data.frame(f$x), off = off, h = h)
  data <- cbind(data.frame(time = f$time, status = f$status), nd)
  times <- c(1000, 2000, 3000)
  cases <- list(list(label = "offset", offset = off),
                list(label = "strata", strata = h),
                list(label = "offset and strata", offset = off, strata = h))
  for (case in cases) {
    fit <- velkan(f$x, f$y, offset = case$offset, strata = case$strata, nlambda = 20)
    s <- fit$lambda[10]
    S <- predict(fit, s = s, newx = f$x, newoffset = case$offset, newstrata = case$strata,
                 type = "survival", times = times)
    cols <- c(newoffset = if (!is.null(case$offset)) "off",
              newstrata = if (!is.null(case$strata)) "h")
    # by value and by the name of newdata's column
    vals <- list(newoffset = case$offset, newstrata = case$strata)
    vals <- vals[!vapply(vals, is.null, TRUE)]
    for (args in list(vals, as.list(cols))) {
      expect_equal(do.call(pec::predictSurvProb, c(list(fit, nd, times = times, s = s), args)),
                   unname(S), tolerance = 1e-14, label = case$label)
      expect_equal(do.call(riskRegression::predictRisk, c(list(fit, nd, times = times, s = s),
                                                          args)),
                   1 - unname(S), tolerance = 1e-14, label = case$label)
    }
    # Score() passes them on (its arguments reach the method as one vector)
    sc <- riskRegression::Score(list(fit), stats::as.formula("Surv(time, status) ~ 1"),
                                data = data, times = times, metrics = "brier",
                                null.model = FALSE, conf.int = FALSE,
                                predictRisk.args = list(velkan = c(list(s = s), as.list(cols))))
    expect_equal(sc$Brier$score$Brier, velkan_assess(S, y = f$y, times = times)$brier,
                 tolerance = 1e-8, label = case$label)
    # without them, an error that says what to give
    missing_arg <- names(cols)[1]
    expect_error(riskRegression::predictRisk(fit, nd, times = times, s = s),
                 sprintf("'%s' must be given: the fit has .* or the name of its column holding them",
                         missing_arg), label = case$label)
  }
})

test_that("pec() scores a path of one level at that level, and says what to use for a longer path", {
  skip_if_not_installed("pec")
  f <- pbc_fixture()
  data <- cbind(data.frame(time = f$time, status = f$status), as.data.frame(f$x))
  times <- c(1000, 2000, 3000)
  path <- velkan(f$x, f$y, nlambda = 20, thresh = 1e-13)
  one <- velkan(f$x, f$y, lambda = path$lambda[12], thresh = 1e-13)
  expect_equal(as.numeric(coef(one)), as.numeric(coef(path, s = path$lambda[12])),
               tolerance = 1e-6)
  expect_equal(pec::predictSurvProb(one, data, times = times),
               unname(predict(one, s = one$lambda, newx = f$x, type = "survival",
                              times = times)), tolerance = 1e-14)
  env <- list2env(list(Hist = prodlim::Hist))
  pe <- pec::pec(list(one = one), stats::as.formula("Hist(time, status) ~ 1", env = env),
                 data = data, times = times, exact = FALSE, start = NULL, verbose = FALSE)
  expect_equal(unname(pe$AppErr$one), velkan_assess(one, times = times, s = one$lambda)$brier,
               tolerance = 1e-8)
  # local fits alike
  z <- f$x[, "age"]
  inside <- z >= 45 & z <= 55
  lpath <- velkan_local(f$x[inside, -1], f$y[inside], z = z[inside], z0 = c(45, 55),
                        bandwidth = 12, nlambda = 6)
  lone <- velkan_local(f$x[inside, -1], f$y[inside], z = z[inside], z0 = c(45, 55),
                       bandwidth = 12, lambda = lpath$lambda[4])
  nd <- data.frame(f$x[inside, ], z = z[inside])
  expect_equal(pec::predictSurvProb(lone, nd, times = times),
               unname(predict(lone, s = lone$lambda, newx = f$x[inside, -1], newz = z[inside],
                              type = "survival", times = times)), tolerance = 1e-14)
  expect_error(pec::predictSurvProb(lpath, nd, times = times),
               "'s' must be given: one penalty level \\(pec\\(\\) cannot pass it: score a cv_velkan_local\\(\\) fit")
  expect_error(pec::predictSurvProb(path, data, times = times),
               "'s' must be given: one penalty level of the path \\(pec\\(\\) cannot pass it: score a cv_velkan\\(\\) fit, at lambda_1se by default, or a path fitted at the one level, velkan\\(..., lambda = s\\)\\)")
})

test_that("a subject may have rows in several strata, as a coxph cluster may", {
  # colon: a row per patient for recurrence and for death, stratified by
  # event type
  d <- survival::colon[, c("id", "time", "status", "etype", "rx", "sex", "age", "nodes")]
  d <- na.omit(d)
  d$lev <- as.numeric(d$rx == "Lev")
  d$lev5 <- as.numeric(d$rx == "Lev+5FU")
  form <- survival::Surv(time, status) ~ lev + lev5 + sex + age + nodes + strata(etype)
  fit <- velkan(form, data = d, id = id, nlambda = 20, lambda_min_ratio = 1e-7,
                thresh = 1e-14)
  cform <- "Surv(time, status) ~ lev + lev5 + sex + age + nodes + strata(etype) + cluster(id)"
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata,
                       cluster = survival::cluster))
  cox <- survival::coxph(stats::as.formula(cform, env = env), data = d, ties = "breslow")
  expect_equal(as.numeric(coef(fit)[, 20]), unname(coef(cox)), tolerance = 1e-6)
  # the folds keep each patient's rows, in both strata, together
  set.seed(6)
  cv <- cv_velkan(form, data = d, id = id, nfolds = 4, nlambda = 10, keep = TRUE)
  expect_true(all(tapply(cv$foldid, d$id, function(k) length(unique(k))) == 1L))
  # within one stratum a patient's intervals still must not overlap
  d2 <- d[d$etype == 1, ]
  d2$start <- 0
  d2 <- rbind(d2, d2)
  expect_error(velkan(survival::Surv(start, time, status) ~ lev + age, data = d2, id = id),
               "'id' has overlapping \\(start, stop\\] intervals for subject")
})

test_that("glmnet's spellings of arguments and choices are told the package's", {
  f <- pbc_fixture()
  x <- f$x[, 1:3]
  y <- f$y
  set.seed(7)
  cv <- cv_velkan(x, y, nfolds = 3, nlambda = 8, relax = TRUE, gamma = c(0, 1))
  cvl <- cv_velkan_local(x[, 2:3], y, z = x[, 1], z0 = c(45, 55), bandwidth = 12,
                         nlambda = 5, nfolds = 3)
  cases <- list(
    list(quote(velkan(x, y, penalty.factor = c(0, 1, 1))), "'penalty.factor' \\(did you mean 'penalty_factor'\\?\\)"),
    list(quote(velkan(x, y, lambda.min.ratio = 0.01)), "'lambda.min.ratio' \\(did you mean 'lambda_min_ratio'\\?\\)"),
    list(quote(velkan(x, y, lower.limits = 0)), "'lower.limits' \\(did you mean 'lower_limits'\\?\\)"),
    list(quote(velkan(x, y, nlambda = 5, running.sums = TRUE)), "'running.sums' \\(did you mean 'running_sums'\\?\\)"),
    list(quote(velkan(x, y, lamda = 0.1)), "does not use the argument 'lamda'$"),
    list(quote(cv_velkan(x, y, type.measure = "C")), "unknown argument 'type.measure' \\(did you mean 'type_measure'\\?\\)"),
    list(quote(cv_velkan(x, y, penalty.factor = c(0, 1, 1))), "unknown argument 'penalty.factor' \\(did you mean 'penalty_factor'\\?\\)"),
    list(quote(velkan_local(x[, 2:3], y, z = x[, 1], bandwidth = 12, penalty.factor = c(1, 1))), "'penalty.factor' \\(did you mean 'penalty_factor'\\?\\)"),
    list(quote(coef(cv, s = "lambda.min")), "not \"lambda.min\" \\(did you mean \"lambda_min\"\\?\\)"),
    list(quote(coef(cv$fit, s = "lambda.min")), "'s' must hold penalty levels, not \"lambda.min\" \\(did you mean \"lambda_min\"\\?\\): the levels chosen by cross-validation"),
    list(quote(predict(cv$fit, s = 0.1, newx = x, type = "link", new.offset = 1)), "'new.offset' \\(did you mean 'newoffset'\\?\\)|does not use the argument 'new.offset'"),
    list(quote(coef(cv, gamma = "gamma.1se")), "\\(did you mean \"gamma_1se\"\\?\\)"),
    list(quote(coef(cvl, s = "lambda.1se")), "\\(did you mean \"lambda_1se\"\\?\\)"),
    list(quote(predict(cvl, s = "lambda.min", newx = x[1:2, 2:3], newz = c(50, 51))), "\\(did you mean \"lambda_min\"\\?\\)"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]], width.cutoff = 500L))
})

test_that("the scorers read the offset() terms of a local formula fit from newdata", {
  skip_if_not_installed("riskRegression")
  d <- na.omit(survival::pbc[, c("time", "status", "age", "bili", "albumin")])
  d$status <- as.numeric(d$status == 2)
  set.seed(8)
  d$o <- rnorm(nrow(d), sd = 0.2)
  d <- d[d$age > 45 & d$age < 55, ]
  lf <- velkan_local(survival::Surv(time, status) ~ bili + albumin + offset(o), data = d,
                     z = age, z0 = c(45, 50, 55), bandwidth = 12, nlambda = 8)
  times <- c(1000, 2000)
  S <- predict(lf, s = 0.02, newx = as.matrix(d[, c("bili", "albumin")]), newz = d$age,
               newoffset = d$o, type = "survival", times = times)
  expect_equal(riskRegression::predictRisk(lf, d, times = times, s = 0.02), 1 - unname(S),
               tolerance = 1e-14)
  expect_equal(predict(lf, s = 0.02, newdata = d, type = "survival", times = times), S,
               tolerance = 1e-14)
  expect_equal(velkan_assess(lf, newx = d, y = survival::Surv(d$time, d$status), times = times,
                             s = 0.02),
               velkan_assess(S, y = survival::Surv(d$time, d$status), times = times))
})
