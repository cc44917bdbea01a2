# Breslow log partial likelihood straight from its definition: every event
# against the sum of exp(eta) over everyone still at risk at its time.
breslow_ll <- function(time, status, eta) {
  sum(vapply(which(status == 1), function(i) eta[i] - log(sum(exp(eta[time >= time[i]]))), 0))
}

test_that("pletaCm is the Breslow log partial likelihood of coxph, in both modes", {
  d <- lung_data()
  set.seed(3)
  for (beta in list(rep(0, d$p), rnorm(d$p, sd = 0.3))) {
    eta <- drop(d$x %*% beta)
    ref <- coxph_loglik(d, beta)
    expect_equal(pleta(d, eta, ifast = 0L), ref, tolerance = 1e-10)
    expect_equal(pleta(d, eta, ifast = 1L), ref, tolerance = 1e-10)
  }
})

test_that("small layouts agree with the definition: one group, ties, a group without events", {
  cases <- list(
    one_group = list(time = rep(1, 4), status = c(1, 1, 0, 1), eta = c(0.3, -1, 2, 0.5)),
    ties      = list(time = c(1, 1, 2, 3, 3, 3), status = c(1, 1, 0, 1, 1, 0), eta = c(1, -1, 0.5, 0, 2, -0.3)),
    censored_first = list(time = c(0.5, 1, 2, 2), status = c(0, 1, 1, 0), eta = c(3, 0.2, -0.4, 1))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    d <- surv_data(cs$time, cs$status, matrix(0, length(cs$time), 1))
    eta <- cs$eta[d$order]
    ref <- breslow_ll(d$time, d$status, eta)
    for (ifast in 0:1) expect_equal(pleta(d, eta, ifast), ref, tolerance = 1e-12, label = nm)
  }
  # the single group: sum of the events' eta minus d log sum exp(eta)
  eta <- c(0.3, -1, 2, 0.5)
  d <- surv_data(rep(1, 4), c(1, 1, 0, 1), matrix(0, 4, 1))
  expect_equal(pleta(d, eta[d$order]), 0.3 - 1 + 0.5 - 3 * log(sum(exp(eta))))
})

test_that("the worked three-observation example gives -log 6 and its derivative pieces", {
  shim <- likelihood_shim()
  d <- list(nobs = c(1L, 2L), nevent = c(1L, 1L), gstart = c(1L, 2L), ngroup = 2L, status = c(1, 1, 0))
  for (ifast in 0:1) {
    expect_equal(pleta(d, c(0, 0, 0), ifast), -log(6))
    r <- shim(d, c(0, 0, 0), ifast)
    expect_equal(r$value, -log(6))
    expect_equal(r$grad, c(2 / 3, 1 / 6, -5 / 6))
    expect_equal(r$w, c(2 / 9, 17 / 36, 17 / 36))
    expect_identical(r$itwo, 0L)
  }
})

test_that("the derivative pieces are the finite-difference gradient and curvature", {
  shim <- likelihood_shim()
  d <- lung_data()
  set.seed(7)
  eta <- drop(d$x %*% rnorm(d$p, sd = 0.3))
  ll <- function(e) pleta(d, e)
  h <- 1e-4
  for (ifast in 0:1) {
    r <- shim(d, eta, ifast)
    for (k in c(1, 2, 40, 97, d$N - 1, d$N)) {
      up <- eta; up[k] <- up[k] + h
      dn <- eta; dn[k] <- dn[k] - h
      expect_equal(r$grad[k], (ll(up) - ll(dn)) / (2 * h), tolerance = 1e-6)
      # w is minus the derivative of grad[k] along eta[k]
      slope <- (shim(d, up, ifast)$grad[k] - shim(d, dn, ifast)$grad[k]) / (2 * h)
      expect_equal(r$w[k], -slope, tolerance = 1e-6)
    }
  }
  # both modes give the same pieces up to rounding
  expect_equal(shim(d, eta, 1L)$grad, shim(d, eta, 0L)$grad, tolerance = 1e-12)
  expect_equal(shim(d, eta, 1L)$w, shim(d, eta, 0L)$w, tolerance = 1e-12)
})

test_that("no groups: the likelihood is 0, nothing is written, the flag stays", {
  shim <- likelihood_shim()
  d <- list(nobs = integer(), nevent = integer(), gstart = integer(), ngroup = 0L, status = c(1, 0))
  for (ifast in 0:1) {
    expect_identical(pleta(d, c(1, 2), ifast), 0)
    r <- shim(d, c(1, 2), ifast, fill = -7)
    expect_identical(r$grad, c(-7, -7))
    expect_identical(r$w, c(-7, -7))
    expect_identical(r$itwo, 0L)
  }
})

test_that("a running sum that cancels raises itwo, and the next call runs two-pass", {
  shim <- likelihood_shim()
  # exp(40) swallows the later risk sets: once the first group leaves, the
  # running total is exactly 0.
  d <- list(nobs = c(1L, 1L, 1L), nevent = c(1L, 1L, 1L), gstart = 1:3, ngroup = 3L,
            status = c(1, 1, 1))
  eta <- c(40, 0, 0)
  two_pass <- 40 - log(exp(40) + 2) - log(2)
  expect_equal(pleta(d, eta, ifast = 0L), two_pass)
  r <- shim(d, eta, ifast = 1L)
  expect_identical(r$itwo_pleta, 1L)                 # raised by the likelihood ...
  expect_false(is.finite(r$value))                   # ... whose value is still the running sum's
  expect_equal(r$grad, shim(d, eta, ifast = 0L)$grad) # the derivative call then ran two-pass
  expect_equal(pleta(d, eta, ifast = 1L, itwo = 1L), two_pass)
  # the derivative pieces alone also notice the cancellation
  expect_identical(shim(d, eta, ifast = 1L, only_derivatives = TRUE)$itwo, 1L)
  # a zero curvature before the first event is no cancellation
  early <- list(nobs = c(1L, 2L), nevent = c(0L, 1L), gstart = c(1L, 2L), ngroup = 2L,
                status = c(0, 1, 0))
  r <- shim(early, c(0, 0, 0), ifast = 1L)
  expect_identical(r$w[1], 0)
  expect_identical(c(r$itwo_pleta, r$itwo), c(0L, 0L))
  # two-pass mode never raises the flag
  r0 <- shim(d, eta, ifast = 0L)
  expect_identical(c(r0$itwo_pleta, r0$itwo), c(0L, 0L))
})

test_that("a running total that cancels to exactly zero in the last risk set raises itwo", {
  # exp(40) + 1 is exp(40) in doubles: once the first group leaves, the last
  # risk set's running total is exactly 0, and no later group takes it below
  # (a test for a total below zero alone would miss it)
  shim <- likelihood_shim()
  d <- list(nobs = c(1L, 1L), nevent = c(1L, 1L), gstart = 1:2, ngroup = 2L, status = c(1, 1))
  eta <- c(40, 0)
  two_pass <- 40 - log(exp(40) + 1)
  expect_identical(pleta(d, eta, ifast = 0L), two_pass)
  r <- shim(d, eta, ifast = 1L)
  expect_identical(r$itwo_pleta, 1L)
  expect_identical(r$itwo, 1L)
  expect_equal(r$grad, shim(d, eta, ifast = 0L)$grad)
  alone <- shim(d, eta, ifast = 1L, only_derivatives = TRUE)
  expect_identical(alone$itwo, 1L)
  expect_identical(pleta(d, eta, ifast = 1L, itwo = 1L), two_pass)
})
