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
