# Runs the testthat suite against the package installed in VELKAN_LIB and
# closes with one plain summary line: "N passed, N failed[, N skipped]".
# The line counts the whole suite: testthat's reporter would stop after 10
# failures and leave the files after it unrun, so it runs without that
# limit; a file that stops at top level counts as a failure, and so does a
# file that reports nothing at all (or every file, when the run itself
# stops, e.g. in a helper).
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# the comparison packages the set-up installed privately (tools/deps.sh)
if (dir.exists(".lib-oracles")) .libPaths(c(.libPaths(), normalizePath(".lib-oracles")))
suppressPackageStartupMessages(library(testthat))
filter <- Sys.getenv("VELKAN_TEST_FILTER")
dir <- "tests/testthat"
# the files test_dir() runs: test*.R, the filter matched against the name
# without "test-" and ".R"
files <- list.files(dir, "^test.*\\.[rR]$")
if (nzchar(filter))
  files <- files[grepl(filter, sub("\\.[rR]$", "", sub("^test[-_]?", "", files)))]
res <- tryCatch(
  testthat::test_dir(dir, package = "Velkan", load_package = "installed",
                     filter = if (nzchar(filter)) filter else NULL,
                     reporter = testthat::ProgressReporter$new(show_praise = FALSE,
                                                               max_failures = Inf),
                     stop_on_failure = FALSE, stop_on_warning = FALSE),
  error = function(e) {
    cat("\nThe test run stopped: ", conditionMessage(e), "\n", sep = "")
    NULL
  })
df <- if (is.null(res)) {
  data.frame(file = character(), passed = integer(), failed = integer(), error = logical(),
             skipped = logical())
} else {
  as.data.frame(res)
}
passed <- sum(df$passed)
silent <- setdiff(files, df$file)
failed <- sum(df$failed) + sum(df$error) + length(silent)
skipped <- sum(df$skipped)
cat("\n")
if (length(silent))
  cat("Without any result: ", paste(silent, collapse = ", "), "\n", sep = "")
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- paste0(line, sprintf(", %d skipped", skipped))
cat(line, "\n", sep = "")
quit(status = if (failed > 0 || passed == 0) 1 else 0)
