# Stability selection: the penalized path on many subsamples of the rows,
# the proportion of subsamples that select each covariate at each penalty
# level, and the stable set with its bound on the expected number of false
# selections.  Every subsample is one task for run_tasks().

# Arguments of velkan() that hold one value per row: they are subsampled
# with the rows.
row_arguments <- c("weights", "offset", "strata", "id")

#' Stability selection for penalized Cox paths
#'
#' Fits the path of [velkan()] on `B` subsamples of the observations and
#' records, for every covariate and penalty level, the proportion of
#' subsamples in which the covariate has a non-zero coefficient: its
#' selection probability \eqn{\hat\Pi_j(\lambda)}{Pi_j(lambda)}. Every
#' subsample is fitted at the penalty levels of the fit on all the data, so
#' that the probabilities of one level are comparable across subsamples.
#'
#' A covariate is *stable* at threshold \eqn{\pi} over the top levels
#' \eqn{\Lambda = \{\lambda \ge s\}}{Lambda = {lambda >= s}} when its
#' selection probability reaches \eqn{\pi} at some level of \eqn{\Lambda}. With
#' \eqn{q_\Lambda}{q} the mean over the subsamples of the number of covariates
#' selected at some level of \eqn{\Lambda}, and \eqn{p} covariates, the
#' expected number of false selections (covariates without effect that are
#' stable) is at most
#' \deqn{E(V) \le \frac{q_\Lambda^2}{(2\pi - 1)p}}{E(V) <= q^2 / ((2 pi - 1) p)}
#' for \eqn{\pi > 1/2}: Meinshausen and Bühlmann (2010) under exchangeability
#' of the null covariates and a selection no worse than random guessing;
#' Shah and Samworth (2013) show that with complementary pairs (`pairs =
#' TRUE`) it holds without these conditions, for the low-selection-probability
#' covariates. For complementary pairs, `bound_pairs` is their tighter bound
#' under unimodality of the selection probabilities (their equation 8, with
#' \eqn{B/2} pairs), \eqn{C(\tau, B/2)\, q_\Lambda^2 / p}{C(tau, B/2) q^2 / p}
#' with \eqn{C = 1/(2(2\tau - 1 - 1/B))}{C = 1/(2 (2 tau - 1 - 1/B))} for
#' \eqn{\tau \le 3/4}{tau <= 3/4} and
#' \eqn{C = 4(1 - \tau + 1/B)/(1 + 2/B)}{C = 4 (1 - tau + 1/B) / (1 + 2/B)}
#' above; `NA` where \eqn{\tau}{tau} does not exceed
#' \eqn{\min(1/2 + \theta^2, 1/2 + 1/B + 3\theta^2/4)}{min(1/2 + theta^2, 1/2 + 1/B + 3 theta^2 / 4)},
#' \eqn{\theta = q_\Lambda/p}{theta = q/p}. The bound is stated for a
#' threshold \eqn{\tau}{tau} that a selection probability can take, a
#' multiple of \eqn{1/B}: \eqn{\tau}{tau} is \eqn{\pi} raised to the next
#' such multiple, \eqn{\lceil B\pi \rceil / B}{ceiling(B pi) / B}, which
#' selects the same covariates (between two multiples the formula would not
#' hold, and below \eqn{1/2 + 1/(2B)} it would turn negative).
#'
#' The levels are those of the fit on all the data (or `lambda`). Its
#' default sequence starts at the smallest level at which the full data
#' select no covariate; a subsample of half the data, whose gradients are
#' noisier, selects some there already, so that \eqn{q_\Lambda}{q} may be
#' large from the first level on. For small stable sets give a `lambda`
#' sequence that starts higher, e.g. three times the top of the default one
#' (`velkan(x, y, nlambda = 1)$lambda`).
#'
#' The subsamples are drawn before any fit is dispatched, with R's random
#' number generator, stratified by event status: each holds
#' `floor(fraction * m)` of the events and of the censored observations
#' (m their numbers); with `id`, the subjects are drawn with all their rows
#' (a subject with an event counting as an event). With `pairs = TRUE` they
#' come in `B / 2`
#' complementary pairs: two disjoint halves of the events and of the
#' censored observations. The fits run through the future framework (see
#' [cv_velkan()]), so the result does not depend on the [future::plan()].
#'
#' @param x,y Covariates and response, as for [velkan()].
#' @param formula,data,weights,subset,na.action,id A model formula with a
#'   [survival::Surv()] response and its data frame, read as by [velkan()]'s
#'   formula method (`strata()` and `offset()` terms, `weights` and `id`
#'   found in `data`): `velkan_stability(Surv(time, status) ~ ., data = d,
#'   id = id)`. The subsamples are rows of the model frame, and every
#'   subsample is fitted on the same columns (a factor level missing from a
#'   subsample keeps its column, which stays at zero there).
#' @param ... Further arguments of [velkan()] (`alpha`, `network`,
#'   `penalty_factor`, `nlambda`, `lambda`, ...). Arguments that hold one
#'   value per observation (`weights`, `offset`, `strata`, `id`) are
#'   subsampled with the rows.
#' @param B The number of subsamples (even with `pairs = TRUE`).
#' @param fraction The fraction of the events and of the censored
#'   observations in every subsample, in (0, 1); 0.5 with `pairs = TRUE`.
#' @param pairs Whether to draw complementary pairs of halves.
#' @param pi The selection threshold, in (0.5, 1].
#' @param s,q What fixes the levels \eqn{\Lambda}: the smallest penalty level
#'   `s` of \eqn{\Lambda}, or the largest `q` allowed for
#'   \eqn{q_\Lambda}{q}. With neither, \eqn{\Lambda} is the largest set of
#'   top levels whose bound on \eqn{E(V)} is at most 1.
#' @return An object of class "velkan_stability", a list with
#'   \item{prob}{the p x L matrix of selection probabilities (rows named for
#'     the covariates);}
#'   \item{lambda}{the L penalty levels;}
#'   \item{nfit}{the number of levels each subsample's path reached (a level
#'     a subsample did not reach counts as not selected there);}
#'   \item{q}{per level, the mean number of covariates selected at that level
#'     or above (\eqn{q_\Lambda}{q} for \eqn{\Lambda} down to it): a
#'     covariate that enters the path and leaves it again still counts;}
#'   \item{subsamples}{the B subsamples, a list of row indices (of the model
#'     frame with a formula);}
#'   \item{selection}{the stable set at `pi`: see [stable_set()];}
#'   \item{fit}{the [velkan()] fit on all the data;}
#'   \item{B, fraction, pairs, call}{the settings and the call.}
#' @references Meinshausen N, Bühlmann P (2010). Stability selection. JRSS B
#'   72, 417-473. Shah RD, Samworth RJ (2013). Variable selection with error
#'   control: another look at stability selection. JRSS B 75, 55-80.
#' @seealso [stable_set()] for other thresholds, [plot.velkan_stability()].
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime",
#'                      "ast", "chol", "copper", "platelet", "trig")])
#' x <- as.matrix(transform(d[, -(1:2)], bili = log(bili)))
#' set.seed(1)
#' st <- velkan_stability(x, Surv(d$time, d$status == 2), B = 20, nlambda = 30)
#' print(st)
#' plot(st)
#' stable_set(st, pi = 0.9)
#' # the formula form, with the subjects of (start, stop] rows drawn whole
#' set.seed(2)
#' sf <- velkan_stability(Surv(tstart, tstop, status) ~ treat + age + sex +
#'                          steroids + propylac, data = cgd, id = id,
#'                        B = 10, nlambda = 20)
#' sf$selection$selected
#' @export
velkan_stability <- function(x, ...) UseMethod("velkan_stability")

#' @rdname velkan_stability
#' @export
velkan_stability.default <- function(x, y, ..., B = 100, fraction = 0.5, pairs = TRUE,
                                     pi = 0.75, s = NULL, q = NULL) {
  call <- match.call()
  call[[1L]] <- as.name("velkan_stability")
  dots <- stability_dots(list(...), c("x", "y"))
  stability_run(x, y, dots, B, fraction, pairs, pi, s, q, call)
}

#' @rdname velkan_stability
#' @export
velkan_stability.formula <- function(formula, data, weights, subset, na.action, id, ...,
                                     B = 100, fraction = 0.5, pairs = TRUE, pi = 0.75,
                                     s = NULL, q = NULL) {
  call <- match.call()
  call[[1L]] <- as.name("velkan_stability")
  # x, y, offset and strata in `...` are refused by formula_frame()
  dots <- stability_dots(list(...), character())
  frame <- formula_frame(call, parent.frame(), "velkan_stability", dots)
  per_row <- list(weights = frame$weights, offset = frame$offset, strata = frame$strata,
                  id = frame$id)
  per_row <- per_row[!vapply(per_row, is.null, logical(1))]
  obj <- stability_run(frame$x, frame$y, c(dots, per_row), B, fraction, pairs, pi, s, q,
                       call)
  fit_call <- call
  fit_call[[1L]] <- as.name("velkan")
  fit_call <- fit_call[!(names(fit_call) %in% c("B", "fraction", "pairs", "pi", "s", "q"))]
  obj$fit <- formula_object(obj$fit, frame, fit_call)
  obj
}

# The arguments in `...` of velkan_stability(): named arguments of
# velkan() other than those the method takes itself (`own`).
stability_dots <- function(dots, own) {
  if (length(dots) && (is.null(names(dots)) || any(names(dots) == "")))
    stop("the arguments in '...' of velkan_stability() must be named arguments of velkan()",
         call. = FALSE)
  allowed <- setdiff(names(formals(velkan.default)), c(own, "..."))
  bad <- setdiff(names(dots), allowed)
  if (length(bad))
    stop(sprintf("unknown argument%s %s; the fitting arguments are those of velkan()",
                 if (length(bad) > 1L) "s" else "", paste0("'", bad, "'", collapse = ", ")),
         call. = FALSE)
  dots
}

# The stability selection of x and y (a matrix and its response) with the
# arguments `args` of velkan(), the per-row ones among them.
stability_run <- function(x, y, args, B, fraction, pairs, pi, s, q, call) {
  if (!is.logical(pairs) || length(pairs) != 1L || is.na(pairs))
    stop_arg("pairs", "must be TRUE or FALSE")
  check_number(B, "B", lower = 2, upper = 1e6, integer = TRUE)
  if (pairs && B %% 2 != 0) stop_arg("B", "must be even with complementary pairs")
  if (!is.numeric(fraction) || length(fraction) != 1L || is.na(fraction) ||
      !(fraction > 0 && fraction < 1))
    stop_arg("fraction", "must be a single number in (0, 1)")
  if (pairs && fraction != 0.5)
    stop_arg("fraction", "must be 0.5 with complementary pairs (pairs = TRUE)")
  check_pi(pi)

  fit <- do.call(velkan, c(list(x, y), args))
  n <- fit$nobs
  status <- fit$y[, "status"]
  subsamples <- if (is.null(args$id)) draw_subsamples(status, as.integer(B), fraction, pairs)
                else draw_subject_subsamples(status, args$id, as.integer(B), fraction, pairs)
  small <- vapply(subsamples, function(rows) sum(status[rows]), numeric(1)) < 2
  if (any(small))
    stop_arg("fraction", "leaves fewer than two events in a subsample: there are only ",
             sum(status), " events")

  args$lambda <- fit$lambda
  tasks <- lapply(seq_along(subsamples), function(b) list(id = b, rows = subsamples[[b]]))
  shared <- list(x = x, y = y, n = n, args = args)
  runs <- run_tasks(tasks, stability_fit, shared, label = "subsample")

  L <- length(fit$lambda)
  p <- nrow(fit$beta)
  count <- matrix(0, p, L, dimnames = list(rownames(fit$beta), colnames(fit$beta)))
  union <- matrix(0, length(runs), L)
  for (b in seq_along(runs)) {
    sel <- runs[[b]]$selected
    count <- count + sel
    # covariates selected at this level or above
    ever <- sel > 0
    for (l in seq_len(L)[-1L]) ever[, l] <- ever[, l] | ever[, l - 1L]
    union[b, ] <- colSums(ever)
  }
  obj <- list(prob = count / length(runs), lambda = fit$lambda,
              nfit = vapply(runs, `[[`, integer(1), "nfit"),
              q = unname(colMeans(union)), subsamples = subsamples, fit = fit,
              B = as.integer(B), fraction = fraction, pairs = pairs, call = call)
  class(obj) <- "velkan_stability"
  short <- sum(obj$nfit < L)
  if (short)
    warning(sprintf(paste0("the path stopped early on %d of %d subsamples; the levels they ",
                           "did not reach count as not selected"), short, length(runs)),
            call. = FALSE)
  obj$selection <- stable_set(obj, pi = pi, s = s, q = q)
  obj
}

check_pi <- function(pi) {
  if (!is.numeric(pi) || length(pi) != 1L || is.na(pi) || !(pi > 0.5 && pi <= 1))
    stop_arg("pi", "must be a single number in (0.5, 1]")
  pi
}

# Subsamples stratified by event status; with pairs, B/2 random splits of
# the events and of the censored observations into two halves.
draw_subsamples <- function(status, B, fraction, pairs) {
  event <- which(status == 1)
  censored <- which(status == 0)
  pick <- function(idx, m) idx[sample.int(length(idx), m)]
  if (!pairs) {
    return(lapply(seq_len(B), function(b)
      sort(c(pick(event, floor(fraction * length(event))),
             pick(censored, floor(fraction * length(censored)))))))
  }
  out <- vector("list", B)
  for (k in seq_len(B / 2)) {
    half <- function(idx) {
      perm <- idx[sample.int(length(idx))]
      m <- floor(length(idx) / 2)
      list(perm[seq_len(m)], perm[m + seq_len(m)])
    }
    e <- half(event)
    c0 <- half(censored)
    out[[2 * k - 1]] <- sort(c(e[[1]], c0[[1]]))
    out[[2 * k]] <- sort(c(e[[2]], c0[[2]]))
  }
  out
}

# Subsamples of subjects, each with all its rows: a subject counts as an
# event when any of its rows is one.
draw_subject_subsamples <- function(status, id, B, fraction, pairs) {
  n <- length(status)
  if (length(id) != n) stop_arg("id", sprintf("must hold one value per row (%d)", n))
  unit <- match(id, unique(id))
  drawn <- draw_subsamples(as.numeric(tapply(status, unit, max)), B, fraction, pairs)
  rows_of <- split(seq_len(n), unit)
  lapply(drawn, function(u) sort(unlist(rows_of[u], use.names = FALSE)))
}

# One subsample: the path at the full data's levels; returns the selection
# indicators (p x L; levels not reached count as not selected).
stability_fit <- function(task, shared) {
  rows <- task$rows
  args <- shared$args
  for (nm in intersect(names(args), row_arguments)) {
    v <- args[[nm]]
    if (!is.null(v) && NROW(v) == shared$n) args[[nm]] <- take_rows(v, rows)
  }
  xs <- take_rows(shared$x, rows)
  ys <- take_rows(shared$y, rows)
  # a path that stops early keeps the levels it reached; the caller reports it
  fit <- suppressWarnings(do.call(velkan, c(list(xs, ys), args)))
  L <- length(args$lambda)
  sel <- matrix(0, nrow(fit$beta), L)
  nz <- as.matrix(fit$beta != 0)
  sel[, seq_len(ncol(nz))] <- nz
  list(selected = sel, nfit = ncol(nz))
}

#' The stable set of a stability selection
#'
#' The covariates whose selection probability reaches `pi` at some level of
#' \eqn{\Lambda}, and the bounds on the expected number of false selections
#' (see [velkan_stability()]).
#'
#' @param object A "velkan_stability" object.
#' @param pi The threshold, in (0.5, 1].
#' @param s,q The smallest level of \eqn{\Lambda}, or the largest mean number
#'   \eqn{q_\Lambda}{q} of covariates selected per subsample over
#'   \eqn{\Lambda}; with neither, the largest \eqn{\Lambda} whose bound is at
#'   most 1.
#' @return A list with `selected` (the names of the stable covariates, by
#'   decreasing largest selection probability), `max_prob` (each covariate's
#'   largest selection probability over \eqn{\Lambda}), `pi`, `s` (the
#'   smallest level of \eqn{\Lambda}), `q` (\eqn{q_\Lambda}{q}), `p`,
#'   `bound` (\eqn{q^2/((2\pi-1)p)}{q^2/((2 pi - 1) p)}) and `bound_pairs`
#'   (the complementary-pairs bound under unimodality at \eqn{\pi} raised to
#'   a multiple of \eqn{1/B}, `NA` without pairs or where it does not apply:
#'   see [velkan_stability()]).
#' @seealso [velkan_stability()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime",
#'                      "ast", "chol")])
#' set.seed(2)
#' st <- velkan_stability(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2),
#'                        B = 10, nlambda = 20)
#' stable_set(st, pi = 0.8, q = 3)
#' @export
stable_set <- function(object, pi = 0.75, s = NULL, q = NULL) {
  if (!inherits(object, "velkan_stability"))
    stop_arg("object", "must be a \"velkan_stability\" object")
  check_pi(pi)
  p <- nrow(object$prob)
  L <- length(object$lambda)
  bound_at <- function(qv) qv^2 / ((2 * pi - 1) * p)
  if (!is.null(s) && !is.null(q)) stop("give 's' or 'q', not both", call. = FALSE)
  if (!is.null(s)) {
    check_number(s, "s", lower = 0)
    last <- sum(object$lambda >= s)
    if (last == 0L) stop_arg("s", "lies above every penalty level of the path")
  } else if (!is.null(q)) {
    check_number(q, "q", lower = 0)
    last <- sum(object$q <= q)
    if (last == 0L) stop_arg("q", "is smaller than the mean number of covariates selected at the first level")
  } else {
    last <- max(1L, sum(bound_at(object$q) <= 1))
  }
  top <- seq_len(last)
  max_prob <- apply(object$prob[, top, drop = FALSE], 1L, max)
  stable <- which(max_prob >= pi)
  stable <- stable[order(-max_prob[stable])]
  qv <- object$q[last]
  list(selected = rownames(object$prob)[stable], max_prob = max_prob, pi = pi,
       s = object$lambda[last], q = qv, p = p, bound = bound_at(qv),
       bound_pairs = if (object$pairs) pairs_bound(pi, qv, p, object$B / 2) else NA_real_)
}

# Shah and Samworth's bound for complementary pairs under unimodality of
# the selection probabilities of the low-probability covariates: NA where
# the threshold is below the range in which it holds.  Their threshold is a
# value the selection probabilities of 2 * npairs subsamples can take, so pi
# is first raised to the next multiple of 1 / (2 * npairs): the same
# covariates reach it, and 2 tau - 1 - 1 / (2 * npairs) stays positive.
pairs_bound <- function(pi, q, p, npairs) {
  tau <- attainable_threshold(pi, 2 * npairs)
  theta <- q / p
  if (tau <= min(0.5 + theta^2, 0.5 + 1 / (2 * npairs) + 0.75 * theta^2)) return(NA_real_)
  C <- if (tau <= 0.75) 1 / (2 * (2 * tau - 1 - 1 / (2 * npairs)))
       else 4 * (1 - tau + 1 / (2 * npairs)) / (1 + 1 / npairs)
  C * q^2 / p
}

# The smallest multiple k / B of 1 / B that is at least pi, compared as the
# selection probabilities (counts divided by B) are compared with pi.
attainable_threshold <- function(pi, B) {
  k <- max(0, floor(pi * B) - 1)
  while (k / B < pi) k <- k + 1
  k / B
}

#' Print and plot a stability selection
#'
#' `print()` shows the settings, the levels \eqn{\Lambda} of the stable set,
#' its covariates with their largest selection probability and the bounds on
#' the expected number of false selections. `plot()` draws the stability
#' paths: every covariate's selection probability against
#' \eqn{\log\lambda}{log(lambda)}, the stable covariates in colour, the
#' others in grey, with the threshold and the smallest level of
#' \eqn{\Lambda}.
#'
#' @param x A "velkan_stability" object.
#' @param pi,s,q The stable set to show (see [stable_set()]); by default the
#'   one computed by [velkan_stability()].
#' @param col Colours of the stable covariates.
#' @param legend Whether to name the stable covariates in a legend.
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Further graphical parameters for [graphics::matplot()]
#'   (`plot()`); not used by `print()`.
#' @return `x`, invisibly.
#' @seealso [velkan_stability()]
#' @examples
#' library(survival)
#' d <- na.omit(pbc[, c("time", "status", "age", "bili", "albumin", "protime")])
#' set.seed(3)
#' st <- velkan_stability(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2),
#'                        B = 10, nlambda = 20)
#' plot(st)
#' @name velkan_stability-methods
NULL

#' @rdname velkan_stability-methods
#' @method print velkan_stability
#' @export
print.velkan_stability <- function(x, ...) {
  sel <- x$selection
  cat(sprintf("Stability selection: %d %s of %s, %d covariates, %d penalty levels\n",
              x$B, if (x$pairs) "subsamples in complementary pairs" else "subsamples",
              if (x$pairs) "half the data" else sprintf("%g of the data", x$fraction),
              nrow(x$prob), length(x$lambda)))
  cat(sprintf("Levels down to lambda = %s: on average %.2f covariates selected per subsample\n",
              format(signif(sel$s, 4)), sel$q))
  cat(sprintf("Stable at pi = %g: %s\n", sel$pi,
              if (length(sel$selected)) paste(sel$selected, collapse = ", ") else "none"))
  cat(sprintf("Expected number of false selections at most %.3g%s\n", sel$bound,
              if (!is.na(sel$bound_pairs))
                sprintf(" (%.3g for complementary pairs under unimodality)", sel$bound_pairs)
              else ""))
  invisible(x)
}

#' @rdname velkan_stability-methods
#' @export
plot.velkan_stability <- function(x, pi = NULL, s = NULL, q = NULL, col = NULL,
                                  legend = TRUE, xlab = expression(log(lambda)),
                                  ylab = "selection probability",
                                  main = "Stability paths", ...) {
  sel <- if (is.null(pi) && is.null(s) && is.null(q)) x$selection
         else stable_set(x, pi = if (is.null(pi)) x$selection$pi else pi, s = s, q = q)
  stable <- match(sel$selected, rownames(x$prob))
  other <- setdiff(seq_len(nrow(x$prob)), stable)
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(stable), 2L), "Dark 3")
  col <- rep_len(col, length(stable))
  ll <- log(x$lambda)
  graphics::matplot(ll, t(x$prob[c(other, stable), , drop = FALSE]), type = "l",
                    lty = 1, lwd = c(rep(1, length(other)), rep(2, length(stable))),
                    col = c(rep("grey75", length(other)), col), ylim = c(0, 1),
                    xlim = rev(range(ll)), xlab = xlab, ylab = ylab, main = main, ...)
  graphics::abline(h = sel$pi, lty = 2)
  graphics::abline(v = log(sel$s), lty = 3)
  if (legend && length(stable))
    graphics::legend("topleft", legend = sel$selected, col = col, lwd = 2,
                     bg = grDevices::adjustcolor("white", 0.8), cex = 0.8)
  invisible(x)
}
