# Runs the testthat suite against the package installed in VELKAN_LIB and
# closes with one plain summary line: "N passed, N failed[, N skipped]".
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# the comparison packages the set-up installed privately (tools/deps.sh)
if (dir.exists(".lib-oracles")) .libPaths(c(.libPaths(), normalizePath(".lib-oracles")))
suppressPackageStartupMessages(library(testthat))
filter <- Sys.getenv("VELKAN_TEST_FILTER")
res <- testthat::test_dir("tests/testthat", package = "Velkan",
                          load_package = "installed",
                          filter = if (nzchar(filter)) filter else NULL,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat("\n")
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- paste0(line, sprintf(", %d skipped", skipped))
cat(line, "\n", sep = "")
quit(status = if (failed > 0 || passed == 0) 1 else 0)
