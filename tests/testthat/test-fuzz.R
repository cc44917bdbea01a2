# Every entry point, started from a valid call, with one argument at a time
# replaced by a malformed value: each call must return a well-formed result
# or raise an R error.  The sweep runs in a child process, so that a crash
# fails this test instead of ending the suite.

test_that("malformed arguments give an R error or a well-formed result, never a crash", {
  res <- in_child(function() {
    set.seed(20261222)
    fuzz_sweep(valid_calls())
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-fuzz.R"))
  expect_gt(nrow(res), 2000)
  bad <- res[res$outcome == "malformed", ]
  expect_equal(nrow(bad), 0, info = paste(utils::capture.output(print(utils::head(bad, 10))), collapse = "\n"))
  # every size breach is reported in the caller's terms, naming the function
  sized <- res[res$outcome == "error" & res$variation %in% c("short", "long", "row_less", "col_more"), ]
  conversion <- c("expecting a single value", "not compatible with requested type", "not a matrix")
  named <- startsWith(sized$message, paste0(sized$fn, ": ")) | sized$message %in% conversion
  expect_true(all(named), info = paste(utils::head(sized$message[!named], 5), collapse = "\n"))
})

test_that("the entry points of the general layout, sparse designs and folds give an R error or a well-formed result, never a crash", {
  res <- in_child(function() {
    set.seed(20270103)
    calls <- newer_calls()
    # the callables among them, as a C client calls them: a failure comes
    # back as a "try-error" value
    client <- callable_client()
    through <- function(name, args) {
      v <- client(name, args)
      if (inherits(v, "try-error")) stop(as.character(v), call. = FALSE)
      v
    }
    via <- fuzz_sweep(calls[c("gpathC", "glocalC", "coxpiecesC")], optional = "lf", call = through)
    via$fn <- paste(via$fn, "(callable)")
    rbind(fuzz_sweep(calls, optional = "lf"), via)
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-fuzz.R", "helper-native.R"))
  expect_setequal(unique(res$fn), c("gpathC", "foldpathC", "spathC", "glocalC", "glocalGC",
                                    "glocalSC",
                                    "coxpiecesC", "designC", "sdesignC", "sscoreC", "smomentsC",
                                    "foldmomentsC", "gpathC (callable)", "glocalC (callable)",
                                    "coxpiecesC (callable)"))
  expect_gt(nrow(res), 2000)
  bad <- res[res$outcome == "malformed", ]
  expect_equal(nrow(bad), 0, info = paste(utils::capture.output(print(utils::head(bad, 10))), collapse = "\n"))
  # every breach of a size or of the layout is reported naming the function
  sized <- res[res$outcome == "error" & res$variation %in% c("short", "long", "row_less", "no_rows",
                                                             "last_big", "first_big"), ]
  conversion <- c("expecting a single value", "not compatible with requested type", "not a matrix")
  named <- startsWith(sized$message, paste0(sub(" (callable)", "", sized$fn, fixed = TRUE), ": ")) |
    sized$message %in% conversion
  expect_true(all(named), info = paste(utils::head(sized$message[!named], 5), collapse = "\n"))
})
