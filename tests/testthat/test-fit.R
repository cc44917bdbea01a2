# velkan(): the fits it makes from data as users hold them, checked against
# the native functions on hand-prepared input, against glmnet and against
# survival::coxph; the inputs it refuses.

test_that("velkan() gives the native path on hand-prepared input", {
  u <- lung_user()
  # an extra observation censored before the first event lies in no risk
  # set: it is left out of the likelihood, but the objective divides by all
  # the rows (glmnet's scale)
  x <- rbind(u$x[1, ] + 1, u$x)
  time <- c(1, u$time)
  status <- c(0, u$status)
  y <- survival::Surv(time, status)
  for (standardize in c(FALSE, TRUE)) {
    fit <- velkan(x, y, nlambda = 20, standardize = standardize)
    sd <- if (standardize) vk("scaleC", x)$sd else rep(1, ncol(x))
    # standardised on every row, or centred (which changes no likelihood)
    xs <- if (standardize) vk("scaleC", x)$x else sweep(x, 2L, colMeans(x))
    d <- surv_data(time[-1], status[-1], xs[-1, ])
    ref <- en_path(d, fit$lambda, nscale = nrow(x), thresh = 1e-8, maxit = 100000L)
    expect_identical(ref$nlambda, 20L)
    expect_equal(fit$lambda[1], lambda_max(d, nscale = nrow(x)), tolerance = 1e-14)
    expect_equal(unname(as.matrix(fit$beta)), ref$Beta / sd, tolerance = 1e-13)
    expect_equal(fit$loglik, ref$ll, tolerance = 1e-13)
    expect_identical(rownames(fit$beta), colnames(u$x))
    expect_identical(fit$df, as.integer(colSums(ref$Beta != 0)))
    # per-observation results in the user's order, the early row included
    expect_equal(unname(fitted(fit)), unname(x %*% as.matrix(fit$beta)), tolerance = 1e-13)
    expect_identical(c(fit$nobs, fit$nevent), c(nrow(x), as.integer(sum(status))))
  }
  # the log partial likelihoods are those of coxph at the same coefficients,
  # and the deviance ratio is measured against the saturated Breslow model
  for (m in c(1, 10, 20)) {
    expect_equal(fit$loglik[m], coxph_at(x, y, fit$beta[, m])$loglik[1], tolerance = 1e-10)
  }
  expect_equal(fit$null_loglik, coxph_at(x, y, numeric(ncol(x)))$loglik[1], tolerance = 1e-12)
  ties <- table(time[status == 1])
  saturated <- -sum(ties * log(ties))
  expect_equal(fit$dev_ratio, (fit$loglik - fit$null_loglik) / (saturated - fit$null_loglik),
               tolerance = 1e-12)
})

test_that("shuffling the rows changes no coefficient and permutes the per-observation results", {
  u <- lung_user()
  adj <- 1 * (abs(stats::cor(u$x)) > 0.2)
  diag(adj) <- 0
  for (seed in 1:3) {
    set.seed(seed)
    perm <- sample(nrow(u$x))
    for (network in list(NULL, adj)) {
      a <- velkan(u$x, u$y, alpha = 0.6, network = network)
      b <- velkan(u$x[perm, ], u$y[perm], alpha = 0.6, network = network)
      expect_lt(max(abs(as.matrix(a$beta - b$beta))), 1e-10)
      expect_lt(max(abs(fitted(b) - fitted(a)[perm, ])), 1e-10)
      expect_identical(b$y, a$y[perm])
      expect_lt(max(abs(predict(b, s = 0.05, type = "survival", times = c(100, 400)) -
                        predict(a, s = 0.05, type = "survival", times = c(100, 400))[perm, ])),
                1e-10)
    }
  }
})

test_that("with alpha = 1 and unstandardised x the path is glmnet's, within the optimality gaps", {
  skip_if_not_installed("glmnet")
  u <- lung_user()
  x <- scale(u$x)
  d <- surv_data(u$time, u$status, x)
  fit <- velkan(x, u$y, standardize = FALSE, nlambda = 30)
  ref <- glmnet::glmnet(x, u$y, family = "cox", alpha = 1, standardize = FALSE,
                        lambda = fit$lambda)
  objective <- function(b, lambda) -coxph_at(x, u$y, b)$loglik[1] / d$N + lambda * sum(abs(b))
  for (m in c(2, 10, 20, 30)) {
    bound <- lasso_distance_bound(d, fit$beta[, m], ref$beta[, m], fit$lambda[m], x, u$y)
    expect_lt(bound, 0.05)          # both fits are near the optimum
    expect_lt(sqrt(sum((fit$beta[, m] - ref$beta[, m])^2)), bound)
    f <- c(objective(fit$beta[, m], fit$lambda[m]), objective(ref$beta[, m], fit$lambda[m]))
    expect_lt(abs(f[1] - f[2]) / f[2], 1e-6)
  }
  # converged tightly, both give the same fraction of deviance explained
  tight <- velkan(x, u$y, standardize = FALSE, lambda = fit$lambda, thresh = 1e-14)
  ref <- glmnet::glmnet(x, u$y, family = "cox", alpha = 1, standardize = FALSE,
                        lambda = fit$lambda, thresh = 1e-16)
  expect_equal(tight$dev_ratio, ref$dev.ratio, tolerance = 1e-6)
})

test_that("the network path through velkan() is the native network path; an empty network is the elastic net", {
  u <- lung_user()
  x <- scale(u$x)
  r <- stats::cor(x)
  adj <- abs(r) * (abs(r) > 0.2)
  diag(adj) <- 0
  sgn <- c(1, 1, 1, -1, -1, 1, 1)
  d <- surv_data(u$time, u$status, x)
  for (form in list(adj, dgc(adj))) {
    fit <- velkan(x, u$y, alpha = 0.4, network = form, network_sign = sgn,
                  standardize = FALSE, nlambda = 25)
    ref <- net_path(d, network(adj, sgn), fit$lambda, alpha = 0.4, thresh = 1e-8,
                    maxit = 100000L)
    expect_identical(ref$nlambda, 25L)
    expect_equal(unname(as.matrix(fit$beta)), ref$Beta, tolerance = 1e-13)
    expect_equal(fit$loglik, ref$ll, tolerance = 1e-13)
    expect_identical(fit$network$nedge, sum(adj > 0) / 2)
  }
  en <- velkan(u$x, u$y, alpha = 0.4, nlambda = 25)
  for (empty in list(matrix(0, 7, 7), dgc(matrix(0, 7, 7)))) {
    fit <- velkan(u$x, u$y, alpha = 0.4, nlambda = 25, network = empty)
    expect_equal(fit$lambda, en$lambda)
    expect_lt(max(abs(as.matrix(fit$beta - en$beta))), 1e-8)
  }
})

test_that("a constant column is allowed and keeps a zero coefficient", {
  u <- lung_user()
  x <- cbind(u$x, one = 1, zero = 0)
  adj <- matrix(0, 9, 9)
  adj[8, 2] <- adj[2, 8] <- adj[9, 3] <- adj[3, 9] <- adj[2, 3] <- adj[3, 2] <- 1
  cases <- list(list(), list(standardize = FALSE), list(alpha = 0),
                list(alpha = 0.5, network = adj))
  for (args in cases) {
    fit <- do.call(velkan, c(list(x, u$y, nlambda = 15), args))
    expect_true(all(fit$beta[c("one", "zero"), ] == 0))
    expect_false(anyNA(as.matrix(fit$beta)))
    expect_true(all(is.finite(fitted(fit))))
    expect_true(all(is.finite(predict(fit, x[1:4, ], s = 0.01, type = "risk"))))
    if (is.null(args$network)) {
      # the other coefficients are those of the fit without the constants
      ref <- do.call(velkan, c(list(u$x, u$y, lambda = fit$lambda), args))
      expect_equal(as.matrix(fit$beta[1:7, ]), as.matrix(ref$beta), tolerance = 1e-12)
    }
  }
})

test_that("x and y in each accepted form give the same fit", {
  u <- lung_user()
  ref <- velkan(u$x, u$y, nlambda = 10)
  same <- function(fit, label) {
    expect_equal(unname(as.matrix(fit$beta)), unname(as.matrix(ref$beta)),
                 tolerance = 1e-13, label = label)
    expect_equal(fit$lambda, ref$lambda, tolerance = 1e-13, label = label)
  }
  same(velkan(as.data.frame(u$x), u$y, nlambda = 10), "data frame x")
  same(velkan(Matrix::Matrix(u$x, sparse = TRUE), u$y, nlambda = 10), "dgCMatrix x")
  same(velkan(u$x, cbind(u$time, u$status), nlambda = 10), "matrix y")
  same(velkan(u$x, data.frame(status = u$status == 1, time = u$time), nlambda = 10),
       "data frame y with a logical status, by name")
  unnamed <- velkan(unname(u$x), u$y, nlambda = 10)
  same(unnamed, "x without column names")
  expect_identical(rownames(unnamed$beta), paste0("V", 1:7))
})

test_that("penalty factors are rescaled; a zero factor frees a covariate, an infinite one keeps it out", {
  u <- lung_user()
  ref <- velkan(u$x, u$y, nlambda = 10)
  scaled <- velkan(u$x, u$y, nlambda = 10, penalty_factor = rep(3, 7))
  expect_equal(as.matrix(scaled$beta), as.matrix(ref$beta), tolerance = 1e-13)
  pf <- c(0, 1, 2, 1, 1, 1, 1)
  free <- velkan(u$x, u$y, nlambda = 10, penalty_factor = pf)
  expect_equal(free$penalty_factor, pf * 7 / 7)
  expect_true(all(free$beta["age", ] != 0))
  expect_equal(sum(velkan(u$x, u$y, nlambda = 5, penalty_factor = c(0, rep(2, 6)))$penalty_factor), 7)
  out <- velkan(u$x, u$y, nlambda = 10, penalty_factor = c(1, Inf, 1, 1, 1, 1, 1))
  expect_true(all(out$beta["sex", ] == 0))
  expect_gt(sum(out$df), 0)
})

test_that("a path cut short says so and keeps the levels that completed", {
  u <- lung_user()
  full <- velkan(u$x, u$y)
  expect_identical(full$status, "converged")
  expect_warning(short <- velkan(u$x, u$y, maxit = 3), "iteration limit at level")
  m <- as.integer(sub("iteration limit at level ", "", short$status))
  expect_identical(length(short$lambda), m - 1L)
  expect_identical(short$flag[m], 1L)
  expect_identical(short$nlambda_requested, 100L)
  expect_equal(as.matrix(short$beta), as.matrix(full$beta[, seq_len(m - 1L)]))
  expect_output(print(short), "stopped early: iteration limit")
  # a path that fits no level at all is an error, not an empty fit
  expect_error(velkan(u$x, u$y, lambda = 1e-3, maxit = 1), "no penalty level could be fitted")
})

test_that("a running-sum breakdown is followed by a two-pass refit of the whole path", {
  # one covariate with a very strong effect: along the path the linear
  # predictor spreads over tens of units and the running risk-set sums cancel
  set.seed(3)
  N <- 80
  x <- cbind(rnorm(N), runif(N, -3, 3))
  y <- survival::Surv(rexp(N, exp(12 * x[, 2])), rep(1, N))
  lambda <- 0.6^(0:20) * velkan(x, y, nlambda = 1, standardize = FALSE, alpha = 0.5)$lambda
  d <- surv_data(y[, 1], y[, 2], x)
  fast <- en_path(d, lambda, alpha = 0.5, thresh = 1e-8, maxit = 100000L, ifast = 1L)
  expect_lt(fast$nlambda, 21L)                 # the running sums alone stop early
  expect_identical(fast$flag, integer(21))
  fit <- velkan(x, y, alpha = 0.5, lambda = lambda, standardize = FALSE, running_sums = TRUE)
  two_pass <- velkan(x, y, alpha = 0.5, lambda = lambda, standardize = FALSE)
  expect_true(fit$refit_two_pass)
  expect_false(two_pass$refit_two_pass)
  expect_identical(fit$status, "converged")
  expect_identical(length(fit$lambda), 21L)
  expect_equal(as.matrix(fit$beta), as.matrix(two_pass$beta))
  # without a breakdown the running sums give the two-pass path
  u <- lung_user()
  a <- velkan(u$x, u$y, nlambda = 20, running_sums = TRUE)
  expect_false(a$refit_two_pass)
  expect_lt(max(abs(as.matrix(a$beta - velkan(u$x, u$y, nlambda = 20)$beta))), 1e-6)
  # an iteration-limit stop is no breakdown: it is reported, not refitted
  expect_warning(stopped <- velkan(u$x, u$y, maxit = 3, running_sums = TRUE),
                 "iteration limit at level")
  expect_false(stopped$refit_two_pass)
  expect_match(stopped$status, "^iteration limit at level")
})

test_that("with alpha = 0 the path starts at the level of alpha = 0.001, as glmnet's does", {
  # No finite level empties a ridge path; glmnet takes the top of alpha =
  # 0.001, 1000 times the lasso's.  The lasso's top from the score at zero:
  # the martingale residuals of the null model, on x standardised with the
  # divisor N.
  u <- lung_user()
  n <- nrow(u$x)
  xs <- scale(u$x) * sqrt(n / (n - 1))
  r <- stats::residuals(survival::coxph(u$y ~ 1, ties = "breslow"), type = "martingale")
  top <- max(abs(crossprod(xs, r))) / n
  expect_equal(velkan(u$x, u$y, alpha = 1)$lambda[1], top, tolerance = 1e-12)
  expect_equal(velkan(u$x, u$y, alpha = 0)$lambda[1], top / 1e-3, tolerance = 1e-12)
  expect_equal(velkan(u$x, u$y, alpha = 0.5)$lambda[1], top / 0.5, tolerance = 1e-12)
  skip_if_not_installed("glmnet")
  g <- vapply(c(0, 1), function(a) glmnet::glmnet(u$x, u$y, family = "cox", alpha = a)$lambda[1], 0)
  expect_equal(g[1] / g[2], 1000, tolerance = 1e-12)
})

test_that("each bad input gets its own error naming the argument and the fault", {
  u <- lung_user()
  x <- u$x; y <- u$y; n <- nrow(x); p <- ncol(x)
  set_at <- function(v, value = NA, i = 3) { v[i] <- value; v }
  adj <- matrix(0, p, p)
  adj[1, 2] <- adj[2, 1] <- 1
  asym <- adj
  asym[1, 3] <- 1
  fit <- velkan(x, y, nlambda = 5)
  cases <- list(
    list(quote(velkan(x, cbind(start = u$time, stop = u$time, status = u$status))), "'y' must have start < stop in every row; not in row 1"),
    list(quote(velkan(x, Surv(u$time, u$time + 1, type = "interval2"))), "'y'.*\"interval\"-censored"),
    list(quote(velkan(x, Surv(u$time, u$status, type = "left"))), "'y'.*\"left\"-censored"),
    list(quote(velkan(set_at(x), y)), "'x' must not contain missing or NaN"),
    list(quote(velkan(set_at(x, NaN), y)), "'x' must not contain missing or NaN"),
    list(quote(velkan(set_at(x, -Inf), y)), "'x' must not contain infinite"),
    list(quote(velkan(matrix("a", n, 2), y)), "'x' must be a numeric matrix.*not a character matrix"),
    list(quote(velkan(data.frame(a = x[, 1], f = factor(x[, 2])), y)), "'x' must have numeric columns; not numeric: f"),
    list(quote(velkan(x[, 0], y)), "'x' has no columns"),
    list(quote(velkan(x, Surv(set_at(u$time), u$status))), "'y' must not contain missing"),
    list(quote(velkan(x, cbind(u$time, set_at(u$status)))), "'y' must not contain missing"),
    list(quote(velkan(x, cbind(set_at(u$time, NaN), u$status))), "'y' must not contain missing or NaN"),
    list(quote(velkan(x, cbind(set_at(u$time, Inf), u$status))), "'y' must not contain infinite times"),
    list(quote(velkan(x, Surv(set_at(u$time, -1), u$status))), "'y' must not contain negative times"),
    list(quote(velkan(x, cbind(u$time, u$status + 1))), "'y' status must be 0 \\(censored\\) or 1"),
    list(quote(velkan(x, u$time)), "'y' must be a Surv object or a matrix or data frame of time and status"),
    list(quote(velkan(x, cbind(u$time, u$status, 1, 1))), "'y' must be a Surv object or have two columns \\(time, status\\) or three.*not 4"),
    list(quote(velkan(x[-1, ], y)), "'x' has 167 rows but 'y' has 168"),
    list(quote(velkan(x, cbind(u$time, c(1, rep(0, n - 1))))), "'y' must hold at least two events, not 1"),
    list(quote(velkan(x, y, alpha = -0.1)), "'alpha' must be a single number in \\[0, 1\\]"),
    list(quote(velkan(x, y, alpha = 1.5)), "'alpha' must be"),
    list(quote(velkan(x, y, alpha = NA)), "'alpha' must be"),
    list(quote(velkan(x, y, alpha = c(0.5, 1))), "'alpha' must be a single"),
    list(quote(velkan(x, y, lambda = c(0.1, 0))), "'lambda' must hold positive, finite"),
    list(quote(velkan(x, y, lambda = -0.1)), "'lambda' must hold positive"),
    list(quote(velkan(x, y, lambda = c(Inf, 0.1))), "'lambda' must hold positive, finite"),
    list(quote(velkan(x, y, lambda = c(0.1, NA))), "'lambda' must hold positive, finite"),
    list(quote(velkan(x, y, lambda = c(0.01, 0.1))), "'lambda' must be strictly decreasing"),
    list(quote(velkan(x, y, penalty_factor = rep(1, p - 1))), "'penalty_factor' must hold one number per column of x \\(7\\), not 6"),
    list(quote(velkan(x, y, penalty_factor = c(-1, rep(1, p - 1)))), "'penalty_factor' must not hold negative"),
    list(quote(velkan(x, y, penalty_factor = c(NA, rep(1, p - 1)))), "'penalty_factor' must not hold negative or missing"),
    list(quote(velkan(x, y, penalty_factor = rep(0, p))), "'penalty_factor' must hold at least one positive"),
    list(quote(velkan(x, y, network = adj[, -1])), "'network' must be square, not 7 x 6"),
    list(quote(velkan(x, y, network = diag(p + 1))), "'network' must be 7 x 7"),
    list(quote(velkan(x, y, network = asym)), "'network' must be symmetric"),
    list(quote(velkan(x, y, network = Matrix::Matrix(asym, sparse = TRUE))), "'network' must be symmetric"),
    list(quote(velkan(x, y, network = -adj)), "'network' must hold non-negative"),
    list(quote(velkan(x, y, network = set_at(set_at(adj, NA, 2), NA, p + 1))), "'network' must hold finite"),
    list(quote(velkan(x, y, network = set_at(set_at(adj, Inf, 2), Inf, p + 1))), "'network' must hold finite"),
    list(quote(velkan(x, y, network = matrix("a", p, p))), "'network' must be a numeric matrix"),
    list(quote(velkan(x, y, network = adj, network_sign = rep(2, p))), "'network_sign' must hold -1 or 1"),
    list(quote(velkan(x, y, network_sign = rep(1, p))), "'network_sign' needs a 'network'"),
    list(quote(velkan(x, y, standardize = NA)), "'standardize' must be TRUE or FALSE"),
    list(quote(velkan(x, y, thresh = 0)), "'thresh' must be a single number in \\(0, 1\\)"),
    list(quote(velkan(x, y, maxit = 0)), "'maxit' must be a single whole number"),
    list(quote(velkan(x, y, nlambda = 0)), "'nlambda' must be a single whole number"),
    list(quote(velkan(x, y, lambda_min_ratio = 2)), "'lambda_min_ratio' must be a single number in \\(0, 1\\)"),
    list(quote(velkan(x, y, running_sums = "yes")), "'running_sums' must be TRUE or FALSE"),
    list(quote(predict(fit, unname(x[, -1]))), "'newx' must have 7 columns \\(one per fitted covariate\\), not 6"),
    list(quote(predict(fit, x[, -1])), "'newx' lacks the column age"),
    list(quote(predict(fit, set_at(x))), "'newx' must not contain missing"),
    list(quote(coef(fit, s = -1)), "'s' must hold positive, finite"),
    list(quote(predict(fit, x, s = NA)), "'s' must hold positive, finite"),
    list(quote(predict(fit, x, s = 0.1, type = "survival")), "'times' must be given"),
    list(quote(predict(fit, x, s = 0.1, type = "survival", times = -1)), "'times' must hold non-negative"),
    list(quote(predict(fit, x, type = "survival", times = 1)), "'s' must be given"),
    list(quote(predict(fit, x, type = "hazard")), "'type' must be one of \"link\""),
    list(quote(survfit(fit, x)), "'s' must be given"),
    list(quote(survfit(fit, x, s = c(0.1, 0.2))), "'s' must be a single penalty level, not 2"),
    list(quote(plot(fit, xvar = "time")), "'xvar' must be one of"),
    list(quote(plot(fit, label = NA)), "'label' must be TRUE or FALSE")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]], width.cutoff = 500L))
  }
})
