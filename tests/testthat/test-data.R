# The data preparation shared by every fitting function: the per-row
# settings (weights, offset, strata, (start, stop] data, ties, subjects) as
# the fits read them, names matched by name, and a clear error for each
# malformed input.

test_that("prepare_data() reads the per-row settings and stratifySurv() responses", {
  u <- lung_user()
  n <- nrow(u$x)
  prep <- Velkan:::prepare_data
  centre <- rep(c("b", "a", "c"), length.out = n)
  plain <- prep(u$x, u$y)
  for (f in c("start", "weights", "offset", "strata", "id")) expect_null(plain[[f]], label = f)
  expect_identical(plain$ties, "breslow")
  # weights all 1 and a zero offset change nothing: the plain fit
  expect_null(prep(u$x, u$y, weights = rep(1, n), offset = numeric(n))$weights)
  expect_null(prep(u$x, u$y, offset = numeric(n))$offset)
  d <- prep(u$x, u$y, weights = seq_len(n) / n, offset = rep(0.5, n), strata = centre,
            ties = "efron", id = seq_len(n))
  expect_identical(d$strata, structure(match(centre, c("a", "b", "c")), levels = c("a", "b", "c")))
  expect_identical(d$ties, "efron")
  expect_equal(d$weights, seq_len(n) / n)
  # glmnet's stratified response carries the same strata
  skip_if_not_installed("glmnet")
  g <- prep(u$x, glmnet::stratifySurv(u$y, centre))
  expect_identical(g$strata, d$strata)
  expect_identical(c(g$time, g$status), c(u$time, u$status))
  # (start, stop] data as a Surv object or a named data frame in any order
  start <- pmax(0, u$time - 100)
  cs <- prep(u$x, Surv(start, u$time, u$status))
  expect_identical(cs$start, start)
  expect_identical(cs$time, as.numeric(u$time))
  df <- prep(u$x, data.frame(status = u$status, stop = u$time, start = start))
  expect_identical(df[c("start", "time", "status")], cs[c("start", "time", "status")])
  swapped <- prep(u$x, data.frame(status = u$status, time = u$time))
  expect_identical(swapped[c("time", "status")], plain[c("time", "status")])
})

test_that("named per-covariate arguments are matched to the columns of x by name", {
  u <- lung_user()
  p <- ncol(u$x)
  pf <- stats::setNames(c(0.5, rep(1, p - 1)), colnames(u$x))
  rev_pf <- rev(pf)
  a <- velkan(u$x, u$y, penalty_factor = pf, nlambda = 10)
  expect_identical(velkan(u$x, u$y, penalty_factor = rev_pf, nlambda = 10)$beta, a$beta)
  adj <- matrix(0, p, p, dimnames = list(colnames(u$x), colnames(u$x)))
  adj["age", "sex"] <- adj["sex", "age"] <- 1
  adj["ph.ecog", "wt.loss"] <- adj["wt.loss", "ph.ecog"] <- 1
  perm <- c(3, 1, 7, 2, 5, 4, 6)
  n1 <- velkan(u$x, u$y, alpha = 0.5, network = adj, nlambda = 10)
  n2 <- velkan(u$x, u$y, alpha = 0.5, network = adj[perm, perm], nlambda = 10)
  expect_identical(n2$beta, n1$beta)
  sparse <- Matrix::Matrix(adj[perm, perm], sparse = TRUE)
  expect_equal(velkan(u$x, u$y, alpha = 0.5, network = sparse, nlambda = 10)$beta, n1$beta,
               tolerance = 1e-12)
  # generated names never repeat a given one
  x <- u$x
  colnames(x) <- c("V2", "", "a", "", "V4", "b", NA)
  expect_identical(colnames(Velkan:::prepare_x(x)), c("V2", "V2.1", "a", "V4.1", "V4", "b", "V7"))
})

test_that("each malformed per-row setting gets its own error naming the argument", {
  u <- lung_user()
  x <- u$x; y <- u$y; n <- nrow(x); p <- ncol(x)
  set_at <- function(v, value = NA, i = 3) { v[i] <- value; v }
  w <- rep(1, n)
  st <- rep(1:2, length.out = n)
  start <- pmax(0, u$time - 50)
  pf <- stats::setNames(rep(1, p), colnames(x))
  # Surv() itself warns of stop times not after their start, and makes them NA
  empty <- suppressWarnings(Surv(u$time, u$time, u$status))
  cases <- list(
    list(quote(velkan(x, y, weights = set_at(w, -1))), "'weights' must not be negative"),
    list(quote(velkan(x, y, weights = set_at(w, NA))), "'weights' must not contain missing"),
    list(quote(velkan(x, y, weights = set_at(w, Inf))), "'weights' must be finite"),
    list(quote(velkan(x, y, weights = 0 * w)), "'weights' must not all be zero"),
    list(quote(velkan(x, y, weights = w[-1])), "'weights' must hold one weight per observation \\(168\\), not 167"),
    list(quote(velkan(x, y, weights = as.character(w))), "'weights' must be numeric, not character"),
    list(quote(velkan(x, y, weights = ifelse(u$status == 1, 0, 1))), "'y' must hold at least two events of positive weight, not 0"),
    list(quote(velkan(x, y, offset = w[-1])), "'offset' must hold one value per observation \\(168\\), not 167"),
    list(quote(velkan(x, y, offset = set_at(w, NaN))), "'offset' must not contain missing"),
    list(quote(velkan(x, y, offset = set_at(w, Inf))), "'offset' must be finite"),
    list(quote(velkan(x, y, strata = set_at(st, NA))), "'strata' must not contain missing"),
    list(quote(velkan(x, y, strata = st[-1])), "'strata' must hold one value per observation \\(168\\), not 167"),
    list(quote(velkan(x, y, strata = cbind(st, st))), "'strata' must be a factor or a vector"),
    list(quote(velkan(x, glmnet::stratifySurv(y, st), strata = st)), "'strata' is given twice"),
    list(quote(velkan(x, y, ties = "exact")), "'ties' must be one of \"breslow\", \"efron\""),
    list(quote(velkan(x, empty)), "'y' must not contain missing"),
    list(quote(velkan(x, cbind(start = u$time + 1, stop = u$time, status = u$status))), "'y' must have start < stop in every row; not in row 1"),
    list(quote(velkan(x, data.frame(futime = u$time, status = u$status))), "'y' has columns \"futime\", \"status\": name them time and status"),
    list(quote(velkan(x, y, id = set_at(seq_len(n), NA))), "'id' must not contain missing"),
    list(quote(velkan(x, y, id = 1:3)), "'id' must hold one value per observation"),
    # (a subject may have rows in several strata; within one they must not overlap)
    list(quote(velkan(x, Surv(start, u$time, u$status), id = rep(1:2, n / 2), strata = rep(1:2, each = n / 2))), "'id' has overlapping \\(start, stop\\] intervals for subject 1"),
    list(quote(velkan(x, Surv(start, u$time, u$status), id = rep(1, n))), "'id' has overlapping \\(start, stop\\] intervals for subject 1"),
    list(quote(velkan(x, y, penalty_factor = stats::setNames(rep(1, p), c("a", colnames(x)[-1])))), "'penalty_factor' has names that are not those of the columns of x: a, age"),
    list(quote(velkan(x, y, penalty_factor = stats::setNames(rep(1, p), rep("age", p)))), "'penalty_factor' has names that are not those"),
    list(quote(velkan(x, y, alpha = 0.5, network = matrix(0, p, p, dimnames = list(letters[1:p], letters[1:p])))), "'network' has names that are not those of the columns of x"),
    list(quote(velkan(x, y, lamda = 0.1)), "velkan\\(\\) does not use the argument 'lamda'"))
  if (!requireNamespace("glmnet", quietly = TRUE)) cases <- cases[-14]
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]], width.cutoff = 500L))
})
