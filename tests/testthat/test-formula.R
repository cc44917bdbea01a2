# The formula methods: the design is model.matrix's (factors, interactions,
# no intercept), new data are rebuilt from the kept terms, and missing values
# are handled as coxph handles them.

lung_frame <- function() {
  d <- survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss", "inst")]
  d$sex <- factor(d$sex, labels = c("male", "female"))
  d$ecog <- factor(d$ph.ecog)
  d$status <- d$status - 1
  d
}

test_that("a formula fit is the matrix fit on model.matrix, and predicts from data frames", {
  d <- lung_frame()
  f <- Surv(time, status) ~ age * sex + ecog + wt.loss
  fit <- velkan(f, data = d, nlambda = 30)
  cc <- d[stats::complete.cases(d[, all.vars(f)]), ]
  mm <- stats::model.matrix(~ age * sex + ecog + wt.loss, cc)[, -1]
  ref <- velkan(mm, Surv(cc$time, cc$status), nlambda = 30)
  expect_identical(fit$beta, ref$beta)
  expect_identical(rownames(fit$beta), colnames(mm))
  expect_identical(deparse(fit$call[[1]]), "velkan")
  nd <- cc[c(5, 20, 7), ]
  expect_equal(predict(fit, s = 0.02, newdata = nd), predict(ref, s = 0.02, newx = mm[c(5, 20, 7), ]),
               ignore_attr = TRUE, tolerance = 1e-14)
  expect_equal(survfit(fit, newdata = nd, s = 0.02)$surv,
               survfit(ref, mm[c(5, 20, 7), ], s = 0.02)$surv, tolerance = 1e-14)
  # levels: a subset of the fitted ones is fine, an unseen one is an error
  one <- nd[1, ]
  one$ecog <- factor("1")
  expect_equal(predict(fit, 0.02, newdata = one)[1, 1], predict(fit, 0.02, newdata = nd)[1, 1])
  bad <- nd
  bad$ecog <- factor(c("1", "9", "0"))
  expect_error(predict(fit, 0.02, newdata = bad), "'newdata' has level \"9\" of factor ecog that the fit has not seen")
  expect_error(predict(fit, 0.02, newdata = nd[, c("age", "sex")]), "ecog")
  expect_error(predict(fit, 0.02, newx = mm[1:2, ], newdata = nd), "'newdata' and 'newx' must not both be given")
})

test_that("na.exclude pads the training predictions, missing new rows give NA, as in coxph", {
  d <- lung_frame()
  f <- Surv(time, status) ~ age + sex + wt.loss
  missing_rows <- which(!stats::complete.cases(d[, all.vars(f)]))
  ex <- velkan(f, data = d, na.action = stats::na.exclude, nlambda = 20)
  om <- velkan(f, data = d, nlambda = 20)
  expect_identical(ex$beta, om$beta)
  lp <- predict(ex, s = 0.05)
  expect_identical(nrow(lp), nrow(d))
  expect_identical(which(is.na(lp[, 1])), missing_rows)
  expect_equal(lp[-missing_rows, ], predict(om, s = 0.05)[, 1], ignore_attr = TRUE)
  cox <- survival::coxph(f, data = d, na.action = stats::na.exclude)
  expect_identical(which(is.na(predict(cox))), missing_rows)
  complete_rows <- setdiff(seq_len(nrow(d)), missing_rows)[1:2]
  new <- predict(om, s = 0.05, newdata = d[c(complete_rows[1], missing_rows[1], complete_rows[2]), ],
                 type = "risk")
  expect_identical(unname(is.na(new[, 1])), c(FALSE, TRUE, FALSE))
})

test_that("strata() and offset() terms are read as coxph reads them; cluster() and tt() are refused", {
  d <- lung_frame()
  d <- d[stats::complete.cases(d), ]
  d$score <- 0.01 * d$age
  frame <- function(f) Velkan:::formula_frame(call("velkan", formula = f, data = quote(d)),
                                              environment(), "velkan", list())
  fr <- frame(Surv(time, status) ~ age + wt.loss + strata(sex, ecog) + offset(score))
  expect_identical(colnames(fr$x), c("age", "wt.loss"))
  expect_equal(fr$offset, d$score)
  strata <- survival::strata  # for coxph's formula
  cox <- survival::coxph(Surv(time, status) ~ age + strata(sex, ecog), data = d, x = TRUE)
  expect_identical(as.integer(fr$strata), as.integer(cox$strata))
  expect_identical(as.integer(fr$strata), as.integer(survival::strata(d$sex, d$ecog, shortlabel = TRUE)))
  # survival:: prefixes are specials too
  fr2 <- frame(survival::Surv(time, status) ~ age + wt.loss + survival::strata(sex))
  expect_identical(fr2$strata, d$sex)
  cases <- list(
    list(quote(velkan(Surv(time, status) ~ age + cluster(inst), data = d)), "'formula' has a cluster\\(\\) term"),
    list(quote(velkan(Surv(time, status) ~ age + tt(age), data = d)), "'formula' has a tt\\(\\) term"),
    list(quote(velkan(time ~ age, data = d)), "'formula' must have a Surv\\(\\) response"),
    list(quote(velkan(Surv(time, status) ~ strata(sex), data = d)), "'formula' has no covariates"),
    list(quote(velkan(Surv(time, status) ~ age + sex, data = d, offset = d$age)), "takes 'offset' from the formula"),
    list(quote(velkan(Surv(time, status) ~ age + sex, data = as.list(d))), "'data' must be a data frame"),
    list(quote(velkan(Surv(time, status) ~ age + sex, data = d, weights = -age)), "'weights' must not be negative"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]], width.cutoff = 500L))
})

test_that("the local formula methods take z from the data", {
  d <- lung_frame()
  d <- d[stats::complete.cases(d), ]
  x <- stats::model.matrix(~ sex + ph.ecog + wt.loss, d)[, -1]
  ref <- velkan_local(x, Surv(d$time, d$status), z = d$age, bandwidth = 10, nlambda = 10)
  for (zz in list(quote(age), "age", ~ age)) {
    lf <- eval(bquote(velkan_local(Surv(time, status) ~ sex + ph.ecog + wt.loss, data = d,
                                   z = .(zz), bandwidth = 10, nlambda = 10)))
    expect_identical(lf$beta, ref$beta)
    expect_identical(lf$zname, "age")
  }
  expect_error(velkan_local(Surv(time, status) ~ sex, data = d, bandwidth = 10), "'z' must be given")
  # case weights are read from the data as for velkan()
  d$w <- rep(1:3, length.out = nrow(d))
  ref <- velkan_local(x, Surv(d$time, d$status), z = d$age, bandwidth = 10, nlambda = 10,
                      weights = d$w)
  lf <- velkan_local(Surv(time, status) ~ sex + ph.ecog + wt.loss, data = d,
                     z = age, weights = w, bandwidth = 10, nlambda = 10)
  expect_identical(lf$beta, ref$beta)
})

test_that("strata, offsets and weights of a formula fit are those of the matrix fit, and its curves coxph's", {
  strata <- survival::strata  # for coxph's formula
  d <- lung_frame()
  d <- d[stats::complete.cases(d), ]
  set.seed(2)
  d$w <- stats::runif(nrow(d), 0.5, 2)
  d$score <- stats::rnorm(nrow(d), sd = 0.2)
  f <- Surv(time, status) ~ age + ecog + wt.loss + strata(sex) + offset(score)
  fit <- velkan(f, data = d, weights = w, ties = "efron", nlambda = 20)
  x <- stats::model.matrix(~ age + ecog + wt.loss, d)[, -1]
  y <- Surv(d$time, d$status)
  ref <- velkan(x, y, weights = d$w, offset = d$score, strata = d$sex, ties = "efron",
                nlambda = 20)
  expect_identical(fit$beta, ref$beta)
  nd <- d[c(2, 9, 30), ]
  rows <- match(rownames(nd), rownames(d))
  expect_equal(predict(fit, 0.02, newdata = nd),
               predict(ref, 0.02, newx = x[rows, ], newoffset = nd$score), ignore_attr = TRUE)
  sf <- survfit(fit, newdata = nd, s = 0.02)
  expect_equal(sf$surv, survfit(ref, x[rows, ], s = 0.02, newoffset = nd$score,
                                newstrata = nd$sex)$surv)
  cox <- survival::coxph(f, data = d, weights = w, ties = "efron",
                         init = as.numeric(coef(fit, s = 0.02)),
                         control = survival::coxph.control(iter.max = 0))
  oracle <- survival::survfit(cox, newdata = nd)
  expect_equal(sf$time, oracle$time)
  expect_lt(max(abs(sf$surv - oracle$surv)), 1e-8)
  # glmnet's stratified response is the strata argument
  skip_if_not_installed("glmnet")
  g <- velkan(x, glmnet::stratifySurv(y, d$sex), weights = d$w, offset = d$score,
              ties = "efron", nlambda = 20)
  expect_identical(g$beta, ref$beta)
})
