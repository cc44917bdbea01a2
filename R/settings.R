# Checks of the settings of a fit: numbers, alpha, lambda, the penalty
# factors, the control of the iterations, per-covariate values matched by
# name, and the network penalty's weights.

check_number <- function(value, arg, lower = -Inf, upper = Inf, integer = FALSE) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value < lower || value > upper || (integer && value != round(value)))
    stop_arg(arg, "must be a single ",
             if (integer) "whole number" else "number",
             if (is.finite(lower) && is.finite(upper)) sprintf(" in [%g, %g]", lower, upper)
             else if (is.finite(lower)) sprintf(" of at least %g", lower)
             else "")
  value
}

check_alpha <- function(alpha, several = FALSE) {
  if (!is.numeric(alpha) || length(alpha) == 0L || (!several && length(alpha) != 1L) ||
      anyNA(alpha) || any(alpha < 0 | alpha > 1))
    stop_arg("alpha", "must be ", if (several) "numbers" else "a single number",
             " in [0, 1]")
  as.numeric(alpha)
}

check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) == 0L || anyNA(lambda) ||
      any(!is.finite(lambda)) || any(lambda <= 0))
    stop_arg("lambda", "must hold positive, finite penalty levels")
  if (length(lambda) > 1L && any(diff(lambda) >= 0))
    stop_arg("lambda", "must be strictly decreasing (the path is fitted with warm ",
             "starts from the largest level down)")
  as.numeric(lambda)
}

# Penalty factors, rescaled so that the finite ones sum to their number
# (as users of penalty factors expect); +Inf keeps a covariate out.
check_penalty_factor <- function(penalty_factor, p, names = NULL) {
  if (is.null(penalty_factor)) return(rep(1, p))
  if (!is.numeric(penalty_factor))
    stop_arg("penalty_factor", "must be numeric, not ",
             if (is.factor(penalty_factor)) "a factor" else typeof(penalty_factor))
  if (length(penalty_factor) != p)
    stop_arg("penalty_factor", sprintf("must hold one number per column of x (%d), not %d",
                                       p, length(penalty_factor)))
  penalty_factor <- by_name(penalty_factor, names, "penalty_factor")
  if (anyNA(penalty_factor) || any(penalty_factor < 0))
    stop_arg("penalty_factor", "must not hold negative or missing values")
  fin <- is.finite(penalty_factor)
  if (!any(fin & penalty_factor > 0))
    stop_arg("penalty_factor", "must hold at least one positive, finite value")
  penalty_factor[fin] <- penalty_factor[fin] * sum(fin) / sum(penalty_factor[fin])
  as.numeric(penalty_factor)
}

check_control <- function(thresh, maxit) {
  if (!is.numeric(thresh) || length(thresh) != 1L || is.na(thresh) ||
      !(thresh > 0 && thresh < 1))
    stop_arg("thresh", "must be a single number in (0, 1)")
  check_number(maxit, "maxit", lower = 1, upper = .Machine$integer.max, integer = TRUE)
  list(thresh = as.numeric(thresh), maxit = as.integer(maxit))
}

# The positions, in `given` (names of a per-covariate argument), of the
# covariate names; NULL when `given` has no names.  The names must be those
# of the columns of x, each once.
name_order <- function(given, names, arg) {
  if (is.null(given) || all(given == "")) return(NULL)
  if (anyDuplicated(names))
    stop_arg(arg, "has names, but the columns of x have duplicated names: ",
             "match it by position (remove its names)")
  if (anyDuplicated(given) || !setequal(given, names)) {
    odd <- c(setdiff(given, names), setdiff(names, given))
    stop_arg(arg, "has names that are not those of the columns of x",
             if (length(odd)) paste0(": ", paste(odd[seq_len(min(5L, length(odd)))], collapse = ", ")))
  }
  match(names, given)
}

# A named per-covariate vector in the order of the columns of x.
by_name <- function(value, names, arg) {
  ord <- name_order(names(value), names, arg)
  if (is.null(ord)) unname(value) else unname(value[ord])
}

# The network penalty's weights from a p x p adjacency (dense or "dgCMatrix",
# symmetric, finite, non-negative), in the form the network fits read: the
# neighbour table 1-based and stored as doubles.
prepare_network <- function(network, network_sign, p, names) {
  if (is.null(network)) {
    if (!is.null(network_sign))
      stop_arg("network_sign", "needs a 'network'")
    return(NULL)
  }
  check_matrix_slots(network, "network")
  sparse <- inherits(network, "sparseMatrix")
  if (sparse) {
    network <- methods::as(methods::as(methods::as(network, "CsparseMatrix"),
                                       "generalMatrix"), "dMatrix")
    vals <- network@x
  } else {
    if (is.data.frame(network)) network <- as.matrix(network)
    if (!is.numeric(network) || !is.matrix(network))
      stop_arg("network", "must be a numeric matrix or a \"dgCMatrix\"")
    storage.mode(network) <- "double"
    vals <- network
  }
  if (nrow(network) != ncol(network))
    stop_arg("network", sprintf("must be square, not %d x %d", nrow(network), ncol(network)))
  if (nrow(network) != p)
    stop_arg("network", sprintf("must be %d x %d (one row and column per covariate), not %d x %d",
                                p, p, nrow(network), ncol(network)))
  if (!is.null(dimnames(network))) {
    dn <- dimnames(network)
    if (!is.null(dn[[1L]]) && !is.null(dn[[2L]]) && !identical(dn[[1L]], dn[[2L]]))
      stop_arg("network", "must have the same row and column names")
    ord <- name_order(if (is.null(dn[[1L]])) dn[[2L]] else dn[[1L]], names, "network")
    if (!is.null(ord)) {
      network <- network[ord, ord, drop = FALSE]
      vals <- if (sparse) network@x else network
    }
  }
  if (anyNA(vals) || any(is.infinite(vals)))
    stop_arg("network", "must hold finite weights")
  if (any(vals < 0)) stop_arg("network", "must hold non-negative weights")
  symmetric <- if (sparse) Matrix::nnzero(network - Matrix::t(network)) == 0
               else all(network == t(network))
  if (!symmetric) stop_arg("network", "must be symmetric")
  if (is.null(network_sign)) {
    sgn <- rep(1L, p)
  } else {
    if (!is.numeric(network_sign) || length(network_sign) != p || anyNA(network_sign) ||
        !all(network_sign %in% c(-1, 1)))
      stop_arg("network_sign", sprintf("must hold -1 or 1 for each of the %d covariates", p))
    sgn <- as.integer(by_name(network_sign, names, "network_sign"))
  }
  if (sparse) {
    network <- methods::as(network, "dgCMatrix")
    network <- Matrix::drop0(network)
    w <- native("OmegaSC", network, sgn)
  } else {
    w <- native("OmegaC", network, sgn)
  }
  loc <- w$loc + 1
  storage.mode(loc) <- "double"
  # every edge is stored twice, a self-loop once
  nself <- sum(if (sparse) Matrix::diag(network) != 0 else diag(network) != 0)
  list(Omega = w$Omega, loc = loc, nadj = w$nadj, sign = sgn, sparse = sparse,
       nedge = (sum(w$nadj) + nself) / 2)
}
