# cv_velkan() against cv.glmnet() beyond plain right-censored rows: where the
# curves are the same (offsets in the deviance, case weights in the
# concordance, strata in the deviance), and where they differ for the
# reasons the help of cv_velkan() gives (Efron's ties, the concordance of
# stratified data and of offsets).

glmnet_settings_data <- function(n = 240, seed = 4) {
  set.seed(seed)
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
  time <- ceiling(8 * rexp(n, exp(drop(x %*% c(0.7, -0.5, 0.3, 0)))))  # tied times
  list(x = x, y = survival::Surv(time, rbinom(n, 1, 0.8)), strata = rep(1:3, length.out = n),
       weights = runif(n, 0.5, 2), offset = rnorm(n, sd = 0.6), foldid = rep_len(1:4, n))
}

# The concordance curve of out-of-fold predictors `pred` (n x L): per fold
# Harrell's C of its held-out rows (within strata when given), averaged over
# the folds with their total weights, as both packages average it.
concordance_curve <- function(pred, y, foldid, weights = rep(1, nrow(pred)), strata = NULL) {
  folds <- sort(unique(foldid))
  per_fold <- vapply(folds, function(k) {
    i <- foldid == k
    vapply(seq_len(ncol(pred)), function(l) {
      d <- data.frame(y = y[i], p = pred[i, l], w = weights[i])
      if (is.null(strata)) {
        survival::concordance(y ~ p, data = d, weights = w, reverse = TRUE)$concordance
      } else {
        d$s <- strata[i]
        # a formula whose strata() concordance() recognises
        within <- local(y ~ p + strata(s), envir = asNamespace("survival"))
        survival::concordance(within, data = d, weights = w, reverse = TRUE)$concordance
      }
    }, numeric(1))
  }, numeric(ncol(pred)))
  fw <- vapply(folds, function(k) sum(weights[foldid == k]), numeric(1))
  drop(per_fold %*% fw) / sum(fw)
}

test_that("cv_velkan() and cv.glmnet() agree with offsets, weights and strata where the help says so", {
  skip_if_not_installed("glmnet")
  d <- glmnet_settings_data()
  lambda <- exp(seq(log(0.15), log(0.01), length.out = 8))
  strat_y <- glmnet::stratifySurv(d$y, d$strata)
  # setting, measure, velkan's and glmnet's arguments, tolerance on cvm
  cases <- list(
    list("offset", "deviance", list(offset = d$offset), list(offset = d$offset), 1e-6),
    list("weights", "C", list(weights = d$weights), list(weights = d$weights), 1e-6),
    list("strata", "deviance", list(strata = d$strata), list(y = strat_y), 1e-4))
  for (case in cases) {
    label <- paste(case[[1]], case[[2]])
    v <- do.call(cv_velkan, c(list(d$x, d$y, lambda = lambda, foldid = d$foldid,
                                   type_measure = case[[2]], thresh = 1e-14), case[[3]]))
    gargs <- utils::modifyList(list(x = d$x, y = d$y, family = "cox", lambda = lambda,
                                    foldid = d$foldid, type.measure = case[[2]],
                                    thresh = 1e-14, maxit = 1e6), case[[4]])
    g <- do.call(glmnet::cv.glmnet, gargs)
    expect_lt(max_rel(v$cvm, g$cvm), case[[5]], label = label)
  }
})

test_that("the concordance of stratified and offset data and Efron's ties differ from cv.glmnet() for their reasons", {
  skip_if_not_installed("glmnet")
  d <- glmnet_settings_data()
  lambda <- exp(seq(log(0.15), log(0.01), length.out = 8))
  # strata: pairs within a stratum here, across strata in cv.glmnet()
  v <- cv_velkan(d$x, d$y, strata = d$strata, lambda = lambda, foldid = d$foldid,
                 type_measure = "C", thresh = 1e-14, keep = TRUE)
  g <- glmnet::cv.glmnet(d$x, glmnet::stratifySurv(d$y, d$strata), family = "cox",
                         lambda = lambda, foldid = d$foldid, type.measure = "C",
                         thresh = 1e-14, keep = TRUE)
  expect_equal(v$cvm, concordance_curve(v$fit_preval, d$y, d$foldid, strata = d$strata),
               tolerance = 1e-12)
  expect_equal(g$cvm, concordance_curve(g$fit.preval, d$y, d$foldid), tolerance = 1e-12)
  expect_gt(max_rel(v$cvm, g$cvm), 1e-3)
  # offsets: the same fits, whose held-out predictors cv.glmnet() ranks
  # without their offsets
  v <- cv_velkan(d$x, d$y, offset = d$offset, lambda = lambda, foldid = d$foldid,
                 type_measure = "C", thresh = 1e-14, keep = TRUE)
  g <- glmnet::cv.glmnet(d$x, d$y, offset = d$offset, family = "cox", lambda = lambda,
                         foldid = d$foldid, type.measure = "C", thresh = 1e-14, keep = TRUE)
  expect_equal(v$fit_preval - d$offset, g$fit.preval, tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(v$cvm, concordance_curve(v$fit_preval, d$y, d$foldid), tolerance = 1e-12)
  expect_equal(g$cvm, concordance_curve(g$fit.preval, d$y, d$foldid), tolerance = 1e-12)
  expect_gt(max_rel(v$cvm, g$cvm), 1e-3)
  # Efron's ties: glmnet's are Breslow's, which cv_velkan() matches by default
  g <- glmnet::cv.glmnet(d$x, d$y, family = "cox", lambda = lambda, foldid = d$foldid,
                         thresh = 1e-14)
  breslow <- cv_velkan(d$x, d$y, lambda = lambda, foldid = d$foldid, thresh = 1e-14)
  efron <- cv_velkan(d$x, d$y, lambda = lambda, foldid = d$foldid, thresh = 1e-14,
                     ties = "efron")
  expect_lt(max_rel(breslow$cvm, g$cvm), 1e-6)
  expect_gt(max_rel(efron$cvm, g$cvm), 1e-3)
})
