# Sizes and layouts are checked at the boundary: a breach is an R error that
# names the function, the argument and what is wrong.

breach <- function(fn, k, value) {
  args <- valid_calls()[[fn]]
  args[[k]] <- value
  tryCatch({ call_entry(fn, args); NA_character_ }, error = conditionMessage)
}

test_that("each kind of breach has its message", {
  calls <- valid_calls()
  x <- calls$durmelC[[1]]
  cases <- list(
    list("durmelC", 2, rep(1, 10), "durmelC: status has 10 entries but N is 12"),
    list("durmelC", 1, x[-1, ], "durmelC: x has 11 rows but N is 12"),
    list("durmelC", 12, 5L, "durmelC: x has 4 columns but p is 5"),
    list("durmelC", 5, 4L, "durmelC: lambda has 3 entries but nlambda is 4"),
    list("durmelC", 5, -1L, "durmelC: nlambda is -1 but must not be negative"),
    list("durmelC", 6, c(1, 1), "durmelC: wbeta has 2 entries but p is 4"),
    list("durmelC", 7, NA_integer_, "durmelC: N is NA but must not be negative"),
    list("durmelC", 8, replace(calls$durmelC[[8]], 1, -1L), "durmelC: nobs\\[1\\] is -1 but must not be negative"),
    list("durmelC", 9, replace(calls$durmelC[[9]], 1, 3L), "durmelC: nevent\\[1\\] is 3 but must lie in 0 ... nobs\\[1\\] = 2"),
    list("durmelC", 10, replace(calls$durmelC[[10]], 2, 13L), "durmelC: group 2 covers positions 13 ... 13 but N is 12"),
    list("durmelC", 10, calls$durmelC[[10]][-1], "durmelC: gstart has 7 entries but ngroup is 8"),
    list("durmelC", 11, -2L, "durmelC: ngroup is -2 but must not be negative"),
    list("cvdurmelC", 17, x[, -1], "cvdurmelC: xf has 12 rows but Nf is 9"),
    list("cvdurmelC", 18, 13L, "cvdurmelC: xf has 9 rows but Nf is 13"),
    list("cvdurmelC", 21, replace(calls$cvdurmelC[[21]], 1, 0L), "cvdurmelC: group 1 covers positions 0"),
    list("velkanC", 8, calls$velkanC[[8]][1, , drop = FALSE], "velkanC: nadj\\[2\\] is 2 but must lie in 0 ... 1"),
    list("velkanC", 8, replace(calls$velkanC[[8]], 1, 5), "velkanC: loc\\[1, 1\\] is 5.0+ but neighbour indices must lie in 1 ... p = 4"),
    list("velkanC", 8, replace(calls$velkanC[[8]], 1, 0), "velkanC: loc\\[1, 1\\] is 0.0+ but"),
    list("velkanC", 8, replace(calls$velkanC[[8]], 1, NaN), "velkanC: loc\\[1, 1\\] is nan but"),
    list("velkanC", 9, c(1L, 2L, 2L), "velkanC: nadj has 3 entries but p is 4"),
    list("velkanC", 7, calls$velkanC[[7]][1:3, 1:3], "velkanC: Omega has 3 rows but p is 4"),
    list("cvtrimC", 2, 6L, "cvtrimC: ncoef is 6 but nout is 5"),
    list("cvtrimC", 4, c(0L, 1L, 4L), "cvtrimC: cindex\\[3\\] is 4 but column indices must lie in 0 ... 3"),
    list("cvtrimC", 1, c(0.3, -0.2), "cvtrimC: coef has 2 entries but ncoef is 3"),
    list("pletaCm", 2, 1:3, "pletaCm: exb has 3 entries but the length of eta is 12"),
    list("locletaC", 2, rep(1, 3), "locletaC: kweight has 3 entries but the length of eta is 12"),
    list("alocletaC", 4, 1, "alocletaC: wevent has 1 entries but ngroup is 8"),
    list("loceobjF", 3, 1, "loceobjF: penv has 1 entries but the length of beta is 4"),
    list("loclbetaC", 1, 1, "loclbetaC: x has 4 columns but the length of beta is 1"),
    list("lodurmelC", 18, 0L, "lodurmelC: maxit is 0 but must be at least 1"),
    list("lodurmelC", 4, c(0.3, NaN, 0.1), "lodurmelC: lambda\\[2\\] is not a number"),
    list("durmelC", 4, c(NaN, 0.1, 0.03), "durmelC: lambda\\[1\\] is not a number"),
    list("cvvelkanC", 3, NaN, "cvvelkanC: alpha is not a number"),
    list("lovelkanC", 3, NaN, "lovelkanC: alpha is not a number"),
    list("lodurmelC", 7, rep(1, 11), "lodurmelC: kweight has 11 entries but N is 12"),
    list("cvlodurmelC", 20, rep(1, 8), "cvlodurmelC: kweightf has 8 entries but Nf is 9"),
    list("lovelkanC", 7, diag(3), "lovelkanC: Lap has 3 rows but p is 4"),
    list("cvlovelkanC", 8, diag(4)[, 1:3], "cvlovelkanC: Omega has 3 columns but p is 4"),
    list("max_loclambdaC", 3, 1, "max_loclambdaC: kweight has 1 entries but N is 12"),
    list("max_lambdaC", 9, 1, "max_lambdaC: wbeta has 1 entries but the number of columns of x is 4"),
    list("OmegaC", 2, 1:3, "OmegaC: adj has 4 rows but the length of sgn is 3")
  )
  for (cs in cases)
    expect_match(breach(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], label = paste(cs[[1]], "argument", cs[[2]]))
})

test_that("inconsistent sparse slots are refused before anything is built from them", {
  m <- valid_calls()$OmegaSC[[1]]
  bad <- function(slot, value) { methods::slot(m, slot, check = FALSE) <- value; m }
  prefix <- "OmegaSC: argument 1 is a \"dgCMatrix\" with inconsistent slots: "
  cases <- list(
    list(bad("p", rev(m@p)), "\"p\" must start at 0"),
    list(bad("p", c(0L, 3L, 2L, 4L, 6L)), "\"p\" must not decrease"),
    list(bad("p", m@p[-1]), "\"p\" has 4 entries but the matrix has 4 columns (it needs one more)"),
    list(bad("i", m@i + 1L), "row index 4 in column 3 is outside 0 ... 3"),
    list(bad("i", c(1L, 2L, 0L, m@i[-(1:3)])), "row indices must increase strictly within column 2"),
    list(bad("x", m@x[-1]), "\"i\" has 6 entries but \"x\" has 5"),
    list(bad("Dim", 4L), "\"Dim\" must hold two non-negative integers")
  )
  for (cs in cases) {
    msg <- tryCatch({ vk("OmegaSC", cs[[1]], rep(1L, 4)); NA_character_ }, error = conditionMessage)
    expect_identical(msg, paste0(prefix, cs[[2]]))
  }
})

test_that("what the layout allows is not refused", {
  calls <- valid_calls()
  # no levels, no groups, and groups that leave positions out
  expect_identical(call_entry("durmelC", replace(calls$durmelC, 5, list(0L)))$nlambda, 0L)
  expect_identical(vk("pletaCm", c(1, 2), exp(c(1, 2)), integer(), integer(), integer(), 0L, 0L, 0L), 0)
  expect_equal(vk("pletaCm", c(1, 2, 3), exp(c(1, 2, 3)), 2L, 1L, 2L, 1L, 0L, 0L), 2 - log(exp(2) + exp(3)))
  # cvtrimC: nout below 1 asks for one entry whatever ncoef is
  expect_length(call_entry("cvtrimC", replace(calls$cvtrimC, 3, list(0L))), 1)
  # every valid call runs
  for (fn in names(calls)) expect_false(inherits(try(call_entry(fn, calls[[fn]]), silent = TRUE), "try-error"), label = fn)
})

test_that("settings and data that would give a converged fit of nonsense are refused", {
  res <- in_child(function() {
    calls <- valid_calls()
    x <- calls$durmelC[[1]]
    st <- calls$durmelC[[2]]
    kw <- calls$lodurmelC[[7]]
    Om <- calls$velkanC[[7]]
    nan_at <- function(m, i, j, v = NaN) { m[i, j] <- v; m }
    big_col <- function(m, j, by) { m[, j] <- m[, j] * by; m }
    # fn, argument, value, message
    cases <- list(
      list("durmelC", 3, 1.5, "durmelC: alpha is 1.5 but must lie in [0, 1]"),
      list("cvdurmelC", 3, -0.1, "cvdurmelC: alpha is -0.1 but must lie in [0, 1]"),
      list("lovelkanC", 3, Inf, "lovelkanC: alpha is Inf but must lie in [0, 1]"),
      list("max_lambdaC", 8, 2, "max_lambdaC: alpha is 2 but must lie in [0, 1]"),
      list("max_loclambdaC", 10, NaN, "max_loclambdaC: alpha is not a number"),
      list("velkanC", 4, c(0.3, -0.1, 0.03), "velkanC: lambda[2] is -0.1 but penalty levels must not be negative"),
      list("cvlovelkanC", 4, c(-Inf, 0.1, 0.03), "cvlovelkanC: lambda[1] is -Inf but penalty levels must not be negative"),
      list("durmelC", 13, 0L, "durmelC: nscale is 0 but must be at least 1"),
      list("cvvelkanC", 16, -12L, "cvvelkanC: nscale is -12 but must be at least 1"),
      list("lodurmelC", 15, NA_integer_, "lodurmelC: nscale is NA but must be at least 1"),
      list("max_lambdaC", 10, 0L, "max_lambdaC: nscale is 0 but must be at least 1"),
      list("max_loclambdaC", 12, -1L, "max_loclambdaC: nscale is -1 but must be at least 1"),
      list("loceobjF", 10, 0L, "loceobjF: nscale is 0 but must be at least 1"),
      list("durmelC", 6, c(1, NaN, 1, 1), "durmelC: wbeta[2] is NaN but penalty weights must not be negative or NaN (Inf keeps a covariate out)"),
      list("cvlodurmelC", 6, c(1, 1, 1, -1), "cvlodurmelC: wbeta[4] is -1 but penalty weights"),
      list("max_lambdaC", 9, c(-2, 1, 1, 1), "max_lambdaC: wbeta[1] is -2 but penalty weights"),
      list("durmelC", 2, replace(st, 3, 2), "durmelC: status[3] is 2 but must be 0 or 1"),
      list("velkanC", 2, replace(st, 1, NaN), "velkanC: status[1] is NaN but must be 0 or 1"),
      list("lodurmelC", 2, replace(st, 12, -1), "lodurmelC: status[12] is -1 but must be 0 or 1"),
      list("alocletaC", 2, replace(st, 2, 0.5), "alocletaC: status[2] is 0.5 but must be 0 or 1"),
      list("max_loclambdaC", 2, replace(st, 2, NA), "max_loclambdaC: status[2] is NA but must be 0 or 1"),
      list("lodurmelC", 7, replace(kw, 5, NaN), "lodurmelC: kweight[5] is NaN but must be finite and not negative"),
      list("cvlovelkanC", 9, replace(kw, 1, Inf), "cvlovelkanC: kweight[1] is Inf but must be finite and not negative"),
      list("locletaC", 2, replace(kw, 2, -1e-3), "locletaC: kweight[2] is -0.001 but must be finite"),
      list("loclbetaC", 3, replace(kw, 2, NaN), "loclbetaC: kweight[2] is NaN"),
      list("loceobjF", 5, replace(kw, 2, -Inf), "loceobjF: kweight[2] is -Inf"),
      list("max_loclambdaC", 3, replace(kw, 2, NaN), "max_loclambdaC: kweight[2] is NaN"),
      list("cvlodurmelC", 20, replace(calls$cvlodurmelC[[20]], 9, -1), "cvlodurmelC: kweightf[9] is -1"),
      list("lodurmelC", 8, replace(calls$lodurmelC[[8]], 3, NaN), "lodurmelC: wevent[3] is NaN but must be finite and not negative"),
      list("alocletaC", 4, replace(calls$alocletaC[[4]], 1, -2), "alocletaC: wevent[1] is -2 but must be finite"),
      list("lovelkanC", 10, replace(calls$lovelkanC[[10]], 8, Inf), "lovelkanC: wevent[8] is Inf"),
      list("lodurmelC", 7, rep(1e300, 12), "lodurmelC: kweight sums to 1.2e+301, more than 1.34078e+154: the squared risk-set sums of the curvature would overflow"),
      list("alocletaC", 3, replace(kw, 1, 1e160), "alocletaC: kweight sums to 1e+160"),
      list("durmelC", 1, nan_at(x, 3, 2), "durmelC: x[3, 2] is NaN but must be finite"),
      list("cvdurmelC", 17, nan_at(calls$cvdurmelC[[17]], 9, 4, Inf), "cvdurmelC: xf[9, 4] is Inf but must be finite"),
      list("velkanC", 1, nan_at(x, 1, 1, -Inf), "velkanC: x[1, 1] is -Inf but must be finite"),
      list("cvvelkanC", 20, nan_at(calls$cvvelkanC[[20]], 2, 3), "cvvelkanC: xf[2, 3] is NaN"),
      list("max_lambdaC", 1, nan_at(x, 12, 4), "max_lambdaC: x[12, 4] is NaN"),
      list("max_loclambdaC", 1, nan_at(x, 12, 4, NA), "max_loclambdaC: x[12, 4] is NA"),
      list("lodurmelC", 1, nan_at(x, 2, 2, Inf), "lodurmelC: x[2, 2] is Inf"),
      list("cvlodurmelC", 19, nan_at(calls$cvlodurmelC[[19]], 1, 1), "cvlodurmelC: xf[1, 1] is NaN"),
      list("cvtrimC", 11, nan_at(x, 4, 1), "cvtrimC: x[4, 1] is NaN"),
      list("cvtrimC", 5, nan_at(calls$cvtrimC[[5]], 4, 2, Inf), "cvtrimC: xf[4, 2] is Inf"),
      list("cvtrimC", 5, nan_at(calls$cvtrimC[[5]], 4, 3, Inf), "no error"),  # column 3 is not scored
      list("loclbetaC", 2, nan_at(x, 1, 3), "loclbetaC: x[1, 3] is NaN"),
      list("velkanC", 7, { o <- Om; o@x[2] <- NaN; o }, "velkanC: Omega[1, 2] is NaN but must be finite"),
      list("cvvelkanC", 7, { o <- Om; o@x[1] <- Inf; o }, "cvvelkanC: Omega[2, 1] is Inf"),
      list("lovelkanC", 7, nan_at(calls$lovelkanC[[7]], 1, 2), "lovelkanC: Lap[1, 2] is NaN"),
      list("cvlovelkanC", 8, nan_at(calls$cvlovelkanC[[8]], 4, 3, Inf), "cvlovelkanC: Omega[4, 3] is Inf"),
      list("OmegaC", 1, nan_at(calls$OmegaC[[1]], 2, 1, Inf), "OmegaC: adj[2, 1] is Inf but must be finite"),
      list("OmegaSC", 1, { a <- calls$OmegaSC[[1]]; a@x[3] <- NaN; a }, "OmegaSC: adj[3, 2] is NaN but must be finite"),
      list("OmegaC", 2, c(1L, NA, 1L, 1L), "OmegaC: sgn[2] is NA but must be -1 or 1"),
      list("OmegaSC", 2, c(1L, 1L, 1L, NA), "OmegaSC: sgn[4] is NA"),
      list("OmegaC", 2, c(1L, 2L, 1L, 1L), "OmegaC: sgn[2] is 2 but must be -1 or 1"),
      list("OmegaSC", 2, c(1L, 1L, 0L, -1L), "OmegaSC: sgn[3] is 0 but must be -1 or 1"),
      # columns whose curvature sums would overflow (the fit held them at 0)
      list("durmelC", 1, big_col(x, 2, 2^520), "durmelC: x[, 2] has a Euclidean norm of"),
      list("cvdurmelC", 1, big_col(x, 1, 1e154), "cvdurmelC: x[, 1] has a Euclidean norm of"),
      list("velkanC", 1, big_col(x, 4, -1e160), "velkanC: x[, 4] has a Euclidean norm of"),
      list("lodurmelC", 1, big_col(x, 3, 1e155), "lodurmelC: x[, 3] has a Euclidean norm of"),
      list("cvlovelkanC", 1, big_col(x, 1, 1e200), "cvlovelkanC: x[, 1] has a Euclidean norm of"),
      list("durmelC", 1, big_col(nan_at(x, 5, 3), 2, 2^520), "durmelC: x[, 2] has a Euclidean norm"),
      list("durmelC", 1, big_col(nan_at(x, 5, 1), 2, 2^520), "durmelC: x[5, 1] is NaN"),
      list("durmelC", 15, NA_integer_, "durmelC: maxit is NA"),
      list("cvdurmelC", 15, 3e9, "cvdurmelC: maxit is NA"),
      list("velkanC", 18, NA, "velkanC: maxit is NA"),
      list("cvvelkanC", 18, NA_real_, "cvvelkanC: maxit is NA"),
      list("cvlodurmelC", 18, NA_integer_, "cvlodurmelC: maxit is NA but must be at least 1"),
      list("cvtrimC", 3, NA_integer_, "cvtrimC: nout is NA")
    )
    got <- vapply(cases, function(cs) {
      args <- calls[[cs[[1]]]]
      args[[cs[[2]]]] <- cs[[3]]
      tryCatch({ suppressWarnings(call_entry(cs[[1]], args)); "no error" }, error = conditionMessage)
    }, "")
    # still accepted: the ends of [0, 1], zero levels and weights, an
    # infinite weight, zero kernel weights, maxit 0 in the whole-sample fits
    kept <- list(list("durmelC", 3, 0), list("durmelC", 3, 1), list("velkanC", 4, c(0.3, 0.1, 0)),
                 list("durmelC", 6, c(Inf, 1, 0, 1)), list("lodurmelC", 6, c(1, Inf, 1, 1)),
                 list("max_lambdaC", 8, 0), list("lodurmelC", 7, replace(kw, 3, 0)),
                 list("durmelC", 15, 0L), list("cvvelkanC", 18, -1L))
    ok <- vapply(kept, function(cs) {
      args <- calls[[cs[[1]]]]
      args[[cs[[2]]]] <- cs[[3]]
      !inherits(try(call_entry(cs[[1]], args), silent = TRUE), "try-error")
    }, NA)
    list(got = got, want = vapply(cases, `[[`, "", 4), ok = ok)
  })
  for (k in seq_along(res$got))
    expect_true(startsWith(res$got[k], res$want[k]), label = paste0(res$got[k], " (wanted: ", res$want[k], ")"))
  expect_true(all(res$ok))
})

test_that("x and xf wider than the fit reads give the fit of their leading block", {
  res <- in_child(function() {
    calls <- valid_calls()
    widen <- function(m, rows, cols, fill = NaN)  # the extra cells are never read
      rbind(cbind(m, matrix(fill, nrow(m), cols)), matrix(fill, rows, ncol(m) + cols))
    same <- function(fn, changes) {
      args <- calls[[fn]]
      for (k in names(changes)) args[[as.integer(k)]] <- changes[[k]]
      identical(call_entry(fn, args), call_entry(fn, calls[[fn]]))
    }
    x <- calls$velkanC[[1]]
    xf <- calls$cvvelkanC[[20]]
    c(velkanC_rows = same("velkanC", list("1" = widen(x, 3, 0))),
      velkanC_both = same("velkanC", list("1" = widen(x, 2, 5, fill = 1e300))),
      cvvelkanC = same("cvvelkanC", list("1" = widen(x, 1, 2), "20" = widen(xf, 0, 3))),
      cvdurmelC = same("cvdurmelC", list("17" = widen(calls$cvdurmelC[[17]], 0, 2))),
      # what stays refused: too few rows or columns, and more xf rows than Nf
      refused = all(vapply(list(
        list("velkanC", 1, x[-1, ], "velkanC: x has 11 rows but N is 12"),
        list("velkanC", 1, x[, -1], "velkanC: x has 3 columns but p is 4"),
        list("cvdurmelC", 17, xf[, -1], "cvdurmelC: xf has 3 columns but p is 4"),
        list("cvvelkanC", 20, widen(xf, 1, 0), "cvvelkanC: xf has 10 rows but Nf is 9"),
        list("cvlodurmelC", 19, widen(xf, 0, 1), "cvlodurmelC: xf has 5 columns but p is 4")),
        function(cs) {
          args <- calls[[cs[[1]]]]
          args[[cs[[2]]]] <- cs[[3]]
          identical(tryCatch({ call_entry(cs[[1]], args); "" }, error = conditionMessage), cs[[4]])
        }, NA)))
  })
  expect_true(all(res), label = paste(names(res)[!res], collapse = ", "))
})

test_that("a column just small enough for the curvature sums is fitted as its scale says", {
  # With alpha = 1, multiplying a column by s and its penalty weight by s
  # gives the same problem with that coefficient divided by s; with s a
  # power of two every step is exact, so the results agree to the last bit.
  calls <- valid_calls()
  s <- 2^505  # the column's norm is about 4e152, under the limit of 3.9e153 for N = 12
  for (fn in c("durmelC", "velkanC", "lodurmelC")) {
    args <- calls[[fn]]
    args[[3]] <- 1
    ref <- call_entry(fn, args)
    args[[1]][, 2] <- args[[1]][, 2] * s
    args[[6]][2] <- args[[6]][2] * s
    big <- call_entry(fn, args)
    beta <- as.matrix(ref$Beta)
    expect_true(any(beta[2, ] != 0), label = fn)
    expect_identical(as.matrix(big$Beta)[2, ] * s, beta[2, ], label = fn)
    expect_identical(as.matrix(big$Beta)[-2, ], beta[-2, ], label = fn)
    expect_identical(big$ll, ref$ll, label = fn)
  }
})

test_that("a malformed general layout, a fit on no rows or a column beyond the curvature sums is an R error naming it, through .Call and the callables", {
  # In a child process: before these checks, a last group reaching past the
  # rows was read beyond them, a fit on no rows divided by zero, and a column
  # beyond the bound was held at 0 with every flag 0.
  res <- in_child(function() {
    calls <- newer_calls()
    old <- valid_calls()
    client <- callable_client()
    callables <- c("gpathC", "glocalC", "coxpiecesC", "durmelC", "cvdurmelC", "velkanC", "cvvelkanC")
    # where each function takes x, rowdata, groups and entry
    at <- list(gpathC = c(x = 1, rowdata = 2, groups = 3, entry = 4),
               foldpathC = c(x = 1, rowdata = 2, groups = 3, entry = 4, weight = 6),
               spathC = c(x = 1, rowdata = 4, groups = 5, entry = 6),
               glocalC = c(x = 1, rowdata = 2, groups = 3),
               glocalGC = c(x = 1, rowdata = 2, groups = 3, entry = 18),
               glocalSC = c(x = 1, rowdata = 4, groups = 5),
               coxpiecesC = c(x = 1, eta = 2, rowdata = 3, groups = 4, entry = 5))
    edit_groups <- function(fn, f) { force(fn); force(f); function(a) {
      g <- a[[at[[fn]][["groups"]]]]
      ng <- length(g) / 4
      a[[at[[fn]][["groups"]]]] <- f(g, ng)
      a
    } }
    past_end <- function(fn) edit_groups(fn, function(g, ng) replace(g, ng, g[ng] + 3L))
    no_rows <- function(fn, groups = TRUE) { force(fn); force(groups); function(a) {
      for (k in at[[fn]][intersect(names(at[[fn]]), c("x", "rowdata"))]) {
        v <- a[[k]]
        a[[k]] <- if (isS4(v)) methods::new("dgCMatrix", Dim = c(0L, v@Dim[2]), p = rep(0L, v@Dim[2] + 1L))
                  else v[0, , drop = FALSE]
      }
      if (!is.na(at[[fn]]["eta"])) a[[at[[fn]][["eta"]]]] <- numeric(0)
      if (!is.na(at[[fn]]["weight"])) a[[at[[fn]][["weight"]]]] <- numeric(0)
      if (!groups) a[[at[[fn]][["groups"]]]] <- integer(0)
      a
    } }
    na_stratum <- function(fn) edit_groups(fn, function(g, ng) replace(g, 3 * ng + 1, NA_integer_))
    na_entry <- function(fn) { force(fn); function(a) {
      n <- nrow(a[[at[[fn]][["rowdata"]]]])
      a[[at[[fn]][["entry"]]]] <- replace(rep(1L, n), 3, NA_integer_)
      a
    } }
    plain_no_rows <- function(pos) { force(pos); function(a) {
      a[[pos[1]]] <- a[[pos[1]]][0, , drop = FALSE]
      a[[pos[2]]] <- numeric(0)
      a[[pos[3]]] <- 0L
      for (k in pos[4:6]) a[[k]] <- integer(0)
      a[[pos[7]]] <- 0L
      a
    } }
    # a column whose sums of squares the curvature sums cannot hold: scaled
    # by 1e160, dense or in the stored values of a sparse x
    huge_column <- function(fn) { force(fn); function(a) {
      x <- a[[at[[fn]][["x"]]]]
      if (isS4(x)) {
        k <- (x@p[2] + 1L):x@p[3]
        x@x[k] <- x@x[k] * 1e160
      } else {
        x[, 2] <- x[, 2] * 1e160
      }
      a[[at[[fn]][["x"]]]] <- x
      a
    } }
    network_nan <- function(a) {
      omega <- matrix(c(0, 1, 0, 1, 0, 1, 0, 1, 0), 3) / sqrt(2)
      omega[1, 2] <- NaN
      a[[14]] <- methods::as(methods::as(methods::as(omega, "dMatrix"), "generalMatrix"), "CsparseMatrix")
      a[[15]] <- rbind(c(2, 1, 2), c(0, 3, 0))
      a[[16]] <- c(1L, 2L, 1L)
      a
    }
    tiling <- "group [0-9]+ \\(nobs [0-9]+, nevent [0-9]+, gstart [0-9]+\\) does not continue the tiling of 1 \\.\\.\\. "
    cases <- list()
    for (fn in names(at)) {
      cases <- c(cases, list(
        list(fn, "last group past the rows", past_end(fn), paste0(fn, ": ", tiling, "1[24]$")),
        list(fn, "groups on no rows", no_rows(fn), paste0(fn, ": group 1 .* tiling of 1 \\.\\.\\. 0$")),
        list(fn, "NA stratum", na_stratum(fn), paste0(fn, ": group 1: its stratum code is NA"))))
      if (fn != "coxpiecesC")
        cases <- c(cases, list(list(fn, "no rows", no_rows(fn, groups = FALSE),
                                    paste0(fn, ": the number of rows of rowdata is 0: a fit needs at least one row")),
                               list(fn, "huge column", huge_column(fn),
                                    paste0(fn, ": x\\[, 2\\] has a Euclidean norm of [0-9.e+]+( on the fitting scale)?, more than the [0-9.e+]+ that the curvature sums of the fit can take"))))
      if (!is.na(at[[fn]]["entry"]))
        cases <- c(cases, list(list(fn, "NA entry", na_entry(fn),
                                    paste0(fn, ": entry\\[3\\] must name a group"))))
    }
    cases <- c(cases, list(
      list("gpathC", "NaN in Omega", network_nan, "gpathC: Omega\\[1, 2\\] is NaN but must be finite"),
      list("durmelC", "no rows", plain_no_rows(c(1, 2, 7, 8, 9, 10, 11)), "durmelC: N is 0: a fit needs at least one row"),
      list("cvdurmelC", "no rows", plain_no_rows(c(1, 2, 7, 8, 9, 10, 11)), "cvdurmelC: N is 0: a fit needs"),
      list("velkanC", "no rows", plain_no_rows(c(1, 2, 10, 11, 12, 13, 14)), "velkanC: N is 0: a fit needs"),
      list("cvvelkanC", "no rows", plain_no_rows(c(1, 2, 10, 11, 12, 13, 14)), "cvvelkanC: N is 0: a fit needs")))
    lapply(cases, function(cs) {
      base <- if (cs[[1]] %in% names(calls)) calls[[cs[[1]]]] else old[[cs[[1]]]]
      args <- cs[[3]](base)
      direct <- tryCatch({ call_entry(cs[[1]], args); "no error" }, error = conditionMessage)
      via <- if (cs[[1]] %in% callables) {
        v <- client(cs[[1]], args)
        if (inherits(v, "try-error")) as.character(v) else "no error"
      }
      list(fn = cs[[1]], case = cs[[2]], pattern = cs[[4]], direct = direct, via = via)
    })
  }, helpers = c("helper-velkan.R", "helper-calls.R", "helper-fuzz.R", "helper-native.R"))
  expect_gt(length(res), 30)
  for (r in res) {
    expect_match(r$direct, r$pattern, label = paste(r$fn, r$case))
    if (!is.null(r$via)) expect_match(r$via, r$pattern, label = paste(r$fn, r$case, "(callable)"))
  }
})

test_that("the layout of no rows and no groups is a likelihood of 0, not a failure", {
  none <- vk("coxpiecesC", matrix(0, 0, 2), numeric(0), matrix(0, 0, 3), integer(0), integer(0), 0L, 0L)
  expect_identical(none$loglik, 0)
  expect_identical(none$score, c(0, 0))
})
