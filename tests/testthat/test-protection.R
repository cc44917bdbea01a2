# Every R object the boundary builds (try-error values with their condition,
# named lists, sparse results) must be protected while the next is made: run
# a handful of calls with the garbage collector striking at every allocation.

test_that("results and failures survive a collection at every allocation", {
  res <- in_child(function() {
    calls <- valid_calls()
    pick <- c("scaleC", "softC", "OmegaC", "OmegaSC", "pletaCm", "cvtrimC", "durmelC",
              "alocletaC", "lodurmelC")
    normal <- lapply(pick, function(n) tryCatch(call_entry(n, calls[[n]]), error = conditionMessage))
    failing <- function() list(
      tryCatch(vk("softC", 1:2, 1), error = conditionMessage),
      tryCatch(call_entry("durmelC", c(list(calls$durmelC[[1]][-1, ]), calls$durmelC[-1])),
               error = conditionMessage),
      try(vk("scaleC", "a"), silent = TRUE))
    gctorture(TRUE)
    tortured <- lapply(pick, function(n) tryCatch(call_entry(n, calls[[n]]), error = conditionMessage))
    errors <- failing()
    gctorture(FALSE)
    list(same = identical(normal, tortured), errors = errors)
  })
  expect_true(res$same)
  expect_identical(res$errors[[1]], "expecting a single value")
  expect_match(res$errors[[2]], "^durmelC: ")
  expect_s3_class(res$errors[[3]], "try-error")
  expect_identical(conditionMessage(attr(res$errors[[3]], "condition")), "not compatible with requested type")
})
