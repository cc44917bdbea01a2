# Stability selection: the selection probabilities against velkan() on the
# same subsamples, the subsamples themselves, the stable set and its bounds,
# false selections under a null model, and the argument checks.

test_that("selection probabilities equal velkan() on the same subsamples", {
  f <- cv_fixture(N = 80)
  adj <- matrix(0, f$p, f$p)
  adj[cbind(1:(f$p - 1), 2:f$p)] <- 1
  adj <- adj + t(adj)
  cases <- list(list(label = "lasso, pairs", args = list(), pairs = TRUE, fraction = 0.5),
                list(label = "network, plain subsamples", args = list(alpha = 0.5, network = adj),
                     pairs = FALSE, fraction = 0.6))
  for (case in cases) {
    set.seed(3)
    st <- do.call(velkan_stability, c(list(f$x, f$y, B = 6, pairs = case$pairs,
                                           fraction = case$fraction, nlambda = 20), case$args))
    full <- do.call(velkan, c(list(f$x, f$y, nlambda = 20), case$args))
    expect_identical(st$lambda, full$lambda, label = case$label)
    sel <- lapply(st$subsamples, function(rows) {
      fit <- do.call(velkan, c(list(f$x[rows, ], f$y[rows], lambda = st$lambda), case$args))
      as.matrix(fit$beta != 0)
    })
    expect_equal(st$prob, Reduce(`+`, sel) / 6, ignore_attr = TRUE, label = case$label)
    ever <- lapply(sel, function(m) t(apply(m, 1, cummax)))
    expect_equal(st$q, unname(colMeans(t(vapply(ever, colSums, numeric(20))))), label = case$label)
    sizes <- lengths(st$subsamples)
    events <- vapply(st$subsamples, function(r) sum(f$status[r]), numeric(1))
    expect_true(all(events == floor(case$fraction * sum(f$status))), label = case$label)
    expect_true(all(sizes - events == floor(case$fraction * sum(1 - f$status))), label = case$label)
    if (case$pairs) for (k in 1:3)
      expect_length(intersect(st$subsamples[[2 * k - 1]], st$subsamples[[2 * k]]), 0)
  }

  # a formula on a data frame: the subsamples are rows of the data
  d <- data.frame(f$x, time = f$time, status = f$status,
                  grp = factor(rep_len(c("a", "b", "c"), f$N)))
  set.seed(4)
  sf <- velkan_stability(survival::Surv(time, status) ~ g1 + g2 + g3 + grp, d,
                         B = 4, nlambda = 12)
  sel <- lapply(sf$subsamples, function(rows) {
    fit <- velkan(survival::Surv(time, status) ~ g1 + g2 + g3 + grp, data = d[rows, ],
                  lambda = sf$lambda)
    as.matrix(fit$beta != 0)
  })
  expect_equal(sf$prob, Reduce(`+`, sel) / 4, ignore_attr = TRUE)
  expect_true(all(c("grpb", "grpc") %in% rownames(sf$prob)))

  # subjects drawn whole, in complementary pairs of halves of the subjects
  set.seed(5)
  id <- rep(seq_len(40), times = 3)[sample.int(120)]
  status <- as.numeric(id <= 16 & !duplicated(id))   # 16 subjects with an event
  draws <- draw_subject_subsamples(status, id, 4L, 0.5, TRUE)
  for (r in draws) {
    expect_true(all(table(id[r]) == 3))
    expect_equal(length(unique(id[r][status[r] == 1])), 8)
  }
  expect_length(intersect(draws[[1]], draws[[2]]), 0)
  expect_length(union(draws[[1]], draws[[2]]), 120)

  # the stable set and its bounds at a chosen level
  ss <- stable_set(st, pi = 0.6, s = st$lambda[8])
  mp <- apply(st$prob[, 1:8], 1, max)
  expect_setequal(ss$selected, names(mp)[mp >= 0.6])
  expect_equal(ss$bound, st$q[8]^2 / (0.2 * f$p))
  expect_true(is.na(ss$bound_pairs))
  # q picks the largest top set within it; by default the bound is at most 1
  expect_equal(stable_set(st, q = st$q[8])$s, st$lambda[max(which(st$q <= st$q[8]))])
  expect_lte(st$selection$bound, 1)
  expect_equal(print(st), st)
  expect_equal(plot(st), st)
})

test_that("under a null model the false selections stay within the bound on average", {
  # The full data's path starts where the full data select nothing; half
  # samples select more at that level, so the levels here start higher.
  reps <- 40
  res <- t(vapply(seq_len(reps), function(r) {
    set.seed(100 + r)
    n <- 100
    p <- 20
    x <- matrix(rnorm(n * p), n, p)
    y <- survival::Surv(rexp(n), rbinom(n, 1, 0.8))
    top <- velkan(x, y, nlambda = 1)$lambda
    st <- velkan_stability(x, y, B = 20, lambda = top * exp(seq(log(3), log(0.3), length.out = 15)),
                           pi = 0.6, q = 3)
    c(false = length(st$selection$selected), bound = st$selection$bound,
      pairs = st$selection$bound_pairs)
  }, numeric(3)))
  expect_lte(mean(res[, "false"]), mean(res[, "bound"]))
  expect_lte(mean(res[, "false"]), mean(res[, "pairs"]))
})

test_that("bad stability settings get clear errors", {
  f <- cv_fixture(N = 40)
  cases <- list(
    list(list(B = 5), "'B' must be even with complementary pairs"),
    list(list(B = 1), "'B' must be a single whole number"),
    list(list(fraction = 0.3), "'fraction' must be 0.5 with complementary pairs"),
    list(list(fraction = 1, pairs = FALSE), "'fraction' must be a single number in \\(0, 1\\)"),
    list(list(pairs = NA), "'pairs' must be TRUE or FALSE"),
    list(list(pi = 0.5), "'pi' must be a single number in \\(0.5, 1\\]"),
    list(list(nlambdas = 10), "unknown argument 'nlambdas'"),
    list(list(10), "must be named arguments of velkan"))
  for (case in cases)
    expect_error(do.call(velkan_stability, c(list(f$x, f$y), case[[1]])), case[[2]])
  set.seed(1)
  st <- velkan_stability(f$x, f$y, B = 4, nlambda = 10)
  expect_error(stable_set(st, s = 1e6), "'s' lies above every penalty level")
  expect_error(stable_set(st, s = 0.1, q = 2), "give 's' or 'q', not both")
})
