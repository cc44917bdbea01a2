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
    fuzz_sweep(newer_calls(), optional = "lf")
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-fuzz.R"))
  expect_setequal(unique(res$fn), c("gpathC", "foldpathC", "spathC", "glocalC", "glocalSC",
                                    "coxpiecesC", "designC", "sdesignC", "sscoreC", "smomentsC",
                                    "foldmomentsC"))
  expect_gt(nrow(res), 1500)
  bad <- res[res$outcome == "malformed", ]
  expect_equal(nrow(bad), 0, info = paste(utils::capture.output(print(utils::head(bad, 10))), collapse = "\n"))
  # every breach of a size or of the layout is reported naming the function
  sized <- res[res$outcome == "error" & res$variation %in% c("short", "long", "row_less", "no_rows",
                                                             "last_big", "first_big"), ]
  conversion <- c("expecting a single value", "not compatible with requested type", "not a matrix")
  named <- startsWith(sized$message, paste0(sized$fn, ": ")) | sized$message %in% conversion
  expect_true(all(named), info = paste(utils::head(sized$message[!named], 5), collapse = "\n"))
})
