# A fitted level scored on new data, as glmnet's assess.glmnet() scores a
# Cox fit: the partial-likelihood deviance of the new rows at the level's
# linear predictors, and Harrell's concordance as survival::concordance()
# gives it.

# The new rows of a score: their linear predictors at the penalties s (every
# level when NULL), their response, case weights and strata.  New data come
# as newx and newy (with newoffset, newstrata, newweights), or, for a
# formula fit, as newdata holding the response too; without them the
# training rows are scored.
scored_rows <- function(object, s, newx, newy, newoffset, newstrata, newweights, newdata) {
  if (is.null(newx) && is.null(newdata)) {
    if (!is.null(newy) || !is.null(newweights))
      stop_arg(if (!is.null(newy)) "newy" else "newweights",
               "needs new covariates ('newx' or 'newdata')")
    nr <- new_rows(object)
    return(list(eta = rows_link(object, nr, s), y = object$y, weights = object$weights,
                strata = object$strata))
  }
  if (!is.null(newdata)) {
    if (!is.null(newy)) stop_arg("newy", "is read from the response of 'newdata'")
    if (is.null(object$terms))
      stop_arg("newdata", "is for fits made with a formula; give 'newx' and 'newy'")
    if (!is.data.frame(newdata))
      stop_arg("newdata", "must be a data frame, not ", class(newdata)[1L])
    newy <- tryCatch(eval(object$terms[[2L]], newdata, environment(object$terms)),
                     error = function(e) stop_arg("newdata", "must hold the response of the ",
                                                  "formula: ", conditionMessage(e)))
  }
  nr <- new_rows(object, newx, newdata, newoffset, newstrata, strata = TRUE)
  if (is.null(newy)) stop_arg("newy", "must be given: the observed survival of the new rows")
  yy <- prepare_y(newy, "newy")
  n <- length(nr$complete)
  if (length(yy$time) != n)
    stop_arg("newy", sprintf("must hold one observation per new row (%d), not %d", n,
                             length(yy$time)))
  w <- check_weights(newweights, n)
  y <- if (is.null(yy$start)) survival::Surv(yy$time, yy$status)
       else survival::Surv(yy$start, yy$time, yy$status)
  keep <- nr$complete
  list(eta = rows_link(object, nr, s), y = y[keep], weights = if (!is.null(w)) w[keep],
       strata = nr$strata)
}

#' Deviance and concordance of a fitted level on new data
#'
#' `deviance()` with new data gives the partial-likelihood deviance of the
#' new rows at each level's linear predictors, \eqn{2(\ell_s - \ell)}{2 (ls - l)}
#' with \eqn{\ell}{l} the log partial likelihood of the new rows (their own
#' risk sets, weights, strata and (start, stop] intervals; the ties of the
#' fit) and \eqn{\ell_s}{ls} that of the saturated model, as
#' `glmnet::assess.glmnet()` (`glmnet::coxnet.deviance()`) computes it for a
#' Cox fit. `concordance()` gives survival's [survival::concordance()] of
#' the new rows' linear predictor (a higher predictor, an earlier event),
#' within strata and weighted by the case weights: Harrell's C with its
#' variance, the count of concordant, discordant and tied pairs.
#'
#' @param object A fitted "velkan" or "cv_velkan" object (for the latter
#'   also "cv_velkan_relaxed").
#' @param s Penalty levels: for `deviance()` `NULL` gives every level; for
#'   `concordance()` one level (for a cross-validation `"lambda_1se"`, the
#'   default, or `"lambda_min"`).
#' @param newx,newoffset,newstrata New covariates with their offset and
#'   strata, as for [predict.velkan()].
#' @param newy The observed survival of the rows of `newx`: a
#'   [survival::Surv()] object (right-censored or (start, stop]) or two or
#'   three columns, as `y` of [velkan()].
#' @param newweights Optional case weights of the new rows.
#' @param newdata For a fit made with a formula: a data frame of new rows
#'   holding the variables of the formula, its response included.
#' @param timewt The weighting of the pairs over time, as for
#'   [survival::concordance()] (`"n"`, the default, is Harrell's C).
#' @param gamma For a relaxed cross-validation: the mixing value (by default
#'   the one chosen with `s`).
#' @param ... Not used: an argument the method does not know is an error.
#' @return `deviance()`: one deviance per level (without new data and `s`,
#'   the training deviance of every level, as [deviance.velkan()] gives it).
#'   `concordance()`: an object of class "concordance" of the survival
#'   package (`concordance`, `count`, `n`, `var`, `cvar`) with the level `s`.
#'   Rows with missing values are left out.
#' @seealso [deviance.velkan()], [velkan_assess()], [survival::concordance()].
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
#'                      "protime")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' train <- 1:200
#' fit <- velkan(x[train, ], y[train])
#' dev <- deviance(fit, newx = x[-train, ], newy = y[-train])
#' plot(log(fit$lambda), dev, xlab = "log(lambda)", ylab = "held-out deviance")
#' concordance(fit, s = 0.05, newx = x[-train, ], newy = y[-train])
#' @name velkan-new-data
#' @importFrom survival concordance
NULL

# The held-out deviance of new_rows(): one per column of eta.
new_deviance <- function(object, rows) {
  y <- rows$y
  n <- nrow(y)
  data <- list(time = y[, ncol(y) - 1L], status = y[, ncol(y)], n = n,
               start = if (ncol(y) == 3L) y[, 1L], weights = rows$weights,
               offset = NULL, strata = rows$strata, ties = object$ties)
  if (sum(data$status[if (is.null(data$weights)) TRUE else data$weights > 0]) < 1)
    stop_arg("newy", "must hold at least one event")
  if (!is.null(data$strata)) data$strata <- as.integer(factor(data$strata))
  layout <- surv_layout(data)
  sat <- saturated_loglik(layout)
  apply(rows$eta, 2L, function(e) 2 * (sat - layout_loglik(layout, e)))
}

#' @rdname velkan-new-data
#' @method concordance velkan
#' @export
concordance.velkan <- function(object, s = NULL, newx = NULL, newy = NULL, newoffset = NULL,
                               newstrata = NULL, newweights = NULL, newdata = NULL,
                               timewt = c("n", "S", "S/G", "n/G2", "I"), ...) {
  check_dots("concordance", ...)
  s <- check_s(s, single = TRUE)
  if (is.null(s)) stop_arg("s", "must be given: one penalty level")
  timewt <- check_choice(timewt, "timewt")
  rows <- scored_rows(object, s, newx, newy, newoffset, newstrata, newweights, newdata)
  eta <- rows$eta[, 1L]
  if (nrow(rows$y) < 2L) stop_arg("newy", "must hold at least two rows to compare")
  frame <- data.frame(eta = eta)
  frame$y <- rows$y
  # the weights divided by a power of two near the largest, so that the
  # products of pairs neither overflow nor underflow; the pair counts are
  # given back in the weights' own units
  f <- if (is.null(rows$weights)) 1 else 2^-floor(log2(max(rows$weights)))
  frame$w <- if (is.null(rows$weights)) rep(1, length(eta)) else rows$weights * f
  form <- y ~ eta
  if (!is.null(rows$strata)) {
    frame$st <- rows$strata
    form <- y ~ eta + strata(st)
  }
  environment(form) <- list2env(list(strata = survival::strata), parent = baseenv())
  # the weights go as values (survival reads them from `data` by name)
  out <- do.call(survival::concordance, list(form, data = frame, weights = frame$w,
                                             reverse = TRUE, timewt = timewt))
  if (f != 1) out$count <- out$count / f^2
  out$call <- match.call()
  out$call[[1L]] <- as.name("concordance")
  out$s <- s
  out
}

#' @rdname velkan-new-data
#' @method concordance cv_velkan
#' @export
concordance.cv_velkan <- function(object, s = "lambda_1se", ...) {
  lambda <- cv_lambda(object, s)
  out <- survival::concordance(object$fit, s = lambda, ...)
  out$call <- match.call()
  out$call[[1L]] <- as.name("concordance")
  out
}

#' @rdname velkan-new-data
#' @method concordance cv_velkan_relaxed
#' @export
concordance.cv_velkan_relaxed <- function(object, s = "lambda_1se", gamma = NULL, ...) {
  pick <- relax_pick(object, s, gamma)
  out <- survival::concordance(relax_level_fit(object, pick$lambda, pick$gamma), s = pick$lambda,
                               ...)
  out$call <- match.call()
  out$call[[1L]] <- as.name("concordance")
  out
}

#' @rdname velkan-new-data
#' @method deviance cv_velkan
#' @export
deviance.cv_velkan <- function(object, s = "lambda_1se", ...) {
  stats::deviance(object$fit, s = cv_lambda(object, s), ...)
}

#' @rdname velkan-new-data
#' @method deviance cv_velkan_relaxed
#' @export
deviance.cv_velkan_relaxed <- function(object, s = "lambda_1se", gamma = NULL, ...) {
  pick <- relax_pick(object, s, gamma)
  stats::deviance(relax_level_fit(object, pick$lambda, pick$gamma), s = pick$lambda, ...)
}
