# Held-out scoring (cvtrimC) and the cross-validated paths (cvdurmelC,
# cvvelkanC).

test_that("nested models are scored by the difference of two likelihoods, padded to nout", {
  full <- lung_data()
  train <- subset_data(full, seq_len(full$N) %% 4 != 0)
  cindex <- c(2L, 0L, 5L, 2L, 3L)            # 0-based; covariate 2 enters twice
  coef <- c(0.4, -0.2, 0.3, 0.1, 0)          # the last model adds nothing
  score <- function(k) {                     # the first k pairs, in R
    beta <- numeric(full$p)
    for (i in seq_len(k)) beta[cindex[i] + 1] <- beta[cindex[i] + 1] + coef[i]
    pleta(full, full$x %*% beta) - pleta(train, train$x %*% beta)
  }
  trim <- function(ncoef, nout, e = full, ifast = 0L, itwo = 0L)
    vk("cvtrimC", coef, as.integer(ncoef), as.integer(nout), cindex, e$x, e$N, e$nobs,
       e$nevent, e$gstart, e$ngroup, train$x, train$N, train$nobs, train$nevent, train$gstart,
       train$ngroup, as.integer(ifast), as.integer(itwo))
  cases <- list(
    list(nout = 0, ncoef = 3, want = score(0)),
    list(nout = -2, ncoef = 0, want = score(0)),
    list(nout = 5, ncoef = 0, want = rep(score(0), 5)),
    list(nout = 4, ncoef = 4, want = sapply(1:4, score)),
    list(nout = 4, ncoef = 2, want = sapply(c(1, 2, 2, 2), score)),
    list(nout = 5, ncoef = 5, want = sapply(1:5, score)),
    list(nout = 1, ncoef = 1, want = score(1))
  )
  for (cs in cases) {
    lab <- sprintf("nout %d, ncoef %d", cs$nout, cs$ncoef)
    got <- trim(cs$ncoef, cs$nout)
    expect_equal(got, cs$want, tolerance = 1e-12, label = lab)
    expect_identical(got, trim(cs$ncoef, cs$nout, ifast = 1L, itwo = 1L), label = lab)
  }
  # a zero coefficient repeats the previous model's score exactly
  r <- trim(5, 5)
  expect_identical(r[5], r[4])
  # with the training data as evaluation data every score is 0
  expect_identical(vk("cvtrimC", coef, 5L, 6L, cindex, train$x, train$N, train$nobs,
                      train$nevent, train$gstart, train$ngroup, train$x, train$N, train$nobs,
                      train$nevent, train$gstart, train$ngroup, 0L, 0L), numeric(6))
})

test_that("scored on its own training data, the cross-validated path is the path with lf = ll", {
  cases <- list(list(d = lung_data(), alpha = 0.5), list(d = sim_data(N = 60, p = 100, seed = 4), alpha = 1))
  for (cs in cases) {
    d <- cs$d
    lambda <- lambda_max(d, cs$alpha) * 0.8^(0:11)
    cv <- cv_en_path(d, d, lambda, alpha = cs$alpha)
    fit <- en_path(d, lambda, alpha = cs$alpha)
    expect_identical(names(cv), c("Beta", "flag", "ll", "lf", "nlambda"))
    expect_identical(cv[c("Beta", "flag", "ll", "nlambda")], fit)
    expect_equal(cv$lf, cv$ll, tolerance = 1e-12)
  }
  d <- network_data(N = 100, p = 30, seed = 3, graph = "chain")
  lambda <- lambda_max(d, 0.5) * 0.8^(0:11)
  cv <- cv_net_path(d, d, d$net, lambda)
  fit <- net_path(d, d$net, lambda)
  expect_identical(names(cv), c("Beta", "flag", "ll", "lf", "nlambda"))
  expect_identical(cv[c("Beta", "flag", "ll", "nlambda")], fit)
  expect_equal(cv$lf, cv$ll, tolerance = 1e-12)
})

test_that("on held-out data lf is the evaluation data's Breslow log partial likelihood", {
  full <- lung_data()
  train <- subset_data(full, seq_len(full$N) %% 5 != 1)
  lambda <- lambda_max(train, 0.5) * 0.8^(0:9)
  cv <- cv_en_path(train, full, lambda, alpha = 0.5)
  expect_identical(cv[c("Beta", "flag", "ll", "nlambda")], en_path(train, lambda, alpha = 0.5))
  d <- network_data(N = 100, p = 30, seed = 3, graph = "blocks")
  dtrain <- subset_data(d, seq_len(d$N) %% 4 != 0)
  dlambda <- lambda_max(dtrain, 0.5) * 0.8^(0:9)
  cvn <- cv_net_path(dtrain, d, d$net, dlambda)
  expect_identical(cvn[c("Beta", "flag", "ll", "nlambda")], net_path(dtrain, d$net, dlambda))
  for (m in 1:10) {
    expect_equal(cv$lf[m], coxph_loglik(full, cv$Beta[, m]), tolerance = 1e-10)
    expect_equal(cvn$lf[m], coxph_loglik(d, cvn$Beta[, m]), tolerance = 1e-10)
  }
  # the first level admits nothing: the null model's likelihood
  expect_equal(cv$lf[1], coxph_loglik(full, rep(0, full$p)), tolerance = 1e-12)
})

test_that("levels that end the path have no lf entry", {
  d <- lung_data()
  lambda <- lambda_max(d, 0.5) * 0.8^(0:5)
  none <- cv_en_path(d, d, lambda, alpha = 0.5, nlambda = 0L)
  expect_identical(none$lf, numeric(0))
  cut <- cv_en_path(d, d, lambda, alpha = 0.5, maxit = 3L)
  k <- cut$nlambda
  expect_lt(k, 6L)
  expect_identical(cut$flag[k + 1], 1L)
  expect_true(all(cut$lf[(k + 1):6] == 0))
  expect_equal(cut$lf[seq_len(k)], cut$ll[seq_len(k)], tolerance = 1e-12)
})

test_that("a running-sum breakdown on the evaluation data withdraws the level it scored", {
  # Benign training data; the evaluation data add an early and a late event
  # far out on covariate 2, so that once its coefficient grows the running
  # risk-set sums of the evaluation data cancel.
  set.seed(4)
  N <- 80
  x <- cbind(rnorm(N), rnorm(N))
  time <- rexp(N, exp(x[, 2]))
  status <- rbinom(N, 1, 0.9)
  train <- surv_data(time, status, x)
  eval <- surv_data(c(time, 0, max(time) + 1), c(status, 1, 1), rbind(x, c(0, 40), c(0, -40)))
  lambda <- lambda_max(train, 1) * 0.8^(0:14)
  net <- network(matrix(c(0, 1, 1, 0), 2))
  fits <- list(
    en = function(...) cv_en_path(train, eval, lambda, alpha = 1, thresh = 1e-12, ...),
    net = function(...) cv_net_path(train, eval, net, lambda, alpha = 0.7, thresh = 1e-12, ...)
  )
  shim <- likelihood_shim()
  for (nm in names(fits)) {
    slow <- fits[[nm]](ifast = 0L)
    expect_identical(slow$nlambda, 15L, label = nm)
    # the first level whose evaluation call loses positivity in running sums
    lost <- sapply(1:15, function(m) shim(eval, eval$x %*% slow$Beta[, m], ifast = 1L)$itwo_pleta)
    first <- which(lost == 1L)[1]
    expect_true(first > 1 && first < 15, label = nm)
    # a later level follows: its first evaluation stops the path
    fast <- fits[[nm]](ifast = 1L)
    expect_identical(fast$nlambda, first - 1L, label = nm)
    expect_identical(fast$flag, integer(15), label = nm)
    expect_equal(fast$Beta[, seq_len(first - 1)], slow$Beta[, seq_len(first - 1)],
                 tolerance = 1e-8, label = nm)
    # the failing level is the last one: the end of the path withdraws it
    last <- fits[[nm]](ifast = 1L, nlambda = first)
    expect_identical(last$nlambda, first - 1L, label = nm)
    expect_identical(last$flag, integer(first), label = nm)
    # ifast = 2 takes the running sums without the stop: the call that finds
    # them failed is repeated in the two-pass mode, and so is every later one
    two <- fits[[nm]](ifast = 2L)
    expect_identical(two$nlambda, 15L, label = nm)
    expect_equal(two$lf[first:15], slow$lf[first:15], tolerance = 1e-10, label = nm)
  }

  # The nested-model scorer on the same data: from the first model whose
  # running sums fail, every score is the two-pass one.
  coef <- rep(0.2, 5)
  cindex <- rep(1L, 5)
  trim <- function(ifast)
    vk("cvtrimC", coef, 5L, 5L, cindex, eval$x, eval$N, eval$nobs, eval$nevent, eval$gstart,
       eval$ngroup, train$x, train$N, train$nobs, train$nevent, train$gstart, train$ngroup,
       as.integer(ifast), 0L)
  lost <- sapply(1:5, function(k) shim(eval, eval$x[, 2] * 0.2 * k, ifast = 1L)$itwo_pleta)
  first <- which(lost == 1L)[1]
  expect_true(first > 1 && first < 5)
  expect_lt(max(abs(trim(1L)[first:5] - trim(0L)[first:5])), 1e-10)
})

test_that("a fold fitted on the whole sample's rows with its held-out rows at weight zero is the fit of its training rows", {
  # Tied times, with held-out events tied to training events (Efron's ties
  # count only the training events), case weights, strata, and the fold's
  # own centring and scaling applied inside the native call.
  set.seed(8)
  N <- 120
  p <- 5
  x <- matrix(rnorm(N * p, mean = 3, sd = 2), N, p)
  time <- ceiling(8 * rexp(N, exp(0.4 * x[, 1] - 0.3 * x[, 2])))
  status <- rbinom(N, 1, 0.75)
  w <- runif(N, 0.5, 2)
  h <- rep(1:2, length.out = N)
  fold <- rep_len(1:4, N)
  train_rows <- which(fold != 2)
  ties <- vapply(split(seq_len(N), paste(h, time)), function(r)
    any(status[r] == 1 & fold[r] == 2) && any(status[r] == 1 & fold[r] != 2), logical(1))
  expect_true(sum(ties) >= 3)
  adj <- matrix(0, p, p)
  adj[cbind(1:(p - 1), 2:p)] <- 1
  adj <- adj + t(adj)
  lambda <- c(0.3, 0.15, 0.08, 0.04, 0.02, 0.01)
  cases <- list(
    list(label = "Efron, weights, strata, standardised", ties = "efron", std = TRUE, net = NULL),
    list(label = "Breslow, weights, not standardised", ties = "breslow", std = FALSE, net = NULL),
    list(label = "network, Efron, standardised", ties = "efron", std = TRUE, net = adj))
  for (case in cases) {
    data <- Velkan:::prepare_data(x, survival::Surv(time, status), weights = w, strata = h,
                                  ties = case$ties)
    whole <- Velkan:::surv_layout(data)
    train <- Velkan:::surv_layout(data, train_rows)
    wt <- w[train_rows] / sum(w[train_rows])
    mu <- if (case$std) colSums(wt * x[train_rows, ]) else rep(0, p)
    sdev <- if (case$std) sqrt(colSums(wt * sweep(x[train_rows, ], 2, mu)^2)) else rep(1, p)
    xstd <- sweep(sweep(x, 2, mu), 2, sdev, "/")
    net <- if (is.null(case$net)) NULL else Velkan:::prepare_network(case$net, NULL, p, NULL)
    design <- list(x = xstd, wbeta = rep(1, p), network = net)
    ref <- Velkan:::general_path(design, xstd[train$rows, ], train, 0.7, lambda, 1e-12,
                                 100000L, 0L, whole)
    omega <- if (is.null(net)) methods::new("dgCMatrix") else net$Omega
    fit <- vk("foldpathC", x[whole$rows, ], whole$rowdata, whole$groups, whole$entry,
              whole$ties, ifelse(fold[whole$rows] != 2, w[whole$rows], 0), 0.7, lambda,
              length(lambda), rep(1, p), sum(w[train_rows]), 1e-12, 100000L, 0L, omega,
              if (is.null(net)) matrix(0, 0, 0) else net$loc,
              if (is.null(net)) integer(0) else net$nadj,
              if (case$std) mu else numeric(0), if (case$std) 1 / sdev else numeric(0),
              numeric(0), numeric(0))
    expect_identical(fit$nlambda, ref$nlambda, label = case$label)
    expect_identical(fit$flag, ref$flag, label = case$label)
    expect_equal(fit$Beta, ref$Beta, tolerance = 1e-9, label = case$label)
    expect_equal(fit$ll, ref$ll, tolerance = 1e-11, label = case$label)
    expect_equal(fit$lf, ref$lf, tolerance = 1e-11, label = case$label)
  }
  # Weights must be finite and not negative; the centre comes with a scale.
  bad <- function(weight, center = numeric(0), scale = numeric(0))
    vk("foldpathC", x[whole$rows, ], whole$rowdata, whole$groups, whole$entry, 0L, weight,
       1, lambda, length(lambda), rep(1, p), 90, 1e-8, 1000L, 0L, methods::new("dgCMatrix"),
       matrix(0, 0, 0), integer(0), center, scale, numeric(0), numeric(0))
  ok <- rep(1, whole$N)
  expect_error(bad(replace(ok, 3, -1)), "weight\\[3\\] must be finite and non-negative")
  expect_error(bad(ok[-1]), "weight has")
  expect_error(bad(ok, rep(0, p)), "scale has 0 entries")
})
