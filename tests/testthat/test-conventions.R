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
