# The design of a whole-sample fit: one native pass over the columns of x
# that checks it, finds the constant columns and writes the standardised copy
# in the row order the path reads; and the fit, which keeps x instead of its
# training linear predictors.

test_that("the design pass is scaleC's standardisation and R's column means, bit for bit, in any row order and on any number of threads", {
  # odd and even n put the columns of scaleC's copy on either alignment; the
  # two larger shapes are shared between threads
  shapes <- list(c(7, 5), c(100, 9), c(1001, 130), c(9000, 13))
  for (shape in shapes) {
    n <- shape[1]
    p <- shape[2]
    set.seed(n)
    x <- matrix(rnorm(n * p, 3, 10), n, p)
    x[, 2] <- 0.1
    x[, p] <- round(x[, p] / 10)
    const <- apply(x, 2, function(v) min(v) == max(v))
    std <- raw <- x
    std[, !const] <- vk("scaleC", x[, !const])$x
    std[, const] <- raw[, const] <- 0
    rows <- sample(n, n - 3)
    for (threads in c(1, 4)) {
      old <- velkan_threads(threads)
      d <- vk("designC", x, rows, 1L)
      u <- vk("designC", x, rows, 0L)
      velkan_threads(old)
      label <- sprintf("%d x %d on %d threads", n, p, threads)
      expect_identical(d$x, std[rows, ], label = label)
      expect_identical(d$constant == 1L, const, label = label)
      expect_identical(d$center[!const], colMeans(x[, !const]), label = label)
      expect_identical(d$scale[!const], vk("scaleC", x[, !const])$sd, label = label)
      expect_identical(c(d$center[const], d$scale[const]), rep(c(0, 1), each = sum(const)))
      expect_identical(u$x, raw[rows, ], label = label)
      expect_identical(c(u$center, u$scale), rep(c(0, 1), each = p))
    }
  }
  x <- matrix(1, 3, 2)
  expect_error(vk("designC", x, c(1L, 4L), 1L), "rows\\[2\\] is 4 but row indices must lie in 1 ... 3")
  expect_identical(vk("designC", x, integer(0), 0L)$nonfinite, 0L)
  expect_identical(vk("designC", replace(x, 2, Inf), integer(0), 0L)$nonfinite, 2L)
  # a NaN is reported before an infinite value, wherever the two are
  expect_identical(vk("designC", replace(x, c(2, 6), c(Inf, NaN)), integer(0), 0L)$nonfinite, 1L)
})

test_that("a fit reads a named double matrix without copying it and computes its training linear predictors when asked", {
  set.seed(4)
  n <- 300
  x <- matrix(rnorm(n * 6), n, 6, dimnames = list(NULL, paste0("c", 1:6)))
  y <- survival::Surv(rexp(n, exp(x[, 1])), rbinom(n, 1, 0.8))
  if (capabilities("profmem")) {
    tracemem(x)
    copies <- utils::capture.output(fit <- velkan(x, y, nlambda = 20))
    untracemem(x)
    expect_identical(copies, character(0))
  } else {
    fit <- velkan(x, y, nlambda = 20)
  }
  expect_false("linear_predictors" %in% names(unclass(fit)))
  eta <- x %*% as.matrix(fit$beta)
  expect_equal(unname(fitted(fit)), unname(eta), tolerance = 1e-13)
  expect_null(fit$linear_predictors)
  expect_equal(predict(fit, s = fit$lambda[c(4, 9)]), predict(fit, x, s = fit$lambda[c(4, 9)]),
               ignore_attr = TRUE, tolerance = 1e-13)
  # a fit saved by a version that stored the linear predictors still predicts
  legacy <- unclass(fit)
  legacy$x <- NULL
  legacy$linear_predictors <- unname(eta)
  class(legacy) <- "velkan"
  expect_equal(predict(legacy, s = 0.03), predict(fit, s = 0.03), tolerance = 1e-13)
  expect_equal(survfit(legacy, s = 0.03)$surv, survfit(fit, s = 0.03)$surv, tolerance = 1e-13)
})
