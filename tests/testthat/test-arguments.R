# A plain double matrix that a function only reads is read where R keeps it,
# not copied; every other argument is converted into a copy.  Either way the
# R objects passed must come out as they went in, however the call ends: a
# result, a refusal at the boundary, an R error or an interrupt in the middle
# of a fit.

deep_copy <- function(v) unserialize(serialize(v, NULL))

test_that("every argument of every entry point is unchanged after a call that returns", {
  calls <- valid_calls()
  # the copying conversions too: an integer matrix and a logical vector
  calls$durmelC_int <- calls$durmelC
  calls$durmelC_int[[1]] <- round(10 * calls$durmelC[[1]])
  storage.mode(calls$durmelC_int[[1]]) <- "integer"
  calls$durmelC_int[[2]] <- calls$durmelC[[2]] == 1
  for (nm in names(calls)) {
    fn <- sub("_int$", "", nm)
    args <- calls[[nm]]
    before <- deep_copy(args)
    expect_no_error(call_entry(fn, args))
    expect_identical(args, before, label = nm)
  }
})

test_that("every argument is unchanged after a call refused at any position", {
  calls <- valid_calls()
  for (nm in names(calls)) {
    for (k in seq_along(calls[[nm]])) {
      args <- calls[[nm]]
      label <- sprintf("%s, argument %d", nm, k)
      # a wrong type at k: refused when k is converted, after the arguments
      # converted before it
      args[[k]] <- "a"
      before <- deep_copy(args)
      want <- if (isS4(calls[[nm]][[k]])) "not an S4 object" else "not compatible with requested type"
      expect_error(call_entry(nm, args), want, fixed = TRUE, label = label)
      expect_identical(args, before, label = label)
      # a matrix one row short: refused by the rules after every conversion
      # (scaleC takes any shape)
      if (is.matrix(calls[[nm]][[k]]) && nm != "scaleC") {
        args[[k]] <- calls[[nm]][[k]][-1, , drop = FALSE]
        before <- deep_copy(args)
        expect_error(call_entry(nm, args), paste0("^", nm, ": "), label = label)
        expect_identical(args, before, label = label)
      }
    }
  }
})

test_that("the data of a fit ended by an R error or by an interrupt are unchanged", {
  skip_if_not_installed("callr")
  child <- function(marker, libs, how) {
    .libPaths(libs)
    library(Velkan)
    vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
    set.seed(3)
    n <- 2000L; p <- 20L; one <- rep(1L, n)
    x <- matrix(rnorm(n * p), n, p)
    # thresh = 0 never converges: only the error or the interrupt ends these
    fits <- list(
      durmelC = list(x, rep(1, n), 1, 0.001, 1L, rep(1, p), n, one, one, seq_len(n), n, p, n,
                     0, 2000000L, 0L),
      lodurmelC = list(x, rep(1, n), 1, 0.001, 1L, rep(1, p), exp(-x[, 1]^2), rep(1, n), n, one,
                       one, seq_len(n), n, p, n, 0, 1e-12, 2000000L))
    before <- unserialize(serialize(fits, NULL))
    ended <- character()
    for (fn in names(fits)) {
      if (how == "error") {
        setTimeLimit(elapsed = 0.3, transient = TRUE)
      } else {
        writeLines(fn, marker)
      }
      ended[fn] <- tryCatch({ do.call(vk, c(list(fn), fits[[fn]])); "returned" },
                            error = function(e) "error", interrupt = function(e) "interrupt")
      setTimeLimit()
      if (how == "interrupt") while (file.exists(marker)) Sys.sleep(0.05)
    }
    list(ended = ended, same = identical(fits, before))
  }
  # R's error (a time limit) in the child itself
  res <- callr::r(child, list(marker = tempfile(), libs = .libPaths(), how = "error"))
  expect_identical(unname(res$ended), c("error", "error"))
  expect_true(res$same)
  # interrupts sent to the child while each fit runs
  marker <- tempfile()
  proc <- callr::r_bg(child, list(marker = marker, libs = .libPaths(), how = "interrupt"))
  for (fn in c("durmelC", "lodurmelC")) {
    for (i in 1:600) if (file.exists(marker) || !proc$is_alive()) break else Sys.sleep(0.05)
    Sys.sleep(0.4)
    proc$interrupt()
    # the child goes on to the next fit once the marker is gone
    Sys.sleep(1)
    unlink(marker)
  }
  proc$wait(60000)
  if (proc$is_alive()) proc$kill()
  res <- proc$get_result()
  expect_identical(unname(res$ended), c("interrupt", "interrupt"))
  expect_true(res$same)
})
