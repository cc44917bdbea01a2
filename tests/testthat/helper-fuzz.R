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
  if (is.matrix(v)) {
    return(c(out, list(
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

fuzz_sweep <- function(calls) {
  well_formed <- function(got, ref) {
    if (is.list(ref)) return(is.list(got) && identical(names(got), names(ref)))
    is.numeric(got) && identical(is.matrix(got), is.matrix(ref))
  }
  rows <- list()
  for (name in names(calls)) {
    base <- calls[[name]]
    ref <- tryCatch(call_entry(name, base), error = function(e) e)
    for (k in seq_along(base)) {
      vars <- variations(base[[k]])
      # nout is the length of the result the caller asks for: the largest int
      # asks for 16 GB, which is a request, not a malformed argument
      if (name == "cvtrimC" && k == 3) vars$max_int <- NULL
      for (vn in names(vars)) {
        args <- base
        if (is.null(vars[[vn]])) args[k] <- list(NULL) else args[[k]] <- vars[[vn]]
        got <- tryCatch(suppressWarnings(call_entry(name, args)), error = function(e) e)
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

