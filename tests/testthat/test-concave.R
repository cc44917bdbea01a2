# MCP and SCAD: the coordinate solutions against the penalised problem
# itself, paths against ncvreg::ncvsurv and against their own optimality
# conditions (computed from coxph's likelihood), on every data shape.

# The penalty's derivative for b != 0, and its value, on the objective's
# scale (ncvreg's definitions).
concave_deriv <- function(pen, b, lam, gamma) {
  a <- abs(b)
  if (pen == "MCP") return(sign(b) * pmax(lam - a / gamma, 0))
  sign(b) * ifelse(a <= lam, lam, pmax(gamma * lam - a, 0) / (gamma - 1))
}
concave_value <- function(pen, b, lam, gamma) {
  a <- abs(b)
  if (pen == "MCP") return(ifelse(a <= gamma * lam, lam * a - a^2 / (2 * gamma), gamma * lam^2 / 2))
  ifelse(a <= lam, lam * a,
         ifelse(a <= gamma * lam, (2 * gamma * lam * a - a^2 - lam^2) / (2 * (gamma - 1)),
                lam^2 * (gamma + 1) / 2))
}

# The log partial likelihood of coxph at fixed coefficients, and its
# gradient by central differences (the likelihood is smooth; h = 1e-5 gives
# about 1e-9 relative accuracy).
cox_loglik_at <- function(d, beta) {
  f <- survival::coxph(d$formula, data = d$frame, weights = w, ties = d$ties,
                       init = beta, control = survival::coxph.control(iter.max = 0))
  f$loglik[2L]
}
cox_gradient_at <- function(d, beta, h = 1e-5) {
  vapply(seq_along(beta), function(j) {
    e <- replace(numeric(length(beta)), j, h)
    (cox_loglik_at(d, beta + e) - cox_loglik_at(d, beta - e)) / (2 * h)
  }, numeric(1))
}

# The largest violation of the first-order conditions of
#   -l/W + sum_j P(beta_j; alpha lambda, gamma) + lambda (1 - alpha)/2 beta' Q beta
# at beta (unstandardised fit): stationarity for the non-zero coefficients,
# |score| <= alpha lambda for the zero ones.
concave_kkt <- function(d, beta, lambda, alpha, pen, gamma, Q = diag(length(beta))) {
  g <- cox_gradient_at(d, beta) / d$W - lambda * (1 - alpha) * as.numeric(Q %*% beta)
  lam <- alpha * lambda
  nz <- beta != 0
  max(c(0, abs(g[nz] - concave_deriv(pen, beta[nz], lam, gamma)), abs(g[!nz]) - lam))
}

# Data of each shape, with the velkan() arguments and the coxph formula.
concave_shapes <- function() {
  set.seed(11)
  n <- 120
  x <- matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
  eta <- drop(x %*% c(0.9, -0.7, 0.4, 0, 0))
  time <- rexp(n, exp(eta))
  status <- as.numeric(time < rexp(n, 0.4))
  w <- runif(n, 0.5, 2)
  off <- rnorm(n, sd = 0.3)
  strat <- rep(1:3, length.out = n)
  tied <- ceiling(time * 4) / 4
  start <- time * runif(n, 0, 0.5)
  frame <- data.frame(x, time = time, tied = tied, start = start, status = status, w = 1,
                      off = off, strat = strat)
  rhs <- "x1 + x2 + x3 + x4 + x5"
  shape <- function(label, args, lhs, extra = "", ties = "breslow", weights = FALSE) {
    fr <- frame
    if (weights) fr$w <- w
    list(label = label, x = x, args = args, ties = ties, frame = fr,
         W = if (weights) sum(w) else n,
         formula = stats::as.formula(paste(lhs, "~", rhs, extra),
                                     env = list2env(list(strata = survival::strata))))
  }
  list(
    shape("weights", list(y = survival::Surv(time, status), weights = w),
          "survival::Surv(time, status)", weights = TRUE),
    shape("offset", list(y = survival::Surv(time, status), offset = off),
          "survival::Surv(time, status)", "+ offset(off)"),
    shape("strata", list(y = survival::Surv(time, status), strata = strat),
          "survival::Surv(time, status)", "+ strata(strat)"),
    shape("(start, stop]", list(y = survival::Surv(start, time, status)),
          "survival::Surv(start, time, status)"),
    shape("Efron ties", list(y = survival::Surv(tied, status), ties = "efron"),
          "survival::Surv(tied, status)", ties = "efron")
  )
}

test_that("the coordinate solution minimises the penalised one-dimensional problem", {
  # The coordinate update through a one-covariate path on a layout whose
  # curvature is known: at beta = 0 with one event among n untied rows, the
  # model is l(b) = b x_e - log sum exp(b x_k); the solution of the path at
  # a level minimises -l/n + P(b) over a fine grid to grid accuracy.
  set.seed(5)
  x <- matrix(rnorm(40), 40, 1)
  y <- survival::Surv(rexp(40), rbinom(40, 1, 0.6))
  nll <- function(b) {
    f <- survival::coxph(y ~ x, init = b, control = survival::coxph.control(iter.max = 0))
    -f$loglik[2L] / 40
  }
  cases <- expand.grid(pen = c("MCP", "SCAD"), gamma = c(1.5, 2.5, 4), stringsAsFactors = FALSE)
  cases <- cases[!(cases$pen == "SCAD" & cases$gamma <= 2), ]
  for (i in seq_len(nrow(cases))) {
    pen <- cases$pen[i]
    g <- cases$gamma[i]
    fit <- suppressWarnings(velkan(x, y, penalty = pen, gamma = g, nlambda = 8,
                                   standardize = FALSE, thresh = 1e-13))
    for (l in c(2, 5, 8)) {
      lam <- fit$lambda[l]
      b <- fit$beta[1, l]
      obj <- function(b) nll(b) + concave_value(pen, b, lam, g)
      grid <- b + seq(-0.3, 0.3, length.out = 61)
      expect_lte(obj(b), min(vapply(grid, obj, numeric(1))) + 1e-10,
                 label = sprintf("%s gamma %g level %d", pen, g, l))
    }
  }
})

test_that("MCP and SCAD paths equal ncvsurv where ncvsurv meets its own optimality conditions", {
  skip_if_not_installed("ncvreg")
  set.seed(2)
  n <- 250
  p <- 12
  x <- matrix(rnorm(n * p), n, p)
  time <- rexp(n, exp(drop(x %*% c(1, -0.8, 0.6, 0.4, rep(0, p - 4)))))
  status <- as.numeric(time < rexp(n, 0.2))
  y <- survival::Surv(time, status)
  # ncvsurv standardises with divisor n as velkan does: the optimality
  # conditions on that scale, from the untied Breslow score in plain R
  xs <- scale(x, scale = apply(x, 2, function(v) sqrt(mean((v - mean(v))^2))))
  sdv <- attr(xs, "scaled:scale")
  o <- order(time)
  score <- function(b) {
    e <- exp(drop(xs[o, ] %*% b))
    s0 <- rev(cumsum(rev(e)))
    s1 <- apply(xs[o, ] * e, 2, function(v) rev(cumsum(rev(v))))
    colSums((xs[o, ] - s1 / s0) * status[o]) / n
  }
  gap <- function(b, lam, pen, g) {
    s <- score(b)
    nz <- b != 0
    max(c(0, abs(s[nz] - concave_deriv(pen, b[nz], lam, g)), abs(s[!nz]) - lam))
  }
  for (pen in c("MCP", "SCAD")) {
    g <- if (pen == "MCP") 3 else 3.7
    ref <- ncvreg::ncvsurv(x, y, penalty = pen, gamma = g, eps = 1e-12, max.iter = 1e6)
    fit <- suppressWarnings(velkan(x, y, penalty = pen, gamma = g, lambda = ref$lambda,
                                   thresh = 1e-13))
    expect_equal(length(fit$lambda), length(ref$lambda))
    ours <- as.matrix(fit$beta) * sdv
    theirs <- ref$beta * sdv
    g_ours <- vapply(seq_along(ref$lambda), function(l) gap(ours[, l], ref$lambda[l], pen, g), 0)
    g_theirs <- vapply(seq_along(ref$lambda), function(l) gap(theirs[, l], ref$lambda[l], pen, g), 0)
    # ours at every level; ncvsurv's coordinate step scales the penalty's
    # concavity by the coordinate's curvature, which leaves it off the
    # conditions where a coefficient lies in the concave range, so the
    # paths are compared at the levels where it meets them
    expect_lt(max(g_ours), 1e-6, label = pen)
    trusted <- which(g_theirs < 1e-8)
    expect_gt(length(trusted), 20, label = pen)
    for (l in trusted)
      expect_lt(max(abs(ours[, l] - theirs[, l])), 1e-5, label = sprintf("%s level %d", pen, l))
  }
})

test_that("each penalty meets its optimality conditions on every data shape, and equals coxph near lambda = 0", {
  for (d in concave_shapes()) {
    for (pen in c("MCP", "SCAD")) {
      g <- if (pen == "MCP") 3 else 3.7
      for (alpha in c(1, 0.6)) {
        fit <- suppressWarnings(do.call(velkan, c(list(d$x), d$args,
          list(penalty = pen, gamma = g, alpha = alpha, nlambda = 30, standardize = FALSE,
               thresh = 1e-13))))
        label <- sprintf("%s %s alpha %g", d$label, pen, alpha)
        expect_identical(fit$status, "converged", label = label)
        for (l in c(5, 12, 20, 30))
          expect_lt(concave_kkt(d, fit$beta[, l], fit$lambda[l], alpha, pen, g), 2e-6,
                    label = sprintf("%s level %d", label, l))
      }
      # beyond gamma lambda the penalty is flat: a small enough level is the
      # unpenalised fit itself
      ref <- survival::coxph(d$formula, data = d$frame, weights = w, ties = d$ties,
                             control = survival::coxph.control(eps = 1e-11, iter.max = 50))
      fit <- do.call(velkan, c(list(d$x), d$args, list(penalty = pen, gamma = g,
                                                      lambda = c(0.1, 0.01, 1e-4),
                                                      standardize = FALSE, thresh = 1e-14)))
      expect_equal(as.numeric(fit$beta[, 3]), unname(stats::coef(ref)), tolerance = 1e-6,
                   label = sprintf("%s %s", d$label, pen))
    }
  }
})

test_that("the network penalty combines with MCP and SCAD: its conditions hold", {
  d <- concave_shapes()[[1]]
  adj <- matrix(0, 5, 5)
  adj[1, 2] <- adj[2, 1] <- adj[3, 4] <- adj[4, 3] <- adj[2, 5] <- adj[5, 2] <- 1
  deg <- rowSums(adj)
  Q <- diag(5) - adj / sqrt(outer(deg, deg))
  for (pen in c("MCP", "SCAD")) {
    g <- if (pen == "MCP") 3 else 3.7
    fit <- suppressWarnings(do.call(velkan, c(list(d$x), d$args,
      list(penalty = pen, alpha = 0.5, network = adj, nlambda = 25, standardize = FALSE,
           thresh = 1e-13))))
    expect_match(Velkan:::penalty_label(fit), paste0(pen, ".*network"))
    for (l in c(5, 15, 25))
      expect_lt(concave_kkt(d, fit$beta[, l], fit$lambda[l], 0.5, pen, g, Q), 2e-6,
                label = sprintf("%s level %d", pen, l))
  }
})

test_that("a large gamma gives the lasso; sparse x gives the dense fit", {
  set.seed(8)
  x <- matrix(rnorm(150 * 8), 150, 8)
  x[abs(x) < 0.8] <- 0
  y <- survival::Surv(rexp(150, exp(x[, 1] - x[, 2])), rbinom(150, 1, 0.7))
  lasso <- velkan(x, y, nlambda = 30, thresh = 1e-13)
  for (pen in c("MCP", "SCAD")) {
    far <- velkan(x, y, penalty = pen, gamma = 1e7, lambda = lasso$lambda, thresh = 1e-13)
    expect_lt(max(abs(as.matrix(far$beta) - as.matrix(lasso$beta))), 1e-5, label = pen)
    dense <- suppressWarnings(velkan(x, y, penalty = pen, nlambda = 30, thresh = 1e-13))
    sparse <- suppressWarnings(velkan(Matrix::Matrix(x, sparse = TRUE), y, penalty = pen,
                                      nlambda = 30, thresh = 1e-13))
    expect_lt(max(abs(as.matrix(sparse$beta) - as.matrix(dense$beta))), 1e-6, label = pen)
    expect_identical(dense$penalty, pen)
    expect_identical(dense$gamma, if (pen == "MCP") 3 else 3.7)
  }
})

test_that("a solution where the objective is not locally convex is reported", {
  # a strong covariate and a near copy of it: where the copy's coefficient
  # lies in MCP's concave range, the concavity can exceed the information
  # left in the direction that separates the two
  set.seed(3)
  n <- 200
  x <- matrix(rnorm(n * 3), n, 3)
  x[, 2] <- x[, 1] + rnorm(n, sd = 0.2)
  y <- survival::Surv(rexp(n, exp(x[, 1] + 0.3 * x[, 2])), rbinom(n, 1, 0.9))
  expect_warning(fit <- velkan(x, y, penalty = "MCP", gamma = 6, nlambda = 50),
                 "not locally convex")
  # the check against the information of coxph at each solution, on the
  # standardised scale on which the penalty acts
  convex <- vapply(seq_along(fit$lambda), function(l) {
    b <- fit$beta[, l]
    act <- which(b != 0)
    lam <- fit$lambda[l]
    inner <- abs(b[act] * fit$scale[act]) < 6 * lam
    if (!any(inner)) return(TRUE)
    f <- survival::coxph(y ~ x[, act, drop = FALSE], init = b[act],
                         control = survival::coxph.control(iter.max = 0))
    D <- diag(fit$scale[act], length(act))
    M <- D %*% solve(f$var) %*% D / n - diag(ifelse(inner, 1 / 6, 0), length(act))
    min(eigen(M, symmetric = TRUE, only.values = TRUE)$values) > 0
  }, logical(1))
  expect_identical(fit$convex, convex)
  expect_true(any(!convex))
  # far from the lasso's bias-free limit the same data give a convex path
  expect_warning(fit <- velkan(x, y, penalty = "MCP", gamma = 1e3, nlambda = 20), NA)
  expect_true(all(fit$convex))
  expect_output(print(fit), "Penalty: MCP \\(gamma = 1000\\)")
})

test_that("penalty and gamma are checked and named in their errors", {
  x <- matrix(rnorm(60), 20, 3)
  y <- survival::Surv(rexp(20), rep(1, 20))
  cases <- list(
    list(list(penalty = "bridge"), "penalty"),
    list(list(penalty = "MCP", gamma = 1), "gamma"),
    list(list(penalty = "SCAD", gamma = 2), "gamma"),
    list(list(penalty = "MCP", gamma = c(2, 3)), "gamma"),
    list(list(penalty = "SCAD", gamma = Inf), "gamma")
  )
  for (case in cases)
    expect_error(do.call(velkan, c(list(x, y), case[[1]])), case[[2]])
  # the relaxed fits' gamma would clash with the penalty's
  expect_error(cv_velkan(x, y, penalty = "MCP", relax = TRUE, nfolds = 3), "relax")
})

test_that("cv_velkan() chooses gamma with lambda over the same folds", {
  set.seed(9)
  n <- 150
  x <- matrix(rnorm(n * 6), n, 6)
  y <- survival::Surv(rexp(n, exp(x[, 1] - 0.5 * x[, 2])), rbinom(n, 1, 0.8))
  foldid <- rep(1:5, length.out = n)
  grid <- c(1.5, 3, 10)
  cv <- suppressWarnings(cv_velkan(x, y, penalty = "MCP", gamma = grid, foldid = foldid,
                                   nlambda = 20))
  best <- vapply(grid, function(g)
    min(suppressWarnings(cv_velkan(x, y, penalty = "MCP", gamma = g, foldid = foldid,
                                   nlambda = 20))$cvm), numeric(1))
  expect_equal(cv$gamma_min, grid[which.min(best)])
  expect_equal(min(cv$cvm), min(best))
  expect_identical(cv$fit$gamma, cv$gamma_min)
  expect_identical(names(cv$gamma_curves), format(grid))
  expect_output(print(cv), "chosen: gamma")
  # one gamma: the curve of that penalty
  one <- suppressWarnings(cv_velkan(x, y, penalty = "SCAD", gamma = 5, foldid = foldid,
                                    nlambda = 20))
  expect_identical(one$fit$penalty, "SCAD")
  expect_null(one$gamma_curves)
  expect_output(print(one), "Penalty: SCAD \\(gamma = 5\\)")
  # a sparse design cross-validates the same penalty
  sp <- suppressWarnings(cv_velkan(Matrix::Matrix(x, sparse = TRUE), y, penalty = "SCAD",
                                   gamma = 5, foldid = foldid, nlambda = 20))
  expect_equal(sp$cvm, one$cvm, tolerance = 1e-6)
})

test_that("velkan_stability() takes the non-convex penalties", {
  set.seed(10)
  n <- 100
  x <- matrix(rnorm(n * 6), n, 6)
  y <- survival::Surv(rexp(n, exp(x[, 1])), rbinom(n, 1, 0.8))
  st <- suppressWarnings(velkan_stability(x, y, penalty = "MCP", B = 10, nlambda = 10))
  expect_identical(st$fit$penalty, "MCP")
  expect_true(all(st$prob >= 0 & st$prob <= 1))
  expect_gt(max(st$prob[1, ]), 0.5)
})

test_that("the adaptive lasso is the lasso with weights 1/|ridge coefficient|", {
  set.seed(12)
  n <- 120
  x <- matrix(rnorm(n * 5, sd = rep(c(1, 3, 0.5, 1, 2), each = n)), n, 5)
  y <- survival::Surv(rexp(n, exp(x[, 1] - 0.3 * x[, 2])), rbinom(n, 1, 0.8))
  foldid <- rep(1:5, length.out = n)
  w <- adaptive_weights(x, y, foldid = foldid)
  ridge <- cv_velkan(x, y, alpha = 0, foldid = foldid)
  b <- as.numeric(coef(ridge, s = "lambda_min")) * ridge$fit$scale
  expect_equal(unname(w), unname(1 / abs(b)))
  set.seed(3)
  auto <- velkan(x, y, penalty_factor = "adaptive")
  set.seed(3)
  explicit <- velkan(x, y, penalty_factor = adaptive_weights(x, y))
  expect_equal(auto$beta, explicit$beta)
  # a lasso start leaves out what it drops
  wl <- adaptive_weights(x, y, initial = "lasso", nu = 2, foldid = foldid)
  lasso <- cv_velkan(x, y, foldid = foldid)
  bl <- as.numeric(coef(lasso, s = "lambda_min")) * lasso$fit$scale
  expect_equal(unname(wl), unname(1 / abs(bl)^2))
  expect_error(adaptive_weights(x, y, nu = 0), "nu")
})

test_that("confint() of a non-convex fit refits its own penalty on every split, and refuses the lasso's methods", {
  set.seed(13)
  n <- 160
  x <- matrix(rnorm(n * 6), n, 6, dimnames = list(NULL, paste0("v", 1:6)))
  y <- survival::Surv(rexp(n, exp(x[, 1] - x[, 2])), rbinom(n, 1, 0.8))
  fit <- suppressWarnings(velkan(x, y, penalty = "SCAD", nlambda = 20))
  # the selection of a split is that of the SCAD path on its selection half
  splits <- list(sort(sample(n, n / 2)))
  s8 <- fit$lambda[8]
  ci <- suppressWarnings(confint(fit, s = s8, method = "split", splits = splits,
                                 select = "lambda"))
  ref <- suppressWarnings(velkan(x[splits[[1]], ], y[splits[[1]]], penalty = "SCAD",
                                 lambda = c(fit$lambda[fit$lambda > s8], s8)))
  expect_setequal(attr(ci, "runs")[[1]]$selected, which(coef(ref, s = s8)[, 1] != 0))
  for (method in c("selective", "debiased"))
    expect_error(confint(fit, s = fit$lambda[8], method = method), "split")
})

test_that("a stratified cross-validation with MCP converges in every fold, formula and calls included", {
  # small strata: the exact sweeps' Newton steps, which without damping let
  # a weakly curved coordinate jump between 0 and beyond the bend for ever
  d <- stats::na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
                                         "inst")])
  set.seed(1)
  foldid <- sample(rep(1:5, length.out = nrow(d)))
  cv <- suppressWarnings(cv_velkan(survival::Surv(time, status) ~ age + sex + ph.ecog +
                                     ph.karno + strata(inst), data = d, penalty = "MCP",
                                   gamma = c(2, 4), foldid = foldid, ties = "efron"))
  expect_true(all(cv$fold_status == "converged"))
  expect_identical(cv$fit$call$gamma, cv$gamma_min)
  refit <- suppressWarnings(eval(cv$fit$call))
  expect_equal(refit$beta, cv$fit$beta)
  expect_length(predict(cv, newdata = d[1:3, ]), 3L)
  ci <- suppressWarnings(confint(cv$fit, s = cv$lambda_min, method = "split", B = 2,
                                 select = "lambda"))
  expect_output(print(ci), "the MCP at lambda")
})
