# The uncertainty of the survival curves of a level: the model-based
# standard errors survival::survfit.coxph gives for a Cox model with these
# coefficients and the inverse information of its active covariates, and
# bootstrap bands that repeat the whole penalized fit (and, for a
# cross-validation, optionally the choice of the level) on resampled
# subjects.

survfit_conf_types <- c("log", "log-log", "plain", "logit", "arcsin", "none")

check_conf_int <- function(conf.int) {
  if (!is.numeric(conf.int) || length(conf.int) != 1L || is.na(conf.int) ||
      conf.int <= 0 || conf.int >= 1)
    stop_arg("conf.int", "must be a single level strictly between 0 and 1")
  conf.int
}

# The standard error of the cumulative hazard of every curve of a level, at
# the times of its stratum: the Tsiatis (Link) variance with the correction
# for the estimated coefficients,
#   var H(t; z) = r_z^2 sum_{t_i <= t} v_i  +  d(t)' V d(t),
#   d(t) = r_z sum_{t_i <= t} (z - xbar(t_i)) dH_0(t_i),
# with V the variance of the active coefficients (level_variance()),
# r_z the relative risk of the row, and for Efron ties the increments of
# survfit.coxph's tie-corrected form (d tied events of weighted risk E in a
# risk set of weighted risk R: the means over k = 0..d-1 of 1/(R - k/d E)
# for the hazard, of its square for v, of the correspondingly reduced mean
# covariates over (R - k/d E)^2 for d(t)).  `cv` is the result of
# path_curves(), `nr` its rows; the result is a list with one vector per
# curve, on the times of its stratum's baseline.
curve_std_err <- function(object, s, nr, cv) {
  m <- level_model(object, s)
  v <- level_variance(m)
  y <- m$y
  n <- nrow(y)
  yc <- surv_columns(y)
  stop <- yc$stop
  start <- yc$start
  status <- yc$status
  center_x <- if (ncol(m$x)) colSums(m$x * m$w) / sum(m$w) else numeric(0)
  xc <- sweep(m$x, 2L, center_x)
  center <- mean(m$eta)
  r <- exp(m$eta - center)
  strata <- if (is.null(m$strata)) rep(1L, n) else m$strata
  z <- if (nr$training) m$x else as.matrix(nr$x[, m$active, drop = FALSE])
  zc <- sweep(z, 2L, center_x)
  rz <- exp(cv$eta - center)
  pieces <- lapply(seq_along(cv$base), function(k) {
    i <- which(strata == k & m$w > 0)
    tg <- cv$base[[k]]$time
    if (length(tg) == 0L) return(NULL)
    wr <- m$w[i] * r[i]
    at_risk <- function(V) tail_sums(V, stop[i], tg) - tail_sums(V, start[i], tg)
    R <- at_risk(matrix(wr))[, 1L]
    xsum <- at_risk(xc[i, , drop = FALSE] * wr)
    g <- match(stop[i], tg)
    dead <- status[i] == 1
    nevent <- rowsum_full((m$w[i])[dead], g[dead], length(tg))[, 1L]
    d <- tabulate(g[dead], length(tg))
    E <- rowsum_full(wr[dead], g[dead], length(tg))[, 1L]
    xsum2 <- rowsum_full(xc[i[dead], , drop = FALSE] * wr[dead], g[dead], length(tg))
    nd <- if (m$efron) pmax(d, 1L) else rep(1L, length(tg))
    sg <- rep(seq_along(tg), nd)
    f <- if (m$efron) (sequence(nd) - 1) / nd[sg] else rep(0, length(sg))
    den <- R[sg] - f * E[sg]
    mean_step <- function(a) rowsum_full(a, sg, length(tg)) / nd
    haz <- ifelse(nevent > 0, nevent * mean_step(1 / den)[, 1L], 0)
    varhaz <- ifelse(nevent > 0, nevent * mean_step(1 / den^2)[, 1L], 0)
    xbar <- nevent * mean_step((xsum[sg, , drop = FALSE] - f * xsum2[sg, , drop = FALSE]) /
                                 den^2)
    xbar[nevent == 0, ] <- 0
    list(cumhaz = cumsum(haz), cumvar = cumsum(varhaz),
         cumxbar = apply(xbar, 2L, cumsum))
  })
  lapply(seq_along(cv$eta), function(j) {
    p <- pieces[[cv$stratum[j]]]
    if (is.null(p)) return(numeric(0))
    if (ncol(xc) == 0L) return(sqrt(rz[j]^2 * p$cumvar))
    cumxbar <- matrix(p$cumxbar, ncol = ncol(xc))
    dt <- rz[j] * (outer(p$cumhaz, zc[j, ]) - cumxbar)
    sqrt(rz[j]^2 * p$cumvar + rowSums((dt %*% v) * dt))
  })
}

# Pointwise confidence limits of survival probabilities from the standard
# errors of their logarithm (the cumulative hazard), as survfit computes
# them for each conf.type; NA where the transform is undefined (a
# probability of 0, or of 1 on the log-log and logit scales).
survival_limits <- function(surv, se, conf.int, conf.type) {
  zq <- stats::qnorm(1 - (1 - conf.int) / 2)
  p <- surv
  switch(conf.type,
    plain = list(lower = pmax(p - zq * se * p, 0), upper = pmin(p + zq * se * p, 1)),
    log = {
      xx <- ifelse(p == 0, NA, p)
      list(lower = exp(log(xx) - zq * se), upper = pmin(exp(log(xx) + zq * se), 1))
    },
    `log-log` = {
      xx <- ifelse(p == 0 | p == 1, NA, p)
      e2 <- zq * se / log(xx)
      list(lower = exp(-exp(log(-log(xx)) - e2)), upper = exp(-exp(log(-log(xx)) + e2)))
    },
    logit = {
      xx <- ifelse(p == 0, NA, p)
      e2 <- zq * se * (1 + xx / (1 - xx))
      list(lower = 1 - 1 / (1 + exp(log(p / (1 - p)) - e2)),
           upper = 1 - 1 / (1 + exp(log(p / (1 - p)) + e2)))
    },
    arcsin = {
      xx <- ifelse(p == 0, NA, p)
      e2 <- 0.5 * zq * se * sqrt(xx / (1 - xx))
      list(lower = sin(pmax(0, asin(sqrt(xx)) - e2))^2,
           upper = sin(pmin(pi / 2, asin(sqrt(xx)) + e2))^2)
    })
}

# The curves `out` of survfit.velkan() with their standard errors and limits.
add_std_err <- function(out, object, s, nr, cv, conf.int, conf.type) {
  se <- curve_std_err(object, s, nr, cv)
  if (is.null(out$strata)) {
    se <- do.call(cbind, se)
    if (is.null(dim(out$surv))) se <- se[, 1L] else dimnames(se) <- dimnames(out$surv)
  } else {
    se <- unlist(se, use.names = FALSE)
  }
  out$std.err <- se
  out$std.chaz <- se
  out$logse <- TRUE
  out$conf.int <- conf.int
  out$conf.type <- conf.type
  if (conf.type != "none") {
    lim <- survival_limits(out$surv, se, conf.int, conf.type)
    out$lower <- lim$lower
    out$upper <- lim$upper
  }
  out
}

# The arguments of a fit's call that a resample takes from the data of the
# fit itself (or that the bootstrap fixes) rather than from the call.
boot_data_args <- c("x", "y", "formula", "data", "weights", "subset", "na.action", "id",
                    "offset", "strata", "ties", "lambda", "nlambda", "lambda_min_ratio",
                    "relax", "nfolds", "foldid", "type_measure", "times", "keep", "gamma",
                    "alpha")

# What every resample of a fit is fitted with: the fit's own rows (its x, y,
# weights, offset, strata and ties), its levels and alpha, and the other
# settings of its call, evaluated in `env` (where the curves are asked for;
# for a formula fit, the formula's environment first).
boot_settings <- function(object, env) {
  call <- object$call
  formula_fit <- !is.null(object$terms)
  call <- match.call(if (formula_fit) velkan.formula else velkan.default, call,
                     expand.dots = TRUE)
  args <- as.list(call)[-1L]
  keep <- setdiff(names(args), boot_data_args)
  where <- if (formula_fit) environment(object$terms) else env
  settings <- lapply(stats::setNames(keep, keep), function(a) {
    tryCatch(eval(args[[a]], where, enclos = env), error = function(e)
      stop(sprintf(paste0("bootstrap: the setting '%s' of the fit's call cannot be evaluated ",
                          "here (%s); ask for the bands where the fit was made"),
                   a, conditionMessage(e)), call. = FALSE))
  })
  # a group fit's groups as the columns of its x (a formula's "terms"
  # resolved), and the concavity that "gamma" of the call gave it
  if (!is.null(object$group)) {
    settings$group <- unname(object$group)
    settings$gamma <- object$gamma
  }
  relax <- if (!is.null(args$relax)) isTRUE(eval(args$relax, where, enclos = env))
  if (isTRUE(relax) || is.null(object$x))
    stop_arg("bootstrap", "is for penalized fits made by velkan() or cv_velkan(); for a ",
             "relaxed fit, se.fit = TRUE gives the standard errors of its refit")
  strata <- if (!is.null(object$strata))
    factor(attr(object$strata, "levels")[object$strata], levels = attr(object$strata, "levels"))
  list(x = object$x, y = object$y, weights = object$weights, offset = object$offset,
       strata = strata, ties = object$ties, alpha = object$alpha, lambda = object$lambda,
       settings = settings, n = nrow(object$y))
}

# The curves `out` of survfit.velkan() with percentile bands from `B`
# bootstrap resamples.  The resamples (and, when the level is chosen again by
# cross-validation on each, their folds) are drawn here, before the tasks
# are dispatched, so that the bands do not depend on the plan.  `choose`:
# NULL to refit the path at the level s, or the cross-validation whose
# choice ("lambda_1se" or "lambda_min" in `choose$which`) is repeated.
add_bootstrap <- function(out, object, shared, s, nr, B, id, conf.int, choose = NULL) {
  n <- shared$n
  if (!is.null(id) && (length(id) != n || anyNA(id)))
    stop_arg("id", sprintf("must identify the subject of each of the %d training rows, without missing values", n))
  rows <- draw_resamples(n, B, id)
  units <- if (is.null(id)) seq_len(n) else match(id, unique(id))
  # the copies of a subject in a resample share a fold
  folds <- if (!is.null(choose)) lapply(rows, function(r) {
    u <- match(units[r], unique(units[r]))
    sample(rep_len(seq_len(choose$nfolds), max(u)))[u]
  })
  tasks <- lapply(seq_len(B), function(b) list(id = b, rows = rows[[b]], foldid = folds[[b]]))
  newx <- if (nr$training) object$x else nr$x
  labels <- if (!is.null(nr$strata)) attr(object$strata, "levels")[nr$strata]
  times <- sort(unique(out$time))
  shared <- c(shared, list(s = s, choose = choose, newx = newx, newoffset = nr$offset,
                           newstrata = labels, times = times))
  runs <- run_tasks(tasks, boot_curve_task, shared, label = "resample")
  # each curve on its own times: all of them, or those of its stratum
  ncurve <- nrow(newx)
  segment <- if (is.null(out$strata)) rep(list(seq_along(out$time)), ncurve)
             else split(seq_along(out$time), rep(seq_len(ncurve), out$strata))
  boot <- vector("list", ncurve)
  lower <- upper <- se <- numeric(0)
  lo <- (1 - conf.int) / 2
  for (i in seq_len(ncurve)) {
    k <- segment[[i]]
    at <- match(out$time[k], times)
    sb <- vapply(runs, function(r) r$surv[i, at], numeric(length(k)))
    sb <- matrix(sb, nrow = length(k))
    boot[[i]] <- sb
    q <- apply(sb, 1L, stats::quantile, probs = c(lo, 1 - lo), na.rm = TRUE, names = FALSE)
    lower <- c(lower, q[1L, ])
    upper <- c(upper, q[2L, ])
    se <- c(se, apply(-log(sb), 1L, stats::sd, na.rm = TRUE))
  }
  shape <- function(v) if (is.null(out$strata) && !is.null(dim(out$surv)))
    matrix(v, ncol = ncurve, dimnames = dimnames(out$surv)) else v
  out$lower <- shape(lower)
  out$upper <- shape(upper)
  out$std.err <- shape(se)
  out$logse <- TRUE
  out$conf.int <- conf.int
  out$conf.type <- "bootstrap"
  out$bootstrap <- list(B = B, rows = rows, foldid = folds, surv = boot,
                        failed = sum(vapply(runs, `[[`, logical(1), "failed")),
                        cv = !is.null(choose))
  out
}

# One resample: the fit (or the cross-validation and its choice) on the
# resampled rows, and its survival curves for the new rows at every time.  A
# resample that cannot be fitted, or whose fit lacks a stratum of the new
# rows, gives NA curves (counted in `failed`).
boot_curve_task <- function(task, shared) {
  rows <- task$rows
  pick <- function(v) if (!is.null(v)) v[rows]
  args <- c(list(x = take_rows(shared$x, rows), y = shared$y[rows],
                 weights = pick(shared$weights), offset = pick(shared$offset),
                 strata = if (!is.null(shared$strata)) droplevels(shared$strata[rows]),
                 ties = shared$ties, alpha = shared$alpha, lambda = shared$lambda),
            shared$settings)
  surv <- tryCatch(suppressWarnings({
    if (is.null(shared$choose)) {
      fit <- do.call(velkan.default, args)
      s <- shared$s
    } else {
      ch <- shared$choose
      cv <- do.call(cv_velkan.default, c(args, list(foldid = task$foldid,
                                                    type_measure = ch$type_measure,
                                                    times = ch$times)))
      fit <- cv$fit
      s <- if (is.character(ch$which)) cv[[ch$which]] else ch$which
    }
    stats::predict(fit, newx = shared$newx, s = s, type = "survival", times = shared$times,
                   newoffset = shared$newoffset, newstrata = shared$newstrata)
  }), error = function(e) NULL)
  failed <- is.null(surv)
  if (failed) surv <- matrix(NA_real_, nrow(shared$newx), length(shared$times))
  list(surv = unname(matrix(surv, nrow = nrow(shared$newx))), failed = failed)
}

# survfit() of a cross-validation with bootstrap bands whose resamples repeat
# the cross-validation and its choice of the level.
cv_bootstrap_survfit <- function(cv, s, newx, bootstrap = 0, id = NULL, conf.int = 0.95, ...) {
  bootstrap <- check_bootstrap(bootstrap)
  if (bootstrap == 0) stop_arg("bootstrap", "must be given (resamples) with 'bootstrap_cv'")
  if (isTRUE(list(...)$se.fit))
    stop_arg("bootstrap", "and 'se.fit' give two kinds of limits: ask for one")
  conf.int <- check_conf_int(conf.int)
  if (!is.character(s) && length(s) != 1L) stop_arg("s", "must be a single penalty level")
  fit <- cv$fit
  lambda <- cv_lambda(cv, s)
  out <- survfit.velkan(fit, newx = newx, s = lambda, conf.int = conf.int, ...)
  dots <- list(...)
  nr <- new_rows(fit, newx, dots$newdata, dots$newoffset, dots$newstrata, strata = TRUE)
  choose <- list(which = s, nfolds = cv$nfolds, type_measure = cv$type_measure,
                 times = cv$times)
  add_bootstrap(out, fit, boot_settings(fit, parent.frame(2L)), lambda, nr, bootstrap, id,
                conf.int, choose)
}
