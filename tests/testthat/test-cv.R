# cv_velkan(): the cross-validated curves against the folds fitted by direct
# native calls and against cv.glmnet(), the choice of the levels,
# early-stopping folds, the folds under different future plans, the methods,
# and the argument checks.

test_that("the deviance and C curves equal the folds fitted by direct native calls", {
  f <- cv_fixture()
  adj <- matrix(0, f$p, f$p)
  adj[cbind(1:(f$p - 1), 2:f$p)] <- 1
  adj <- adj + t(adj)
  cases <- list(
    list(label = "elastic net", alpha = 0.5, network = NULL, net = NULL),
    list(label = "lasso", alpha = 1, network = NULL, net = NULL),
    list(label = "network", alpha = 0.5, network = adj, net = network(adj)))
  for (case in cases) {
    cv <- cv_velkan(f$x, f$y, foldid = f$foldid, alpha = case$alpha, network = case$network,
                    standardize = FALSE, nlambda = 30)
    cvc <- cv_velkan(f$x, f$y, foldid = f$foldid, alpha = case$alpha, network = case$network,
                     standardize = FALSE, nlambda = 30, type_measure = "C")
    expect_identical(cvc$lambda, cv$lambda)
    folds <- cv_by_hand(f, cv$lambda, case$alpha, case$net)
    events <- vapply(folds, `[[`, numeric(1), "events")
    expect_true(all(vapply(folds, `[[`, integer(1), "nlambda") == 30L), label = case$label)

    dev <- lapply(folds, function(r) fold_deviance(f, r) / r$events)
    hand <- weighted_curve(dev, events)
    expect_equal(cv$cvm, hand$cvm, tolerance = 1e-10, label = case$label)
    expect_equal(cv$cvsd, hand$cvsd, tolerance = 1e-10, label = case$label)
    # The pooled form: all folds' deviance over all events.
    expect_equal(cv$cvm, Reduce(`+`, lapply(folds, fold_deviance, f = f)) /
                   sum(f$status), tolerance = 1e-10, label = case$label)

    conc <- lapply(folds, function(r) {
      eta <- f$x[r$held, , drop = FALSE] %*% r$Beta
      ys <- f$y[r$held]
      apply(eta, 2, function(e)
        survival::concordance(ys ~ e, reverse = TRUE)$concordance)
    })
    sizes <- vapply(folds, function(r) length(r$held), numeric(1))
    hand <- weighted_curve(conc, sizes)
    expect_equal(cvc$cvm, hand$cvm, tolerance = 1e-12, label = case$label)
    expect_equal(cvc$cvsd, hand$cvsd, tolerance = 1e-12, label = case$label)
    expect_equal(cvc$cvup - cvc$cvlo, 2 * cvc$cvsd)
    expect_identical(cv$nzero, cv$fit$df)
  }
})

test_that("cv_velkan() gives cv.glmnet()'s curves and levels with the same folds and lambda", {
  skip_if_not_installed("glmnet")
  for (nm in names(sets <- glmnet_cv_sets(scaled = TRUE))) {
    x <- sets[[nm]]$x
    y <- sets[[nm]]$y
    set.seed(1)
    f <- sample(rep(1:5, length.out = nrow(x)))
    for (std in c(TRUE, FALSE)) for (tm in c("deviance", "C")) {
      label <- sprintf("%s, standardize = %s, %s", nm, std, tm)
      lambda <- glmnet::glmnet(x, y, family = "cox", standardize = std, nlambda = 30)$lambda
      g <- glmnet::cv.glmnet(x, y, family = "cox", foldid = f, lambda = lambda,
                             standardize = std, type.measure = tm, thresh = 1e-20,
                             maxit = 1e7, keep = TRUE)
      v <- cv_velkan(x, y, foldid = f, lambda = lambda, standardize = std,
                     type_measure = tm, thresh = 1e-15, keep = TRUE)
      expect_lt(max_rel(v$cvm, g$cvm), 1e-6, label = label)
      expect_lt(max_rel(v$cvsd, g$cvsd), 1e-6, label = label)
      expect_identical(c(v$lambda_min, v$lambda_1se), c(g$lambda.min, g$lambda.1se),
                       label = label)
      expect_equal(v$fit_preval, g$fit.preval, tolerance = 1e-6, ignore_attr = TRUE,
                   label = label)
      expect_identical(v$foldid, as.integer(f))
    }
  }
})

test_that("on the veteran data cv_velkan() and cv.glmnet() print the same two levels", {
  skip_if_not_installed("glmnet")
  v <- glmnet_cv_sets()$veteran
  set.seed(1)
  f <- sample(rep(1:10, length.out = nrow(v$x)))
  levels <- function(out) {
    rows <- grep("^(min|1se) ", out, value = TRUE)
    vapply(strsplit(trimws(rows), " +"), function(r) paste(r[1:3], collapse = " "), "")
  }
  ours <- levels(capture.output(print(cv_velkan(v$x, v$y, foldid = f))))
  theirs <- levels(capture.output(print(glmnet::cv.glmnet(v$x, v$y, family = "cox",
                                                         foldid = f))))
  expect_length(ours, 2L)
  expect_identical(ours, theirs)
})

test_that("lambda_min and lambda_1se follow their definitions", {
  f <- cv_fixture(N = 150, seed = 3)
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 40)
  imin <- which.min(cv$cvm)
  i1se <- min(which(cv$cvm <= cv$cvm[imin] + cv$cvsd[imin]))
  expect_gt(cv$lambda_1se, cv$lambda_min)
  expect_identical(unname(cv$index), c(imin, i1se))
  expect_identical(c(cv$lambda_min, cv$lambda_1se), cv$lambda[c(imin, i1se)])

  cvc <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 40, type_measure = "C")
  imax <- which.max(cvc$cvm)
  expect_identical(cvc$index[["min"]], imax)
  expect_identical(cvc$index[["1se"]], min(which(cvc$cvm >= cvc$cvm[imax] - cvc$cvsd[imax])))

  # Incomplete levels are never chosen, even where their score is best; ties
  # go to the larger lambda.
  lambda <- c(1, 0.5, 0.25, 0.125, 0.0625)
  expect_identical(Velkan:::cv_choice(lambda, c(5, 4, 3, 3, 1), c(1, 1, 1, 1, 1),
                                      c(TRUE, TRUE, TRUE, TRUE, FALSE)),
                   c(min = 3L, `1se` = 2L))
  expect_identical(Velkan:::cv_choice(lambda, c(0.5, 0.6, 0.7, 0.65, 0.9), rep(0.06, 5),
                                      c(TRUE, TRUE, TRUE, TRUE, FALSE), maximize = TRUE),
                   c(min = 3L, `1se` = 3L))
})

test_that("folds that stop early score only the levels they reached", {
  f <- cv_fixture(N = 150, seed = 3)
  # A tight tolerance and few sweeps per level: find the iteration limit at
  # which some folds stop before others.
  lambda <- exp(seq(log(0.3), log(0.01), length.out = 25))
  thresh <- 1e-12
  for (maxit in 3:20) {
    fit <- tryCatch(suppressWarnings(velkan(f$x, f$y, lambda = lambda, maxit = maxit,
                                            thresh = thresh, standardize = FALSE)),
                    error = function(e) NULL)
    if (is.null(fit)) next
    folds <- cv_by_hand(f, fit$lambda, 1, thresh = thresh, maxit = maxit)
    reached <- vapply(folds, `[[`, integer(1), "nlambda")
    if (min(reached) >= 1L && length(unique(reached)) > 1L) break
  }
  expect_true(length(unique(reached)) > 1L)
  # Folds labelled 10, 20, ...: messages name them by these labels.
  run <- collect_warnings(cv_velkan(f$x, f$y, foldid = 10L * f$foldid, lambda = lambda,
                                    maxit = maxit, thresh = thresh, standardize = FALSE))
  cv <- run$value
  L <- length(cv$lambda)
  expect_identical(cv$lambda, fit$lambda)
  expect_identical(cv$fold_nlambda, reached)
  expect_identical(cv$nfold, vapply(seq_len(L), function(l) sum(reached >= l), integer(1)))
  expect_identical(cv$complete, cv$nfold == 4L)
  expect_true(all(cv$index <= min(reached)))
  short <- paste(10L * which(reached < L), collapse = ", ")
  expect_true(any(grepl(sprintf("stopped early in folds? %s \\(iteration limit at level \\d+\\): levels from %d on are left out",
                                short, min(reached) + 1L), run$warnings)))

  events <- vapply(folds, `[[`, numeric(1), "events")
  dev <- lapply(folds, function(r) {
    s <- rep(NA_real_, L)
    s[seq_len(r$nlambda)] <- (fold_deviance(f, r) / r$events)[seq_len(r$nlambda)]
    s
  })
  hand <- weighted_curve(dev, events)
  expect_equal(cv$cvm, hand$cvm, tolerance = 1e-10)
  by_two <- cv$nfold >= 2L
  expect_equal(cv$cvsd[by_two], hand$cvsd[by_two], tolerance = 1e-10)
  expect_true(all(is.na(cv$cvsd[!by_two])))
  expect_output(print(cv), "not reached by every fold")
})

test_that("folds without a comparable pair are left out of C, and none at all is a clear error", {
  # Times 1..30, events at 10, 20 and 30: with the folds (0, 10], (10, 20],
  # (20, 30] every fold's only event is its last time, so no held-out pair is
  # comparable.
  set.seed(4)
  x <- matrix(rnorm(60), 30, 2)
  time <- 1:30
  status <- as.numeric(time %% 10 == 0)
  y <- survival::Surv(time, status)
  foldid <- 100L + (time - 1L) %/% 10L
  expect_error(cv_velkan(x, y, foldid = foldid, type_measure = "C", nlambda = 5,
                         lambda_min_ratio = 0.2),
               "no fold has a comparable pair of held-out observations, so Harrell's C cannot score any level")

  f <- cv_fixture()
  held <- f$foldid == 4
  # fold 4: its last time an event, all its other rows censored before it
  last <- which(held)[which.max(f$time[held])]
  status <- f$status
  status[held] <- 0
  status[last] <- 1
  time <- f$time
  time[held & status == 0] <- pmin(time[held & status == 0], f$time[last] - 1)
  y <- survival::Surv(time, status)
  run <- collect_warnings(cv_velkan(f$x, y, foldid = f$foldid, type_measure = "C",
                                    nlambda = 10, standardize = FALSE))
  expect_identical(run$warnings,
                   "fold 4 has no comparable pair of held-out observations and is left out of Harrell's C")
  cv <- run$value
  r <- cv_by_hand(list(x = f$x, time = time, status = status, y = y, foldid = f$foldid),
                  cv$lambda, 1)
  conc <- lapply(r[1:3], function(k) apply(f$x[k$held, ] %*% k$Beta, 2, function(e)
    survival::concordance(y[k$held] ~ e, reverse = TRUE)$concordance))
  hand <- weighted_curve(conc, vapply(r[1:3], function(k) length(k$held), numeric(1)))
  expect_equal(cv$cvm, hand$cvm, tolerance = 1e-12)
  expect_equal(cv$cvsd, hand$cvsd, tolerance = 1e-12)
})

test_that("a running-sum fold that stops early is refitted in the two-pass mode, as the fit is", {
  # A very strong effect: the running risk-set sums cancel along the path.
  # In folds 2 and 3 they lose positivity; in folds 1 and 4 the objective
  # becomes too noisy to converge and the level reaches the iteration limit.
  set.seed(3)
  N <- 80
  x <- cbind(rnorm(N), runif(N, -3, 3))
  y <- survival::Surv(rexp(N, exp(12 * x[, 2])), rep(1, N))
  lambda <- 0.6^(0:20) * velkan(x, y, nlambda = 1, standardize = FALSE, alpha = 0.5)$lambda
  foldid <- rep_len(1:4, N)
  flags <- vapply(1:4, function(k) {
    tr <- foldid != k
    r <- en_path(surv_data(y[tr, 1], y[tr, 2], x[tr, ]), lambda, alpha = 0.5, thresh = 1e-8,
                 maxit = 100000L, ifast = 1L)
    c(r$nlambda, max(r$flag))
  }, numeric(2))
  expect_true(all(flags[1, ] < 21))
  expect_identical(flags[2, ], c(1, 0, 0, 1))
  for (k in c(1L, 2L)) {
    tr <- foldid != k
    fit <- velkan(x[tr, ], y[tr], alpha = 0.5, lambda = lambda, standardize = FALSE,
                  running_sums = TRUE)
    expect_true(fit$refit_two_pass)
    expect_identical(fit$status, "converged")
    expect_identical(fit$beta, velkan(x[tr, ], y[tr], alpha = 0.5, lambda = lambda,
                                      standardize = FALSE)$beta)
  }
  strip <- function(cv) cv[c("cvm", "cvsd", "fold_nlambda", "fold_status", "index")]
  fast <- expect_silent(cv_velkan(x, y, foldid = foldid, lambda = lambda, alpha = 0.5,
                                  standardize = FALSE, running_sums = TRUE))
  expect_identical(strip(fast), strip(cv_velkan(x, y, foldid = foldid, lambda = lambda,
                                                alpha = 0.5, standardize = FALSE)))
})

test_that("plot() draws the curve and names a bad range as an argument", {
  f <- cv_fixture(seed = 1)
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 15)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(cv, main = "lung", ylim = c(0, 20)))
  # the drawn range is that of the levels and the bars
  expect_equal(graphics::par("usr")[1:2], range(log(cv$lambda)) +
                 c(-1, 1) * 0.04 * diff(range(log(cv$lambda))))
  for (case in list(list(list(ylim = c(NA, 1)), "'ylim' must be two finite numbers"),
                    list(list(xlim = "a"), "'xlim' must be two finite numbers"),
                    list(list(ylim = 1), "'ylim' must be two finite numbers")))
    expect_error(do.call(plot, c(list(cv), case[[1]])), case[[2]])
  bad <- cv
  bad$cvm[] <- bad$cvlo[] <- bad$cvup[] <- Inf
  expect_error(plot(bad), "nothing to plot: no penalty level has a finite cross-validated score")
})

test_that("the folds give the same result sequentially, on a multisession and on a PSOCK cluster", {
  f <- cv_fixture(N = 60, p = 4, seed = 5)
  run <- function() cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 15, type_measure = "C",
                              alpha = c(0.5, 1))
  strip <- function(cv) { cv$call <- NULL; cv$fit$call <- NULL; cv }
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  future::plan(future::sequential)
  ref <- strip(run())

  started <- tryCatch({
    future::plan(future::multisession, workers = 2)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (isTRUE(started)) {
    expect_identical(strip(run()), ref)
  } else {
    future::plan(future::sequential)
    message("plan(multisession) could not start: ", started)
  }

  skip_if_not_installed("parallelly")
  cl <- tryCatch(parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths()),
                 error = function(e) conditionMessage(e))
  if (!inherits(cl, "cluster")) {
    future::plan(future::sequential)
    skip(paste("a PSOCK cluster of two local workers could not start:", cl))
  }
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  expect_identical(strip(run()), ref)
  if (!isTRUE(started)) skip(paste("plan(multisession) could not start:", started))
})

test_that("the fit on all the data, fitted among the folds, is velkan()'s fit", {
  f <- cv_fixture()
  w <- seq(0.5, 2, length.out = f$N)
  cases <- list(
    list(label = "lasso", args = list(alpha = 1, nlambda = 20)),
    list(label = "two alpha values", args = list(alpha = c(0.3, 1), nlambda = 15)),
    list(label = "weights, Efron", args = list(weights = w, ties = "efron", nlambda = 12)),
    list(label = "given levels, dfmax", args = list(lambda = exp(seq(-1, -4, length.out = 15)),
                                                    dfmax = 3)))
  for (case in cases) {
    cv <- do.call(cv_velkan, c(list(f$x, f$y, foldid = f$foldid), case$args))
    for (fit in c(list(cv), cv$curves)) {
      args <- case$args
      args$alpha <- fit$alpha
      ref <- do.call(velkan, c(list(f$x, f$y), args))
      expect_identical(fit$fit[names(fit$fit) != "call"], ref[names(ref) != "call"],
                       label = case$label)
      expect_identical(fit$lambda, ref$lambda, label = case$label)
    }
  }
})

test_that("each finished fold, and the fit on all the data, reports one progress step", {
  skip_if_not_installed("progressr")
  f <- cv_fixture(N = 60, p = 4, seed = 5)
  steps <- 0
  progressr::with_progress(withCallingHandlers(
    cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 10),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount),
    handlers = progressr::handler_void(), enable = TRUE)
  expect_identical(steps, 5)
  # Silent unless asked for.
  expect_silent(cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 10))
})

test_that("several alpha values are cross-validated on the same folds", {
  f <- cv_fixture()
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, alpha = c(0.2, 0.6, 1), nlambda = 20)
  expect_named(cv$curves, format(c(0.2, 0.6, 1)))
  one <- cv_velkan(f$x, f$y, foldid = f$foldid, alpha = 0.6, nlambda = 20)
  expect_identical(cv$curves[[2]]$cvm, one$cvm)
  expect_identical(cv$curves[[2]]$lambda, one$lambda)
  best <- vapply(cv$curves, function(k) min(k$cvm), numeric(1))
  expect_identical(cv$alpha_min, c(0.2, 0.6, 1)[which.min(best)])
  expect_identical(cv$cvm, cv$curves[[which.min(best)]]$cvm)
  for (k in cv$curves) expect_identical(k$foldid, f$foldid)
  # Under C the largest best score wins, and the print shows each alpha's own.
  cvc <- cv_velkan(f$x, f$y, foldid = f$foldid, alpha = c(0.05, 1), nlambda = 20,
                   type_measure = "C")
  bestc <- vapply(cvc$curves, function(k) max(k$cvm[k$complete]), numeric(1))
  expect_false(bestc[1] == bestc[2])
  expect_identical(cvc$alpha_min, c(0.05, 1)[which.max(bestc)])
  expect_identical(cvc$cvm, cvc$curves[[which.max(bestc)]]$cvm)
  shown <- capture.output(print(cvc))
  for (a in 1:2)
    expect_true(any(grepl(sprintf("^ *%s +%s$", format(c(0.05, 1))[a],
                                  format(bestc[a], digits = 4)), shown)))
  # what plot() draws: every curve's points at (log lambda, cvm) with its
  # bars from cvlo to cvup, and the chosen levels as vertical lines
  for (obj in list(one, cv)) {
    calls <- drawn(plot(obj))
    expect_identical(attr(calls, "value"), obj)
    curves <- if (length(obj$curves) > 0) obj$curves else list(obj)
    # (the legend of several curves draws its symbols after them)
    pts <- Filter(function(k) identical(k$args[[2]], "p"), calls_of(calls, "C_plotXY"))
    bars <- calls_of(calls, "C_arrows")
    expect_length(pts, length(curves) + (length(curves) > 1))
    expect_length(bars, length(curves))
    for (i in seq_along(curves)) {
      k <- curves[[i]]
      expect_equal(pts[[i]]$args[[1]]$x, log(k$lambda), tolerance = 0)
      expect_equal(pts[[i]]$args[[1]]$y, k$cvm, tolerance = 0)
      shown <- match(bars[[i]]$args[[1]], log(k$lambda))
      expect_false(anyNA(shown))
      expect_equal(bars[[i]]$args[[2]], k$cvlo[shown], tolerance = 0)
      expect_equal(bars[[i]]$args[[4]], k$cvup[shown], tolerance = 0)
    }
    expect_equal(calls_of(calls, "C_abline")[[1]]$args[[4]],
                 log(c(obj$lambda_min, obj$lambda_1se)), tolerance = 0)
  }
  expect_output(print(cv), "chosen: alpha")
})

test_that("drawn folds are stratified by event status and follow the caller's seed", {
  f <- cv_fixture(N = 103)
  set.seed(7); a <- cv_velkan(f$x, f$y, nfolds = 5, nlambda = 5)$foldid
  set.seed(7); b <- Velkan:::cv_folds(f$status, 5, NULL)
  set.seed(8); c <- Velkan:::cv_folds(f$status, 5, NULL)
  expect_identical(a, b)
  expect_false(identical(a, c))
  expect_setequal(a, 1:5)
  expect_lte(diff(range(table(a))), 1L)
  expect_lte(diff(range(table(a[f$status == 1]))), 1L)
  expect_lte(diff(range(table(a[f$status == 0]))), 1L)
})

test_that("drawn folds keep strata balanced and a subject's rows together", {
  f <- cv_fixture(N = 103)
  spread <- function(v, k) diff(range(table(factor(v, levels = 1:k))))
  # strata in blocks of rows, shuffled among the rows, and shuffled labels
  # through cv_velkan()
  block <- rep(1:3, c(50, 30, 23))
  set.seed(2)
  shuffled <- sample(block)
  labels <- c("north", "east", "west")[shuffled]
  layouts <- list(
    blocks = list(strata = block, draw = function() Velkan:::cv_folds(f$status, 5, NULL, strata = block)),
    shuffled = list(strata = shuffled,
                    draw = function() Velkan:::cv_folds(f$status, 5, NULL, strata = shuffled)),
    labels = list(strata = shuffled, draw = function()
      cv_velkan(f$x, f$y, strata = labels, nfolds = 5, nlambda = 3)$foldid))
  for (nm in names(layouts)) {
    strata <- layouts[[nm]]$strata
    set.seed(3)
    fs <- layouts[[nm]]$draw()
    expect_lte(spread(fs, 5), 1L, label = nm)
    expect_lte(spread(fs[f$status == 1], 5), 1L, label = nm)
    for (h in 1:3) for (e in 0:1)
      expect_lte(spread(fs[strata == h & f$status == e], 5), 1L, label = nm)
  }
  # subjects: several rows each; a subject has an event when any row has
  id <- sample(rep_len(1:40, 103))
  set.seed(3)
  fi <- Velkan:::cv_folds(f$status, 5, NULL, id = id)
  expect_true(all(tapply(fi, id, function(k) all(k == k[1]))))
  subj <- tapply(fi, id, `[`, 1)
  event <- tapply(f$status, id, max)
  expect_lte(spread(subj, 5), 1L)
  expect_lte(spread(subj[event == 1], 5), 1L)
  # without strata or id the draw is that of the rows by event status alone
  set.seed(3); plain <- Velkan:::cv_folds(f$status, 5, NULL)
  set.seed(3); expect_identical(Velkan:::cv_folds(f$status, 5, NULL, strata = rep(1, 103)), plain)
  # counts of units, not of rows, bound the folds; a given foldid must not split a subject
  expect_error(Velkan:::cv_folds(rep(c(1, 0), c(6, 34)), 4, NULL, id = rep(1:20, each = 2)),
               "'nfolds' is 4 but there are only 3 subjects with an event")
  foldid <- rep_len(1:4, 103)
  expect_error(Velkan:::cv_folds(f$status, 5, foldid, id = id),
               "'foldid' must keep the rows of a subject in one fold; split across folds: subject")
  expect_identical(Velkan:::cv_folds(f$status, 5, as.numeric(fi), id = id), fi)
})

test_that("with weights, offsets, strata and (start, stop] rows the folds score as coxph and concordance do", {
  fx <- cv_settings_fixture()
  cases <- list(
    list(label = "weights", weights = TRUE),
    list(label = "offset", offset = TRUE),
    list(label = "strata", strata = TRUE),
    list(label = "(start, stop]", split = TRUE),
    list(label = "all at once, Efron ties", split = TRUE, weights = TRUE, offset = TRUE,
         strata = TRUE, ties = "efron"))
  for (case in cases) {
    d <- if (isTRUE(case$split)) fx$split else fx$d
    x <- as.matrix(d[fx$cols])
    y <- if (isTRUE(case$split)) survival::Surv(d$tstart, d$time, d$status)
         else survival::Surv(d$time, d$status)
    set <- list(weights = if (isTRUE(case$weights)) d$w,
                offset = if (isTRUE(case$offset)) d$off,
                strata = if (isTRUE(case$strata)) d$h,
                id = if (isTRUE(case$split)) d$id,
                ties = if (is.null(case$ties)) "breslow" else case$ties)
    set <- Filter(Negate(is.null), set)
    foldid <- fx$fold[d$id]
    args <- c(list(x, y, foldid = foldid, nlambda = 6, lambda_min_ratio = 0.05,
                   standardize = FALSE, thresh = 1e-12), set)
    cv <- do.call(cv_velkan, c(args, keep = TRUE))
    cvc <- do.call(cv_velkan, c(args, type_measure = "C"))
    w <- if (is.null(set$weights)) rep(1, nrow(x)) else set$weights
    sub <- function(v, rows) if (is.null(v)) NULL else v[rows]
    folds <- lapply(1:4, function(k) {
      tr <- foldid != k
      held <- !tr
      fit <- do.call(velkan, c(list(x[tr, ], y[tr], lambda = cv$lambda, standardize = FALSE,
                                    thresh = 1e-12),
                               lapply(set, function(v) if (length(v) > 1L) v[tr] else v)))
      beta <- as.matrix(fit$beta)
      ll <- function(rows, b)
        coxph_loglik_at(y[rows], x[rows, , drop = FALSE], b, sub(set$weights, rows),
                        sub(set$offset, rows), sub(set$strata, rows), set$ties)
      sat <- function(rows)
        saturated_weighted(y[rows, ncol(y) - 1L], y[rows, ncol(y)], sub(set$weights, rows),
                           sub(set$strata, rows), set$ties)
      all <- rep(TRUE, nrow(x))
      eta <- x[held, , drop = FALSE] %*% beta
      if (!is.null(set$offset)) eta <- eta + set$offset[held]
      h <- sub(set$strata, which(held))
      strata <- survival::strata    # found by name in concordance's formula
      yh <- y[held]
      list(dev = vapply(seq_len(ncol(beta)), function(l)
             2 * (sat(all) - sat(tr)) - 2 * (ll(all, beta[, l]) - ll(tr, beta[, l])), 0),
           conc = apply(eta, 2, function(e) {
             ref <- if (is.null(h)) survival::concordance(yh ~ e, weights = w[held], reverse = TRUE)
                    else survival::concordance(yh ~ e + strata(h), weights = w[held],
                                               reverse = TRUE)
             ref$concordance
           }),
           eta = eta, held = held, events = sum((w * y[, ncol(y)])[held]), total = sum(w[held]))
    })
    events <- vapply(folds, `[[`, 0, "events")
    dev <- weighted_curve(lapply(folds, function(r) r$dev / r$events), events)
    expect_equal(cv$cvm, Reduce(`+`, lapply(folds, `[[`, "dev")) / sum(events),
                 tolerance = 1e-9, label = case$label)
    expect_equal(cv$cvsd, dev$cvsd, tolerance = 1e-9, label = case$label)
    conc <- weighted_curve(lapply(folds, `[[`, "conc"), vapply(folds, `[[`, 0, "total"))
    expect_equal(cvc$cvm, conc$cvm, tolerance = 1e-12, label = case$label)
    expect_equal(cvc$cvsd, conc$cvsd, tolerance = 1e-12, label = case$label)
    for (r in folds)
      expect_equal(unname(cv$fit_preval[r$held, ]), unname(r$eta), tolerance = 1e-12,
                   label = case$label)
  }
})

test_that("drawn folds of cv_velkan() follow the strata and the subjects", {
  fx <- cv_settings_fixture()
  d <- fx$split
  x <- as.matrix(d[fx$cols])
  y <- survival::Surv(d$tstart, d$time, d$status)
  set.seed(5)
  cv <- cv_velkan(x, y, strata = d$h, id = d$id, nfolds = 4, nlambda = 4)
  set.seed(5)
  expect_identical(cv$foldid, Velkan:::cv_folds(d$status, 4, NULL, as.integer(d$h), d$id))
  expect_true(all(tapply(cv$foldid, d$id, function(k) all(k == k[1]))))
  expect_error(cv_velkan(x, y, id = d$id, foldid = rep_len(1:4, nrow(x)), nlambda = 4),
               "'foldid' must keep the rows of a subject in one fold")
  expect_error(cv_velkan(x, y, weights = d$w, type_measure = "brier", times = 200, nlambda = 4),
               "type_measure = \"brier\" does not support case weights, offsets, strata or \\(start, stop\\] data")
})

test_that("the held-out C is survival's concordance with strata, weights and (start, stop] data", {
  set.seed(9)
  n <- 60
  eta <- rnorm(n)
  start <- round(runif(n, 0, 5), 1)
  stop <- start + round(rexp(n, exp(eta)) * 10, 1) + 0.1
  status <- rbinom(n, 1, 0.7)
  grp <- rep(1:3, 20)
  strata <- survival::strata    # as concordance() reads its formula
  w <- runif(n, 0.2, 3)
  cases <- list(
    list(y = survival::Surv(stop, status), strata = NULL, w = NULL),
    list(y = survival::Surv(stop, status), strata = grp, w = NULL),
    list(y = survival::Surv(stop, status), strata = NULL, w = w),
    list(y = survival::Surv(start, stop, status), strata = grp, w = w))
  for (case in cases) {
    y <- case$y
    ref <- if (is.null(case$strata)) {
      survival::concordance(y ~ eta, weights = case$w, reverse = TRUE)
    } else {
      h <- case$strata
      survival::concordance(y ~ eta + strata(h), weights = case$w, reverse = TRUE)
    }
    expect_equal(Velkan:::harrell_c(eta, y, case$strata, case$w), ref$concordance,
                 tolerance = 1e-14)
  }
  # no comparable pair, a single row, missing values: no score, no error
  expect_identical(Velkan:::harrell_c(c(1, 2), survival::Surv(c(1, 2), c(0, 0))), NA_real_)
  expect_identical(Velkan:::harrell_c(1, survival::Surv(1, 1)), NA_real_)
  expect_identical(Velkan:::harrell_c(c(NaN, 1, 2), survival::Surv(1:3, c(1, 1, 0))), NA_real_)
  expect_identical(Velkan:::harrell_c(1:3, survival::Surv(1:3, c(1, 1, 0)), strata = 1:3),
                   NA_real_)
})

test_that("coef(), predict(), survfit() and summary() use one level, lambda_1se by default", {
  f <- cv_fixture(seed = 1)
  cv <- cv_velkan(f$x, f$y, foldid = f$foldid, nlambda = 20)
  expect_gt(cv$lambda_1se, cv$lambda_min)
  expect_gt(cv$nzero[cv$index[["1se"]]], 0L)
  expect_identical(coef(cv), coef(cv$fit, s = cv$lambda_1se))
  expect_identical(coef(cv, "lambda_min"), coef(cv$fit, s = cv$lambda_min))
  expect_identical(coef(cv, s = 0.05), coef(cv$fit, s = 0.05))
  # predict(cv, newx) is newx %*% coef(cv)
  expect_identical(predict(cv, f$x[1:5, ]), predict(cv$fit, f$x[1:5, ], s = cv$lambda_1se))
  expect_equal(drop(predict(cv, f$x)), drop(as.matrix(f$x %*% coef(cv))), tolerance = 1e-14)
  expect_identical(predict(cv, "lambda_min", f$x[1:5, ], type = "risk"),
                   predict(cv$fit, f$x[1:5, ], s = cv$lambda_min, type = "risk"))
  expect_identical(predict(cv, newx = f$x[1:5, ], type = "response"),
                   predict(cv, newx = f$x[1:5, ], type = "risk"))
  expect_identical(predict(cv, type = "survival", times = c(5, 10)),
                   predict(cv$fit, s = cv$lambda_1se, type = "survival", times = c(5, 10)))
  sf <- survfit(cv, newx = f$x[1:3, ])
  ref <- survfit(cv$fit, newx = f$x[1:3, ], s = cv$lambda_1se)
  expect_identical(sf$surv, ref$surv)
  expect_identical(survfit(cv, "lambda_min", f$x[1:3, ])$surv,
                   survfit(cv$fit, f$x[1:3, ], s = cv$lambda_min)$surv)
  sm <- summary(cv)
  expect_s3_class(sm, "summary.velkan")
  expect_identical(sm$coefficients, summary(cv$fit, s = cv$lambda_1se)$coefficients)
  expect_identical(c(sm$cvm, sm$cvsd), c(cv$cvm, cv$cvsd)[cv$index[["1se"]] + c(0, 20)])
  expect_output(print(sm), sprintf("Partial-likelihood deviance %s at lambda_1se",
                                   format(cv$cvm[cv$index[["1se"]]], digits = 4)))
  expect_output(print(summary(cv, "lambda_min")), "Non-zero coefficients at s =")
  for (case in list(list("lambda.min", "'s' must be \"lambda_1se\", \"lambda_min\" or penalty levels, not \"lambda.min\""),
                    list(NULL, "'s' must be .* not NULL"),
                    list(list(1), "'s' must be .* not of class list")))
    expect_error(coef(cv, s = case[[1]]), case[[2]])
  expect_error(predict(cv, f$x[1:2, ], newx = f$x[1:2, ]), "'s' must be a penalty level: new data go in 'newx'")
  expect_error(summary(cv, s = c(0.1, 0.05)), "'s' must be a single penalty level")
})

test_that("bad folds, fold counts, measures and arguments get clear errors", {
  f <- cv_fixture(N = 40)
  few <- f$status
  few[] <- 0
  few[1:3] <- 1
  cases <- list(
    list(list(nfolds = 2), "'nfolds' must be a whole number of at least 3"),
    list(list(nfolds = 4.5), "'nfolds' must be a whole number"),
    list(list(nfolds = NA), "'nfolds' must be"),
    list(list(nfolds = sum(f$status) + 1), "'nfolds' is \\d+ but there are only \\d+ events"),
    list(list(foldid = f$foldid[-1]), "'foldid' must hold one fold number per observation \\(40\\), not 39"),
    list(list(foldid = as.character(f$foldid)), "'foldid' must be a numeric vector of fold labels, not character"),
    list(list(foldid = factor(f$foldid)), "'foldid' must be a numeric vector of fold labels, not factor"),
    list(list(keep = NA), "'keep' must be TRUE or FALSE"),
    list(list(foldid = rep_len(1:2, 40)), "'foldid' must define at least 3 folds, not 2"),
    list(list(foldid = replace(f$foldid, 3, NA)), "'foldid' must hold whole numbers"),
    list(list(foldid = f$foldid + 0.5), "'foldid' must hold whole numbers"),
    list(list(foldid = replace(f$foldid, f$status == 1 & f$foldid == 2, 5)),
         "'foldid' must give every fold at least one event; without events: 2"),
    list(list(type_measure = "AUC"), "'type_measure' must be one of \"deviance\", \"C\", \"auc\", \"brier\", \"ibs\", not \"AUC\""),
    list(list(type_measure = "auc"), "'times' must be given for type_measure = \"auc\""),
    list(list(type_measure = "ibs", times = 5), "'times' must hold at least two times"),
    list(list(type_measure = "brier", times = c(5, 2)), "'times' must be increasing"),
    list(list(type_measure = "brier", times = -1), "'times' must hold positive, finite times"),
    list(list(times = 5), "'times' is only used by type_measure"),
    list(list(type_measure = c("C", "deviance")), "'type_measure' must be"),
    list(list(nlambdas = 10), "unknown argument 'nlambdas'; the fitting arguments are those of velkan"),
    list(list(10), "must be named fitting arguments"),
    list(list(alpha = 1.5), "'alpha' must be numbers in \\[0, 1\\]"))
  for (case in cases)
    expect_error(do.call(cv_velkan, c(list(f$x, f$y), case[[1]])), case[[2]])
  expect_error(cv_velkan(f$x, survival::Surv(f$time, few), nfolds = 4),
               "'nfolds' is 4 but there are only 3 events")
})

test_that("the print of several alpha shows each alpha's best score, told apart", {
  d <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
  x <- as.matrix(d[, -(1:2)])
  y <- survival::Surv(d$time, d$status == 2)
  set.seed(1)
  cv2 <- cv_velkan(x, y, nfolds = 5, alpha = c(0.2, 1))
  best <- vapply(cv2$curves, function(cv) cv$cvm[cv$index[["min"]]], 0)
  expect_gt(abs(diff(best)), 0)
  out <- capture.output(print(cv2))
  rows <- grep("^ +(0\\.2|1\\.0) ", out, value = TRUE)
  shown <- as.numeric(sub(".* ", "", rows))
  expect_length(unique(shown), 2L)
  expect_equal(shown, unname(best), tolerance = 1e-4)
})

test_that("rows outside the layout of all the data get their out-of-fold predictors too", {
  # The first rows are censored before any event and one row has weight
  # zero: no likelihood reads them, but they are held out by a fold, which
  # predicts them from its coefficients.
  set.seed(31)
  N <- 60
  x <- matrix(rnorm(N * 4, mean = 1), N, 4, dimnames = list(NULL, paste0("v", 1:4)))
  y <- survival::Surv(1:N + 0.5 * (x[, 1] > 1), c(0, 0, 0, rbinom(N - 3, 1, 0.7)))
  w <- c(0, runif(N - 1, 0.5, 2))
  foldid <- rep_len(1:4, N)
  for (std in c(TRUE, FALSE)) {
    cv <- cv_velkan(x, y, weights = w, foldid = foldid, keep = TRUE, nlambda = 8,
                    standardize = std)
    for (k in 1:4) {
      tr <- foldid != k
      fit <- velkan(x[tr, ], y[tr], weights = w[tr], lambda = cv$lambda, standardize = std)
      expect_equal(cv$fit_preval[!tr, ], as.matrix(x[!tr, ] %*% fit$beta), tolerance = 1e-9,
                   ignore_attr = TRUE, label = sprintf("fold %d, standardize = %s", k, std))
    }
  }
})
