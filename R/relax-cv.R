# Cross-validation of the relaxed fit, as cv.glmnet(relax = TRUE): every
# fold refits its levels' active sets without penalty on its training rows,
# scores the mixtures gamma beta + (1 - gamma) beta_relaxed for each gamma,
# and the pair (gamma, lambda) is chosen over the whole grid.

# The mixing values: numbers in [0, 1], sorted and without repeats.
check_gamma <- function(gamma) {
  if (!is.numeric(gamma) || length(gamma) == 0L || anyNA(gamma) ||
      any(gamma < 0 | gamma > 1))
    stop_arg("gamma", "must hold numbers in [0, 1]")
  sort(unique(as.numeric(gamma)))
}

# The settings of a relaxed cross-validation, from the fitting arguments and
# gamma: NULL without relax.
relax_cv_setting <- function(dots, gamma, type_measure) {
  if (!isTRUE(dots$relax)) return(NULL)
  if (!type_measure %in% c("deviance", "C"))
    stop_arg("relax", sprintf("is cross-validated with type_measure = \"deviance\" or \"C\", not \"%s\"",
                              type_measure))
  check_gamma(gamma)
}

# The scores of one fold at every mixing value (rows) and level (columns; NA
# beyond the levels the fold reached): the relaxed refits of its path `res`
# on the training rows, mixed with the penalized coefficients, and scored as
# the fold's penalized path is (the grouped deviance of the whole sample
# minus the training rows, or Harrell's C of the held-out rows).  At gamma =
# 1 the mixture is the penalized fit, whose score `penalized` is taken as it
# is.
relax_fold_scores <- function(res, design, train, train_rows, held, shared, penalized) {
  data <- shared$data
  gamma <- shared$gamma
  out <- matrix(NA_real_, length(gamma), length(penalized))
  m <- res$nlambda
  if (m == 0L) return(out)
  reached <- seq_len(m)
  pen <- unscale_beta(res$Beta[, reached, drop = FALSE], design)
  rel <- as.matrix(relax_path(NULL, data, design, train, shared$control, beta = pen,
                              rows = train_rows,
                              columns = function(rows, cols) shared_columns(shared, rows, cols))$beta)
  sat <- shared$saturated - saturated_loglik(train)
  for (g in seq_along(gamma)) {
    if (gamma[g] == 1) {
      out[g, ] <- penalized
      next
    }
    b <- gamma[g] * pen + (1 - gamma[g]) * rel
    out[g, reached] <- if (shared$type_measure == "deviance") {
      eta <- design_eta(shared, seq_len(data$n), b)
      vapply(reached, function(l)
        2 * sat - 2 * (layout_loglik(shared$whole, eta[, l]) - layout_loglik(train, eta[, l])),
        numeric(1))
    } else {
      eh <- design_eta(shared, held, b)
      if (!is.null(data$offset)) eh <- eh + data$offset[held]
      held_concordance(eh, data, held)
    }
  }
  out
}

# The relaxed curves of a "cv_velkan" object from its folds' scores: cvm and
# cvsd per mixing value and level, as cv_curve() makes the penalized curve,
# and the chosen pairs.
relax_curve <- function(obj, scores, weights, gamma) {
  L <- length(obj$lambda)
  G <- length(gamma)
  stats <- lapply(seq_len(G), function(g) {
    raw <- do.call(rbind, lapply(scores, function(s) s$relaxed[g, ]))
    if (obj$type_measure == "deviance") raw <- raw / weights
    cv_stats(raw, weights)
  })
  dn <- list(paste0("g:", format(gamma)), paste0("s", seq_len(L) - 1L))
  cvm <- matrix(unlist(lapply(stats, `[[`, "cvm")), G, L, byrow = TRUE, dimnames = dn)
  cvsd <- matrix(unlist(lapply(stats, `[[`, "cvsd")), G, L, byrow = TRUE, dimnames = dn)
  index <- relax_choice(obj$lambda, gamma, cvm, cvsd, obj$complete,
                        measure_maximize(obj$type_measure))
  obj$relaxed <- list(
    gamma = gamma, cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd, cvlo = cvm - cvsd,
    lambda_min = obj$lambda[index["min", "lambda"]],
    gamma_min = gamma[index["min", "gamma"]],
    lambda_1se = obj$lambda[index["1se", "lambda"]],
    gamma_1se = gamma[index["1se", "gamma"]],
    index = index)
  class(obj) <- c("cv_velkan_relaxed", class(obj))
  obj
}

# The chosen pairs over the grid, as cv.glmnet(relax = TRUE) chooses them:
# "min" the best score among the complete levels, "1se" the pairs within one
# standard error (at the best) of it; among equals, the largest lambda, then
# the largest gamma.  A 2 x 2 matrix of positions (rows "min", "1se";
# columns "lambda", "gamma").
relax_choice <- function(lambda, gamma, cvm, cvsd, complete, maximize = FALSE) {
  sign <- if (maximize) -1 else 1
  ok <- matrix(complete, nrow(cvm), ncol(cvm), byrow = TRUE) & !is.na(cvm)
  score <- ifelse(ok, sign * cvm, Inf)
  g <- row(cvm)
  l <- col(cvm)
  first <- function(keep) {
    k <- which(keep)
    k[order(-lambda[l[k]], -gamma[g[k]])[1L]]
  }
  imin <- first(score <= min(score))
  bound <- score[imin] + if (is.na(cvsd[imin])) 0 else cvsd[imin]
  i1se <- first(ok & score <= bound)
  matrix(c(l[imin], l[i1se], g[imin], g[i1se]), 2L,
         dimnames = list(c("min", "1se"), c("lambda", "gamma")))
}

# The level and mixing value named by s and gamma: "lambda_1se" and
# "lambda_min" bring their own gamma unless one is given; numeric levels
# take gamma_1se by default.
relax_pick <- function(object, s, gamma) {
  rel <- object$relaxed
  if (is.character(s)) {
    lambda <- rel[[check_cv_choice(s)]]
    if (is.null(gamma)) gamma <- rel[[if (s == "lambda_min") "gamma_min" else "gamma_1se"]]
  } else {
    lambda <- cv_lambda(object, s)
    if (is.null(gamma)) gamma <- rel$gamma_1se
  }
  if (is.character(gamma)) {
    if (length(gamma) != 1L || !(gamma %in% c("gamma_1se", "gamma_min")))
      stop_arg("gamma", "must be \"gamma_1se\", \"gamma_min\" or numbers in [0, 1]",
               spelling_hint(gamma, quote = "\""))
    gamma <- rel[[gamma]]
  }
  if (!is.numeric(gamma) || length(gamma) != 1L || is.na(gamma) || gamma < 0 || gamma > 1)
    stop_arg("gamma", "must be a single number in [0, 1]")
  lambda <- check_s(lambda, single = TRUE)
  list(lambda = lambda, gamma = gamma)
}

# The same for the methods that take new data, where a matrix given as `s`
# is the new data (predict(cv, newx)); the result also holds newx.
relax_pick_newx <- function(object, s, newx, gamma) {
  given <- cv_newdata_first(s, newx)
  c(relax_pick(object, given$s, gamma), list(newx = given$newx))
}

# The fit on all the data reduced to its one mixed level (lambda, gamma), a
# "velkan" object that the path's methods read as they read any path.
relax_level_fit <- function(object, lambda, gamma) {
  fit <- object$fit
  beta <- relaxed_coef(fit, s = lambda, gamma = gamma)
  fit$beta <- beta
  fit$lambda <- lambda
  fit$df <- as.integer(Matrix::colSums(beta != 0))
  fit$nlambda_requested <- 1L
  fit$relaxed <- NULL
  fit
}

#' Cross-validated relaxed fits: the chosen (gamma, lambda)
#'
#' `cv_velkan(..., relax = TRUE, gamma = )` cross-validates the relaxed fits
#' of [velkan()] as `glmnet::cv.glmnet(relax = TRUE)` does: every fold fits
#' the penalized path on its training rows, refits each level's active set
#' without penalty there (see [relaxed_coef()]), and scores the mixtures
#' \eqn{\gamma\hat\beta + (1-\gamma)\hat\beta_{\mathrm{relaxed}}}{gamma beta + (1 - gamma) beta_relaxed}
#' for every `gamma` and level with the measure of the cross-validation
#' (`"deviance"` or `"C"`). The result is the "cv_velkan" object of the
#' penalized path (its `cvm`, `lambda_min`, `lambda_1se` are those of
#' `gamma = 1`) with class "cv_velkan_relaxed" and an element `relaxed`:
#' \describe{
#'   \item{gamma}{the mixing values, increasing;}
#'   \item{cvm, cvsd, cvup, cvlo}{matrices, one row per `gamma` and one
#'     column per level;}
#'   \item{lambda_min, gamma_min}{the pair with the best score among the
#'     complete levels (among equals the largest lambda, then the largest
#'     gamma);}
#'   \item{lambda_1se, gamma_1se}{the pair with the largest lambda (then the
#'     largest gamma) whose score is within one standard error of the best;}
#'   \item{index}{their positions: rows "min" and "1se", columns "lambda" and
#'     "gamma".}
#' }
#' `coef()`, `predict()` and `survfit()` give the mixed fit on all the data at
#' the chosen pair (`s = "lambda_1se"` by default, with its gamma); with
#' numeric `s`, `gamma` defaults to `gamma_1se`. The object stands for that
#' one model wherever it is read: [velkan_assess()], `augment()`, and the
#' methods through which [riskRegression::Score()] and [pec::pec()] score it
#' ([predictRisk.velkan()]) predict from the same pair. `summary()` describes the
#' path and gives the mixed coefficients and the cross-validated score of the
#' chosen pair, and with `inference` their intervals and p-values. `print()` adds the table of the two pairs, `plot()` draws
#' the curve of every gamma. With the generics package, `tidy()` gives one row
#' per gamma and level, `glance()` the chosen pairs and `augment()` the
#' predictions of the mixed fit at a pair.
#'
#' @param object,x,formula A "cv_velkan_relaxed" object.
#' @param s `"lambda_1se"`, `"lambda_min"` or a penalty level.
#' @param gamma `NULL` for the gamma chosen with `s`, `"gamma_1se"`,
#'   `"gamma_min"` or a number in \[0, 1\].
#' @param newx,type New covariates and the type of prediction, as for
#'   [predict.cv_velkan()].
#' @param inference,level For `summary()`: `NULL` (no intervals), or the
#'   method of [confint.cv_velkan_relaxed()] (`"split"`, `"selective"` or
#'   `"debiased"`) whose intervals and p-values, at the confidence `level`,
#'   the summary adds for the chosen model; `...` then holds the method's
#'   arguments (such as `B`).
#' @param digits Significant digits to print.
#' @param col Colours of the curves, one per gamma.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Further arguments of [coef.velkan()], [predict.velkan()] and
#'   [survfit.velkan()], or of the plot.
#' @return `coef()`: a p x 1 "dgCMatrix"; `predict()` and `survfit()`: as
#'   [predict.velkan()] and [survfit.velkan()]; `summary()`: a
#'   "summary.cv_velkan_relaxed" object; `tidy()`, `glance()`, `augment()`:
#'   data frames; `print()` and `plot()`: `x`, invisibly.
#' @seealso [cv_velkan()], [relaxed_coef()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
#'                      "protime", "copper", "ast")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' set.seed(1)
#' cv <- cv_velkan(x, y, nfolds = 5, nlambda = 30, relax = TRUE,
#'                 gamma = c(0, 0.5, 1))
#' print(cv)
#' plot(cv)
#' coef(cv)                      # at lambda_1se and gamma_1se
#' coef(cv, s = "lambda_min")    # at lambda_min and gamma_min
#' predict(cv, newx = x[1:3, ], type = "risk")
#' # the chosen model with de-biased intervals and p-values
#' summary(cv, inference = "debiased")
#' @name cv_velkan_relaxed
NULL

#' @rdname cv_velkan_relaxed
#' @export
coef.cv_velkan_relaxed <- function(object, s = "lambda_1se", gamma = NULL, ...) {
  model <- fitted_model(object, s, gamma)
  stats::coef(model$fit, s = model$s, ...)
}

#' @rdname cv_velkan_relaxed
#' @export
predict.cv_velkan_relaxed <- function(object, s = "lambda_1se", newx = NULL, type = "link",
                                      gamma = NULL, ...) {
  pick <- relax_pick_newx(object, s, newx, gamma)
  model <- fitted_model(object, pick$lambda, pick$gamma)
  stats::predict(model$fit, newx = pick$newx, s = model$s, type = type, ...)
}

#' @rdname cv_velkan_relaxed
#' @export
survfit.cv_velkan_relaxed <- function(formula, s = "lambda_1se", newx = NULL, gamma = NULL,
                                      ...) {
  pick <- relax_pick_newx(formula, s, newx, gamma)
  model <- fitted_model(formula, pick$lambda, pick$gamma)
  out <- survival::survfit(model$fit, newx = pick$newx, s = model$s, ...)
  out$call <- match.call()
  out
}

#' @rdname cv_velkan_relaxed
#' @method summary cv_velkan_relaxed
#' @export
summary.cv_velkan_relaxed <- function(object, s = "lambda_1se", gamma = NULL, inference = NULL,
                                      level = 0.95, ...) {
  inference <- check_inference(inference)
  if (is.null(inference)) check_dots("summary", ...)
  pick <- relax_pick(object, s, gamma)
  out <- summary.cv_velkan(object, s = pick$lambda)
  # the intervals of the one mixed model the summary describes; the splits
  # cross-validate their halves over the same gamma, at the rule named by s
  if (!is.null(inference))
    out$inference <- stats::confint(object, s = s, level = level, method = inference,
                                    gamma = gamma, ...)
  rel <- object$relaxed
  g <- match(pick$gamma, rel$gamma)
  k <- match(pick$lambda, object$lambda)
  scored <- !is.na(g) && !is.na(k)
  out$cvm <- if (scored) rel$cvm[g, k] else NA_real_
  out$cvsd <- if (scored) rel$cvsd[g, k] else NA_real_
  b <- stats::coef(object, s = pick$lambda, gamma = pick$gamma)[, 1L]
  nz <- which(b != 0)
  out$coefficients <- data.frame(coef = b[nz], `exp(coef)` = exp(b[nz]), check.names = FALSE,
                                 row.names = names(b)[nz])
  out$which <- if (is.character(s)) s else "given"
  out$gamma <- pick$gamma
  class(out) <- c("summary.cv_velkan_relaxed", class(out))
  out
}

#' @rdname cv_velkan_relaxed
#' @method print summary.cv_velkan_relaxed
#' @export
print.summary.cv_velkan_relaxed <- function(x, digits = max(3L, getOption("digits") - 3L),
                                            ...) {
  cat(sprintf("\nRelaxed fit: gamma = %s (coefficients: gamma x penalized + (1 - gamma) x unpenalized refit)",
              format(x$gamma, digits = digits)))
  NextMethod()
}

#' @rdname cv_velkan_relaxed
#' @method print cv_velkan_relaxed
#' @export
print.cv_velkan_relaxed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  rel <- x$relaxed
  i <- rel$index
  k <- cbind(i[, "gamma"], i[, "lambda"])
  cat("\nRelaxed fits, over gamma = ", paste(format(rel$gamma), collapse = ", "), "\n", sep = "")
  tab <- data.frame(Gamma = rel$gamma[i[, "gamma"]], Lambda = x$lambda[i[, "lambda"]],
                    Index = unname(i[, "lambda"]), Measure = rel$cvm[k], SE = rel$cvsd[k],
                    Nonzero = x$nzero[i[, "lambda"]], row.names = c("min", "1se"))
  print(tab, digits = digits)
  invisible(x)
}

#' @rdname cv_velkan_relaxed
#' @method plot cv_velkan_relaxed
#' @export
plot.cv_velkan_relaxed <- function(x, col = NULL, xlab = expression(log(lambda)),
                                   ylab = x$name, main = NULL, ...) {
  rel <- x$relaxed
  G <- length(rel$gamma)
  if (is.null(col)) col <- grDevices::hcl.colors(G, "Dark 3")
  col <- rep_len(col, G)
  lg <- log(x$lambda)
  yy <- finite_scores(c(rel$cvlo, rel$cvup, rel$cvm))
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 4.6, 2.1)))
  on.exit(graphics::par(old))
  graphics::plot(range(lg), range(yy), type = "n", xlab = xlab, ylab = ylab, main = "", ...)
  for (g in seq_len(G)) {
    graphics::lines(lg, rel$cvm[g, ], col = col[g])
    graphics::points(lg, rel$cvm[g, ], pch = ifelse(x$complete, 20, 1), col = col[g],
                     cex = 0.6)
  }
  i <- rel$index
  graphics::abline(v = lg[i[, "lambda"]], lty = 3)
  graphics::points(lg[i[, "lambda"]], rel$cvm[cbind(i[, "gamma"], i[, "lambda"])], pch = 1,
                   cex = 1.6)
  shown <- unique(round(seq(1, length(lg), length.out = min(length(lg), 12L))))
  graphics::axis(3, at = lg[shown], labels = x$nzero[shown], tick = FALSE, line = -0.5)
  graphics::mtext("non-zero coefficients", side = 3, line = 1.6, cex = 0.8)
  if (!is.null(main)) graphics::title(main = main, line = 3)
  graphics::legend("topleft", legend = sprintf("gamma = %g", rel$gamma), col = col, lty = 1,
                   bty = "n")
  invisible(x)
}
