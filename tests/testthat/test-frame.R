# The boundary seen from R: conversions, their messages and their order.

err <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

groups3 <- list(nobs = c(1L, 2L), nevent = c(1L, 1L), gstart = c(1L, 2L), ngroup = 2L)
pl <- function(eta = c(0, 0, 0), exb = c(1, 1, 1), nobs = groups3$nobs, nevent = groups3$nevent,
               gstart = groups3$gstart, ngroup = 2L, ifast = 0L, itwo = 0L)
  vk("pletaCm", eta, exb, nobs, nevent, gstart, ngroup, ifast, itwo)

test_that("every conversion failure reaches R with its message", {
  setClass("vkNotC", representation(Dim = "integer", i = "integer", p = "integer", x = "numeric"))
  on.exit(removeClass("vkNotC"))
  cases <- list(
    list(quote(vk("softC", c(1, 2), 1)), "expecting a single value"),
    list(quote(vk("softC", 1, c(1, 2))), "expecting a single value"),
    list(quote(vk("softC", NULL, 1)), "expecting a single value"),
    list(quote(vk("softC", numeric(), 1)), "expecting a single value"),
    list(quote(vk("softC", "a", 1)), "not compatible with requested type"),
    list(quote(vk("softC", list(1), 1)), "not compatible with requested type"),
    list(quote(pl(ngroup = 1:2)), "expecting a single value"),
    list(quote(pl(ngroup = "2")), "not compatible with requested type"),
    list(quote(pl(eta = c("a", "b", "c"))), "not compatible with requested type"),
    list(quote(pl(eta = NULL)), "not compatible with requested type"),
    list(quote(pl(nobs = list(1L, 2L))), "not compatible with requested type"),
    list(quote(vk("scaleC", 1:4)), "not a matrix"),
    list(quote(vk("scaleC", matrix(letters[1:4], 2))), "not compatible with requested type"),
    list(quote(vk("scaleC", array(1, c(2, 2, 2)))), "not a matrix"),
    list(quote(vk("OmegaSC", diag(2), 1:2)), "not an S4 object"),
    list(quote(vk("OmegaSC", new("dsyMatrix", Dim = c(2L, 2L), x = c(1, 0, 0, 1)), 1:2)), "no such slot"),
    list(quote(vk("OmegaSC", Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(2, 2), repr = "T"), 1:2)), "no such slot"),
    list(quote(vk("OmegaSC", new("vkNotC", Dim = c(1L, 1L), i = 0L, p = c(0L, 1L), x = 1), 1L)),
         "Need S4 class dgCMatrix for a sparse matrix"),
    list(quote(vk("OmegaSC", as(Matrix::Diagonal(2) * 1, "triangularMatrix"), 1:2)),
         "Need S4 class dgCMatrix for a sparse matrix")
  )
  for (cs in cases) expect_identical(err(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]]))
})

test_that("by-reference arguments convert first, then by-value ones from the last", {
  # pletaCm takes everything by reference: the first bad argument is reported
  expect_identical(err(pl(eta = "a", ngroup = 1:2)), "not compatible with requested type")
  expect_identical(err(pl(exb = "a", ngroup = 1:2)), "not compatible with requested type")
  expect_identical(err(pl(ngroup = 1:2, itwo = "a")), "expecting a single value")
  # max_lambdaC takes everything by value: the last bad argument is reported
  expect_identical(err(vk("max_lambdaC", 1:3, "a", 3L, 1L, 1L, 1L, 1L, 1, 1, 1:2)),
                   "expecting a single value")
  expect_identical(err(vk("max_lambdaC", 1:3, "a", 3L, 1L, 1L, 1L, 1L, 1, 1, 1L)),
                   "not compatible with requested type")
  expect_identical(err(vk("max_lambdaC", 1:3, 1, 3L, 1L, 1L, 1L, 1L, 1, 1, 1L)), "not a matrix")
  # OmegaSC: both by reference, in order
  expect_identical(err(vk("OmegaSC", diag(2), "a")), "not an S4 object")
})

test_that("values are coerced by R's rules", {
  expect_identical(vk("softC", TRUE, 2L), 0)
  expect_identical(vk("softC", 3L, TRUE), 2)
  expect_identical(vk("softC", as.raw(3), 1), 2)
  expect_identical(vk("softC", suppressWarnings(3 + 0i), 1), 2)
  # integers are truncated toward zero: nscale 2.7 acts as 2, 3.9 as 3
  ml <- function(nscale) vk("max_lambdaC", matrix(c(1, 0, 0), 3), c(1, 1, 0), 3L, c(1L, 2L),
                            c(1L, 1L), c(1L, 2L), 2L, 1, 1, nscale)
  expect_identical(ml(2.7), ml(2L))
  expect_identical(ml(3.9), ml(3L))
  # a vector parameter takes a matrix's elements in column order; a logical
  # vector or a matrix of integers is just as good
  eta <- matrix(c(0.5, -1, 2, 0, 1, 0.2), 2, 3)
  d6 <- list(nobs = 6L, nevent = 3L, gstart = 1L, ngroup = 1L)
  one <- function(e) vk("pletaCm", e, exp(e), d6$nobs, d6$nevent, d6$gstart, d6$ngroup, 0L, 0L)
  expect_identical(one(eta), one(as.vector(eta)))
  expect_identical(one(eta), sum(eta[1:3]) - 3 * log(sum(exp(eta))))
  expect_identical(vk("scaleC", matrix(1:4, 2))$sd, c(0.5, 0.5))
  expect_identical(vk("max_lambdaC", matrix(c(TRUE, FALSE, FALSE), 3), c(1, 1, 0), 3L, c(1L, 2L),
                      c(1L, 1L), c(1L, 2L), 2L, 1, 1, 3L), vk("max_lambdaC", matrix(c(1, 0, 0), 3), c(1, 1, 0),
                      3L, c(1L, 2L), c(1L, 1L), c(1L, 2L), 2L, 1, 1, 3L))
})

test_that("arguments passed by reference are not changed in R", {
  eta <- c(40, 0, 0); exb <- exp(eta)
  nobs <- c(1L, 1L, 1L); nevent <- c(1L, 1L, 1L); gstart <- 1:3
  ngroup <- 3L; ifast <- 1L; itwo <- 0L
  keep <- list(eta, exb, nobs, nevent, gstart, ngroup, ifast, itwo)
  vk("pletaCm", eta, exb, nobs, nevent, gstart, ngroup, ifast, itwo)  # raises its itwo copy
  expect_identical(list(eta, exb, nobs, nevent, gstart, ngroup, ifast, itwo), keep)
})

test_that("results have their documented shapes and failures are R errors, never values", {
  r <- vk("scaleC", matrix(c(1, 2, 3, 5), 2))
  expect_type(r, "list")
  expect_identical(attributes(r$x), list(dim = c(2L, 2L)))
  expect_null(attributes(r$sd))
  expect_identical(attributes(vk("softC", 1, 0)), NULL)
  cond <- tryCatch(vk("softC", 1:2, 1), error = identity)
  expect_s3_class(cond, "simpleError")
  expect_false(inherits(cond, "try-error"))
  value <- try(vk("softC", 1:2, 1), silent = TRUE)
  expect_identical(attr(value, "condition")$message, "expecting a single value")
})

test_that("a call with the wrong number of arguments is an R error", {
  expect_error(vk("durmelC", matrix(0, 2, 2), 1), "Incorrect number of arguments \\(2\\), expecting 16")
  expect_error(vk("softC", 1), "expecting 2")
  expect_error(vk("softC", 1, 2, 3), "expecting 2")
  expect_error(.Call("Velkan_RcppExport_registerCCallable", 1, PACKAGE = "Velkan"), "expecting 0")
})

test_that("a matrix whose dim does not describe its elements is refused before it is read", {
  res <- in_child(function() {
    calls <- valid_calls()
    err <- function(fn, k, value) {
      args <- calls[[fn]]
      args[[k]] <- value
      tryCatch({ call_entry(fn, args); NA_character_ }, error = conditionMessage)
    }
    m4 <- matrix(0, 2, 2)
    x <- calls$durmelC[[1]]
    cases <- list(
      list("scaleC", 1, forge_dim(m4, c(20000L, 20000L)), "scaleC: argument 1 has dim 20000 x 20000 but 4 elements"),
      list("scaleC", 1, forge_dim(m4, c(NA, 4L)), "scaleC: argument 1 has dim NA x 4 (both must be non-negative and not NA)"),
      list("scaleC", 1, forge_dim(m4, c(4L, NA)), "scaleC: argument 1 has dim 4 x NA (both must be non-negative and not NA)"),
      list("scaleC", 1, forge_dim(m4, c(-2L, -2L)), "scaleC: argument 1 has dim -2 x -2 (both must be non-negative and not NA)"),
      list("scaleC", 1, forge_dim(m4, c(2L, 1L)), "scaleC: argument 1 has dim 2 x 1 but 4 elements"),
      list("scaleC", 1, forge_dim(m4, c(2, 2)), "scaleC: argument 1 has a \"dim\" attribute of type double (it must be integer)"),
      list("scaleC", 1, forge_dim(m4, c(2L, 2L, 1L)), "not a matrix"),
      list("OmegaC", 1, forge_dim(calls$OmegaC[[1]], c(400L, 400L)), "OmegaC: argument 1 has dim 400 x 400 but 16 elements"),
      list("durmelC", 1, forge_dim(x, c(12L, 4000L)), "durmelC: argument 1 has dim 12 x 4000 but 48 elements"),
      list("velkanC", 1, forge_dim(x, c(NA, 4L)), "velkanC: argument 1 has dim NA x 4"),
      list("velkanC", 8, forge_dim(calls$velkanC[[8]], c(2000L, 4L)), "velkanC: argument 8 has dim 2000 x 4 but 8 elements"),
      list("cvdurmelC", 17, forge_dim(calls$cvdurmelC[[17]], c(9L, 400L)), "cvdurmelC: argument 17 has dim 9 x 400 but 36 elements"),
      list("cvtrimC", 11, forge_dim(x, c(1200L, 4L)), "cvtrimC: argument 11 has dim 1200 x 4"),
      list("max_lambdaC", 1, forge_dim(x, c(12L, -4L)), "max_lambdaC: argument 1 has dim 12 x -4"),
      list("loclbetaC", 2, forge_dim(x, c(12L, 40000L)), "loclbetaC: argument 2 has dim 12 x 40000"),
      list("lovelkanC", 7, forge_dim(calls$lovelkanC[[7]], c(4000L, 4000L)), "lovelkanC: argument 7 has dim 4000 x 4000"),
      list("cvlovelkanC", 21, forge_dim(calls$cvlovelkanC[[21]], c(9L, NA)), "cvlovelkanC: argument 21 has dim 9 x NA")
    )
    got <- vapply(cases, function(cs) err(cs[[1]], cs[[2]], cs[[3]]), "")
    want <- vapply(cases, `[[`, "", 4)
    # a forged dim that does describe the elements is a matrix like any other
    same <- identical(call_entry("scaleC", list(forge_dim(m4, c(1L, 4L)))),
                      call_entry("scaleC", list(matrix(0, 1, 4))))
    list(got = got, want = want, same = same)
  })
  for (k in seq_along(res$got)) expect_true(startsWith(res$got[k], res$want[k]), label = res$got[k])
  expect_true(res$same)
})

test_that("a vector longer than the native code can index is refused, not truncated", {
  res <- in_child(function() {
    calls <- valid_calls()
    huge <- seq_len(2^31)  # a compact sequence: no memory behind it
    err <- function(fn, k) {
      args <- calls[[fn]]
      args[[k]] <- huge
      tryCatch({ call_entry(fn, args); NA_character_ }, error = conditionMessage)
    }
    c(err("pletaCm", 2), err("durmelC", 2), err("locletaC", 1), err("velkanC", 9))
  })
  tail <- " has 2147483648 entries, more than the 2147483647 that the native code can index"
  expect_identical(res, paste0(c("pletaCm: argument 2", "durmelC: argument 2", "locletaC: argument 1",
                                 "velkanC: argument 9"), tail))
})

test_that("failures are reported with base R's simpleError, whatever a user defines", {
  res <- in_child(function() {
    ran <- FALSE
    assign("simpleError", function(...) { ran <<- TRUE; stop("not base's") }, envir = globalenv())
    e <- tryCatch(vk("softC", 1:2, 1), error = identity)
    t <- try(vk("scaleC", "a"), silent = TRUE)
    list(class = class(e), message = conditionMessage(e), try = conditionMessage(attr(t, "condition")),
         condition = class(attr(t, "condition")), ran = ran)
  })
  expect_identical(res$class, c("simpleError", "error", "condition"))
  expect_identical(res$message, "expecting a single value")
  expect_identical(res$try, "not compatible with requested type")
  expect_identical(res$condition, c("simpleError", "error", "condition"))
  expect_false(res$ran)
})

test_that("a sparse matrix whose \"Dim\" claims 2^31 rows gets the size error, not the memory", {
  res <- in_child(function() {
    calls <- valid_calls()
    forged <- function(m) { methods::slot(m, "Dim", check = FALSE) <- c(.Machine$integer.max, 4L); m }
    # the peak of the address space: a reservation of the claimed size shows
    # there even when the pages are never touched
    peak <- function() {
      status <- readLines("/proc/self/status")
      as.numeric(gsub("\\D", "", grep("^VmPeak", status, value = TRUE))) / 1024
    }
    before <- if (file.exists("/proc/self/status")) peak()
    msgs <- c(tryCatch(vk("OmegaSC", forged(calls$OmegaSC[[1]]), rep(1L, 4)), error = conditionMessage),
              tryCatch(call_entry("velkanC", replace(calls$velkanC, 7, list(forged(calls$velkanC[[7]])))),
                       error = conditionMessage))
    list(msgs = msgs, grown = if (!is.null(before)) peak() - before)
  })
  expect_identical(res$msgs, c("OmegaSC: adj has 2147483647 rows but the length of sgn is 4",
                               "velkanC: Omega has 2147483647 rows but p is 4"))
  if (!is.null(res$grown) && !nzchar(Sys.getenv("VELKAN_SANITIZE")))
    expect_lt(res$grown, 1024, label = paste("the address space grew by", res$grown, "MB"))
})

test_that("a result is not kept once the caller drops it", {
  # The boundary used to keep the last value it made referenced until its
  # next call: rm(r); gc() freed nothing of a large result.
  res <- in_child(function() {
    client <- callable_client()
    n <- 2^22  # 32 MB
    args <- replace(valid_calls()$cvtrimC, 3, list(as.integer(n)))
    used <- function() { gc(); gc()[2, 1] }  # vector cells in use
    held <- function(call) {
      vk("softC", 1.5, 0.5)  # a small call first, so that nothing large is held before
      before <- used()
      r <- call()
      stopifnot(length(r) == n)
      rm(r)
      used() - before
    }
    c(entry = held(function() call_entry("cvtrimC", args)),
      callable = held(function() client("cvtrimC", args)),
      cells = n)
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-native.R"))
  expect_lt(res[["entry"]], res[["cells"]] / 4)
  expect_lt(res[["callable"]], res[["cells"]] / 4)
})

test_that("no call touches the random-number state: fits create no .Random.seed, and a fit inside a future is not reported as drawing random numbers", {
  skip_if_not_installed("future")
  res <- in_child(function() {
    future::plan("sequential")
    x <- matrix(sin(1:200), 50, 4)
    y <- survival::Surv(1:50 %% 7 + 1, rep(c(1, 0, 1), length.out = 50))
    warned <- character(0)
    df <- withCallingHandlers(future::value(future::future(velkan(x, y, nlambda = 5)$df)),
                              warning = function(w) {
                                warned <<- c(warned, conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
    fits <- list(velkan(x, y, nlambda = 5), velkan(x, y, weights = rep(1:2, 25), ties = "efron", nlambda = 5),
                 velkan(Matrix::Matrix(x, sparse = TRUE), y, nlambda = 5),
                 velkan_local(x, y, z = seq(0, 1, length.out = 50), z0 = 0.5, bandwidth = 0.3, nlambda = 5))
    survival::survfit(fits[[1]], s = 0.05)
    list(df = df, warned = warned, seed = exists(".Random.seed", envir = globalenv()))
  })
  expect_length(res$df, 5)
  expect_identical(res$warned, character(0))
  expect_false(res$seed)
})

test_that("cvtrimC builds its scores in the vector it returns: the peak of a long answer is the answer once", {
  skip_if_not(file.exists("/proc/self/status"), "the peak resident memory is read from /proc")
  res <- in_child(function() {
    peak <- function() {
      line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) * 1024
    }
    args <- valid_calls()$cvtrimC
    nout <- 2.5e7  # 200 MB of scores
    args[[3]] <- as.integer(nout)
    gc()
    before <- peak()
    r <- call_entry("cvtrimC", args)
    list(grew = peak() - before, bytes = 8 * nout, n = length(r), tail = r[length(r)], third = r[3])
  })
  expect_identical(res$n, 25000000L)
  expect_identical(res$tail, res$third)
  expect_lt(res$grew, 1.5 * res$bytes)
})
