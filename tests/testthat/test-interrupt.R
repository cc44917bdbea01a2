# A user can stop a long fit: SIGINT to an R process running a fit that would
# take many minutes ends that call with R's interrupt condition, and the same
# process then fits again with the usual result.

interrupt_child <- function(marker, libs, which) {
  .libPaths(libs)
  library(Velkan)
  vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
  set.seed(1)
  N <- 200L; p <- 50L
  x <- matrix(rnorm(N * p), N, p)
  one <- rep(1L, N)
  fit <- function(thresh, maxit) {
    if (which == "durmelC")
      vk("durmelC", x, rep(1, N), 1, 0.001, 1L, rep(1, p), N, one, one, seq_len(N), N, p, N,
         thresh, maxit, 0L)
    else
      vk("lodurmelC", x, rep(1, N), 1, 0.001, 1L, rep(1, p), rep(1, N), rep(1, N), N, one, one,
         seq_len(N), N, p, N, thresh, 1e-12, maxit)
  }
  usual <- fit(1e-9, 1000L)
  writeLines("started", marker)
  t0 <- proc.time()[["elapsed"]]
  # thresh = 0 never converges: without an interrupt this runs for many minutes
  first <- tryCatch({ fit(0, 2000000L); "finished" }, interrupt = function(e) "interrupted")
  list(first = first, elapsed = proc.time()[["elapsed"]] - t0, usual = usual,
       again = fit(1e-9, 1000L))
}

test_that("an interrupt stops a long whole-sample or local path, and the process goes on", {
  skip_if_not_installed("callr")
  for (which in c("durmelC", "lodurmelC")) {
    marker <- tempfile()
    proc <- callr::r_bg(interrupt_child, list(marker = marker, libs = .libPaths(), which = which))
    for (i in 1:600) if (file.exists(marker) || !proc$is_alive()) break else Sys.sleep(0.05)
    Sys.sleep(0.5)
    proc$interrupt()
    proc$wait(60000)
    expect_false(proc$is_alive())
    if (proc$is_alive()) proc$kill()
    res <- proc$get_result()
    expect_identical(res$first, "interrupted", label = which)
    expect_lt(res$elapsed, 30)
    expect_identical(res$again, res$usual)
    expect_identical(res$again$nlambda, 1L)
  }
})

test_that("a time limit reached during a fit is R's error, not an interrupt", {
  res <- in_child(function() {
    set.seed(1)
    n <- 2000L; p <- 20L; one <- rep(1L, n)
    x <- matrix(rnorm(n * p), n, p)
    fits <- list(
      durmelC = list(x, rep(1, n), 1, 0.001, 1L, rep(1, p), n, one, one, seq_len(n), n, p, n, 0, 2000000L, 0L),
      lodurmelC = list(x, rep(1, n), 1, 0.001, 1L, rep(1, p), rep(1, n), rep(1, n), n, one, one, seq_len(n),
                       n, p, n, 0, 1e-12, 2000000L))
    lapply(names(fits), function(fn) {
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      on.exit(setTimeLimit())
      t0 <- proc.time()[["elapsed"]]
      r <- tryCatch(call_entry(fn, fits[[fn]]), error = function(e) c(class(e)[1:2], conditionMessage(e)),
                    interrupt = function(e) "interrupt")
      list(r = r, elapsed = proc.time()[["elapsed"]] - t0)
    })
  })
  for (r in res) {
    expect_identical(r$r[2:3], c("error", "reached elapsed time limit"))
    expect_lt(r$elapsed, 20)
  }
})

test_that("an interrupt during a fit through a callable comes back as its interrupt object", {
  skip_if_not_installed("callr")
  marker <- tempfile()
  helpers <- normalizePath(testthat::test_path(c("helper-velkan.R", "helper-calls.R", "helper-native.R")))
  proc <- callr::r_bg(function(marker, libs, helpers) {
    .libPaths(libs)
    library(Velkan)
    for (h in helpers) sys.source(h, envir = globalenv())
    client <- callable_client()
    set.seed(1)
    N <- 200L; p <- 50L; one <- rep(1L, N)
    fit <- function(thresh, maxit)
      client("durmelC", list(matrix(rnorm(N * p), N, p), rep(1, N), 1, 0.001, 1L, rep(1, p), N, one, one,
                             seq_len(N), N, p, N, thresh, maxit, 0L))
    writeLines("started", marker)
    first <- tryCatch(fit(0, 2000000L), interrupt = function(e) "jumped to the interrupt handler")
    list(first = class(first), again = fit(1e-9, 1000L)$nlambda)
  }, list(marker = marker, libs = .libPaths(), helpers = helpers))
  for (i in 1:1200) if (file.exists(marker) || !proc$is_alive()) break else Sys.sleep(0.05)
  Sys.sleep(0.5)
  proc$interrupt()
  proc$wait(60000)
  if (proc$is_alive()) proc$kill()
  res <- proc$get_result()
  expect_identical(res$first, "interrupted-error")
  expect_identical(res$again, 1L)
})
