# The saturated model of the deviance: the supremum of the partial likelihood
# over free per-row linear predictors, for Breslow's and Efron's ties, with
# case weights, strata and (start, stop] rows, and every consumer of it.

# Small tied data: 3 strata, start times, case weights and a held-out fold.
saturated_fixture <- function(seed = 1) {
  set.seed(seed)
  n <- 40
  stop <- sample(2:7, n, TRUE)
  data.frame(start = pmax(0, stop - sample(1:4, n, TRUE)), stop = stop,
             status = rbinom(n, 1, 0.75), w = round(runif(n, 0.3, 2.5), 2),
             h = sample(1:3, n, TRUE), fold = rep_len(1:4, n))
}

# The log partial likelihood at linear predictors eta, from coxph, with its
# gradient in eta (the weighted martingale residuals) as attribute.
coxph_loglik_eta <- function(d, eta, ties, use) {
  d$eta <- eta
  form <- paste(if ("start" %in% use) "Surv(start, stop, status)" else "Surv(stop, status)",
                "~ offset(eta)", if ("strata" %in% use) "+ strata(h)")
  # coxph finds Surv() and strata() by name
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata))
  d$cw <- if ("weights" %in% use) d$w else rep(1, nrow(d))
  fit <- survival::coxph(stats::as.formula(form, env = env), data = d, ties = ties, weights = cw)
  structure(fit$loglik[1], gradient = d$cw * stats::residuals(fit, "martingale"))
}

# Linear predictors approaching the supremum: every event of a time group
# far above the rows of later groups, and censored rows far below all (each
# denominator within about n exp(-M) of its limit; coxph's (start, stop]
# code refuses predictors spread much wider).
limit_eta <- function(d, use, M = 20) {
  h <- if ("strata" %in% use) d$h else rep(1L, nrow(d))
  rank <- ave(d$stop, h, FUN = function(t) match(t, sort(unique(t))))
  ifelse(d$status == 1, -M * rank, -M * (max(rank) + 2))
}

saturated_cases <- list(
  list(ties = "breslow", use = character(0)),
  list(ties = "efron", use = character(0)),
  list(ties = "efron", use = "weights"),
  list(ties = "efron", use = c("weights", "strata")),
  list(ties = "efron", use = c("weights", "strata", "start")),
  list(ties = "breslow", use = c("weights", "strata", "start")))

test_that("the saturated log likelihood is the supremum of the partial likelihood, for either ties", {
  f <- saturated_fixture()
  for (case in saturated_cases) {
    label <- paste(case$ties, paste(case$use, collapse = "+"))
    y <- if ("start" %in% case$use) survival::Surv(f$start, f$stop, f$status)
         else survival::Surv(f$stop, f$status)
    data <- Velkan:::prepare_data(matrix(rnorm(nrow(f)), ncol = 1), y,
                                  weights = if ("weights" %in% case$use) f$w,
                                  strata = if ("strata" %in% case$use) f$h, ties = case$ties)
    sat <- Velkan:::saturated_loglik(Velkan:::surv_layout(data))
    # by hand, group by group: -d log d, and Efron's sum over the tied events
    # -(d / m) sum_{r < m} log(1 - r / m), m events of total weight d
    w <- if ("weights" %in% case$use) f$w else rep(1, nrow(f))
    h <- if ("strata" %in% case$use) f$h else rep(1, nrow(f))
    ev <- f$status == 1
    key <- paste(h[ev], f$stop[ev])
    dg <- tapply(w[ev], key, sum)
    mg <- tapply(w[ev], key, length)
    efron <- if (case$ties == "efron")
      vapply(seq_along(dg), function(g)
        -(dg[[g]] / mg[[g]]) * sum(log(1 - (seq_len(mg[[g]]) - 1) / mg[[g]])), 0)
      else 0
    expect_equal(sat, sum(-dg * log(dg) + efron), tolerance = 1e-12, label = label)
    # approached by linear predictors tending to the limit
    expect_equal(c(coxph_loglik_eta(f, limit_eta(f, case$use), case$ties, case$use)), sat,
                 tolerance = 1e-7, label = label)
    # and never exceeded: a numerical maximisation over free per-row
    # predictors in [-30, 30], from the limit's direction and from random
    # starts, stays below it
    set.seed(2)
    for (e0 in list(limit_eta(f, case$use, M = 1), rnorm(nrow(f)))) {
      ll <- function(e) coxph_loglik_eta(f, e, case$ties, case$use)
      opt <- suppressWarnings(stats::optim(e0, function(e) -c(ll(e)),
                                           function(e) -attr(ll(e), "gradient"),
                                           method = "L-BFGS-B", lower = -30, upper = 30,
                                           control = list(maxit = 100)))
      expect_lte(-opt$value, sat + 1e-8)
    }
  }
  # a fold's: the whole layout with the fold's weights, zero on its held-out
  # rows, is the saturated value of the training rows alone
  for (ties in c("breslow", "efron")) {
    y <- survival::Surv(f$start, f$stop, f$status)
    data <- Velkan:::prepare_data(matrix(0, nrow(f), 1), y, weights = f$w, strata = f$h,
                                  ties = ties)
    lay <- Velkan:::surv_layout(data)
    fw <- ifelse(f$fold[lay$rows] == 1, 0, lay$rowdata[, 2L])
    train <- Velkan:::prepare_data(matrix(0, sum(f$fold != 1), 1), y[f$fold != 1],
                                   weights = f$w[f$fold != 1], strata = f$h[f$fold != 1],
                                   ties = ties)
    expect_equal(Velkan:::saturated_loglik(lay, fw),
                 Velkan:::saturated_loglik(Velkan:::surv_layout(train)), tolerance = 1e-12,
                 label = ties)
  }
})

test_that("with Efron's ties no level explains more than the whole deviance, in the fit or the folds", {
  set.seed(3)
  # 60 rows in 6 groups of 10 tied times, far more covariates than rows: the
  # path runs up to a near-saturated fit
  n <- 60
  x <- matrix(rnorm(n * 300), n)
  y <- survival::Surv(rep(1:6, each = 10), rbinom(n, 1, 0.8))
  f <- saturated_fixture(4)
  cases <- list(
    list(label = "tied groups of 10", x = x, y = y, args = list(), near = TRUE),
    list(label = "weights, strata, (start, stop]",
         x = matrix(rnorm(nrow(f) * 20), nrow(f)), y = survival::Surv(f$start, f$stop, f$status),
         args = list(weights = f$w, strata = f$h, id = seq_len(nrow(f))), near = FALSE))
  for (case in cases) {
    fits <- lapply(c("breslow", "efron"), function(ties)
      do.call(velkan, c(list(case$x, case$y, ties = ties, lambda_min_ratio = 0.01,
                             nlambda = 30), case$args)))
    for (fit in fits) {
      label <- paste(case$label, fit$ties)
      expect_lte(max(fit$dev_ratio), 1, label = label)
      expect_gte(min(deviance(fit)), 0, label = label)
    }
    # with p >> n the last levels come close to the saturated model
    if (case$near) expect_gt(max(fits[[2]]$dev_ratio), 0.9, label = case$label)
    # each fold's deviance is measured from the saturated model of its own
    # ties: positive along the whole curve, plain and relaxed
    set.seed(5)
    cv <- do.call(cv_velkan, c(list(case$x, case$y, ties = "efron", nfolds = 4, nlambda = 20,
                                    lambda_min_ratio = 0.01, relax = TRUE,
                                    gamma = c(0, 0.5)), case$args))
    expect_true(all(cv$cvm > 0, na.rm = TRUE), label = case$label)
    expect_true(all(cv$relaxed$cvm > 0, na.rm = TRUE), label = case$label)
  }
  if (requireNamespace("generics", quietly = TRUE)) {
    fit <- velkan(x, y, ties = "efron", lambda_min_ratio = 0.01, nlambda = 30)
    expect_lte(generics::glance(fit)$dev.ratio.max, 1)
  }
})
