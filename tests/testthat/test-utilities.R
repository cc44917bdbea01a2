test_that("softC shrinks towards zero and gives +0 at ties and NaN", {
  cases <- list(
    list(3, 1, 2), list(-3, 1, -2), list(1, 1, 0), list(-1, 1, 0), list(0.5, 1, 0),
    list(-0.5, 1, 0), list(2, -1, 3), list(-2, -1, -3), list(0, -1, 1), list(NaN, 1, 0),
    list(1, NaN, 0), list(Inf, 1, Inf)
  )
  for (cs in cases) {
    got <- vk("softC", cs[[1]], cs[[2]])
    expect_identical(got, cs[[3]], label = sprintf("softC(%s, %s)", cs[[1]], cs[[2]]))
    if (got == 0) expect_identical(1 / got, Inf)   # positive zero
  }
})

test_that("scaleC centres and scales with divisor N and reports the sd", {
  set.seed(2)
  x <- matrix(rnorm(40), 10, 4)
  r <- vk("scaleC", x)
  expect_named(r, c("x", "sd"))
  sdn <- apply(x, 2, function(v) sqrt(mean((v - mean(v))^2)))
  expect_equal(r$sd, sdn)
  expect_equal(r$x, sweep(sweep(x, 2, colMeans(x)), 2, sdn, "/"))
  expect_identical(dim(r$x), c(10L, 4L))
  # a constant column: sd 0 and NaN values
  r <- vk("scaleC", matrix(c(1, 3, 2, 2), 2))
  expect_identical(r$sd, c(1, 0))
  expect_identical(r$x[, 1], c(-1, 1))
  expect_true(all(is.nan(r$x[, 2])))
  # no columns, and a single row
  r <- vk("scaleC", matrix(0, 3, 0))
  expect_identical(dim(r$x), c(3L, 0L))
  expect_identical(r$sd, numeric())
  r <- vk("scaleC", matrix(c(1, 2, 3), 1))
  expect_identical(r$sd, c(0, 0, 0))
  expect_true(all(is.nan(r$x)))
  # a NaN spoils its own column only
  r <- vk("scaleC", cbind(c(1, NaN, 3), c(1, 2, 3)))
  expect_true(all(is.nan(r$x[, 1])) && is.nan(r$sd[1]))
  expect_equal(r$sd[2], sqrt(2 / 3))
})

test_that("max_lambdaC is the largest scaled gradient at zero", {
  d <- list(nobs = c(1L, 2L), nevent = c(1L, 1L), gstart = c(1L, 2L), ngroup = 2L,
            status = c(1, 1, 0), N = 3L)
  ml <- function(x, alpha = 1, w = rep(1, ncol(x)), nscale = 3L, dd = d)
    vk("max_lambdaC", x, dd$status, dd$N, dd$nobs, dd$nevent, dd$gstart, dd$ngroup,
       alpha, w, nscale)
  x1 <- matrix(c(1, 0, 0), 3)
  expect_equal(ml(x1), 2 / 9)
  x2 <- cbind(x1, c(0, 1, 1), c(0, 0, 1))
  base <- ml(x2)
  expect_equal(base, max(abs(c(2 / 3, 1 / 6 - 5 / 6, -5 / 6))) / 3)
  expect_equal(ml(x2, w = rep(2, 3)), base / 2)
  expect_equal(ml(x2, nscale = 6L), base / 2)
  expect_equal(ml(x2, alpha = 0.5), base * 2)
  # a zero weight with zero gradient is left out; with a non-zero gradient it wins
  expect_equal(ml(cbind(x1, 0), w = c(1, 0)), 2 / 9)
  expect_identical(ml(x2, w = c(1, 0, 1)), Inf)
  # no events: the gradient is zero
  none <- modifyList(d, list(nevent = c(0L, 0L), status = c(0, 0, 0)))
  expect_identical(ml(x2, dd = none), 0)
})

test_that("max_lambdaC matches the gradient of coxph at zero on real data", {
  d <- lung_data()
  fit <- survival::coxph(survival::Surv(d$time, d$status) ~ d$x, ties = "breslow",
                         init = rep(0, d$p), control = survival::coxph.control(iter.max = 0))
  score <- colSums(residuals(fit, type = "score"))
  w <- seq(0.5, 2, length.out = d$p)
  got <- vk("max_lambdaC", d$x, d$status, d$N, d$nobs, d$nevent, d$gstart, d$ngroup,
            0.7, w, d$N)
  expect_equal(got, max(abs(score) / (d$N * w * 0.7)), tolerance = 1e-10)
})
