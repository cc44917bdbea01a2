# Other packages' compiled code reaches every function through R's registry
# of callables; this is tested from a small C client built on the spot.

client_code <- '
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
typedef SEXP (*soft_fn)(SEXP, SEXP);
typedef int (*validate_fn)(const char*);
SEXP client_soft(SEXP z, SEXP g) {
  soft_fn f = (soft_fn) R_GetCCallable("Velkan", "Velkan_softC");
  return f(z, g);
}
typedef SEXP (*pleta_fn)(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP client_pleta(SEXP a) {
  pleta_fn f = (pleta_fn) R_GetCCallable("Velkan", "Velkan_pletaCm");
  return f(VECTOR_ELT(a, 0), VECTOR_ELT(a, 1), VECTOR_ELT(a, 2), VECTOR_ELT(a, 3),
           VECTOR_ELT(a, 4), VECTOR_ELT(a, 5), VECTOR_ELT(a, 6), VECTOR_ELT(a, 7));
}
SEXP client_validate(SEXP s) {
  validate_fn v = (validate_fn) R_GetCCallable("Velkan", "Velkan_RcppExport_validate");
  SEXP out = PROTECT(allocVector(INTSXP, LENGTH(s)));
  for (int k = 0; k < LENGTH(s); ++k) INTEGER(out)[k] = v(CHAR(STRING_ELT(s, k)));
  UNPROTECT(1);
  return out;
}
SEXP client_find(SEXP names) {
  for (int k = 0; k < LENGTH(names); ++k)
    if (R_GetCCallable("Velkan", CHAR(STRING_ELT(names, k))) == NULL) return ScalarLogical(0);
  return ScalarLogical(1);
}'

callables <- c(
  "Velkan_scaleC",
  "Velkan_softC",
  "Velkan_OmegaC",
  "Velkan_OmegaSC",
  "Velkan_max_lambdaC",
  "Velkan_pletaCm",
  "Velkan_cvtrimC",
  "Velkan_durmelC",
  "Velkan_cvdurmelC",
  "Velkan_velkanC",
  "Velkan_cvvelkanC",
  "Velkan_max_loclambdaC",
  "Velkan_alocletaC",
  "Velkan_locletaC",
  "Velkan_loceobjF",
  "Velkan_loclbetaC",
  "Velkan_lodurmelC",
  "Velkan_cvlodurmelC",
  "Velkan_lovelkanC",
  "Velkan_cvlovelkanC",
  "Velkan_RcppExport_validate")

signatures <- c(
  "List(*scaleC)(Eigen::MatrixXd)",
  "double(*softC)(double,double)",
  "List(*OmegaC)(Eigen::MatrixXd&,Eigen::VectorXi&)",
  "List(*OmegaSC)(Eigen::SparseMatrix<double>&,Eigen::VectorXi&)",
  "double(*max_lambdaC)(Eigen::MatrixXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int)",
  "double(*pletaCm)(Eigen::VectorXd&,Eigen::VectorXd&,Eigen::VectorXi&,Eigen::VectorXi&,Eigen::VectorXi&,int&,int&,int&)",
  "Eigen::VectorXd(*cvtrimC)(Eigen::VectorXd,int,int,Eigen::VectorXi,Eigen::MatrixXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,Eigen::MatrixXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int)",
  "List(*durmelC)(Eigen::MatrixXd,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int)",
  "List(*cvdurmelC)(Eigen::MatrixXd,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int,Eigen::MatrixXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)",
  "List(*velkanC)(Eigen::MatrixXd&,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int)",
  "List(*cvvelkanC)(Eigen::MatrixXd&,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::SparseMatrix<double>&,Eigen::MatrixXd,Eigen::VectorXi,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,int,int,Eigen::MatrixXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)",
  "double(*max_loclambdaC)(Eigen::MatrixXd,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,double,Eigen::VectorXd,int)",
  "Eigen::MatrixXd(*alocletaC)(Eigen::ArrayXd,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)",
  "double(*locletaC)(Eigen::ArrayXd,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)",
  "double(*loceobjF)(Eigen::VectorXd,Eigen::ArrayXd,Eigen::VectorXd,double,Eigen::VectorXd,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int)",
  "double(*loclbetaC)(Eigen::VectorXd,Eigen::MatrixXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)",
  "List(*lodurmelC)(Eigen::MatrixXd,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int)",
  "List(*cvlodurmelC)(Eigen::MatrixXd,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int,Eigen::MatrixXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)",
  "List(*lovelkanC)(Eigen::MatrixXd,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::MatrixXd,Eigen::MatrixXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int)",
  "List(*cvlovelkanC)(Eigen::MatrixXd,Eigen::VectorXd,double,Eigen::VectorXd,int,Eigen::VectorXd,Eigen::MatrixXd,Eigen::MatrixXd,Eigen::VectorXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int,int,int,double,double,int,Eigen::MatrixXd,Eigen::VectorXd,int,Eigen::VectorXi,Eigen::VectorXi,Eigen::VectorXi,int)")

client <- function(fn, ...) {
  compile_native("vkclient", client_code)
  .Call(fn, ..., PACKAGE = "vkclient")
}

test_that("every callable is registered under Velkan after one registration call", {
  expect_null(.Call("Velkan_RcppExport_registerCCallable", PACKAGE = "Velkan"))
  expect_length(callables, 21)
  expect_true(client("client_find", callables))
  expect_error(client("client_find", "Velkan_dletaCm"), "not provided")
})

test_that("a callable returns its value, or a try-error object instead of raising", {
  expect_identical(client("client_soft", 3, 1), 2)
  expect_identical(client("client_soft", -0.5, 1), 0)
  r <- client("client_soft", c(1, 2), 1)
  expect_s3_class(r, "try-error")
  expect_identical(as.character(r), "expecting a single value")
  expect_s3_class(attr(r, "condition"), "simpleError")
  expect_identical(conditionMessage(attr(r, "condition")), "expecting a single value")
})

test_that("a callable checks sizes like the entry point, and reports a breach as a value", {
  args <- list(c(0, 0, 0), c(1, 1, 1), c(1L, 2L), c(1L, 1L), c(1L, 2L), 2L, 0L, 0L)
  expect_equal(client("client_pleta", args), -log(6))
  bad <- args
  bad[[5]] <- c(1L, 3L)
  r <- client("client_pleta", bad)
  expect_s3_class(r, "try-error")
  expect_identical(as.character(r), "pletaCm: group 2 covers positions 3 ... 4 but the length of eta is 3")
})

test_that("the validator knows exactly the twenty signatures", {
  expect_identical(client("client_validate", signatures), rep(1L, 20))
  pleta <- signatures[6]
  near_misses <- c(
    "double(*softC)(double, double)",          # a space
    "double(*softC)(double)",                  # a parameter short
    "double(*softC)(double,double,double)",    # one too many
    "double(*softC)(double x,double y)",       # parameter names
    "Double(*softC)(double,double)",           # case
    "double (*softC)(double,double)",
    gsub("&", "", pleta),                      # pletaCm needs every "&"
    sub("&", "", pleta),
    sub("Eigen::VectorXd&", "Eigen::Matrix<double,-1,1>&", pleta, fixed = TRUE),
    "", "Velkan_softC")
  expect_identical(client("client_validate", near_misses), rep(0L, length(near_misses)))
})

test_that("a callable reports every R failure inside it as a try-error, never as a jump", {
  res <- in_child(function() {
    client <- callable_client()
    calls <- valid_calls()
    cx <- replace(calls$durmelC, 1, list(calls$durmelC[[1]] + 1i))
    set.seed(1)
    n <- 2000L; p <- 20L; one <- rep(1L, n)
    long <- list(matrix(rnorm(n * p), n, p), rep(1, n), 1, 0.001, 1L, rep(1, p), n, one, one,
                 seq_len(n), n, p, n, 0, 2000000L, 0L)
    # with a warning handler around the client, or (warned = FALSE) without
    outcome <- function(expr, warned = TRUE) {
      jumped <- function(c) paste("jumped to the handler of", class(c)[2])
      r <- if (warned) tryCatch(expr, warning = jumped, error = jumped, interrupt = jumped)
           else tryCatch(expr, error = jumped, interrupt = jumped)
      if (inherits(r, "try-error"))
        c(class(r), class(attr(r, "condition"))[1], conditionMessage(attr(r, "condition")))
      else if (is.character(r)) r
      else "a value"
    }
    list(
      warn2 = { old <- options(warn = 2); on.exit(options(old)); r <- outcome(client("durmelC", cx), warned = FALSE); options(old); r },
      handler = outcome(client("durmelC", cx)),
      limit = { setTimeLimit(elapsed = 0.2, transient = TRUE); r <- outcome(client("durmelC", long)); setTimeLimit(); r },
      memory = { invisible(gc()); limit <- ceiling(gc()[2, 4]) + 2; mem.maxVSize(limit)
                 huge <- replace(calls$cvtrimC, 3, list(as.integer((limit + 16) * 2^20 / 8)))
                 r <- outcome(client("cvtrimC", huge)); mem.maxVSize(Inf); r },
      masked = { assign("simpleError", function(...) stop("not base's"), envir = globalenv())
                 r <- outcome(client("softC", list(1:2, 1))); rm("simpleError", envir = globalenv()); r },
      rule = outcome(client("durmelC", replace(calls$durmelC, 3, list(1.5)))),
      valid = outcome(client("durmelC", calls$durmelC)))
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-native.R"))
  te <- c("try-error", "simpleError")
  expect_identical(res$warn2, c(te, "(converted from warning) imaginary parts discarded in coercion"))
  expect_identical(res$handler, c(te, "the call was ended by an R condition handled outside it (such as a warning caught by tryCatch)"))
  expect_identical(res$limit, c(te, "reached elapsed time limit"))
  expect_identical(res$memory[1:2], te)
  expect_match(res$memory[3], "vector memory")
  expect_identical(res$masked, c(te, "expecting a single value"))
  expect_identical(res$rule, c(te, "durmelC: alpha is 1.5 but must lie in [0, 1]"))
  expect_identical(res$valid, "a value")
})

test_that("every entry point the library exports is registered with its argument count", {
  routines <- getDLLRegisteredRoutines("Velkan")$.Call
  registered <- vapply(routines, `[[`, 0L, "numParameters")
  names(registered) <- vapply(routines, `[[`, "", "name")
  # the table's twenty with their arities, and the registration function
  arity <- c(1, 2, 2, 2, 10, 8, 18, 16, 22, 19, 25, 12, 9, 6, 10, 8, 18, 25, 20, 27)
  expect_identical(unname(registered[callables[1:20]]), as.integer(arity))
  expect_identical(unname(registered["Velkan_RcppExport_registerCCallable"]), 0L)
  # nothing exported is left out: the symbols of the shared library
  so <- system.file("libs", paste0("Velkan", .Platform$dynlib.ext), package = "Velkan")
  skip_if(!nzchar(Sys.which("nm")), "no nm to list the symbols of the library")
  syms <- suppressWarnings(system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE, stderr = FALSE))
  exported <- sub(".* ", "", grep(" T Velkan_", syms, value = TRUE))
  expect_gt(length(exported), 20)
  expect_identical(setdiff(exported, names(registered)), character())
  # and a registered entry point refuses a call with the wrong arity
  expect_error(.Call("Velkan_threads", PACKAGE = "Velkan"), "Incorrect number of arguments \\(0\\), expecting 1")
})

test_that("the library exports its entry points and R_init_Velkan, and none of its own internals but the two the suite links to", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- system.file("libs", paste0("Velkan", .Platform$dynlib.ext), package = "Velkan")
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE, stderr = FALSE))
  skip_if(length(out) == 0 || !is.null(attr(out, "status")), "nm -D does not read this library")
  sym <- vapply(strsplit(trimws(out), "[[:space:]]+"), function(f) f[length(f)], "")
  routines <- names(getDLLRegisteredRoutines("Velkan")$.Call)
  ours <- sym[grepl("^(Velkan_|R_init_Velkan$|_ZN6velkan)", sym)]
  internal <- ours[startsWith(ours, "_ZN6velkan")]
  expect_setequal(setdiff(ours, internal), c(routines, "R_init_Velkan"))
  expect_setequal(regmatches(internal, regexpr("^_ZN6velkan7[pd]letaCmE", internal)),
                  c("_ZN6velkan7pletaCmE", "_ZN6velkan7dletaCmE"))
  expect_length(internal, 2)
  # what else is visible are instantiations of the C++ library's templates
  # (more of them in a sanitizer build), whatever the number of entry points
  expect_lt(length(setdiff(sym, ours)), 100)
})
