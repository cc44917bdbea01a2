# Inference after selection: one interface, confint(), to multi-sample
# splitting (R/inference-split.R), selective inference at a fixed level
# (R/inference-selective.R) and the de-biased lasso
# (R/inference-debiased.R), and the "velkan_inference" table they return
# with its print and forest plot.

# The arguments each method takes beyond those of confint().
inference_arguments <- list(
  split = c("B", "gamma_min", "select", "nfolds", "splits", "id", "stability"),
  debiased = c("lambda_node"),
  selective = NULL
)

#' Confidence intervals and p-values after selection
#'
#' Hazard-ratio intervals and p-values for a penalized Cox fit that remain
#' valid although the data chose the model, by one of three methods. The
#' naive answer, `coxph()` refitted on the selected covariates of the same
#' data, is not valid: its p-values ignore the selection and are too small.
#'
#' * `method = "split"`, multi-sample splitting (Meinshausen, Meier and
#'   Bühlmann 2009): `B` random splits of the subjects into halves (within
#'   strata, and with nearly equal numbers of events in both halves; with
#'   `id`, all the rows of a subject in one half). On each split the
#'   covariates are selected on one half and their unpenalised Cox model
#'   ([survival::coxph()], with the fit's case weights, offsets, strata,
#'   (start, stop] rows and ties) is fitted on the other; its Wald p-values,
#'   multiplied by the number of covariates selected (Bonferroni; 1 for the
#'   covariates not selected), are aggregated over the splits by the
#'   adaptive quantile rule with lower bound `gamma_min`. The p-values
#'   control the family-wise error rate: rejecting where `p.value <= a`
#'   has probability at most `a` of any false rejection. The intervals
#'   invert these tests (the values \eqn{c} for which the aggregated p-value
#'   of \eqn{\beta_j = c} exceeds `1 - level`), and hold simultaneously over
#'   the covariates. A covariate selected in fewer than `gamma_min * B`
#'   splits has the whole line as its interval and p-value 1. `estimate` is
#'   the median of the coxph estimates over the splits that selected the
#'   covariate, `selected` the fraction of splits that did; there is no
#'   standard error.
#'
#'   The selection on a half: by default, cross-validation on the half
#'   ([cv_velkan()] with `nfolds` folds drawn within it, at the fit's
#'   settings: `alpha`, penalty factors, standardisation, box limits), at
#'   the level `s` names (`"lambda_min"`, or `"lambda_1se"`; for a
#'   "velkan" fit without `s`, `"lambda_min"`); with a numeric `s`, the
#'   covariates active at that fixed level on the half; with
#'   `select = "stability"`, the stable set of [velkan_stability()] on the
#'   half (its arguments in `stability`). For a relaxed cross-validation
#'   the halves are cross-validated over the same `gamma`. A selection as
#'   large as the number of events of the other half is not refitted (its
#'   covariates keep p-value 1 on that split).
#' * `method = "selective"`: selective inference for the lasso at the fixed
#'   level `s` (Lee, Sun, Sun and Taylor 2016, in the Cox form of the
#'   selectiveInference package): p-values and intervals for the covariates
#'   active at `s`, conditional on that selection.
#' * `method = "debiased"`: the de-sparsified lasso (van de Geer, Bühlmann,
#'   Ritov and Dezeure 2014; for the Cox model Yu, Bradic and Samworth
#'   2021) for every covariate: the one-step correction
#'   \eqn{\hat b = \hat\beta + \hat\Theta\, \nabla\ell(\hat\beta)/W}{b = beta + Theta grad l(beta) / W}
#'   of the penalized estimate at `s` by an approximate inverse
#'   \eqn{\hat\Theta}{Theta} of the curvature \eqn{\hat\Sigma}{Sigma} of the
#'   log partial likelihood at \eqn{\hat\beta}{beta} (divided by the total
#'   case weight \eqn{W}), from one nodewise lasso per covariate in the
#'   geometry of \eqn{\hat\Sigma}{Sigma}, and Wald intervals with variance
#'   \eqn{\mathrm{diag}(\hat\Theta\hat\Sigma\hat\Theta^T)/W}{diag(Theta Sigma Theta') / W}.
#'   The intervals and p-values are per covariate (not adjusted for
#'   multiplicity). The nodewise fits run at `lambda_node` on the
#'   correlation scale of \eqn{\hat\Sigma}{Sigma}, by default
#'   \eqn{\sqrt{\log(p)/W}/2}{sqrt(log(p) / W) / 2}; a smaller value comes
#'   closer to the exact inverse where \eqn{p < n}, whose one-step estimate
#'   carries the outward bias of the unpenalised fit when \eqn{p/n} is not
#'   small. In a simulation with \eqn{N = 400}, \eqn{p = 100}, five effects
#'   and the lasso at `lambda_min`, the 95\% intervals covered the active
#'   coefficients at about 0.92 and the inactive ones at about 0.95; from
#'   the sparser `lambda_1se` the active ones are covered less often.
#'
#' The splits and the nodewise fits are independent tasks run through the
#' future framework, as the folds of [cv_velkan()]: every random number is
#' drawn before they are dispatched, so the result does not depend on the
#' [future::plan()], and [set.seed()] makes it reproducible.
#'
#' @param object A "velkan" fit, a "cv_velkan" cross-validation (its fit on
#'   all the data, at its chosen level) or a relaxed cross-validation (its
#'   chosen model: the level, and for `"debiased"` the mixed coefficients
#'   as the starting estimate).
#' @param parm The covariates to report (names or indices); all by default.
#'   For `"debiased"` only their nodewise fits are computed.
#' @param level The confidence level.
#' @param s The penalty level: a number, or for cross-validations
#'   `"lambda_1se"` (the default) or `"lambda_min"`. Required for a
#'   "velkan" fit with `"selective"` and `"debiased"`.
#' @param method `"split"`, `"selective"` or `"debiased"`.
#' @param gamma For a relaxed cross-validation: the mixing value (by
#'   default the one chosen with `s`), as for [coef.cv_velkan_relaxed()].
#' @param ... Arguments of the method. For `"split"`: `B` (the number of
#'   splits, 50), `gamma_min` (0.05), `select` (`"cv"`, `"lambda"` or
#'   `"stability"`; by default `"lambda"` for a numeric `s`, `"cv"`
#'   otherwise), `nfolds` (10), `splits` (the selection halves, a list of
#'   row vectors, instead of random ones), `id` (subject identifiers, one
#'   per row, for (start, stop] data with several rows per subject; by
#'   default those the fit was given) and
#'   `stability` (a list of arguments of [velkan_stability()], such as `B`,
#'   `pi`, `q`). For `"debiased"`: `lambda_node`. For `"selective"`: those
#'   of its computation. Any other argument is an error.
#' @return An object of class "velkan_inference": a data frame with one row
#'   per covariate and the columns `term`, `estimate`, `std.error`,
#'   `statistic`, `p.value`, `conf.low`, `conf.high` (log-hazard scale;
#'   `NA` where the method does not define them), and for `"split"`
#'   `selected`; attributes `method`, `level` and `s` (and, for `"split"`,
#'   `splits`, the selection halves). `print()` shows it as
#'   [survival::summary.coxph()] shows a fit, with hazard ratios; `plot()`
#'   draws a forest plot.
#' @references Meinshausen N, Meier L, Bühlmann P (2009). P-values for
#'   high-dimensional regression. JASA 104, 1671-1681. van de Geer S,
#'   Bühlmann P, Ritov Y, Dezeure R (2014). On asymptotically optimal
#'   confidence regions and tests for high-dimensional models. Annals of
#'   Statistics 42, 1166-1202. Yu Y, Bradic J, Samworth RJ (2021).
#'   Confidence intervals for high-dimensional Cox models. Statistica Sinica
#'   31, 243-267. Lee JD, Sun DL, Sun Y, Taylor JE (2016). Exact post-selection
#'   inference, with application to the lasso. Annals of Statistics 44,
#'   907-927.
#' @seealso [summary.velkan()], [plot.velkan_inference()].
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
#'                      "protime", "copper", "ast")])
#' x <- as.matrix(transform(d[, -(1:2)], bili = log(bili)))
#' y <- Surv(d$time, d$status == 2)
#' set.seed(1)
#' cv <- cv_velkan(x, y, nfolds = 5)
#' ci <- confint(cv, method = "split", B = 10, nfolds = 5)
#' ci
#' plot(ci)
#' confint(cv, method = "debiased")
#' # conditional on the selection at a level fixed in advance
#' confint(cv$fit, s = 0.05, method = "selective")
#' @name confint.velkan
NULL

#' @rdname confint.velkan
#' @export
confint.velkan <- function(object, parm, level = 0.95, s = NULL,
                           method = c("split", "selective", "debiased"), ...) {
  method <- check_choice(method, "method", c("split", "selective", "debiased"))
  s <- check_s(s, single = TRUE)
  plan <- if (is.null(s)) list(rule = "lambda_min") else list(lambda = s)
  infer_fit(object, object, parm, level, method, plan, list(...))
}

#' @rdname confint.velkan
#' @export
confint.cv_velkan <- function(object, parm, level = 0.95, s = "lambda_1se",
                              method = c("split", "selective", "debiased"), ...) {
  method <- check_choice(method, "method", c("split", "selective", "debiased"))
  lambda <- check_s(cv_lambda(object, s), single = TRUE)
  plan <- list(lambda = lambda, rule = if (is.character(s)) s, cv = object)
  infer_fit(object$fit, object, parm, level, method, plan, list(...))
}

#' @rdname confint.velkan
#' @export
confint.cv_velkan_relaxed <- function(object, parm, level = 0.95, s = "lambda_1se",
                                      method = c("split", "selective", "debiased"),
                                      gamma = NULL, ...) {
  method <- check_choice(method, "method", c("split", "selective", "debiased"))
  pick <- relax_pick(object, s, gamma)
  plan <- list(lambda = pick$lambda, rule = if (is.character(s)) s, cv = object,
               beta = relaxed_coef(object$fit, s = pick$lambda, gamma = pick$gamma)[, 1L],
               gamma = pick$gamma)
  infer_fit(object$fit, object, parm, level, method, plan, list(...))
}

# The method named by the 'inference' argument of summary(): NULL for none.
check_inference <- function(inference) {
  if (is.null(inference)) return(NULL)
  check_choice(inference, "inference", c("split", "selective", "debiased"))
}

# The covariates named by parm, as indices.
check_parm <- function(parm, names) {
  if (missing(parm) || is.null(parm)) return(seq_along(names))
  if (is.character(parm)) {
    miss <- setdiff(parm, names)
    if (length(miss)) stop_arg("parm", "names no covariate of the fit: ",
                               paste(miss, collapse = ", "))
    return(match(parm, names))
  }
  if (!is.numeric(parm) || anyNA(parm) || any(parm != round(parm)) ||
      any(parm < 1 | parm > length(names)))
    stop_arg("parm", sprintf("must hold covariate names or indices in 1 ... %d", length(names)))
  as.integer(parm)
}

# The work of every confint() method: `fit` the "velkan" fit on all the
# data, `object` what confint() was called on, `plan` the level (`lambda`),
# the cross-validated rule (`rule`, for the splits), the cross-validation
# (`cv`) and for a relaxed one the starting coefficients (`beta`).
infer_fit <- function(fit, object, parm, level, method, plan, dots) {
  # the methods that read the whole training x read a big.matrix into memory
  if (method != "split" && is_big_matrix(fit$x)) {
    fit$x <- big_read(fit$x)
    if (inherits(object, "velkan")) object$x <- fit$x
    else if (!is.null(object$fit)) object$fit$x <- fit$x
  }
  parm <- check_parm(if (missing(parm)) NULL else parm, fit$names)
  # the selective and de-biased methods are those of the lasso's own
  # optimality conditions, which a group penalty does not have
  if (method != "split" && !is.null(fit$group))
    stop_arg("method", sprintf("\"%s\" is that of the lasso; a group penalty takes \"split\"",
                               method))
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop_arg("level", "must be a single number in (0, 1)")
  allowed <- inference_arguments[[method]]
  if (method != "selective") {
    nm <- names(dots)
    if (length(dots) && (is.null(nm) || any(nm == "")))
      stop("confint() takes named arguments of its method in '...'", call. = FALSE)
    bad <- setdiff(nm, allowed)
    if (length(bad))
      stop(sprintf("confint(method = \"%s\") does not use the argument%s %s", method,
                   if (length(bad) > 1L) "s" else "", paste0("'", bad, "'", collapse = ", ")),
           call. = FALSE)
  }
  lambda <- plan$lambda
  if (method != "split") refuse_concave_inference(fit, method)
  if (method != "split") {
    if (is.null(lambda))
      stop_arg("s", sprintf("must be given (one penalty level) for method = \"%s\"", method))
    unreached_levels(fit, lambda, refuse = TRUE)
  }
  tab <- switch(method,
    split = infer_split_plan(fit, parm, level, plan, dots),
    selective = {
      if (!exists("infer_selective", envir = asNamespace("Velkan"), inherits = FALSE))
        stop("method = \"selective\" is not available in this build", call. = FALSE)
      sel <- get("infer_selective", envir = asNamespace("Velkan"))
      res <- do.call(sel, c(list(fit, lambda, level), dots))
      res[res$term %in% fit$names[parm], , drop = FALSE]
    },
    debiased = {
      beta <- if (!is.null(plan$beta)) plan$beta else path_coef(fit, lambda)[, 1L]
      do.call(infer_debiased, c(list(fit, as.numeric(beta), parm, level), dots))
    })
  inference_table(tab, method, level, lambda, plan)
}

# Multi-sample splitting with the selection rule of the plan and the
# arguments of the call.
infer_split_plan <- function(fit, parm, level, plan, dots) {
  select <- if (is.null(dots$select)) {
    if (is.null(plan$rule)) "lambda" else "cv"
  } else {
    check_choice(dots$select, "select", c("cv", "lambda", "stability"))
  }
  if (select == "lambda" && is.null(plan$lambda))
    stop_arg("s", "must be a penalty level for select = \"lambda\"")
  cv <- plan$cv
  tm <- if (!is.null(cv) && cv$type_measure %in% c("deviance", "C")) cv$type_measure
        else "deviance"
  gamma <- if (!is.null(cv) && !is.null(cv$relaxed)) cv$relaxed$gamma
  args <- c(list(fit, parm, level, select = select,
                 rule = if (is.null(plan$rule)) "lambda_min" else plan$rule, s = plan$lambda,
                 type_measure = tm, gamma = gamma),
            dots[setdiff(names(dots), "select")])
  if (is.null(args$nfolds) && !is.null(cv)) args$nfolds <- cv$nfolds
  do.call(infer_split, args)
}

# The "velkan_inference" object of a method's table.
inference_table <- function(tab, method, level, lambda, plan) {
  cols <- c("term", "estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high")
  for (cn in setdiff(cols, names(tab))) tab[[cn]] <- NA_real_
  extra <- setdiff(names(tab), cols)
  keep <- attributes(tab)[c("splits", "runs", "settings")]
  tab <- as.data.frame(tab)[c(cols, extra)]
  rownames(tab) <- NULL
  for (a in names(keep)) if (!is.null(keep[[a]])) attr(tab, a) <- keep[[a]]
  attr(tab, "method") <- method
  attr(tab, "level") <- level
  attr(tab, "s") <- if (method == "split" && !is.null(plan$rule) &&
                        !identical(attr(tab, "settings")$select, "lambda")) plan$rule else lambda
  if (!is.null(plan$gamma)) attr(tab, "gamma") <- plan$gamma
  class(tab) <- c("velkan_inference", "data.frame")
  tab
}

# A line that says how the table was made.
inference_header <- function(x) {
  set <- attr(x, "settings")
  s <- attr(x, "s")
  sdesc <- if (is.character(s)) s else sprintf("lambda = %s", format(signif(s, 4)))
  switch(attr(x, "method"),
    split = sprintf("Multi-sample splitting: %d splits, selection by %s, gamma_min = %g%s%s",
                    set$B, switch(set$select, cv = sprintf("cross-validation (%s)", sdesc),
                                  lambda = sprintf("the %s at %s", set$penalty %||% "lasso", sdesc),
                                  stability = "stability selection"),
                    set$gamma_min,
                    if (set$unrefitted) sprintf(" (%d selections too large to refit)",
                                                set$unrefitted) else "",
                    if (set$failed) sprintf(" (the selection failed on %d)", set$failed) else ""),
    selective = sprintf("Selective inference for the lasso at %s", sdesc),
    debiased = sprintf("De-biased lasso from the estimate at %s%s", sdesc,
                       if (!is.null(attr(x, "gamma")))
                         sprintf(" (relaxed, gamma = %g)", attr(x, "gamma")) else ""))
}

#' @rdname plot.velkan_inference
#' @param digits Significant digits to print.
#' @method print velkan_inference
#' @export
print.velkan_inference <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  # a table subset with `[` keeps the class but not the attributes that say
  # how it was made, nor perhaps its columns: it prints as the data frame it is
  if (is.null(attr(x, "method")) ||
      !all(c("estimate", "std.error", "statistic", "p.value", "conf.low", "conf.high") %in%
             names(x))) {
    print.data.frame(x, digits = digits)
    return(invisible(x))
  }
  cat(inference_header(x), "\n", sep = "")
  level <- attr(x, "level")
  if (attr(x, "method") == "split")
    cat("p-values adjusted for multiplicity (family-wise error); intervals simultaneous\n")
  cat("\n")
  if (nrow(x) == 0L) {
    cat(if (attr(x, "method") == "selective") "No covariate is active at this level\n"
        else "No covariate\n")
    return(invisible(x))
  }
  lo <- sprintf("lower .%s", sub("^0\\.", "", format(level)))
  hi <- sprintf("upper .%s", sub("^0\\.", "", format(level)))
  tab <- data.frame(coef = x$estimate, `exp(coef)` = exp(x$estimate),
                    `se(coef)` = x$std.error, check.names = FALSE)
  tab[[lo]] <- exp(x$conf.low)
  tab[[hi]] <- exp(x$conf.high)
  if (!is.null(x$selected)) tab$selected <- x$selected
  rownames(tab) <- x$term
  if (all(is.na(tab[["se(coef)"]]))) tab[["se(coef)"]] <- NULL
  shown <- vapply(tab, function(v) {
    out <- format(signif(v, digits), digits = digits)
    out[is.na(v)] <- ""
    out
  }, character(nrow(tab)))
  shown <- matrix(shown, nrow(tab), dimnames = list(x$term, names(tab)))
  out <- cbind(shown, p = format.pval(x$p.value, digits = max(1L, digits - 1L),
                                      eps = 1e-16))
  out[is.na(x$p.value), "p"] <- ""
  print(noquote(out), right = TRUE)
  invisible(x)
}

#' Print and forest plot of intervals after selection
#'
#' `print()` shows the table of [confint.velkan()] as
#' [survival::summary.coxph()] shows a fit: the estimate, the hazard ratio
#' and its interval, and the p-value. `plot()` draws the hazard ratios and
#' their intervals, one line per covariate, on a log axis with a line at 1;
#' an interval that reaches infinity ends in an arrow at the edge.
#'
#' @param x A "velkan_inference" object.
#' @param terms Covariates to draw (names); by default those with a finite
#'   interval or an estimate.
#' @param col,pch Colour and symbol of the estimates.
#' @param xlab,main Axis label and title.
#' @param ... Not used by `print()`; further graphical parameters of the
#'   plot.
#' @return `x`, invisibly.
#' @seealso [confint.velkan()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
#'                      "protime")])
#' x <- as.matrix(transform(d[, -(1:2)], bili = log(bili)))
#' fit <- velkan(x, Surv(d$time, d$status == 2))
#' ci <- confint(fit, s = 0.02, method = "debiased")
#' print(ci)
#' plot(ci)
#' @method plot velkan_inference
#' @export
plot.velkan_inference <- function(x, terms = NULL, col = "black", pch = 15,
                                  xlab = "hazard ratio", main = NULL, ...) {
  keep <- if (is.null(terms)) {
    !is.na(x$estimate) | is.finite(x$conf.low) | is.finite(x$conf.high)
  } else {
    miss <- setdiff(terms, x$term)
    if (length(miss)) stop_arg("terms", "names no row of the table: ", paste(miss, collapse = ", "))
    x$term %in% terms
  }
  if (!any(keep)) stop("there is nothing to plot: no covariate has an estimate or a finite interval",
                       call. = FALSE)
  d <- x[keep, , drop = FALSE]
  k <- nrow(d)
  yy <- rev(seq_len(k))
  hr <- exp(d$estimate)
  lo <- exp(d$conf.low)
  hi <- exp(d$conf.high)
  finite <- c(hr, lo, hi)
  finite <- finite[is.finite(finite) & finite > 0]
  xr <- range(c(finite, 1))
  xr <- exp(log(xr) + c(-0.1, 0.1) * max(diff(log(xr)), 0.2))
  if (is.null(main)) main <- inference_header(x)
  pv <- ifelse(is.na(d$p.value), "", format.pval(signif(d$p.value, 2), digits = 2, eps = 1e-4))
  # margins that fit the names on the left and the p-values on the right
  # (a character is about half a line high)
  left <- 0.55 * max(nchar(d$term)) + 1.5
  right <- 0.45 * max(nchar(c(pv, "p-value"))) + 1.5
  old <- graphics::par(mar = c(5.1, max(4.1, left), 4.1, max(2.1, right)))
  on.exit(graphics::par(old))
  args <- utils::modifyList(list(x = xr, y = c(0.5, k + 1), type = "n", log = "x",
                                 xaxt = "n", yaxt = "n", xlab = xlab, ylab = "", main = main,
                                 cex.main = 0.85), list(...))
  do.call(graphics::plot, args)
  at <- graphics::axTicks(1)
  graphics::axis(1, at = at, labels = format(at, scientific = FALSE, drop0trailing = TRUE,
                                             trim = TRUE))
  graphics::abline(v = 1, lty = 2, col = "grey50")
  graphics::axis(2, at = yy, labels = d$term, las = 1, tick = FALSE)
  clip_lo <- ifelse(is.finite(lo) & lo > 0, lo, xr[1L])
  clip_hi <- ifelse(is.finite(hi), hi, xr[2L])
  ok <- !is.na(clip_lo) & !is.na(clip_hi)
  graphics::segments(clip_lo[ok], yy[ok], clip_hi[ok], yy[ok], col = col)
  open_lo <- ok & !(is.finite(lo) & lo > 0)
  open_hi <- ok & !is.finite(hi)
  if (any(open_lo)) graphics::arrows(clip_lo[open_lo] * 1.05, yy[open_lo], clip_lo[open_lo],
                                     yy[open_lo], length = 0.08, col = col)
  if (any(open_hi)) graphics::arrows(clip_hi[open_hi] / 1.05, yy[open_hi], clip_hi[open_hi],
                                     yy[open_hi], length = 0.08, col = col)
  graphics::points(hr, yy, pch = pch, col = col)
  graphics::axis(4, at = c(yy, k + 0.8), labels = c(pv, "p-value"), las = 1, tick = FALSE,
                 cex.axis = 0.8)
  invisible(x)
}
