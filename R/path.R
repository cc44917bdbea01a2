# The native whole-sample paths: the call on a plain or general layout, a
# dense or sparse design, with or without a network, and how a path ended.

# Status of a native path from its flags and count.
path_status <- function(flag, nfit, nlambda) {
  if (any(flag == 1L)) return(sprintf("iteration limit at level %d", which(flag == 1L)[1]))
  if (any(flag == 2L))
    return(sprintf("objective not a number at level %d", which(flag == 2L)[1]))
  if (nfit < nlambda) return(sprintf("running sums lost positivity at level %d", nfit + 1L))
  "converged"
}

# One whole-sample path on the rows of a layout; with `eval`, the
# cross-validated form that also scores the evaluation layout at every level.
# Returns the native result list.
native_path <- function(design, layout, alpha, lambda, thresh, maxit,
                        ifast = 0L, eval = NULL) {
  xs <- design_rows(design, layout$rows)
  if (is_indexed(xs)) {
    if (is.null(eval))
      return(indexed_path(design, xs, layout, alpha, lambda, thresh, maxit, ifast))
    design$x <- indexed_copy(xs)
    xs <- design_rows(design, layout$rows)
  }
  if (isTRUE(layout$general) || isTRUE(design$sparse) || !is.null(design$limits) ||
      !is.null(design$concave))
    return(general_path(design, xs, general_form(layout), alpha, lambda, thresh, maxit, ifast,
                        if (!is.null(eval)) general_form(eval)))
  st <- as.numeric(layout$status)
  net <- design$network
  args_eval <- if (!is.null(eval))
    list(design$x[eval$rows, , drop = FALSE], eval$N, eval$nobs, eval$nevent,
         eval$gstart, eval$ngroup)
  if (is.null(net)) {
    args <- list(xs, st, alpha, lambda, length(lambda), design$wbeta, layout$N,
                 layout$nobs, layout$nevent, layout$gstart, layout$ngroup,
                 design$p, as.integer(layout$nscale), thresh, maxit, as.integer(ifast))
    fn <- if (is.null(eval)) "durmelC" else "cvdurmelC"
  } else {
    args <- list(xs, st, alpha, lambda, length(lambda), design$wbeta, net$Omega,
                 net$loc, net$nadj, layout$N, layout$nobs, layout$nevent,
                 layout$gstart, layout$ngroup, design$p, as.integer(layout$nscale),
                 thresh, maxit, as.integer(ifast))
    fn <- if (is.null(eval)) "velkanC" else "cvvelkanC"
  }
  do.call(native, c(list(fn), args, args_eval))
}

# The network penalty's arguments of the native paths: its Omega, neighbour
# table and neighbour counts, all empty without a network.
network_args <- function(net) {
  if (is.null(net)) list(omega = methods::new("dgCMatrix"), loc = matrix(0, 0, 0),
                         nadj = integer(0))
  else list(omega = net$Omega, loc = net$loc, nadj = net$nadj)
}

# The same on a general layout (weights, offsets, strata, start times, Efron's
# ties), through one native entry point for both penalties and both forms
# (another for sparse designs, on any layout in the general form).
general_path <- function(design, xs, layout, alpha, lambda, thresh, maxit, ifast, eval) {
  net <- network_args(design$network)
  box <- design_limits(design)
  if (isTRUE(design$sparse)) {
    if (!is.null(eval)) stop("a sparse design is cross-validated by its folds' weights")
    return(path_native(design, "spathC", xs, as.numeric(design$center), as.numeric(design$scale),
                  layout$rowdata, layout$groups, layout$entry, layout$ties, numeric(0),
                  alpha, lambda, length(lambda), design$wbeta, as.numeric(layout$nscale),
                  thresh, as.integer(maxit), as.integer(ifast), net$omega, net$loc,
                  net$nadj, box[[1]], box[[2]]))
  }
  if (is.null(eval)) {
    ev <- list(matrix(0, 0, 0), matrix(0, 0, 3), integer(0), integer(0))
  } else {
    ev <- list(design$x[eval$rows, , drop = FALSE], eval$rowdata, eval$groups, eval$entry)
  }
  path_native(design, "gpathC", xs, layout$rowdata, layout$groups, layout$entry, layout$ties, alpha,
         lambda, length(lambda), design$wbeta, as.numeric(layout$nscale), thresh,
         as.integer(maxit), as.integer(ifast), net$omega, net$loc, net$nadj,
         as.integer(!is.null(eval)), ev[[1]], ev[[2]], ev[[3]], ev[[4]], box[[1]], box[[2]])
}
