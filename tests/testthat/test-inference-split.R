# Multi-sample splitting: the splits, the selection and refit on each, the
# aggregation of the p-values and the intervals, against a computation in
# plain R with velkan() and survival::coxph() on the same splits.

# Survival data with case weights, an offset and two strata; a few strong
# effects among independent covariates, and tied times.
split_fixture <- function(N = 160, p = 6, seed = 11) {
  set.seed(seed)
  x <- matrix(rnorm(N * p), N, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(0.9, -0.7, 0.5, rep(0, p - 3))
  strata <- rep(1:2, length.out = N)
  offset <- rnorm(N, sd = 0.2)
  time <- ceiling(8 * rexp(N, exp(drop(x %*% beta) + offset + 0.3 * strata)))
  status <- rbinom(N, 1, 0.8)
  list(x = x, y = survival::Surv(time, status), weights = runif(N, 0.5, 1.5),
       offset = offset, strata = strata, N = N, p = p)
}

# The aggregated p-value of adjusted p-values v over B splits, by the
# definition: the infimum over a fine grid of gamma in [gamma_min, 1] of the
# empirical gamma-quantile (the inverse of the empirical distribution
# function) of v / gamma, times (1 - log gamma_min).
hand_aggregate <- function(v, gamma_min) {
  # a grid that holds every k / B of the B splits
  grid <- seq(gamma_min, 1, by = 1 / (8 * length(v)))
  q <- vapply(grid, function(g) min(1, stats::quantile(v / g, g, type = 1, names = FALSE)),
              numeric(1))
  min(1, (1 - log(gamma_min)) * min(q))
}

test_that("multi-sample splitting equals the hand computation on the same splits", {
  f <- split_fixture()
  fit <- velkan(f$x, f$y, weights = f$weights, offset = f$offset, strata = f$strata,
                ties = "efron")
  s <- 0.04
  set.seed(3)
  B <- 8
  splits <- lapply(seq_len(B), function(b) sort(sample.int(f$N, f$N / 2)))
  ci <- confint(fit, s = s, method = "split", splits = splits, gamma_min = 0.25, level = 0.9)
  expect_s3_class(ci, "velkan_inference")
  expect_identical(attr(ci, "splits"), splits)

  # by hand: the lasso at s on each selection half, coxph on the other half
  adj <- matrix(1, B, f$p)
  refits <- vector("list", B)
  for (b in seq_len(B)) {
    a <- splits[[b]]
    o <- setdiff(seq_len(f$N), a)
    half <- velkan(f$x[a, ], f$y[a], weights = f$weights[a], offset = f$offset[a],
                   strata = f$strata[a], ties = "efron", lambda = c(fit$lambda[fit$lambda > s], s))
    sel <- which(as.numeric(coef(half, s = s)) != 0)
    if (!length(sel)) next
    env <- list2env(list(yo = f$y[o], xo = f$x[o, sel, drop = FALSE], wo = f$weights[o],
                         oo = f$offset[o], so = f$strata[o]), parent = asNamespace("survival"))
    cf <- summary(eval(quote(coxph(yo ~ xo + strata(so) + offset(oo), weights = wo,
                                   ties = "efron")), env))$coefficients
    # coxph's own variance: the robust one under non-integer case weights
    se <- cf[, if ("robust se" %in% colnames(cf)) "robust se" else "se(coef)"]
    refits[[b]] <- list(sel = sel, est = cf[, "coef"], se = se)
    adj[b, sel] <- pmin(1, length(sel) * cf[, "Pr(>|z|)"])
  }
  expect_true(any(adj < 1))
  expect_equal(ci$p.value, apply(adj, 2L, hand_aggregate, gamma_min = 0.25), tolerance = 1e-10)
  expect_equal(ci$selected, vapply(seq_len(f$p), function(j)
    mean(vapply(refits, function(r) j %in% r$sel, logical(1))), numeric(1)))

  # the interval: the values c whose aggregated p-value for beta_j = c
  # exceeds 1 - level, on a fine grid
  pval_at <- function(j, c) {
    v <- vapply(refits, function(r) {
      k <- match(j, r$sel)
      if (is.null(r) || is.na(k)) return(1)
      min(1, length(r$sel) * 2 * stats::pnorm(-abs(r$est[k] - c) / r$se[k]))
    }, numeric(1))
    hand_aggregate(v, 0.25)
  }
  for (j in which(is.finite(ci$conf.low))) {
    width <- ci$conf.high[j] - ci$conf.low[j]
    grid <- seq(ci$conf.low[j] - width / 2, ci$conf.high[j] + width / 2, length.out = 201)
    inside <- grid[vapply(grid, function(c) pval_at(j, c) > 0.1, logical(1))]
    step <- diff(grid[1:2])
    expect_lte(abs(min(inside) - ci$conf.low[j]), step * (1 + 1e-6), label = ci$term[j])
    expect_lte(abs(max(inside) - ci$conf.high[j]), step * (1 + 1e-6), label = ci$term[j])
    # the interval holds 0 exactly where the test of beta_j = 0 does not reject
    expect_identical(ci$conf.low[j] < 0 && ci$conf.high[j] > 0, ci$p.value[j] > 0.1)
    sel_est <- unlist(lapply(refits, function(r) if (j %in% r$sel) r$est[match(j, r$sel)]))
    expect_equal(ci$estimate[j], stats::median(sel_est), label = ci$term[j])
  }
  # a covariate selected on too few splits has the whole line and p-value 1
  rare <- which(ci$selected * B < ceiling(0.25 * B))
  expect_true(all(ci$conf.low[rare] == -Inf & ci$conf.high[rare] == Inf & ci$p.value[rare] == 1))
})

test_that("the splits keep subjects whole, within strata, with balanced events", {
  set.seed(4)
  n_subject <- 60
  id <- rep(seq_len(n_subject), times = sample(1:3, n_subject, replace = TRUE))
  status <- rbinom(length(id), 1, 0.4)
  strata <- (id %% 3) + 1
  splits <- Velkan:::draw_splits(status, 20, strata, id)
  unit_event <- tapply(status, id, max)
  unit_stratum <- tapply(strata, id, `[`, 1L)
  for (rows in splits) {
    inside <- seq_along(id) %in% rows
    expect_true(all(tapply(inside, id, function(v) all(v == v[1L]))))
    half <- as.numeric(tapply(inside, id, `[`, 1L))
    # per stratum and event status, the halves differ by at most one subject
    counts <- tapply(half, list(unit_stratum, unit_event), function(v) abs(2 * sum(v) - length(v)))
    expect_true(all(counts <= 1))
  }
  expect_error(Velkan:::check_splits(list(which(id <= 30 | id == 31 & seq_along(id) %% 2 == 0)),
                                     status, id),
               "splits the rows of a subject", fixed = TRUE)
})

test_that("(start, stop] rows with subject identifiers are split by subject and refitted as coxph", {
  set.seed(8)
  d <- data.frame(id = seq_len(150), time = rexp(150, 0.1), status = rbinom(150, 1, 0.8),
                  x1 = rnorm(150), x2 = rnorm(150), x3 = rnorm(150))
  d2 <- eval(quote(survSplit(Surv(time, status) ~ ., data = d, cut = c(3, 8), start = "tstart")),
             list2env(list(d = d), parent = asNamespace("survival")))
  x <- as.matrix(d2[, c("x1", "x2", "x3")])
  y <- survival::Surv(d2$tstart, d2$time, d2$status)
  fit <- velkan(x, y, id = d2$id)
  set.seed(2)
  ci <- confint(fit, s = 0.001, method = "split", B = 4)
  set.seed(2)
  expect_identical(confint(velkan(x, y), s = 0.001, method = "split", B = 4, id = d2$id), ci)
  for (rows in attr(ci, "splits")) {
    inside <- seq_len(nrow(d2)) %in% rows
    expect_true(all(tapply(inside, d2$id, function(v) all(v == v[1L]))))
  }
  # at a tiny level every covariate is selected on every half: the refit is
  # coxph of all three on the other half
  o <- setdiff(seq_len(nrow(d2)), attr(ci, "splits")[[1L]])
  ref <- survival::coxph(y[o] ~ x[o, ])
  run <- attr(ci, "runs")[[1L]]
  expect_identical(run$selected, 1:3)
  expect_equal(run$estimate, unname(coef(ref)), tolerance = 1e-9)
  expect_equal(run$std.error, unname(sqrt(diag(ref$var))), tolerance = 1e-9)
})

test_that("a refit with a coefficient coxph cannot estimate keeps the others", {
  # a covariate equal to another: coxph leaves it out (NA), and the
  # estimated ones keep their estimates and standard errors
  f <- split_fixture(N = 100, p = 4)
  x <- cbind(f$x, dup = f$x[, 2])
  fit <- velkan(x, f$y)
  rows <- 1:60
  ref <- survival::coxph(f$y[rows] ~ x[rows, c(1, 2, 5)], ties = "breslow")
  out <- expect_silent(Velkan:::split_refit(fit, rows, c(1L, 2L, 5L)))
  expect_equal(out$estimate[1:2], unname(coef(ref)[1:2]), tolerance = 1e-9)
  expect_equal(out$std.error[1:2], sqrt(diag(ref$var))[1:2], tolerance = 1e-9)
  expect_true(is.na(out$estimate[3]) && is.na(out$p.value[3]))
})

test_that("under a global null the family-wise error rate stays at the nominal level", {
  # 60 data sets without effects, 8 independent covariates: the fraction of
  # data sets with any p-value at or below 0.1 (the nominal rate) over 60
  # simulations; a binomial count at 0.1 exceeds 12 with probability 0.03
  nsim <- 60
  any_rejection <- logical(nsim)
  for (r in seq_len(nsim)) {
    set.seed(100 + r)
    x <- matrix(rnorm(120 * 8), 120, 8)
    y <- survival::Surv(rexp(120), rbinom(120, 1, 0.8))
    fit <- velkan(x, y, nlambda = 30)
    ci <- confint(fit, method = "split", B = 10, nfolds = 5)
    any_rejection[r] <- any(ci$p.value <= 0.1)
  }
  expect_lte(sum(any_rejection), 12)
})

test_that("the splits give the same result sequentially and on a multisession", {
  f <- split_fixture(N = 120, p = 5, seed = 2)
  fit <- velkan(f$x, f$y, strata = f$strata)
  run <- function() {
    set.seed(9)
    list(confint(fit, method = "split", B = 4, nfolds = 4),
         confint(fit, s = 0.03, method = "split", B = 4, select = "stability",
                 stability = list(B = 10)))
  }
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  future::plan(future::sequential)
  ref <- run()
  started <- tryCatch({
    future::plan(future::multisession, workers = 2)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(started)) skip(paste("plan(multisession) could not start:", started))
  expect_identical(run(), ref)
  # the random numbers of stability selection inside a split leave the
  # caller's stream where the draws before dispatch left it
  future::plan(future::sequential)
  set.seed(9)
  confint(fit, s = 0.03, method = "split", B = 2, select = "stability", stability = list(B = 4))
  after <- runif(1)
  set.seed(9)
  invisible(Velkan:::draw_splits(f$y[, 2], 2, fit$strata))
  for (b in 1:2) invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(after, runif(1))
})

test_that("multi-sample splitting refuses what it cannot do", {
  f <- split_fixture(N = 80, p = 4)
  fit <- velkan(f$x, f$y)
  expect_error(confint(fit, method = "split", B = 0), "'B'")
  expect_error(confint(fit, method = "split", gamma_min = 0), "'gamma_min'")
  expect_error(confint(fit, method = "split", splits = list(c(1, 1, 2))), "'splits'")
  expect_error(confint(fit, method = "split", lambda_node = 1),
               "does not use the argument 'lambda_node'")
  expect_error(confint(fit, method = "split", select = "lambda"), "'s' must be a penalty level")
  expect_error(confint(fit, method = "split", id = 1:3), "'id'")
  # a selection that fails on a split selects nothing there, with a warning
  expect_warning(ci <- confint(fit, s = 0.05, method = "split", B = 3, select = "stability",
                               stability = list(pi = 2)),
                 "the selection failed on 3 of 3 splits.*'pi'")
  expect_true(all(ci$p.value == 1 & ci$selected == 0))
  expect_match(capture.output(print(ci))[1L], "the selection failed on 3")
  adj <- diag(0, 4)
  adj[1, 2] <- adj[2, 1] <- 1
  nfit <- velkan(f$x, f$y, network = adj, alpha = 0.5)
  expect_error(confint(nfit, method = "split", B = 2), "network")
})
