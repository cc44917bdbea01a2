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
  expect_output(expect_equal(print(st), st), "Stability selection: 6 subsamples of 0.6")
  # the plot: every covariate's path against log lambda, the stable ones
  # last (and named in the legend), the threshold and the smallest level
  calls <- drawn(plot(st))
  expect_identical(attr(calls, "value"), st)
  paths <- Filter(function(k) identical(k$args[[2]], "l"), calls_of(calls, "C_plotXY"))
  stable <- st$selection$selected
  order_drawn <- c(setdiff(rownames(st$prob), stable), stable)
  expect_length(paths, f$p)
  for (j in seq_len(f$p)) {
    expect_equal(paths[[j]]$args[[1]]$x, log(st$lambda), tolerance = 0)
    expect_equal(paths[[j]]$args[[1]]$y, unname(st$prob[order_drawn[j], ]), tolerance = 0)
  }
  lines <- calls_of(calls, "C_abline")
  expect_equal(lines[[1]]$args[[3]], st$selection$pi)
  expect_equal(lines[[2]]$args[[4]], log(st$selection$s))
  if (length(stable))
    expect_identical(unlist(lapply(calls_of(calls, "C_text"), function(k) k$args[[2]])), stable)
})

# Two covariates with effects and a third, correlated with their sum, whose
# effect is of the other sign: it enters the lasso path first, leaves it
# when the other two take over, and enters again with its own sign.
leaving_fixture <- function(n = 200, seed = 1) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  x3 <- (x1 + x2) / sqrt(2) + 0.4 * rnorm(n)
  x <- cbind(a = x1, b = x2, c = x3,
             matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("n", 1:3))))
  time <- rexp(n, exp(0.8 * x1 + 0.8 * x2 - 0.6 * x3))
  list(x = x, y = survival::Surv(time, rbinom(n, 1, 0.8)))
}

test_that("q counts every covariate selected at some level of Lambda, also one that left again", {
  d <- leaving_fixture()
  set.seed(1)
  st <- velkan_stability(d$x, d$y, B = 10, nlambda = 40)
  sel <- lapply(st$subsamples, function(rows)
    as.matrix(velkan(d$x[rows, ], d$y[rows], lambda = st$lambda)$beta != 0))
  # covariates do leave the path on these subsamples ...
  left <- vapply(sel, function(m) sum(apply(m, 1, function(v) any(diff(v) < 0))), numeric(1))
  expect_gt(sum(left), 0)
  # ... and still count in q, the mean size of the union over the top levels
  union_size <- function(m, l) sum(rowSums(m[, seq_len(l), drop = FALSE]) > 0)
  by_hand <- vapply(seq_along(st$lambda), function(l)
    mean(vapply(sel, union_size, numeric(1), l = l)), numeric(1))
  expect_equal(st$q, by_hand, tolerance = 1e-15)
  per_level <- colMeans(t(vapply(sel, colSums, numeric(length(st$lambda)))))
  expect_true(any(st$q > per_level))
  expect_false(is.unsorted(st$q))
  # the bound of the stable set reads q at its smallest level
  ss <- stable_set(st, pi = 0.7, s = st$lambda[12])
  expect_equal(ss$q, by_hand[12])
  expect_equal(ss$bound, by_hand[12]^2 / (0.4 * 6))
})

test_that("the complementary-pairs bound is Shah and Samworth's at a threshold the probabilities take", {
  f <- cv_fixture(N = 120, p = 20)
  top <- velkan(f$x, f$y, nlambda = 1)$lambda
  set.seed(7)
  st <- velkan_stability(f$x, f$y, B = 20,
                         lambda = top * exp(seq(log(3), log(0.1), length.out = 20)))
  npairs <- 10
  # Shah and Samworth (2013), equation 8, for B pairs and theta = q / p
  shah_samworth <- function(tau, q, p, B) {
    theta <- q / p
    if (tau <= min(1 / 2 + theta^2, 1 / 2 + 1 / (2 * B) + 3 * theta^2 / 4)) return(NA_real_)
    C <- if (tau <= 3 / 4) 1 / (2 * (2 * tau - 1 - 1 / (2 * B)))
         else 4 * (1 - tau + 1 / (2 * B)) / (1 + 1 / B)
    C * q^2 / p
  }
  top <- 7L
  low <- 12L
  expect_lt(st$q[top] / 20, 0.1)       # small theta: the bound holds from just above 1/2
  expect_gt(st$q[low] / 20, 0.3)       # large theta: it holds only for larger thresholds
  # pi and the multiple of 1/20 that selects the same covariates
  cases <- data.frame(pi = c(0.501, 0.52, 0.55, 0.6, 0.74, 0.75, 0.76, 0.9, 0.96, 1),
                      tau = c(0.55, 0.55, 0.55, 0.6, 0.75, 0.75, 0.8, 0.9, 1, 1))
  for (i in seq_len(nrow(cases))) for (l in c(top, low)) {
    pi <- cases$pi[i]
    label <- sprintf("pi = %g, level %d", pi, l)
    ss <- stable_set(st, pi = pi, s = st$lambda[l])
    expect_identical(ss$selected, stable_set(st, pi = cases$tau[i], s = st$lambda[l])$selected,
                     label = label)
    expected <- shah_samworth(cases$tau[i], st$q[l], 20, npairs)
    expect_equal(ss$bound_pairs, expected, tolerance = 1e-14, label = label)
    if (!is.na(ss$bound_pairs)) expect_gt(ss$bound_pairs, 0, label = label)
    expect_equal(ss$bound, st$q[l]^2 / ((2 * pi - 1) * 20), label = label)
  }
  # near 1/2 at the top levels: defined and positive (the threshold itself
  # would make the denominator 2 pi - 1 - 1/20 negative)
  near <- stable_set(st, pi = 0.52, s = st$lambda[top])
  expect_gt(near$bound_pairs, 0)
  shown <- capture.output(print(modifyList(st, list(selection = near))))
  expect_true(any(grepl("false selections at most [0-9.]+ \\([0-9.]+ for complementary pairs",
                        shown)))
  expect_true(is.na(stable_set(st, pi = 0.6, s = st$lambda[low])$bound_pairs))
})

test_that("the formula method takes velkan()'s arguments and fits rows of the model frame", {
  d <- survival::cgd
  set.seed(9)
  d$w <- runif(nrow(d), 0.5, 2)
  d$off <- rnorm(nrow(d), sd = 0.1)
  d$age[c(5, 40)] <- NA
  f <- survival::Surv(tstart, tstop, status) ~ treat + age + sex + inherit + steroids +
    propylac + strata(hos.cat) + offset(off)
  set.seed(10)
  st <- velkan_stability(f, data = d, weights = w, id = id, subset = height > 80,
                         B = 6, nlambda = 15, alpha = 0.8)
  # the model frame by hand: the subset, then the rows without missing values
  keep <- which(d$height > 80 & !is.na(d$age))
  fr <- d[keep, ]
  x <- stats::model.matrix(~ treat + age + sex + inherit + steroids + propylac, fr)[, -1]
  y <- survival::Surv(fr$tstart, fr$tstop, fr$status)
  full <- velkan(x, y, weights = fr$w, offset = fr$off, strata = fr$hos.cat, id = fr$id,
                 nlambda = 15, alpha = 0.8)
  expect_equal(st$lambda, full$lambda, tolerance = 1e-15)
  expect_equal(st$fit$beta, full$beta, tolerance = 1e-15, ignore_attr = TRUE)
  expect_identical(st$fit$call[[1]], as.name("velkan"))
  expect_null(st$fit$call$B)
  sel <- lapply(st$subsamples, function(r) {
    as.matrix(velkan(x[r, ], y[r, ], weights = fr$w[r], offset = fr$off[r],
                     strata = fr$hos.cat[r], id = fr$id[r], lambda = st$lambda,
                     alpha = 0.8)$beta != 0)
  })
  expect_equal(st$prob, Reduce(`+`, sel) / 6, ignore_attr = TRUE)
  # subjects are drawn whole, and the halves of a pair share none
  for (r in st$subsamples)
    expect_identical(as.vector(table(fr$id[r])),
                     as.vector(table(fr$id)[as.character(sort(unique(fr$id[r])))]))
  for (k in 1:3)
    expect_length(intersect(fr$id[st$subsamples[[2 * k - 1]]], fr$id[st$subsamples[[2 * k]]]), 0)

  # a factor level that a subsample lacks keeps its column there
  g <- data.frame(cv_fixture(N = 80)$x, time = cv_fixture(N = 80)$time,
                  status = cv_fixture(N = 80)$status)
  g$grp <- factor(c("rare", rep(c("a", "b"), length.out = 79)))
  set.seed(11)
  sg <- velkan_stability(survival::Surv(time, status) ~ g1 + g2 + grp, data = g, B = 4,
                         nlambda = 8)
  expect_identical(rownames(sg$prob), c("g1", "g2", "grpb", "grprare"))
  expect_true(any(vapply(sg$subsamples, function(r) !1L %in% r, logical(1))))

  cases <- list(
    list(quote(velkan_stability(f, data = d, offset = d$off, B = 4)),
         "takes 'offset' from the formula and 'data'"),
    list(quote(velkan_stability(f, data = d, y = 1, B = 4)), "takes 'y' from the formula"),
    list(quote(velkan_stability(f, data = d, nlambdas = 5, B = 4)),
         "unknown argument 'nlambdas'"),
    list(quote(velkan_stability(f, data = as.list(d), B = 4)), "'data' must be a data frame"),
    list(quote(velkan_stability(f, data = d, id = id, B = 5)),
         "'B' must be even with complementary pairs"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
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
