# The formula methods of the fitting functions: the model frame of a formula
# and a data frame, read as survival::coxph reads it (a Surv response,
# factors and interactions through model.matrix without the intercept,
# strata() and offset() terms), and what a fitted object keeps of it so that
# new data are turned into covariates, offsets and strata the same way.

#' @rdname velkan
#' @param formula A model formula with a [survival::Surv()] response on the
#'   left, as for [survival::coxph()]: `Surv(time, status) ~ age + sex`, or
#'   `Surv(start, stop, event) ~ ...` for (start, stop] data. Factors and
#'   interactions are expanded by [stats::model.matrix()] with the contrasts
#'   in force (the intercept column dropped, as `coxph` does); a
#'   `strata(centre)` term (or `strata(a, b)`) stratifies the fit, an
#'   `offset(log_score)` term sets the offset. `cluster()` and `tt()` terms
#'   are not supported, nor coxph's penalised terms (`frailty()`, `ridge()`,
#'   `pspline()`): the elastic net penalises the covariates themselves.
#' @param data A data frame in which the variables of `formula`, `weights`,
#'   `subset` and `id` are found.
#' @param subset An optional expression selecting the rows of `data` to use.
#' @param na.action What to do with rows holding missing values:
#'   `getOption("na.action")` by default (usually [stats::na.omit()]). With
#'   [stats::na.exclude()] the per-row results of `predict()` on the training
#'   data are padded with `NA` at the excluded rows, as for `coxph`.
#' @export
velkan.formula <- function(formula, data, weights, subset, na.action, id, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velkan")
  frame <- formula_frame(call, parent.frame(), "velkan", list(...))
  fit <- do.call(velkan.default, c(list(frame$x, frame$y, weights = frame$weights,
                                        offset = frame$offset, strata = frame$strata,
                                        id = frame$id), formula_group(list(...), frame)))
  formula_object(fit, frame, call)
}

#' @rdname cv_velkan
#' @export
cv_velkan <- function(x, ...) UseMethod("cv_velkan")

#' @rdname cv_velkan
#' @param formula,data,subset,na.action A model formula with a
#'   [survival::Surv()] response and its data, read as by [velkan()]'s
#'   formula method; `weights` and `id` (see [velkan()]) are found in `data`
#'   too.
#' @param weights,id Case weights and subject identifiers, see [velkan()].
#' @export
cv_velkan.formula <- function(formula, data, weights, subset, na.action, id, ...) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velkan")
  frame <- formula_frame(call, parent.frame(), "cv_velkan", list(...))
  check_formula_foldid(list(...), frame, !is.null(call$subset))
  cv <- do.call(cv_velkan.default,
                c(list(frame$x, frame$y, weights = frame$weights, offset = frame$offset,
                       strata = frame$strata, id = frame$id), formula_group(list(...), frame)))
  cv$call <- call
  cv$fit <- formula_object(cv$fit, frame, fit_call(call, cv$fit$alpha, cv$fit[["gamma"]]))
  if (!is.null(cv$curves))
    cv$curves <- lapply(cv$curves, function(one) {
      one$fit <- formula_object(one$fit, frame, fit_call(call, one$fit$alpha))
      one
    })
  cv
}

#' @rdname velkan_local
#' @export
velkan_local <- function(x, ...) UseMethod("velkan_local")

#' @rdname velkan_local
#' @param formula,data,subset,na.action A model formula with a
#'   [survival::Surv()] response and its data, read as by [velkan()]'s
#'   formula method. With a formula, `z` is an expression evaluated in `data`
#'   (as `weights` is), for instance `z = age` (`z = "age"` and `z = ~ age`
#'   are read the same way); it is left out of the covariates unless the
#'   formula names it.
#' @param weights Case weights, found in `data`; see [velkan()].
#' @export
velkan_local.formula <- function(formula, data, z, weights, subset, na.action, id, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velkan_local")
  frame <- formula_frame(call, parent.frame(), "velkan_local", list(...), z = TRUE)
  zvalues <- frame$z
  fit <- do.call(velkan_local.default,
                 c(list(frame$x, frame$y, z = quote(zvalues), weights = frame$weights,
                        offset = frame$offset, strata = frame$strata, id = frame$id),
                   formula_group(list(...), frame)))
  fit$zname <- frame$zname
  formula_object(fit, frame, call)
}

#' @rdname cv_velkan_local
#' @export
cv_velkan_local <- function(x, ...) UseMethod("cv_velkan_local")

#' @rdname cv_velkan_local
#' @param formula,data,subset,na.action,weights A model formula with its data
#'   and case weights, read as by [velkan_local()]'s formula method, `z`
#'   being an expression evaluated in `data`.
#' @export
cv_velkan_local.formula <- function(formula, data, z, weights, subset, na.action, id, ...) {
  call <- match.call()
  call[[1L]] <- as.name("cv_velkan_local")
  frame <- formula_frame(call, parent.frame(), "cv_velkan_local", list(...), z = TRUE)
  check_formula_foldid(list(...), frame, !is.null(call$subset))
  zvalues <- frame$z
  cv <- do.call(cv_velkan_local.default,
                c(list(frame$x, frame$y, z = quote(zvalues), weights = frame$weights,
                       offset = frame$offset, strata = frame$strata, id = frame$id),
                  formula_group(list(...), frame)))
  cv$call <- call
  cv$fit$zname <- frame$zname
  # the fit on all the data shows the user's call, not the matrix method's
  cv$fit <- formula_object(cv$fit, frame, call)
  cv
}

# The per-row settings that a formula carries in its terms or in `data`:
# they must not also come through `...`.
formula_owned <- c("x", "y", "offset", "strata", "weights", "id", "z")

# The model frame of a formula method's call: the covariates (x), the Surv
# response (y), weights, offset, strata, id and z as the matrix methods take
# them, and what new data need (terms without the response, levels,
# contrasts).
formula_frame <- function(call, env, fun, dots, z = FALSE) {
  twice <- intersect(names(dots), formula_owned)
  if (length(twice))
    stop(sprintf("%s() with a formula takes %s from the formula and 'data'%s, not as %s",
                 fun, paste0("'", twice, "'", collapse = ", "),
                 if (any(twice %in% c("offset", "strata")))
                   " (write offset() and strata() terms)" else "",
                 if (length(twice) > 1L) "arguments" else "an argument"), call. = FALSE)
  if (is.null(call$formula)) stop_arg("formula", "must be given")
  formula <- eval(call$formula, env)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop_arg("formula", "must be a two-sided formula with a Surv() response on the left")
  formula <- survival_terms(formula)
  data <- if (is.null(call$data)) NULL else eval(call$data, env)
  if (!is.null(data) && !is.data.frame(data))
    stop_arg("data", "must be a data frame, not ", class(data)[1L])
  if (z) {
    if (is.null(call$z))
      stop_arg("z", "must be given: the variable along which the effects vary")
    # z = "age" and z = ~ age name the column as z = age does
    if (is.character(call$z) && length(call$z) == 1L) call$z <- as.name(call$z)
    if (is.call(call$z) && identical(call$z[[1L]], as.name("~")) && length(call$z) == 2L)
      call$z <- call$z[[2L]]
  }
  specials <- c("strata", "cluster", "tt")
  Terms <- if (is.null(data)) stats::terms(formula, specials = specials, data = env)
           else stats::terms(formula, specials = specials, data = data)
  for (sp in c("cluster", "tt"))
    if (!is.null(attr(Terms, "specials")[[sp]]))
      stop_arg("formula", "has a ", sp, "() term, which penalized fits do not support")
  keep <- intersect(c("formula", "data", "weights", "subset", "na.action", "id", "z"),
                    names(call))
  mf <- call[c(1L, match(keep, names(call)))]
  mf[[1L]] <- quote(stats::model.frame)
  mf$formula <- Terms
  mf$drop.unused.levels <- TRUE
  mf <- eval(mf, env)
  Terms <- stats::terms(mf)
  refuse_penalised_terms(mf)

  y <- stats::model.response(mf)
  if (!inherits(y, "Surv"))
    stop_arg("formula", "must have a Surv() response on the left, as in ",
             "Surv(time, status) ~ x")
  strata <- NULL
  strata_vars <- NULL
  x_terms <- Terms
  if (!is.null(attr(Terms, "specials")$strata)) {
    st <- survival::untangle.specials(Terms, "strata", 1L)
    if (length(st$terms) == 0L)
      stop_arg("formula", "uses strata() inside an interaction, which is not supported")
    strata_vars <- st$vars
    strata <- strata_values(mf, strata_vars)
    x_terms <- Terms[-st$terms]
  }
  x <- stats::model.matrix(x_terms, mf)
  contrasts <- attr(x, "contrasts")
  assign <- attr(x, "assign")[colnames(x) != "(Intercept)"]
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  if (ncol(x) == 0L) stop_arg("formula", "has no covariates on its right side")
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  list(x = x, y = y, weights = stats::model.weights(mf),
       offset = stats::model.offset(mf), strata = strata, strata_vars = strata_vars,
       id = mf[["(id)"]], z = mf[["(z)"]],
       zname = if (z) deparse1(call$z) else NULL,
       terms = Terms, x_terms = x_terms, assign = assign,
       xlevels = stats::.getXlevels(x_terms, mf), contrasts = contrasts,
       na.action = attr(mf, "na.action"), formula = formula)
}

# coxph's penalised terms (frailty(), ridge(), pspline() and any other term
# of class "coxph.penalty") carry a penalty of their own that coxph fits by
# its own method; read as plain columns they would silently join the
# elastic net, so they are refused.
penalised_terms <- c("frailty", "frailty.gamma", "frailty.gaussian", "frailty.t", "ridge",
                     "pspline")

refuse_penalised_terms <- function(mf) {
  pen <- vapply(mf, inherits, logical(1), "coxph.penalty")
  if (any(pen))
    stop_arg("formula", "has the term", if (sum(pen) > 1L) "s", " ",
             paste(names(mf)[pen], collapse = ", "), ": ",
             if (sum(pen) > 1L) "these are" else "this is one of",
             " coxph's penalised terms (frailty(), ridge(), pspline()), which this ",
             "package does not fit; give the variables themselves, whose coefficients ",
             "the elastic net penalises (see 'penalty_factor')")
  invisible(mf)
}

# A formula that reached a matrix method as its `y` means that the
# covariates were also given as `x =`, which sent the call there (and would
# have the formula's own arguments, such as `data`, blamed instead).
refuse_stray_formula <- function(fun, y = NULL) {
  if (inherits(y, "formula"))
    stop(sprintf(paste0("%s() was given a formula and 'x': with a formula the covariates ",
                        "come from it and 'data'; remove 'x ='"), fun), call. = FALSE)
  invisible(y)
}

# The folds given to a formula method are those of the rows of its model
# frame: when `subset` selected rows or na.action dropped rows with missing
# values, a foldid with one entry per row of `data` does not fit them, and
# the message says why.
check_formula_foldid <- function(dots, frame, subset = FALSE) {
  foldid <- dots[["foldid"]]
  dropped <- length(frame$na.action)
  n <- nrow(frame$x)
  if (is.null(foldid) || (dropped == 0L && !subset) || length(foldid) == n)
    return(invisible())
  why <- c(if (subset) sprintf("'subset' selected %d rows of 'data'", n + dropped),
           if (dropped > 0L)
             sprintf("na.action left out %d row%s with missing values (%s%s)", dropped,
                     if (dropped > 1L) "s" else "",
                     paste(utils::head(names(frame$na.action), 5L), collapse = ", "),
                     if (dropped > 5L) ", ..." else ""))
  stop_arg("foldid", sprintf("must hold one fold number per row of the model (%d), not %d: ",
                             n, length(foldid)),
           paste(why, collapse = " and "), "; give the folds of the rows kept")
}

# A formula whose survival::Surv(), survival::strata() (and cluster(), tt())
# are written without the package, so that terms() sees the specials, and
# whose environment finds Surv() and strata() whether or not survival is
# attached.
survival_terms <- function(formula) {
  strip <- function(e) {
    if (!is.call(e)) return(e)
    if (identical(e[[1L]], as.name("::")) && identical(e[[2L]], as.name("survival")) &&
        as.character(e[[3L]]) %in% c("Surv", "strata", "cluster", "tt"))
      return(e[[3L]])
    for (k in seq_along(e)) if (!is.null(e[[k]])) e[[k]] <- strip(e[[k]])
    e
  }
  env <- new.env(parent = environment(formula))
  env$Surv <- survival::Surv
  env$strata <- survival::strata
  # coxph's penalised terms are found too (where the user has no function of
  # that name), so that they are refused as such rather than not found
  for (fn in penalised_terms)
    if (!exists(fn, envir = env, mode = "function"))
      assign(fn, getExportedValue("survival", fn), envir = env)
  out <- strip(formula)
  attributes(out) <- attributes(formula)
  environment(out) <- env
  out
}

# The values of the strata() term, as coxph labels them: the variable's own
# values for one variable, "a=1, b=2" for several.
strata_values <- function(mf, vars) {
  if (length(vars) == 1L) {
    v <- mf[[vars]]
    return(if (is.factor(v)) v else factor(v))
  }
  survival::strata(mf[vars], shortlabel = TRUE)
}

# A fitted object with what its formula method read: the terms, levels and
# contrasts for new data, the term of each column of x (`assign`), the
# na.action for padding the per-row results.
formula_object <- function(fit, frame, call) {
  fit$call <- call
  fit$formula <- frame$formula
  fit$terms <- frame$terms
  fit$x_terms <- frame$x_terms
  fit$assign <- frame$assign
  fit$xlevels <- frame$xlevels
  fit$contrasts <- frame$contrasts
  fit$strata_vars <- frame$strata_vars
  fit$na.action <- frame$na.action
  fit
}

# The variables of new data must be of the kind the fit was made with: a
# character column where the fit had numbers would otherwise become dummy
# columns that the fitted ones are not found among.  Factors, ordered
# factors and character columns are read alike (through the fit's levels).
check_newdata_classes <- function(terms, mf) {
  fitted <- attr(terms, "dataClasses")
  kind <- function(cl) if (cl %in% c("factor", "ordered", "character")) "factor" else cl
  for (v in intersect(names(fitted), names(mf))) {
    given <- stats::.MFclass(mf[[v]])
    if (kind(given) != kind(fitted[[v]]))
      stop_arg("newdata", sprintf("has the variable %s as %s, but the fit has it %s",
                                  v, given, fitted[[v]]))
  }
  invisible(mf)
}

# New data of a formula fit as the matrix methods take them: the covariates
# (x, columns as the fit's), the offset, and the strata labels, for the rows
# without missing values (`complete`, a logical per row of newdata).
formula_newdata <- function(object, newdata) {
  if (!is.data.frame(newdata))
    stop_arg("newdata", "must be a data frame, not ", class(newdata)[1L])
  Terms <- stats::delete.response(object$terms)
  mf <- tryCatch(stats::model.frame(Terms, newdata, na.action = stats::na.pass),
                 error = function(e)
                   stop_arg("newdata", "cannot be read through the fit's formula: ",
                            conditionMessage(e)))
  check_newdata_classes(object$terms, mf)
  # levels the fit has not seen, named here rather than by model.frame
  for (v in names(object$xlevels)) {
    if (!v %in% names(mf)) next
    seen <- object$xlevels[[v]]
    new <- setdiff(unique(as.character(mf[[v]][!is.na(mf[[v]])])), seen)
    if (length(new))
      stop_arg("newdata", sprintf("has level%s %s of factor %s that the fit has not seen",
                                  if (length(new) > 1L) "s" else "",
                                  paste0("\"", new, "\"", collapse = ", "), v))
  }
  mf <- stats::model.frame(Terms, newdata, na.action = stats::na.pass,
                           xlev = object$xlevels)
  x <- stats::model.matrix(stats::delete.response(object$x_terms), mf,
                           contrasts.arg = object$contrasts)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  offset <- stats::model.offset(mf)
  strata <- if (!is.null(object$strata_vars)) as.character(strata_values(mf, object$strata_vars))
  complete <- stats::complete.cases(x) & !is.na(if (is.null(offset)) 0 else offset) &
    !is.na(if (is.null(strata)) 0 else strata)
  list(x = x, offset = offset, strata = strata, complete = complete,
       rows = rownames(newdata))
}
