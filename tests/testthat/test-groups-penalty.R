# Group penalties: the group lasso, group MCP, group SCAD and the sparse group
# lasso, against grpreg::grpsurv, coxph and their optimality conditions
# checked in plain R (helper-group-penalty.R).

# Whether every group is wholly in or wholly out at every level.
groups_whole <- function(beta, group) {
  b <- as.matrix(beta)
  all(vapply(split(seq_len(nrow(b)), group), function(J)
    all(colSums(b[J, , drop = FALSE] != 0) %in% c(0, length(J))), logical(1)))
}

test_that("group lasso, group MCP and group SCAD paths are grpsurv's at its levels on untied data", {
  skip_if_not_installed("grpreg")
  d <- factor_data()
  kinds <- list(list("lasso", "grLasso", 3), list("MCP", "grMCP", 3), list("SCAD", "grSCAD", 4))
  for (k in kinds) {
    ref <- grpreg::grpsurv(d$x, d$y, group = d$group, penalty = k[[2]], gamma = k[[3]],
                           eps = 1e-11, max.iter = 1e6, nlambda = 15)
    fit <- velkan(d$x, d$y, group = d$group, penalty = k[[1]], gamma = k[[3]],
                  lambda = ref$lambda, thresh = 1e-12)
    expect_identical(length(fit$lambda), length(ref$lambda), label = k[[1]])
    for (l in seq_along(ref$lambda)) {
      kr <- group_kkt(d$x, d$y, ref$beta[, l], ref$lambda[l], d$group, k[[1]], k[[3]])
      kv <- group_kkt(d$x, d$y, fit$beta[, l], fit$lambda[l], d$group, k[[1]], k[[3]])
      # the oracle first: grpsurv's own solution meets the conditions
      expect_lt(kr$gap, 1e-8, label = sprintf("%s: grpsurv's gap at level %d", k[[1]], l))
      bound <- group_distance_bound(kv, kr, k[[1]], k[[3]])
      expect_lte(sqrt(sum((kv$b - kr$b)^2)), bound + 1e-10,
                 label = sprintf("%s: distance to grpsurv at level %d", k[[1]], l))
      expect_identical(which(fit$beta[, l] != 0), which(ref$beta[, l] != 0),
                       label = sprintf("%s: support at level %d", k[[1]], l))
    }
  }
})

test_that("every level meets the group problem's optimality conditions and groups enter whole", {
  d <- factor_data(n = 250, nf = 5, levels = 3, seed = 4)
  cases <- list(
    list(label = "group lasso", penalty = "lasso", alpha = 0),
    list(label = "group MCP", penalty = "MCP", alpha = 0, gamma = 2.5),
    list(label = "group SCAD", penalty = "SCAD", alpha = 0, gamma = 3.7),
    list(label = "sparse group lasso", penalty = "lasso", alpha = 0.4),
    list(label = "group factors", penalty = "lasso", alpha = 0, factor = c(0, 1, 2, 0.5, 1)),
    list(label = "a group kept out", penalty = "MCP", alpha = 0, gamma = 3,
         factor = c(1, Inf, 1, 1, 1)))
  for (cs in cases) {
    gamma <- if (is.null(cs$gamma)) 3 else cs$gamma
    fit <- velkan(d$x, d$y, group = d$group, penalty = cs$penalty, alpha = cs$alpha,
                  gamma = if (cs$penalty != "lasso") gamma, group_factor = cs$factor,
                  nlambda = 20, thresh = 1e-12)
    gaps <- vapply(seq_along(fit$lambda), function(l)
      group_kkt(d$x, d$y, fit$beta[, l], fit$lambda[l], d$group, cs$penalty, gamma,
                cs$alpha, cs$factor)$gap, 0)
    expect_lt(max(gaps), 1e-6, label = cs$label)
    # the sparse group lasso also drops single coefficients of a group it keeps
    expect_identical(groups_whole(fit$beta, d$group), cs$alpha == 0, label = cs$label)
    # an unpenalised group is in at every level, one kept out at none
    expect_true(all(fit$beta[d$group %in% which(cs$factor == 0), ] != 0), label = cs$label)
    expect_true(all(fit$beta[d$group %in% which(cs$factor == Inf), ] == 0), label = cs$label)
    expect_identical(unname(fit$group), as.character(d$group), label = cs$label)
  }
})

test_that("paths on data with many tied times reach every level and meet the conditions", {
  # colon's recurrence times: the block steps on the diagonal model cycled
  # there until a sweep that raises the objective was halved back
  cd <- stats::na.omit(survival::colon[survival::colon$etype == 1,
                                       c("time", "status", "rx", "age", "nodes", "extent")])
  cd$extent <- factor(cd$extent)
  x <- stats::model.matrix(~ rx + age + nodes + extent, cd)[, -1]
  y <- survival::Surv(cd$time, cd$status)
  group <- c(1, 1, 2, 3, 4, 4, 4)
  # a relative change of the objective F below thresh leaves a gradient error
  # of about sqrt(2 c thresh F), c the curvature (about the share of events,
  # F about 6 here): 4e-7 at thresh 1e-14
  for (k in list(list("lasso", 3), list("MCP", 2.5), list("SCAD", 3))) {
    fit <- velkan(x, y, group = group, penalty = k[[1]], gamma = k[[2]], nlambda = 15,
                  thresh = 1e-14)
    expect_identical(fit$status, "converged", label = k[[1]])
    gaps <- vapply(seq_along(fit$lambda), function(l)
      group_kkt(x, y, fit$beta[, l], fit$lambda[l], group, k[[1]], k[[2]])$gap, 0)
    expect_lt(max(gaps), 1e-6, label = k[[1]])
  }
})

test_that("a group of size one is the lasso", {
  d <- factor_data(n = 200, nf = 3, levels = 3, seed = 7)
  lasso <- velkan(d$x, d$y, nlambda = 15, thresh = 1e-12)
  single <- velkan(d$x, d$y, group = seq_len(ncol(d$x)), lambda = lasso$lambda, thresh = 1e-12)
  groups <- seq_len(ncol(d$x))
  for (l in seq_along(lasso$lambda)) {
    ka <- group_kkt(d$x, d$y, lasso$beta[, l], lasso$lambda[l], groups)
    kb <- group_kkt(d$x, d$y, single$beta[, l], single$lambda[l], groups)
    expect_lte(sqrt(sum((ka$b - kb$b)^2)), group_distance_bound(ka, kb) + 1e-10,
               label = sprintf("level %d", l))
  }
  expect_identical(single$df, lasso$df)
})

test_that("with weights, offsets, strata, (start, stop] and Efron's ties the conditions hold and a level near zero is coxph", {
  f <- general_fixture(n = 160, p = 4, seed = 3)
  group <- c(1, 1, 2, 2)
  settings <- list("weights", "offset", "strata", "start", "efron",
                   c("weights", "offset", "strata", "start", "efron"))
  kinds <- list(list(penalty = "lasso", alpha = 0), list(penalty = "MCP", alpha = 0),
                list(penalty = "lasso", alpha = 0.5))
  for (use in settings) {
    y <- if ("start" %in% use) survival::Surv(f$start, f$stop, f$status)
         else survival::Surv(f$stop, f$status)
    w <- if ("weights" %in% use) f$weights
    o <- if ("offset" %in% use) f$offset
    h <- if ("strata" %in% use) f$strata
    ties <- if ("efron" %in% use) "efron" else "breslow"
    exact <- coef(general_coxph(f, use))
    for (k in kinds) {
      label <- paste(k$penalty, k$alpha, paste(use, collapse = "+"))
      top <- velkan(f$x, y, group = group, penalty = k$penalty, alpha = k$alpha, weights = w,
                    offset = o, strata = h, ties = ties, nlambda = 1)$lambda
      fit <- velkan(f$x, y, group = group, penalty = k$penalty, alpha = k$alpha, weights = w,
                    offset = o, strata = h, ties = ties, thresh = 1e-12,
                    lambda = c(top * c(1, 0.5, 0.2, 0.05), 1e-9))
      for (l in seq_along(fit$lambda)) {
        kk <- group_kkt(f$x, y, fit$beta[, l], fit$lambda[l], group, k$penalty, 3, k$alpha,
                        weights = w, offset = o, strata = h, ties = ties)
        expect_lt(kk$gap, 1e-6, label = sprintf("%s, level %d", label, l))
      }
      expect_equal(unname(fit$beta[, 5]), unname(exact), tolerance = 1e-6, label = label)
      expect_equal(fit$loglik[5], general_coxph(f, use)$loglik[2], tolerance = 1e-9,
                   label = label)
    }
  }
})

test_that("a formula with two factors and an interaction gives one group per term", {
  set.seed(5)
  n <- 240
  df <- data.frame(a = factor(sample(c("p", "q", "r"), n, TRUE)),
                   b = factor(sample(c("u", "v", "w"), n, TRUE)), z = rnorm(n))
  t <- rexp(n, exp(0.6 * (df$a == "q") - 0.5 * (df$b == "w") + 0.3 * df$z))
  df$time <- pmin(t, 2)
  df$status <- as.numeric(t <= 2)
  fit <- velkan(survival::Surv(time, status) ~ a * b + z, data = df, group = "terms",
                nlambda = 25)
  expect_identical(unname(fit$group), rep(c("a", "b", "z", "a:b"), c(2, 2, 1, 4)))
  expect_true(groups_whole(fit$beta, fit$group))
  # the same fit as the one given the groups of the columns by hand
  x <- stats::model.matrix(~ a * b + z, df)[, -1]
  by_hand <- velkan(x, survival::Surv(df$time, df$status),
                    group = c(1, 1, 2, 2, 3, 4, 4, 4, 4), lambda = fit$lambda)
  expect_equal(unname(as.matrix(fit$beta)), unname(as.matrix(by_hand$beta)), tolerance = 1e-12)
  expect_true(any(grepl("group lasso over 4 groups", capture.output(print(fit)), fixed = TRUE)))
  expect_identical(summary(fit)$penalty, "group lasso over 4 groups")
})

test_that("cross-validation of a group path scores each fold's path on its held-out rows", {
  d <- factor_data(n = 200, nf = 4, levels = 3, seed = 9)
  foldid <- rep_len(1:4, 200)
  cv <- cv_velkan(d$x, d$y, group = d$group, foldid = foldid, nlambda = 12)
  # the deviance of Verweij and van Houwelingen by hand: each fold's fit at
  # the levels of the fit on all the data, coxph's likelihood of all the rows
  # less that of the training rows (untied times: the saturated terms are 0)
  dev <- 0
  for (k in 1:4) {
    tr <- foldid != k
    fk <- velkan(d$x[tr, ], d$y[tr], group = d$group, lambda = cv$lambda)
    eta <- d$x %*% fk$beta
    lf <- apply(eta, 2, function(e) survival::coxph(d$y ~ offset(e))$loglik)
    dev <- dev - 2 * (lf - fk$loglik)
  }
  expect_equal(cv$cvm, unname(dev) / sum(d$y[, 2]), tolerance = 1e-8)
  expect_true(cv$lambda_min %in% cv$lambda)
  expect_identical(unname(cv$fit$group), as.character(d$group))
  # a grid of gamma for group MCP: one curve each, the best chosen
  cvm <- cv_velkan(d$x, d$y, group = d$group, penalty = "MCP", gamma = c(2, 6),
                   foldid = foldid, nlambda = 8)
  expect_length(cvm$curves, 2)
  best <- which.min(vapply(cvm$curves, function(cc) min(cc$cvm[cc$complete]), 0))
  expect_identical(cvm$gamma_min, c(2, 6)[best])
  expect_identical(cvm$fit$gamma, cvm$gamma_min)
  # Harrell's C of each fold's held-out rows, by hand with survival's concordance
  cvc <- cv_velkan(d$x, d$y, group = d$group, foldid = foldid, nlambda = 6,
                   type_measure = "C")
  l <- 4
  cs <- vapply(1:4, function(k) {
    tr <- foldid != k
    fk <- velkan(d$x[tr, ], d$y[tr], group = d$group, lambda = cvc$lambda)
    eta <- drop(d$x[!tr, ] %*% fk$beta[, l])
    survival::concordance(d$y[!tr] ~ eta, reverse = TRUE)$concordance
  }, 0)
  expect_equal(cvc$cvm[l], weighted.mean(cs, as.numeric(table(foldid))), tolerance = 1e-8)
})

test_that("stability selection passes the groups on: a group's columns are selected together", {
  d <- factor_data(n = 200, nf = 4, levels = 3, seed = 2)
  set.seed(1)
  st <- velkan_stability(d$x, d$y, group = d$group, B = 4, nlambda = 8)
  for (J in split(seq_along(d$group), d$group))
    expect_identical(unname(st$prob[J[-1], , drop = FALSE]),
                     unname(st$prob[rep(J[1], length(J) - 1), , drop = FALSE]))
  expect_false(is.null(st$fit$group))
  # and a formula's terms stay whole in the subsamples' fits
  df <- data.frame(time = d$y[, 1], status = d$y[, 2],
                   a = factor(max.col(cbind(1 - rowSums(d$x[, 1:2]), d$x[, 1:2]))),
                   b = factor(max.col(cbind(1 - rowSums(d$x[, 3:4]), d$x[, 3:4]))),
                   u = rnorm(200))
  sf <- velkan_stability(survival::Surv(time, status) ~ a + b + u, data = df, group = "terms",
                         B = 4, nlambda = 6)
  expect_identical(unname(sf$fit$group), c("a", "a", "b", "b", "u"))
  expect_identical(unname(sf$prob[1, ]), unname(sf$prob[2, ]))
})

test_that("local fits take the group penalty: at every centre the kernel-weighted group problem is solved", {
  d <- factor_data(n = 300, nf = 4, levels = 3, seed = 6)
  z <- seq(40, 80, length.out = 300)
  z0 <- c(50, 65)
  for (k in list(list("lasso", 0), list("MCP", 0), list("lasso", 0.5))) {
    fit <- velkan_local(d$x, d$y, z = z, z0 = z0, bandwidth = 15, group = d$group,
                        penalty = k[[1]], alpha = k[[2]], nlambda = 8, thresh = 1e-12)
    expect_identical(fit$penalty, k[[1]])
    for (m in seq_along(z0)) {
      kw <- pmax(0, 0.75 * (1 - ((z - z0[m]) / 15)^2))
      # the kernel weights in the likelihood (coxph refuses a weight of 0, so
      # the rows outside the window get one too small to count), the whole
      # sample's norm of the groups, as for the standardisation
      kw <- kw + 1e-300 * (kw == 0)
      for (l in seq_along(fit$lambda)) {
        kk <- group_kkt(d$x, d$y, fit$beta[[m]][, l], fit$lambda[l], d$group, k[[1]], 3,
                        k[[2]], weights = kw, norm_weights = NULL)
        expect_lt(kk$gap, 1e-6, label = sprintf("%s, centre %d, level %d", k[[1]], m, l))
      }
      if (k[[2]] == 0) expect_true(groups_whole(fit$beta[[m]], d$group))
    }
  }
  cv <- cv_velkan_local(d$x, d$y, z = z, z0 = z0, bandwidth = c(12, 20), group = d$group,
                        nlambda = 6, foldid = rep_len(1:4, 300))
  expect_true(cv$bandwidth_min %in% c(12, 20))
  expect_identical(cv$fit$group, stats::setNames(as.character(d$group), colnames(d$x)))
  expect_error(velkan_local(d$x, d$y, z = z, bandwidth = 15, group = d$group,
                            network = diag(ncol(d$x))), "network")
})

test_that("the splitting method selects with the group penalty; the lasso's own methods are refused", {
  d <- factor_data(n = 300, nf = 4, levels = 3, seed = 3)
  fit <- velkan(d$x, d$y, group = d$group, nlambda = 20)
  l <- which(fit$df > 0 & fit$df < ncol(d$x))[1]
  set.seed(1)
  ci <- confint(fit, s = fit$lambda[l], method = "split", B = 6)
  for (run in attr(ci, "runs")) {
    sel <- run$selected
    # whole groups, and not every covariate (a ridge fit would keep them all)
    expect_true(all(which(d$group %in% d$group[sel]) %in% sel))
    expect_lt(length(sel), ncol(d$x))
  }
  for (m in c("selective", "debiased"))
    expect_error(confint(fit, s = fit$lambda[l], method = m), "'method'")
})

test_that("bootstrap bands refit a group formula fit with its groups and gamma", {
  set.seed(8)
  n <- 200
  df <- data.frame(a = factor(sample(c("p", "q", "r"), n, TRUE)), z = rnorm(n))
  t <- rexp(n, exp(0.7 * (df$a == "q") + 0.4 * df$z))
  df$time <- pmin(t, 2)
  df$status <- as.numeric(t <= 2)
  fit <- velkan(survival::Surv(time, status) ~ a + z, data = df, group = "terms",
                penalty = "MCP", gamma = 2.5, nlambda = 10)
  s <- fit$lambda[6]
  sf <- survfit(fit, newdata = df[1:2, ], s = s, bootstrap = 4)
  expect_identical(sf$bootstrap$failed, 0L)
  # each resample's curve is that of the group MCP fit at gamma 2.5 on its rows
  rows <- sf$bootstrap$rows[[1]]
  refit <- velkan(survival::Surv(time, status) ~ a + z, data = df[rows, ], group = "terms",
                  penalty = "MCP", gamma = 2.5, lambda = fit$lambda)
  one <- survfit(refit, newdata = df[1:2, ], s = s)
  at <- findInterval(sf$time, one$time)
  expect_equal(sf$bootstrap$surv[[1]][at > 0, 1], one$surv[at[at > 0], 1], tolerance = 1e-10)
})

test_that("group arguments are checked and refused where they do not apply, naming the argument", {
  d <- factor_data(n = 120, nf = 3, levels = 3, seed = 3)
  bad <- list(
    list(list(group = 1:2), "group"),
    list(list(group = c(NA, d$group[-1])), "group"),
    list(list(group = d$group, group_factor = c(1, 2)), "group_factor"),
    list(list(group = d$group, group_factor = c(1, -1, 1)), "group_factor"),
    list(list(group = d$group, penalty = "MCP", alpha = 0.5), "alpha"),
    list(list(group = d$group, alpha = 1), "alpha"),
    list(list(group = d$group, penalty = "MCP", gamma = 1), "gamma"),
    list(list(group = d$group, penalty = "SCAD", gamma = 2), "gamma"),
    list(list(group = d$group, penalty = "ridge"), "penalty"),
    list(list(group = d$group, network = diag(ncol(d$x))), "network"),
    list(list(group = d$group, relax = TRUE), "relax"),
    list(list(group = d$group, lower_limits = 0), "lower_limits"),
    list(list(group = d$group, penalty_factor = c(2, rep(1, ncol(d$x) - 1))), "penalty_factor"),
    list(list(group_factor = c(1, 2, 3)), "group_factor"))
  for (b in bad)
    expect_error(do.call(velkan, c(list(d$x, d$y), b[[1]])), b[[2]], label = b[[2]])
  expect_error(cv_velkan(d$x, d$y, group = d$group, type_measure = "auc", times = 1),
               "type_measure")
})

test_that("a sparse x and a file-backed big.matrix x give the group fits of the same dense matrix", {
  skip_if_not_installed("bigmemory")
  # an odd number of rows (where a standardised column's sums depend on its
  # place among the columns), tied times, a constant column inside a group,
  # a column of large values and a mostly-zero one
  d <- factor_data(n = 251, nf = 4, levels = 4, seed = 3)
  set.seed(5)
  x <- cbind(d$x, c1 = 2, large = rnorm(251) * 1e6 + 5, r1 = rnorm(251) * (runif(251) < 0.2),
             r2 = rnorm(251))
  group <- c(d$group, 5, 5, 6, 6)
  y <- survival::Surv(ceiling(4 * d$y[, 1]), d$y[, 2])
  dir <- tempfile("vkgroup")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  xb <- bigmemory::filebacked.big.matrix(nrow(x), ncol(x), type = "double",
                                         backingfile = "x.bin", descriptorfile = "x.desc",
                                         backingpath = dir, dimnames = list(NULL, colnames(x)))
  xb[, ] <- x
  forms <- list(sparse = Matrix::Matrix(x, sparse = TRUE), big.matrix = xb)
  w <- rep(c(0, 1, 2.5), length.out = 251)
  cases <- list(
    list(label = "group lasso"),
    list(label = "group MCP", penalty = "MCP"),
    list(label = "sparse group lasso", alpha = 0.3),
    list(label = "group SCAD, weights with zeros, Efron", penalty = "SCAD", weights = w,
         ties = "efron"),
    list(label = "unstandardised, strata, a free group", standardize = FALSE,
         strata = rep(1:2, length.out = 251), group_factor = c(0, 1, 1, 1, 1, 1)))
  fields <- c("beta", "lambda", "loglik", "center", "scale", "constant", "penalty_factor")
  fid <- rep(1:4, length.out = 251)
  for (cs in cases) {
    args <- c(list(group = group, nlambda = 20), cs[-1])
    ref <- do.call(velkan, c(list(x, y), args))
    cvref <- do.call(cv_velkan, c(list(x, y, foldid = fid), args))
    for (f in names(forms)) {
      lab <- paste(cs$label, "-", f)
      fit <- do.call(velkan, c(list(forms[[f]], y), args))
      for (fl in fields) expect_identical(fit[[fl]], ref[[fl]], label = paste(lab, fl))
      cv <- do.call(cv_velkan, c(list(forms[[f]], y, foldid = fid), args))
      expect_identical(cv$cvm, cvref$cvm, label = paste(lab, "cvm"))
      expect_identical(cv$cvsd, cvref$cvsd, label = paste(lab, "cvsd"))
      expect_identical(cv$lambda_min, cvref$lambda_min, label = paste(lab, "lambda_min"))
    }
  }
  # predictions of the sparse fit at new sparse rows, and stability
  # selection, which fits the subsamples as they are given
  fit <- velkan(forms$sparse, y, group = group, nlambda = 20)
  expect_identical(predict(fit, newx = forms$sparse[1:7, ], s = fit$lambda[10]),
                   predict(velkan(x, y, group = group, nlambda = 20), newx = x[1:7, ],
                           s = fit$lambda[10]))
  set.seed(2)
  st_ref <- velkan_stability(x, y, group = group, B = 4, nlambda = 10)
  for (f in names(forms)) {
    set.seed(2)
    st <- velkan_stability(forms[[f]], y, group = group, B = 4, nlambda = 10)
    expect_identical(st$selection, st_ref$selection, label = paste("stability -", f))
  }
})
