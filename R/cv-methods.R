# The methods of a "cv_velkan" object: print, and coef, predict, survfit and
# summary at a cross-validated level (the model it stands for).

#' Print a cross-validation
#'
#' Prints the call, the number of folds and the measure, with several `alpha`
#' the best score of each, and a table of the two chosen levels
#' (`lambda_min` and `lambda_1se`): the level, its position on the path, its
#' score and standard error, and the number of non-zero coefficients.
#'
#' @param x A "cv_velkan" object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @seealso [cv_velkan()], [plot.cv_velkan()], [coef.cv_velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' set.seed(2)
#' cv <- cv_velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2),
#'                 nfolds = 5, alpha = c(0.5, 1))
#' print(cv)
#' @method print cv_velkan
#' @exportS3Method print cv_velkan
print.cv_velkan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d-fold cross-validation, measure: %s\n", x$nfolds, x$name))
  print_concave_choice(x, digits)
  if (!is.null(x$curves)) {
    best <- vapply(x$curves, cv_best, numeric(1))
    cat("\nBest score per alpha (chosen: alpha = ", format(x$alpha_min), ")\n", sep = "")
    print(data.frame(alpha = vapply(x$curves, `[[`, numeric(1), "alpha"),
                     best = best, row.names = NULL), row.names = FALSE,
          digits = distinct_digits(best, digits))
  }
  # Formatted as cv.glmnet prints its table, so that the two read alike.
  i <- x$index
  tab <- data.frame(Lambda = x$lambda[i], Index = unname(i), Measure = x$cvm[i],
                    SE = x$cvsd[i], Nonzero = x$nzero[i], row.names = c("min", "1se"))
  cat("\n")
  print(tab, digits = digits)
  if (!all(x$complete))
    cat(sprintf("\n%d of %d levels were not reached by every fold (left out of the choice)\n",
                sum(!x$complete), length(x$complete)))
  invisible(x)
}

# The name of a level chosen by cross-validation: "lambda_1se" or
# "lambda_min" (s is a character vector).
check_cv_choice <- function(s) {
  if (length(s) != 1L || !(s %in% c("lambda_1se", "lambda_min")))
    stop_arg("s", "must be \"lambda_1se\", \"lambda_min\" or penalty levels, not ",
             paste(deparse(s), collapse = " "), spelling_hint(s, quote = "\""))
  s
}

# The penalty level named by s: "lambda_1se", "lambda_min" or numbers.
cv_lambda <- function(object, s) {
  if (is.character(s)) return(object[[check_cv_choice(s)]])
  if (!is.numeric(s))
    stop_arg("s", "must be \"lambda_1se\", \"lambda_min\" or penalty levels, not ",
             if (is.null(s)) "NULL" else paste("of class", class(s)[1L]))
  s
}

# The model a fitted object stands for, read by every consumer of it (coef,
# predict, survfit, augment, velkan_assess, predictRisk, predictSurvProb):
# the "velkan" path `fit` and its level `s` that together are the model.  A
# path stands for itself at s (which may be NULL: every level); a
# cross-validation for its fit on all the data at the level s names
# ("lambda_1se", "lambda_min" or numbers); a relaxed cross-validation for
# the mixture of its fit on all the data at the (gamma, lambda) pair s and
# gamma name, reduced to that one level (see relax_pick() and
# relax_level_fit()).  `gamma` only has a meaning for the relaxed form.
fitted_model <- function(object, s = NULL, gamma = NULL) {
  if (inherits(object, "cv_velkan_relaxed")) {
    pick <- relax_pick(object, s, gamma)
    return(list(fit = relax_level_fit(object, pick$lambda, pick$gamma), s = pick$lambda,
                gamma = pick$gamma))
  }
  if (!is.null(gamma))
    stop_arg("gamma", "is only used by relaxed cross-validations (cv_velkan(relax = TRUE))")
  if (inherits(object, "cv_velkan"))
    return(list(fit = object$fit, s = cv_lambda(object, s)))
  list(fit = object, s = s)
}

# `s` comes second in every coef and predict method; a matrix or data frame
# in its place is the new data of a call written as predict(cv, newx), as
# glmnet's users write it.  Returns the level (then the default one) and the
# new data.
cv_newdata_first <- function(s, newx) {
  if (!(is.matrix(s) || is.data.frame(s) || inherits(s, "Matrix")))
    return(list(s = s, newx = newx))
  if (!is.null(newx))
    stop_arg("s", "must be a penalty level: new data go in 'newx'")
  list(s = "lambda_1se", newx = s)
}

#' Coefficients, predictions, survival curves and summary at a
#' cross-validated penalty level
#'
#' The coefficients, predictions, survival curves and summary of the fit on
#' all the data (`object$fit`) at the level chosen by cross-validation,
#' through [coef.velkan()], [predict.velkan()], [survfit.velkan()] and
#' [summary.velkan()]. Every method uses the same level by default,
#' `lambda_1se` (as glmnet does), so that `predict(cv, newx)` is
#' `newx %*% coef(cv)`.
#'
#' @param object,formula A "cv_velkan" object.
#' @param s The penalty level: `"lambda_1se"` (the default: the largest level
#'   within one standard error of the best score), `"lambda_min"` (the level
#'   with the best score), or numeric levels (see [coef.velkan()] for the
#'   interpolation between the levels of the path). A matrix or data frame
#'   given in second place is taken as `newx`, so that `predict(cv, newx)`
#'   works.
#' @param newx New covariates, as for [predict.velkan()].
#' @param type As for [predict.velkan()] (`"link"`, `"risk"`, `"survival"`,
#'   ...); `"response"`, the name glmnet uses, is the relative risk
#'   (`"risk"`).
#' @param ... Further arguments of [predict.velkan()] (such as `times`), of
#'   [survfit.velkan()] (such as `se.fit` or `bootstrap`) or of
#'   [summary.velkan()]; with `inference`, of its method (see
#'   [confint.velkan()]).
#' @param inference,level For `summary()`: the method of [confint.velkan()]
#'   whose intervals and p-values the summary adds (`NULL` for none), and
#'   their level.
#' @param bootstrap_cv For `survfit()` with `bootstrap` resamples: whether
#'   each resample repeats the cross-validation (with the same number of
#'   folds and measure, the folds drawn before the resamples are fitted, the
#'   copies of a subject in one fold) and takes its own level `s`
#'   (`"lambda_1se"` or `"lambda_min"`), so that the bands include the
#'   uncertainty of the choice; by default each resample refits the path
#'   and reads it at the level chosen on all the data.
#' @return As [coef.velkan()], [predict.velkan()] and [survfit.velkan()].
#'   `summary()` gives an object of class "summary.cv_velkan": the summary
#'   of the fit at the level (a "summary.velkan"), with `which` (the name of
#'   the level), `lambda`, `cvm`, `cvsd`, `name` and `nfolds`.
#' @seealso [cv_velkan()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' x <- as.matrix(d[, -(1:2)])
#' set.seed(2)
#' cv <- cv_velkan(x, Surv(d$time, d$status == 2), nfolds = 5)
#' coef(cv)
#' predict(cv, x[1:4, ], type = "risk")
#' predict(cv, "lambda_min", x[1:4, ])
#' summary(cv)
#' plot(survfit(cv, newx = x[1:2, ]), col = 1:2)
#' # the model at lambda_min with p-values and intervals by multi-sample
#' # splitting (each half cross-validated as cv was; B = 50 by default)
#' summary(cv, s = "lambda_min", inference = "split", B = 10)
#' @name cv_velkan-methods
NULL

#' @rdname cv_velkan-methods
#' @export
coef.cv_velkan <- function(object, s = "lambda_1se", ...) {
  model <- fitted_model(object, s)
  stats::coef(model$fit, s = model$s, ...)
}

#' @rdname cv_velkan-methods
#' @export
predict.cv_velkan <- function(object, s = "lambda_1se", newx = NULL, type = "link", ...) {
  given <- cv_newdata_first(s, newx)
  s <- given$s
  newx <- given$newx
  model <- fitted_model(object, s)
  stats::predict(model$fit, newx = newx, s = model$s, type = type, ...)
}

#' @rdname cv_velkan-methods
#' @export
survfit.cv_velkan <- function(formula, s = "lambda_1se", newx = NULL, ...,
                              bootstrap_cv = FALSE) {
  given <- cv_newdata_first(s, newx)
  s <- given$s
  newx <- given$newx
  out <- if (check_flag(bootstrap_cv, "bootstrap_cv")) {
    cv_bootstrap_survfit(formula, s, newx, ...)
  } else {
    model <- fitted_model(formula, s)
    survival::survfit(model$fit, newx = newx, s = model$s, ...)
  }
  out$call <- match.call()
  out
}

#' @rdname cv_velkan-methods
#' @method summary cv_velkan
#' @export
summary.cv_velkan <- function(object, s = "lambda_1se", inference = NULL, level = 0.95, ...) {
  which <- if (is.character(s)) s else "given"
  inference <- check_inference(inference)
  lambda <- cv_lambda(object, s)
  if (length(lambda) != 1L) stop_arg("s", "must be a single penalty level")
  out <- if (is.null(inference)) summary(object$fit, s = lambda, ...)
         else summary(object$fit, s = lambda)
  # the splits select by cross-validation on their halves, as this object did
  if (!is.null(inference))
    out$inference <- stats::confint(object, s = s, level = level, method = inference, ...)
  k <- match(lambda, object$lambda)
  out$which <- which
  out$lambda <- lambda
  out$cvm <- if (is.na(k)) NA_real_ else object$cvm[k]
  out$cvsd <- if (is.na(k)) NA_real_ else object$cvsd[k]
  out$name <- object$name
  out$nfolds <- object$nfolds
  out$cv_call <- object$call
  class(out) <- c("summary.cv_velkan", class(out))
  out
}

#' @rdname cv_velkan-methods
#' @param x A "summary.cv_velkan" object.
#' @param digits Significant digits to print.
#' @method print summary.cv_velkan
#' @export
print.summary.cv_velkan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCross-validation: ", paste(deparse(x$cv_call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d folds, %s %s at %s = %s\n", x$nfolds, x$name,
              format(x$cvm, digits = digits),
              if (x$which == "given") "lambda" else x$which,
              format(x$lambda, digits = digits)),
      sprintf("(standard error %s)\n", format(x$cvsd, digits = digits)), sep = "")
  NextMethod()
}
