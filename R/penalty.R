# The non-convex penalties MCP and SCAD in place of the L1 part of the
# whole-sample fits, and the adaptive lasso's penalty factors.

# The L1-type part of a fit: NULL for the lasso, else the penalty's name, its
# code in the native paths (1 MCP, 2 SCAD) and gamma (ncvreg's defaults: 3
# for MCP, 3.7 for SCAD).
concave_setting <- function(penalty, gamma) {
  kind <- check_penalty_kind(penalty, gamma)
  if (kind$penalty == "lasso") return(NULL)
  list(penalty = kind$penalty, code = if (kind$penalty == "MCP") 1L else 2L,
       gamma = kind$gamma)
}

# Whether a penalty argument asks for MCP or SCAD (refusing what
# check_penalty_kind() refuses).
is_concave <- function(penalty) !is.null(concave_setting(penalty, NULL))

# The L1 part of a design (or a fold) as the native paths of a file-backed x
# take it: the penalty's code (0 for the lasso) and gamma.
concave_code <- function(design) {
  cc <- design$concave
  if (is.null(cc)) list(0L, 0) else list(cc$code, cc$gamma)
}

# The native path `name` of a design (or a fold), or its form with the L1
# part of the design's non-convex penalty: the same arguments and the
# penalty's code and gamma.
path_native <- function(design, name, ...) {
  cc <- design$concave
  if (is.null(cc)) return(native(name, ...))
  concave_name <- c(gpathC = "ncvpathC", foldpathC = "ncvfoldpathC", spathC = "ncvspathC")
  native(concave_name[[name]], ..., cc$code, cc$gamma)
}

# The penalty of a fitted path in its object: nothing for the lasso, or
# the non-convex penalty with its gamma and, per level, whether the
# objective is locally convex at the solution (`fit` the native path of the
# job, its coefficients on the fitting scale).
concave_fields <- function(obj, job, fit) {
  concave <- job$design$concave
  if (!is.null(obj[["group"]])) return(obj)
  if (is.null(concave)) return(obj)
  obj[["penalty"]] <- concave$penalty
  obj[["gamma"]] <- concave$gamma
  obj$convex <- local_convexity(job, fit$Beta[, seq_along(obj$lambda), drop = FALSE],
                                obj$lambda)
  bad <- which(!obj$convex)
  if (length(bad))
    warning(sprintf(paste0("the objective is not locally convex at the solution at %d of %d ",
                           "levels (the first at lambda = %s): the %s solution there may be ",
                           "one of several local minima; a larger gamma keeps it convex"),
                    length(bad), length(obj$lambda), format(obj$lambda[bad[1L]], digits = 4),
                    concave$penalty), call. = FALSE)
  obj
}

# Whether the objective of a non-convex fit is locally convex at each level's
# solution (beta: p x L on the fitting scale): the Hessian of -l/W plus the
# ridge (or network) part, less the concavity of the penalty at the active
# coefficients, positive definite on the active set (ncvreg's check), with
# the layout's own likelihood: weights, offsets, strata, (start, stop] rows
# and Efron's ties.  The Hessian of the log likelihood comes from central
# differences of its exact score along each active column.  A level with
# more than `most` active covariates is not checked (TRUE).
local_convexity <- function(job, beta, lambda, most = 50L) {
  design <- job$design
  concave <- design$concave
  L <- length(lambda)
  out <- rep(TRUE, L)
  layout <- general_form(job$layout)
  xs <- NULL
  for (l in seq_len(L)) {
    b <- beta[, l]
    act <- which(b != 0)
    if (!length(act) || length(act) > most) next
    lam <- lambda[l] * job$alpha * design$wbeta[act]
    curv <- concavity_at(concave$penalty, concave$gamma, b[act], lam)
    if (!any(curv > 0)) next
    if (is.null(xs)) xs <- design_rows(design, job$layout$rows)
    xa <- if (is_indexed(xs)) indexed_columns(xs, act) else as.matrix(xs[, act, drop = FALSE])
    if (isTRUE(design$sparse))
      xa <- sweep(sweep(xa, 2L, design$center[act]), 2L, design$scale[act], "/")
    eta <- as.numeric(xa %*% b[act]) + layout$rowdata[, 3L]
    h <- 1e-5 / max(1, max(abs(xa)))
    H <- vapply(seq_along(act), function(k) {
      up <- layout_pieces(layout, xa, eta + h * xa[, k])$score
      down <- layout_pieces(layout, xa, eta - h * xa[, k])$score
      -(up - down) / (2 * h)
    }, numeric(length(act)))
    H <- (H + t(H)) / (2 * job$layout$nscale)
    Q <- diag(length(act))
    net <- design$network
    if (!is.null(net)) {
      om <- as.matrix(net$Omega[act, act, drop = FALSE])
      diag(om) <- 0
      Q <- Q - om
    }
    M <- H + lambda[l] * (1 - job$alpha) * Q - diag(curv, length(act))
    ev <- min(eigen(M, symmetric = TRUE, only.values = TRUE)$values)
    out[l] <- ev > -1e-8 * max(1, max(abs(diag(M))))
  }
  out
}

# The concavity (minus the second derivative) of the penalty at b.
concavity_at <- function(penalty, gamma, b, lam) {
  a <- abs(b)
  if (penalty == "MCP") return(ifelse(a < gamma * lam, 1 / gamma, 0))
  ifelse(a > lam & a < gamma * lam, 1 / (gamma - 1), 0)
}

# ---------------------------------------------------------------------------
# The adaptive lasso.

#' Penalty factors of the adaptive lasso
#'
#' The weights \eqn{w_j = 1/|\tilde\beta_j|^\nu}{w_j = 1/|b_j|^nu} of the
#' adaptive lasso (Zhang & Lu 2007, for the Cox model), from an initial fit
#' chosen by cross-validation: a ridge fit (the default, every coefficient
#' non-zero) or a lasso fit (a covariate it leaves out gets weight `Inf`
#' and stays out), each at its `lambda_min`. The initial coefficients are
#' taken on the scale on which the penalty acts (the standardised columns
#' when `standardize = TRUE`), so that the weights do not depend on the
#' units of `x`. `velkan(x, y, penalty_factor = "adaptive")` uses the ridge
#' weights with \eqn{\nu = 1}{nu = 1}; pass the result of this function as
#' `penalty_factor` for another choice.
#'
#' The weights are computed once on all the data: when they are passed to
#' [cv_velkan()] every fold uses the same weights, so the cross-validated
#' error of the adaptive path is slightly optimistic.
#'
#' @param x,y The covariates and the response, as for [velkan()].
#' @param initial The initial fit: `"ridge"` or `"lasso"`.
#' @param nu The power \eqn{\nu > 0}{nu > 0} of the weights.
#' @param nfolds,foldid The folds of the initial cross-validation (see
#'   [cv_velkan()]).
#' @param ... Fitting arguments of [velkan()] for the initial fit (`weights`,
#'   `offset`, `strata`, `ties`, `id`, `standardize`, `exclude`, ...).
#' @return A numeric vector of penalty factors, one per column of `x`, named
#'   as the columns.
#' @seealso [velkan()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "pat.karno", "meal.cal", "wt.loss")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' set.seed(1)
#' w <- adaptive_weights(x, y, nfolds = 5)
#' fit <- velkan(x, y, penalty_factor = w)
#' coef(fit, s = 0.05)
#' @export
adaptive_weights <- function(x, y, initial = c("ridge", "lasso"), nu = 1, nfolds = 10,
                             foldid = NULL, ...) {
  initial <- match.arg(initial)
  nu <- check_number(nu, "nu", lower = 0)
  if (!(nu > 0)) stop_arg("nu", "must be positive")
  cv <- cv_velkan(x, y, alpha = if (initial == "ridge") 0 else 1, nfolds = nfolds,
                  foldid = foldid, ...)
  fit <- cv$fit
  b <- as.numeric(path_coef(fit, cv$lambda_min)[, 1L]) * fit$scale
  w <- 1 / abs(b)^nu
  names(w) <- fit$names
  w
}

# Whether a penalty_factor asks for the adaptive lasso.
is_adaptive <- function(penalty_factor) identical(penalty_factor, "adaptive")

# The adaptive weights of velkan(penalty_factor = "adaptive"): from the
# cross-validated ridge fit with nu = 1, with the fit's own data settings.
adaptive_factor <- function(x, y, weights, offset, strata, ties, id, standardize, exclude) {
  args <- list(x, y, weights = weights, offset = offset, strata = strata, ties = ties,
               id = id, standardize = standardize, exclude = exclude)
  do.call(adaptive_weights, args[!vapply(args, is.null, logical(1))])
}

# ---------------------------------------------------------------------------
# Cross-validation of the non-convex penalties over lambda and gamma.

# The gamma values of a cross-validation with MCP or SCAD: those given (one
# or several), or by default a grid around the penalty's default (ncvreg's
# 3 and 3.7), from nearly the most concave to nearly the lasso.  The relaxed
# fits' gamma would clash with it: relax = TRUE is refused.
concave_cv_grid <- function(dots, gamma) {
  if (isTRUE(dots[["relax"]]))
    stop_arg("relax", "is not cross-validated with penalty = \"", dots[["penalty"]],
             "\": `gamma` is then the penalty's concavity, not the relaxed fits' mix")
  if (is.null(gamma))
    gamma <- if (dots[["penalty"]] == "MCP") c(1.5, 3, 6, 12) else c(2.5, 3.7, 6, 12)
  if (!is.numeric(gamma) || !length(gamma) || anyNA(gamma))
    stop_arg("gamma", "must be one or several numbers")
  gamma <- unique(as.numeric(gamma))
  for (g in gamma) check_penalty_kind(dots[["penalty"]], g)
  gamma
}

# cv_velkan() with a non-convex penalty over several gamma values: one
# cross-validation per value on the same folds, and the pair (gamma, lambda)
# with the best score.  Returns the chosen value's "cv_velkan" object with
# `gamma_min` and `gamma_curves`, the objects of every value.
cv_velkan_concave <- function(grid, x, y, dots, nfolds, foldid, type_measure, times, alpha,
                              network, keep, call) {
  curves <- vector("list", length(grid))
  for (g in seq_along(grid)) {
    args <- c(list(x, y), dots,
              list(nfolds = nfolds, foldid = foldid, type_measure = type_measure,
                   times = times, alpha = alpha, network = network, keep = keep,
                   gamma = grid[g]))
    curves[[g]] <- do.call(cv_velkan.default, args)
    foldid <- curves[[g]]$foldid
    curves[[g]]$call <- call
    curves[[g]]$fit$call <- fit_call(call, curves[[g]]$fit$alpha, grid[g])
  }
  names(curves) <- format(grid)
  pick <- best_curve(curves, type_measure)
  out <- curves[[pick]]
  out$gamma_min <- grid[pick]
  out$gamma_curves <- curves
  out
}

# The penalty of a non-convex cross-validation in print.cv_velkan(), with
# the best score per gamma when there were several.
print_concave_choice <- function(x, digits) {
  fit <- x$fit
  if (is.null(fit[["gamma"]]) || !is.null(fit[["group"]])) return(invisible())
  if (is.null(x$gamma_curves)) {
    cat(sprintf("Penalty: %s\n", concave_label(fit)))
    return(invisible())
  }
  best <- vapply(x$gamma_curves, cv_best, numeric(1))
  cat(sprintf("Penalty: %s; best score per gamma (chosen: gamma = %s)\n", x$fit[["penalty"]],
              format(x$gamma_min)))
  print(data.frame(gamma = as.numeric(names(x$gamma_curves)), best = best, row.names = NULL),
        row.names = FALSE, digits = distinct_digits(best, digits))
}

# The penalty of a non-convex fit as print() and summary() name it.
concave_label <- function(object) {
  what <- sprintf("%s (gamma = %g)", object[["penalty"]], object[["gamma"]])
  if (object$alpha < 1) what <- sprintf("%s with %s part (alpha = %g)", what,
                                        if (is.null(object$network)) "a ridge" else "a network",
                                        object$alpha)
  if (!is.null(object$network))
    what <- sprintf("%s, network over %g edges", what, object$network$nedge)
  what
}

# ---------------------------------------------------------------------------
# Inference.

# The penalty of a non-convex fit as arguments of velkan(), for the
# selections that refit it (the splits of confint()): empty for the lasso.
concave_args <- function(fit) {
  if (is.null(fit[["gamma"]]) || !is.null(fit[["group"]])) return(list())
  list(penalty = fit[["penalty"]], gamma = fit[["gamma"]])
}

# The selective and debiased intervals rest on the lasso's optimality
# conditions (the polyhedral selection event, the lasso's bias), which MCP
# and SCAD do not share: such a fit takes the splitting method only.
refuse_concave_inference <- function(fit, method) {
  if (is.null(fit[["gamma"]]) || !is.null(fit[["group"]])) return(invisible())
  stop_arg("method", sprintf(paste0("\"%s\" holds for the lasso's selection; a %s fit takes ",
                                    "method = \"split\", which refits its own penalty on ",
                                    "every half"), method, fit[["penalty"]]))
}
