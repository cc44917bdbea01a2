# The independent tasks under a batch-scheduler backend: cross-validation
# and stability selection run as batchtools jobs in other R processes give
# the sequential results.

test_that("cv_velkan() and velkan_stability() under batchtools_local equal the sequential run", {
  skip_if_not_installed("future.batchtools")
  f <- cv_fixture(N = 60)
  run_all <- function() {
    set.seed(7)
    cv <- cv_velkan(f$x, f$y, nfolds = 4, nlambda = 10, type_measure = "auc", times = c(5, 15))
    st <- velkan_stability(f$x, f$y, B = 4, nlambda = 10)
    list(cv = cv[c("cvm", "cvsd", "foldid", "lambda_min")], st = st[c("prob", "subsamples")])
  }
  sequential <- run_all()
  # the job registries go to a temporary directory, not the working one
  old_opts <- options(future.cache.path = tempfile("velkan-batchtools"))
  old_plan <- future::plan(future.batchtools::batchtools_local)
  on.exit({
    future::plan(old_plan)
    unlink(getOption("future.cache.path"), recursive = TRUE)
    options(old_opts)
  })
  expect_equal(run_all(), sequential, tolerance = 1e-15)
})
