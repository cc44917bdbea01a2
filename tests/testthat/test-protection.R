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

# An R error, an interrupt or a jump to an exiting handler raised inside the
# native code must not skip the destructors of the argument copies and the
# result: the resident set size of a child process stays where it was over
# many failing calls of each kind, through the entry points and the callables.
test_that("failing calls of every kind leave the memory of the process where it was", {
  res <- in_child(function() {
    client <- callable_client()
    callable <- function(name, args) {
      r <- client(name, args)
      if (inherits(r, "try-error")) conditionMessage(attr(r, "condition")) else "a value"
    }
    entry <- function(name, args) tryCatch({ call_entry(name, args); "a value" }, error = conditionMessage)
    rss <- function() {
      gc(); gc()
      status <- readLines("/proc/self/status")
      as.numeric(gsub("\\D", "", grep("^VmRSS", status, value = TRUE))) / 1024
    }
    N <- 200000L  # 1.6 MB in every copy of status
    cx <- matrix(complex(real = 1, imaginary = 1), 2, 2)  # converted last, with a warning
    warned <- list(cx, rep(1, N), 1, 0.1, 1L, 1, N, 1L, 1L, 1L, 1L, 1L, N, 1e-6, 10L, 0L)
    breach <- replace(warned, 1, list(matrix(0, 2, 2)))
    set.seed(1)
    n <- 4000L; p <- 50L; one <- rep(1L, n)  # 1.6 MB in the copy of x
    long <- list(matrix(rnorm(n * p), n, p), rep(1, n), 1, 0.001, 1L, rep(1, p), n, one, one,
                 seq_len(n), n, p, n, 0, 2000000L, 0L)  # thresh 0: runs until stopped
    invisible(gc())
    limit <- ceiling(gc()[2, 4]) + 2  # MB of vector heap R may use: the heap as it is, and 2 MB
    result_mb <- limit + 16           # more than that, so the result cannot be allocated
    huge <- list(0, 0L, as.integer(result_mb * 2^20 / 8), 0L, matrix(0, 1, 1), 1L, 1L, 1L, 1L, 1L,
                 matrix(0, 1, 1), 1L, 1L, 1L, 1L, 1L, 0L, 0L)
    with_limit <- function(f) function(...) {
      setTimeLimit(elapsed = 0.05, transient = TRUE)
      on.exit(setTimeLimit())
      f(...)
    }
    with_warn2 <- function(f) function(...) {
      old <- options(warn = 2)
      on.exit(options(old))
      f(...)
    }
    caught <- function(f) function(...) tryCatch(f(...), warning = function(w) "caught by the handler")
    # name, what is run, calls, MB a leak would hold per call
    kinds <- list(
      list("result allocation, entry", function() entry("cvtrimC", huge), 10, result_mb),
      list("result allocation, callable", function() callable("cvtrimC", huge), 10, result_mb),
      list("exiting warning handler, entry", function() caught(entry)("durmelC", warned), 200, 1.6),
      list("exiting warning handler, callable", function() caught(callable)("durmelC", warned), 200, 1.6),
      list("warning as error, entry", function() with_warn2(entry)("durmelC", warned), 200, 1.6),
      list("warning as error, callable", function() with_warn2(callable)("durmelC", warned), 200, 1.6),
      list("time limit, entry", function() with_limit(entry)("durmelC", long), 30, 1.6),
      list("time limit, callable", function() with_limit(callable)("durmelC", long), 30, 1.6),
      list("size breach, entry", function() entry("durmelC", breach), 200, 1.6),
      list("size breach, callable", function() callable("durmelC", breach), 200, 1.6)
    )
    mem.maxVSize(limit)
    out <- lapply(kinds, function(k) {
      if (!startsWith(k[[1]], "result")) mem.maxVSize(Inf)
      outcome <- k[[2]]()
      r0 <- rss()
      for (i in seq_len(k[[3]])) k[[2]]()
      list(kind = k[[1]], outcome = outcome, grown = rss() - r0, leak = k[[3]] * k[[4]])
    })
    mem.maxVSize(Inf)
    list(out = out, after = call_entry("softC", list(1.5, 0.5)))
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-native.R"))
  want <- c("vector memory", "vector memory", "caught by the handler",
            "the call was ended by an R condition handled outside it",
            "(converted from warning) imaginary parts discarded in coercion",
            "(converted from warning) imaginary parts discarded in coercion",
            "reached elapsed time limit", "reached elapsed time limit",
            "durmelC: x has 2 rows but N is 200000", "durmelC: x has 2 rows but N is 200000")
  for (k in seq_along(res$out)) {
    o <- res$out[[k]]
    expect_true(startsWith(o$outcome, want[k]) || grepl(want[k], o$outcome, fixed = TRUE),
                label = paste(o$kind, "gave", o$outcome))
    # AddressSanitizer holds freed memory in quarantine, so the resident set
    # is measured in the plain build only
    if (!nzchar(Sys.getenv("VELKAN_SANITIZE")))
      expect_lt(o$grown, max(8, o$leak / 4), label = paste(o$kind, "grew the process by", o$grown, "MB"))
  }
  expect_identical(res$after, 1)
})
