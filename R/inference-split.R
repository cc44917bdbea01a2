# Multi-sample splitting (Meinshausen, Meier and Buehlmann 2009): on each
# of B random splits of the subjects into halves, the covariates are
# selected on one half and tested by an unpenalised Cox fit of the selected
# ones on the other; the p-values, Bonferroni-adjusted by the size of the
# selected set (1 for the covariates not selected), are aggregated over the
# splits by the adaptive quantile rule,
#     P_j = min(1, (1 - log gamma_min) min_{gamma in [gamma_min, 1]} Q_j(gamma)),
#     Q_j(gamma) = min(1, q_gamma(P~_j^(b) / gamma)),
# with q_gamma the empirical gamma-quantile over the splits.  Taken at
# gamma = k/B it is the k-th smallest value, and since Q_j(gamma) falls as
# gamma rises within ((k-1)/B, k/B], the minimum is over gamma = k/B, k =
# ceiling(gamma_min B), ..., B.  Rejecting H_j where P_j <= alpha controls
# the family-wise error rate at alpha.
#
# The interval of covariate j holds the values c whose aggregated p-value,
# for H_j,c: beta_j = c tested in the same way, exceeds alpha.  With
# a_k = alpha (k/B) / (1 - log gamma_min), c is in it exactly when for every
# k fewer than k splits reject beta_j = c at level a_k / |S_b|, that is
# when at least |S^j| - k + 1 of the splits S^j that selected j hold c
# within their Wald interval est_b -+ z(1 - a_k / (2 |S_b|)) se_b.  The
# intervals hold simultaneously for all covariates at the level, as the
# tests do; a covariate selected in fewer than ceiling(gamma_min B) splits
# has the whole line.

# Splits of the rows into a selection half and an inference half: a list of
# B vectors of the rows of the selection halves.  The units are the
# subjects (all rows of a subject stay together) or the rows; within every
# stratum the units with an event and the censored ones are each shuffled
# and dealt in turn to the two halves, so that the halves have nearly equal
# numbers of events and of censored units in every stratum.
draw_splits <- function(status, B, strata = NULL, id = NULL) {
  n <- length(status)
  unit <- if (is.null(id)) seq_len(n) else match(id, unique(id))
  nunit <- max(unit)
  event <- as.numeric(tapply(status, unit, max))
  stratum <- if (is.null(strata)) rep.int(1L, nunit)
             else as.integer(strata)[match(seq_len(nunit), unit)]
  cells <- split(seq_len(nunit), interaction(event, stratum, drop = TRUE))
  rows_of <- split(seq_len(n), unit)
  lapply(seq_len(B), function(b) {
    first <- sample.int(2L, 1L) - 1L
    half <- integer(0)
    for (cell in cells) {
      u <- cell[sample.int(length(cell))]
      take <- u[(first + seq_along(u)) %% 2L == 0L]
      first <- (first + length(u)) %% 2L
      half <- c(half, take)
    }
    sort(unlist(rows_of[half], use.names = FALSE))
  })
}

# Checks splits given by the caller: a list of row vectors, each keeping
# every subject whole and leaving both halves at least two events.
check_splits <- function(splits, status, id = NULL) {
  n <- length(status)
  if (!is.list(splits) || length(splits) < 1L)
    stop_arg("splits", "must be a list of vectors of rows (the selection halves)")
  unit <- if (is.null(id)) seq_len(n) else match(id, unique(id))
  lapply(seq_along(splits), function(b) {
    rows <- splits[[b]]
    if (!is.numeric(rows) || anyNA(rows) || any(rows != round(rows)) || any(rows < 1 | rows > n) ||
        anyDuplicated(rows))
      stop_arg("splits", sprintf("[[%d]] must hold distinct rows in 1 ... %d", b, n))
    inside <- seq_len(n) %in% rows
    if (any(tapply(inside, unit, function(v) any(v != v[1L]))))
      stop_arg("splits", sprintf("[[%d]] splits the rows of a subject between the halves", b))
    if (sum(status[inside]) < 2 || sum(status[!inside]) < 2)
      stop_arg("splits", sprintf("[[%d]] leaves fewer than two events in a half", b))
    sort(as.integer(rows))
  })
}

# The per-row settings of a fit, for its rows `rows`, as arguments of velkan().
fit_row_args <- function(fit, rows, id) {
  list(weights = if (!is.null(fit$weights)) fit$weights[rows],
       offset = if (!is.null(fit$offset)) fit$offset[rows],
       strata = if (!is.null(fit$strata)) as.integer(fit$strata)[rows],
       id = if (!is.null(id)) id[rows])
}

# The covariates selected on the rows `rows` by the rule of `shared$select`:
# "cv" (cross-validation on these rows with the folds `foldid`, the level
# `shared$rule`), "lambda" (the fixed level shared$s) or "stability" (the
# stable set of velkan_stability() with the arguments shared$stability, its
# random numbers from `seed`).  Returns the indices of the covariates.
split_select <- function(shared, rows, foldid, seed) {
  fit <- shared$fit
  x <- take_rows(fit$x, rows)
  y <- fit$y[rows]
  args <- c(list(alpha = fit$alpha, penalty_factor = fit$penalty_factor,
                 standardize = fit$standardize, ties = fit$ties),
            Filter(Negate(is.null), fit_row_args(fit, rows, shared$id)))
  if (!is.null(fit$limits))
    args <- c(args, list(lower_limits = fit$limits$lower, upper_limits = fit$limits$upper))
  args <- c(args, concave_args(fit))
  if (!is.null(fit$group))
    args <- c(args, list(group = unname(fit$group), group_factor = fit$group_factor,
                         penalty = fit$penalty, gamma = fit$gamma))
  b <- switch(shared$select,
    cv = {
      cargs <- c(list(x, y), args, list(foldid = foldid, type_measure = shared$type_measure))
      if (!is.null(shared$gamma))
        cargs <- c(cargs[names(cargs) != "gamma"], list(relax = TRUE, gamma = shared$gamma))
      cv <- suppressWarnings(do.call(cv_velkan, cargs))
      stats::coef(cv, s = shared$rule)[, 1L]
    },
    lambda = {
      lam <- shared$lambda
      lam <- c(lam[lam > shared$s], shared$s)
      path <- suppressWarnings(do.call(velkan, c(list(x, y), args, list(lambda = lam))))
      stats::coef(path, s = shared$s)[, 1L]
    },
    stability = {
      st <- with_seed(seed, suppressWarnings(
        do.call(velkan_stability, c(list(x, y), args, shared$stability))))
      stats::setNames(as.numeric(fit$names %in% st$selection$selected), fit$names)
    })
  unname(which(b != 0))
}

# Evaluates `expr` with R's random number generator started from `seed`
# (drawn by the caller before the tasks were dispatched), leaving the
# caller's generator as it was.
with_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(kind))
    if (had) assign(".Random.seed", old, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
  set.seed(seed[1L], kind = kind[1L], normal.kind = kind[2L], sample.kind = kind[3L])
  expr
}

# The unpenalised Cox fit of the covariates `cols` on the rows `rows`, with
# the case weights, offset, strata and ties of the fit, through
# survival::coxph (its default variance: the model-based one, or the robust
# one with non-integer case weights).  Returns the estimates, standard
# errors and Wald p-values (NA for a coefficient coxph could not estimate).
split_refit <- function(fit, rows, cols) {
  h <- fit$strata[rows]
  res <- tryCatch(suppressWarnings(coxph_columns(
    fit$y[rows], as.matrix(fit$x[rows, cols, drop = FALSE]), h,
    offset_within(fit$offset[rows], h), weights = fit$weights[rows], ties = fit$ties)),
    error = function(e) NULL)
  none <- rep(NA_real_, length(cols))
  if (is.null(res)) return(list(estimate = none, std.error = none, p.value = none))
  est <- unname(stats::coef(res))
  se <- rep(NA_real_, length(cols))
  ok <- !is.na(est)
  v <- diag(as.matrix(res$var))
  # coxph's variance leaves out the coefficients it could not estimate
  se[ok] <- sqrt(if (length(v) == length(est)) v[ok] else v)
  bad <- !ok | !is.finite(se) | se <= 0
  est[bad] <- NA_real_
  se[bad] <- NA_real_
  list(estimate = est, std.error = se, p.value = 2 * stats::pnorm(-abs(est / se)))
}

# One split: the selection on its selection half, the refit on the other.
# A selection as large as the inference half's number of events cannot be
# refitted: its covariates then keep p-value 1.
split_task <- function(task, shared) {
  fit <- shared$fit
  rows <- task$rows
  other <- setdiff(seq_len(nrow(fit$x)), rows)
  # a selection that fails (its cross-validation finds no level to choose,
  # say) selects nothing on this split, which leaves every p-value of the
  # split at 1; the caller reports how many failed and why
  failed <- NULL
  sel <- tryCatch(split_select(shared, rows, task$foldid, task$seed),
                  error = function(e) {
                    failed <<- conditionMessage(e)
                    integer(0)
                  })
  out <- list(selected = sel, estimate = numeric(0), std.error = numeric(0),
              p.value = numeric(0), refitted = TRUE, failed = failed)
  if (length(sel) == 0L) return(out)
  if (length(sel) >= sum(fit$y[other, ncol(fit$y)])) {
    out$refitted <- FALSE
    out$estimate <- out$std.error <- out$p.value <- rep(NA_real_, length(sel))
    return(out)
  }
  c(list(selected = sel), split_refit(fit, other, sel), list(refitted = TRUE))
}

# The adjusted p-values of B splits as a B x p matrix: min(1, |S_b| p) for
# the covariates selected on split b, 1 for the others (and for a selected
# covariate whose refit gave no p-value).
split_adjusted <- function(runs, p) {
  P <- matrix(1, length(runs), p)
  for (b in seq_along(runs)) {
    r <- runs[[b]]
    if (length(r$selected)) {
      pv <- r$p.value
      pv[is.na(pv)] <- 1
      P[b, r$selected] <- pmin(1, length(r$selected) * pv)
    }
  }
  P
}

# The aggregated p-values of the columns of a B x p matrix of adjusted
# p-values by the adaptive quantile rule.
aggregate_pvalues <- function(P, gamma_min) {
  B <- nrow(P)
  k <- seq(ceiling(gamma_min * B - 1e-9), B)
  apply(P, 2L, function(v) {
    sv <- sort(v)
    min(1, (1 - log(gamma_min)) * min(sv[k] / (k / B)))
  })
}

# The interval of one covariate: est, se and size (|S_b|) of the splits that
# selected it and refitted it, out of B splits.  The range of the values c
# accepted at every k (see the head of the file).
split_interval <- function(est, se, size, B, gamma_min, level) {
  alpha <- 1 - level
  k <- seq(ceiling(gamma_min * B - 1e-9), B)
  need <- length(est) - k + 1L         # splits that must hold c at step k
  binding <- need >= 1L
  if (!any(binding)) return(c(-Inf, Inf))
  k <- k[binding]
  need <- need[binding]
  a <- alpha * (k / B) / (1 - log(gamma_min))
  half <- lapply(a, function(ak) stats::qnorm(1 - ak / (2 * size)) * se)
  lo <- lapply(half, function(h) sort(est - h))
  hi <- lapply(half, function(h) sort(est + h))
  ends <- sort(unique(c(unlist(lo), unlist(hi))))
  if (length(ends) < 2L) return(c(NA_real_, NA_real_))
  mid <- (ends[-1L] + ends[-length(ends)]) / 2
  pass <- rep(TRUE, length(mid))
  for (i in seq_along(k)) {
    # intervals (lo, hi) holding each midpoint: those opened before it
    # minus those already closed
    cover <- findInterval(mid, lo[[i]], left.open = TRUE) - findInterval(mid, hi[[i]])
    pass <- pass & cover >= need[i]
  }
  if (!any(pass)) return(c(NA_real_, NA_real_))
  c(ends[min(which(pass))], ends[max(which(pass)) + 1L])
}

# Multi-sample splitting of a "velkan" fit.  `select` is "cv", "lambda" or
# "stability"; `rule` the cross-validated level ("lambda_min" or
# "lambda_1se"), `s` the fixed level, `gamma` the mixing values of a
# relaxed cross-validation (NULL otherwise).  Returns the table of
# infer_selective()'s form, with `selected` (the fraction of splits that
# selected each covariate), and the splits and their runs as attributes.
infer_split <- function(object, parm, level, select, rule = "lambda_min", s = NULL,
                        B = 50, gamma_min = 0.05, nfolds = 10, splits = NULL, id = NULL,
                        type_measure = "deviance", gamma = NULL, stability = list()) {
  check_number(B, "B", lower = 1, upper = 1e5, integer = TRUE)
  if (!is.numeric(gamma_min) || length(gamma_min) != 1L || is.na(gamma_min) ||
      !(gamma_min > 0 && gamma_min <= 1))
    stop_arg("gamma_min", "must be a single number in (0, 1]")
  if (!is.null(object$network))
    stop_arg("method", "\"split\" refits the path on every half, which a network-penalty fit ",
             "cannot do: it keeps only a summary of its network")
  if (!is.list(stability) || (length(stability) && is.null(names(stability))))
    stop_arg("stability", "must be a named list of arguments of velkan_stability()")
  status <- object$y[, ncol(object$y)]
  n <- length(status)
  if (is.null(id)) id <- object$id
  if (!is.null(id) && length(id) != n)
    stop_arg("id", sprintf("must hold one value per row of the fit (%d), not %d", n, length(id)))
  strata <- object$strata
  splits <- if (is.null(splits)) draw_splits(status, B, strata, id)
            else check_splits(splits, status, id)
  B <- length(splits)
  # every random number is drawn here, before the tasks are dispatched
  tasks <- lapply(seq_len(B), function(b) {
    rows <- splits[[b]]
    task <- list(id = b, rows = rows)
    if (select == "cv") {
      k <- min(nfolds, sum(status[rows]))
      task$foldid <- cv_folds(status[rows], k, NULL, if (!is.null(strata)) strata[rows],
                              if (!is.null(id)) id[rows])
    }
    if (select == "stability") task$seed <- sample.int(.Machine$integer.max, 1L)
    task
  })
  shared <- list(fit = object, id = id, select = select, rule = rule, s = s,
                 lambda = object$lambda, type_measure = type_measure, gamma = gamma,
                 stability = stability)
  runs <- run_tasks(tasks, split_task, shared, label = "split")
  failed <- Filter(Negate(is.null), lapply(runs, `[[`, "failed"))
  if (length(failed))
    warning(sprintf(paste0("the selection failed on %d of %d splits, which count as selecting ",
                           "nothing (p-value 1 there); the first said: %s"),
                    length(failed), B, failed[[1L]]), call. = FALSE)
  p <- length(object$names)
  P <- split_adjusted(runs, p)
  pval <- aggregate_pvalues(P, gamma_min)
  est <- conf_low <- conf_high <- rep(NA_real_, p)
  freq <- numeric(p)
  for (j in seq_len(p)) {
    pick <- lapply(runs, function(r) {
      at <- match(j, r$selected)
      if (is.na(at)) return(NULL)
      c(r$estimate[at], r$std.error[at], length(r$selected))
    })
    pick <- do.call(rbind, pick)
    freq[j] <- if (is.null(pick)) 0 else nrow(pick) / B
    if (!is.null(pick)) pick <- pick[!is.na(pick[, 2L]), , drop = FALSE]
    if (!is.null(pick) && nrow(pick)) est[j] <- stats::median(pick[, 1L])
    ci <- if (is.null(pick) || !nrow(pick)) c(-Inf, Inf)
          else split_interval(pick[, 1L], pick[, 2L], pick[, 3L], B, gamma_min, level)
    conf_low[j] <- ci[1L]
    conf_high[j] <- ci[2L]
  }
  out <- data.frame(term = object$names, estimate = est, std.error = NA_real_,
                    statistic = NA_real_, p.value = pval, conf.low = conf_low,
                    conf.high = conf_high, selected = freq, stringsAsFactors = FALSE)[parm, ]
  rownames(out) <- NULL
  attr(out, "splits") <- splits
  attr(out, "runs") <- runs
  attr(out, "settings") <- list(B = B, gamma_min = gamma_min, select = select,
                                penalty = if (length(concave_args(object))) object[["penalty"]],
                                rule = if (select == "cv") rule, s = if (select == "lambda") s,
                                unrefitted = sum(!vapply(runs, `[[`, logical(1), "refitted")),
                                failed = length(failed))
  out
}
