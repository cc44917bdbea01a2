# The malformed-argument sweep: one argument of a valid call at a time is
# replaced by each of a table of variations, and the outcome recorded.

variations <- function(v) {
  out <- list(chr = "a", null = NULL, lst = list(1))
  if (methods::is(v, "dgCMatrix")) {
    bad <- function(slot, value) { methods::slot(v, slot, check = FALSE) <- value; v }
    return(c(out, list(
      dense = as.matrix(v),
      p_long = bad("p", c(v@p, v@p[length(v@p)])),
      p_decreasing = bad("p", rev(v@p)),
      p_past_end = bad("p", c(v@p[-length(v@p)], v@p[length(v@p)] + 3L)),
      i_out_of_range = bad("i", v@i + 5L),
      i_negative = bad("i", v@i - 10L),
      i_unsorted = bad("i", rev(v@i)),
      x_short = bad("x", v@x[-1]),
      dim_wrong = bad("Dim", c(2L, 2L)),
      dim_short = bad("Dim", 4L)
    )))
  }
  if (is.matrix(v) && length(v) == 0) {
    # an empty matrix (no evaluation data, no network): some that are not
    return(c(out, list(vec = as.vector(v), one = matrix(1, 1, max(ncol(v), 1)),
                       nan = matrix(NaN, 1, max(ncol(v), 1)),
                       rows_3 = matrix(0, 3, max(ncol(v), 1)))))
  }
  if (is.matrix(v)) {
    return(c(out, list(
      no_rows = v[0, , drop = FALSE], no_cols = v[, 0, drop = FALSE],
      vec = as.vector(v), row_less = v[-1, , drop = FALSE], col_less = v[, -1, drop = FALSE],
      row_more = rbind(v, v[1, ]), col_more = cbind(v, v[, 1]), empty = v[0, 0, drop = FALSE],
      nan = replace(v, 1, NaN), inf = replace(v, 1, Inf), neg = -v, big = v * 1e6,
      # dims that do not describe the elements, as unserialize() can deliver
      dim_beyond = forge_dim(v, dim(v) * 100L), dim_na = forge_dim(v, c(NA, ncol(v))),
      dim_negative = forge_dim(v, -dim(v))
    )))
  }
  if (length(v) == 1) {
    return(c(out, list(two = c(v, v), empty = v[0], na = NA, zero = 0L, neg = -1L,
                       big = 1e6, max_int = .Machine$integer.max, nan = NaN, inf = Inf,
                       minus_inf = -Inf)))
  }
  c(out, list(
    short = v[-length(v)], long = c(v, v[1]), empty = v[0], first_nan = replace(v, 1, NaN),
    first_inf = replace(v, 1, Inf), first_neg = replace(v, 1, -1L), first_zero = replace(v, 1, 0L),
    first_big = replace(v, 1, 1e6), last_big = replace(v, length(v), 1e6),
    all_neg = -abs(v) - 1, dbl = as.numeric(v) + 0.5
  ))
}

# `optional`: elements that an argument may add to the result (the held-out
# likelihood "lf" that a flag asks for).
# `call(name, args)` makes one call: through .Call, or through a callable.
fuzz_sweep <- function(calls, optional = character(0), call = call_entry) {
  well_formed <- function(got, ref) {
    if (is.list(ref))
      return(is.list(got) && identical(setdiff(names(got), optional), setdiff(names(ref), optional)))
    is.numeric(got) && identical(is.matrix(got), is.matrix(ref))
  }
  rows <- list()
  for (name in names(calls)) {
    base <- calls[[name]]
    ref <- tryCatch(call(name, base), error = function(e) e)
    for (k in seq_along(base)) {
      vars <- variations(base[[k]])
      # nout is the length of the result the caller asks for: the largest int
      # asks for 16 GB, which is a request, not a malformed argument
      if (name == "cvtrimC" && k == 3) vars$max_int <- NULL
      for (vn in names(vars)) {
        args <- base
        if (is.null(vars[[vn]])) args[k] <- list(NULL) else args[[k]] <- vars[[vn]]
        got <- tryCatch(suppressWarnings(call(name, args)), error = function(e) e)
        outcome <- if (inherits(got, "error")) "error"
                   else if (!inherits(ref, "error") && well_formed(got, ref)) "value"
                   else "malformed"
        rows[[length(rows) + 1]] <- data.frame(fn = name, arg = k, variation = vn, outcome = outcome,
                                               message = if (inherits(got, "error")) conditionMessage(got) else "")
      }
    }
  }
  do.call(rbind, rows)
}


# One valid call of each entry point that the fitting functions reach on the
# general layout (case weights, offsets, strata, Efron's ties), on sparse
# covariates and in the folds of a cross-validation: the arguments of the
# first call of each, recorded while small fits run.
newer_calls <- function() {
  wanted <- c("gpathC", "foldpathC", "spathC", "glocalC", "glocalGC", "glocalSC", "coxpiecesC",
              "designC", "sdesignC", "sscoreC", "smomentsC", "foldmomentsC")
  calls <- list()
  ns <- asNamespace("Velkan")
  native <- get("native", ns)
  record <- function(name, ...) {
    if (name %in% wanted && is.null(calls[[name]])) calls[[name]] <<- list(...)
    native(name, ...)
  }
  unlockBinding("native", ns)
  assign("native", record, envir = ns)
  on.exit({ assign("native", native, envir = ns); lockBinding("native", ns) })
  set.seed(7)
  n <- 14L
  x <- matrix(round(rnorm(n * 3), 2), n, 3, dimnames = list(NULL, c("a", "b", "c")))
  x[1:5, 3] <- 0
  time <- c(2, 2, 3, 5, 5, 5, 7, 8, 9, 9, 11, 12, 13, 15)
  y <- survival::Surv(time, c(1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0))
  w <- seq(0.5, 2, length.out = n)
  h <- rep(1:2, length.out = n)
  xs <- Matrix::Matrix(x, sparse = TRUE)
  z <- seq(0, 1, length.out = n)
  velkan(x, y, weights = w, ties = "efron", nlambda = 3)
  velkan(xs, y, nlambda = 3)
  cv_velkan(x, y, weights = w, nlambda = 3, foldid = rep(1:3, length.out = n))
  cv_velkan(xs, y, nlambda = 3, foldid = rep(1:3, length.out = n))
  velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.5, offset = w / 4, nlambda = 3)
  velkan_local(xs, y, z = z, z0 = 0.5, bandwidth = 0.5, weights = w, nlambda = 3)
  velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.5, ties = "efron", lower_limits = -1,
               nlambda = 3)
  if (!all(wanted %in% names(calls))) stop("not reached: ", paste(setdiff(wanted, names(calls)), collapse = ", "))
  calls[wanted]
}
