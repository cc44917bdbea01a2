test_that("velkan_groups sorts by time, events first at ties, and cuts groups of tied times", {
  time <- c(5, 2, 5, 7, 2, 5)
  status <- c(0, 1, 1, 1, 0, 1)
  g <- velkan_groups(time, status)
  expect_identical(time[g$order], c(2, 2, 5, 5, 5, 7))
  expect_identical(g$status, c(1, 0, 1, 1, 0, 1))
  expect_identical(g$nobs, c(2L, 3L, 1L))
  expect_identical(g$nevent, c(1L, 2L, 1L))
  expect_identical(g$gstart, c(1L, 3L, 6L))
  expect_identical(g$ngroup, 3L)
  # the layout gives coxph's Breslow likelihood on real data (see the
  # likelihood tests); censored-only groups keep their place in time
  g <- velkan_groups(c(1, 3, 2), c(0, 0, 1))
  expect_identical(g$nevent, c(0L, 1L, 0L))
  expect_error(velkan_groups(1:3, c(1, 0)), "same length")
  expect_error(velkan_groups(c(1, NA), c(1, 0)), "missing")
  expect_error(velkan_groups(1:2, c(1, 2)), "1 for an event")
})
