# velkan_threads(): the setting, and fits on enough observations for the
# passes to be shared between threads, which must not change a bit of any
# result (the block sums are added in the same order on any number of
# threads).  In a build without OpenMP the setting stays 1 and the
# comparisons hold trivially.

test_that("velkan_threads keeps one setting, reports the previous one and refuses nonsense", {
  old <- velkan_threads()
  on.exit(velkan_threads(old))
  expect_identical(old, 1L)
  expect_identical(velkan_threads(2), 1L)
  two <- if (vk_threads_available() > 1) 2L else 1L
  expect_identical(velkan_threads(), two)
  expect_identical(velkan_threads(1L), two)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf))
    expect_error(velkan_threads(bad), "whole number of at least 1")
  expect_identical(velkan_threads(), 1L)
})

# Every native fit on one simulated data set, as a function that runs them
# all again under the setting in force.
every_fit <- function(N, p, seed) {
  set.seed(seed)
  x <- 0.5 * rnorm(N) + matrix(rnorm(N * p), N, p)
  time <- rexp(N, exp(drop(x[, 1:4] %*% c(0.5, -0.4, 0.3, 0.3))))
  d <- surv_data(round(time, 3), rbinom(N, 1, 0.7), x)
  hold <- subset_data(d, seq(1, N, by = 3))
  lambda <- lambda_max(d, 0.7) * 0.7^(0:9)
  net <- network(outer(1:p, 1:p, function(i, j) as.numeric(abs(i - j) == 1)))
  kw <- exp(-d$x[, 2]^2 / 2)
  lap <- graph_matrices(outer(1:p, 1:p, function(i, j) as.numeric(abs(i - j) == 1)))
  function() list(
    en = en_path(d, lambda, alpha = 0.7, thresh = 1e-9),
    en_fast = en_path(d, lambda, alpha = 0.7, thresh = 1e-9, ifast = 1L),
    net = net_path(d, net, lambda, alpha = 0.7, thresh = 1e-9),
    cv = vk("cvdurmelC", d$x, d$status, 0.7, lambda, length(lambda), rep(1, p), d$N, d$nobs,
            d$nevent, d$gstart, d$ngroup, p, d$N, 1e-9, 1000L, 0L, hold$x, hold$N,
            hold$nobs, hold$nevent, hold$gstart, hold$ngroup),
    top = lambda_max(d, 0.7),
    ll = pleta(d, drop(d$x %*% seq(-0.1, 0.1, length.out = p))),
    local = local_fit("lodurmelC", d, kw, lambda[1:6] / 2, alpha = 0.7, thresh = 1e-9),
    lonet = local_fit("lovelkanC", d, kw, lambda[1:6] / 2, alpha = 0.7, thresh = 1e-9,
                      Lap = lap$Lap, Omega = lap$Omega))
}

# Four threads, or as many as the processors allow (the setting is capped
# there): on a 2-core machine the comparison is with two.
test_that("every fit gives the same result to the last bit on one thread and on several", {
  # 9000 observations: above the size from which the passes are shared out
  fits <- every_fit(9000, 24, 11)
  one <- fits()
  old <- velkan_threads(4)
  on.exit(velkan_threads(old))
  expect_identical(velkan_threads(), min(4L, vk_threads_available()))
  four <- fits()
  velkan_threads(old)
  expect_gt(sum(one$en$Beta[, 10] != 0), 5)
  for (nm in names(one)) expect_identical(four[[nm]], one[[nm]], label = nm)
})

# The column kernels come in a portable form and, on processors with AVX2, a
# wide one; the library picks the wide one where it can.  Their arithmetic is
# the same, lane for lane.  1027 rows: the last block has rows left over after
# the vector loop.  Where the processor lacks AVX2 both runs are portable.
test_that("the wide and the portable kernels give the same result to the last bit", {
  fits <- every_fit(1027, 30, 12)
  before <- .Call("Velkan_simd", NULL, PACKAGE = "Velkan")
  on.exit(.Call("Velkan_simd", before, PACKAGE = "Velkan"))
  .Call("Velkan_simd", TRUE, PACKAGE = "Velkan")
  wide <- fits()
  .Call("Velkan_simd", FALSE, PACKAGE = "Velkan")
  expect_false(.Call("Velkan_simd", NULL, PACKAGE = "Velkan"))
  portable <- fits()
  expect_gt(sum(wide$en$Beta[, 10] != 0), 5)
  for (nm in names(wide)) expect_identical(portable[[nm]], wide[[nm]], label = nm)
  expect_error(.Call("Velkan_simd", NA, PACKAGE = "Velkan"), "TRUE or FALSE")
})

# The passes are shared between threads only where they are asked for, and
# then they really are: the OpenMP runtime keeps its threads once it has
# started them, so the process's thread count shows whether a fit started
# any.  A process forked from the session (future's multicore plan) inherits
# the setting but not the threads, and must run its fits on one thread, or
# its first shared pass waits forever.  All of it in a child process with a
# time limit, whose thread count no other test has touched.
test_that("threads start where asked for, and forked workers finish on one thread", {
  skip_if_not_installed("callr")
  skip_if_not(file.exists("/proc/self/status"), "no /proc to count the threads")
  skip_if_not(vk_threads_available() > 1, "a build without OpenMP")
  res <- callr::r(function(libs) {
    .libPaths(libs)
    library(Velkan)
    threads <- function()
      as.integer(sub("\\D+", "", grep("^Threads:", readLines("/proc/self/status"), value = TRUE)))
    set.seed(3)
    n <- 13000  # two thirds of it, a fold's training rows, still share their passes
    x <- matrix(rnorm(n * 6), n, 6)
    y <- survival::Surv(rexp(n, exp(x[, 1] / 2)), rbinom(n, 1, 0.8))
    z <- runif(n)
    velkan(x, y, nlambda = 3)
    one <- threads()
    velkan_threads(4)
    asked <- velkan_threads()   # 4, or the number of processors if fewer
    velkan(x, y, nlambda = 3)
    four <- threads()
    future::plan(future::multicore, workers = 2)
    cv <- cv_velkan(x, y, nlambda = 3, foldid = rep_len(1:3, n))
    lf <- velkan_local(x, y, z, z0 = c(0.4, 0.6), bandwidth = 100, nlambda = 3)
    inside <- future::value(future::future(
      c(setting = velkan_threads(), pid = Sys.getpid(), threads = {
        velkan(x, y, nlambda = 3); threads() })))
    list(one = one, four = four, asked = asked, cv = length(cv$lambda),
         local = unname(lf$nfit), inside = inside, pid = Sys.getpid(),
         procs = .Call("Velkan_threads_available", PACKAGE = "Velkan"),
         setting = velkan_threads())
  }, args = list(libs = .libPaths()), timeout = 120)
  # the setting is capped at the processors of the child (2 on a 2-core
  # machine), and the threaded fit started all but one of them beside R's own
  expect_identical(res$asked, min(4L, res$procs))
  expect_gte(res$four - res$one, res$asked - 1L)
  expect_identical(res$cv, 3L)
  expect_identical(res$local, c(3L, 3L))
  # inside a forked worker: one thread, and no new ones after a large fit
  expect_true(res$inside[["pid"]] != res$pid)
  expect_equal(res$inside[["setting"]], 1)
  expect_equal(res$inside[["threads"]], 1)
  expect_identical(res$setting, res$asked)
})
