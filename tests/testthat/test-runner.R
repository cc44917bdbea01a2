# The closing line of tools/run-tests.R counts the whole suite: testthat's
# own reporter stops after 10 failures and leaves the files after them unrun.

test_that("the closing line of the test runner counts every file, past ten failures", {
  runner <- normalizePath(file.path("..", "..", "tools", "run-tests.R"), mustWork = FALSE)
  skip_if_not(file.exists(runner), "the test runner is not in this tree")
  dir <- tempfile("suite")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  dir.create(file.path(dir, "tests", "testthat"), recursive = TRUE)
  files <- list(
    "test-a.R" = 'test_that("twelve failures", for (i in 1:12) expect_true(FALSE))',
    "test-b.R" = 'test_that("three passes", for (i in 1:3) expect_true(TRUE))',
    "test-c.R" = 'stop("a file that stops at top level")',
    "test-d.R" = 'test_that("two more passes", { expect_true(TRUE); expect_true(TRUE) })')
  for (f in names(files)) writeLines(files[[f]], file.path(dir, "tests", "testthat", f))
  lib <- dirname(system.file(package = "Velkan"))
  owd <- setwd(dir)
  on.exit(setwd(owd), add = TRUE, after = FALSE)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(runner),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c(paste0("VELKAN_LIB=", lib), "VELKAN_TEST_FILTER=")))
  expect_identical(utils::tail(out, 1), "5 passed, 13 failed")
  expect_identical(attr(out, "status"), 1L)
})
