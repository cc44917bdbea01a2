# The tasks of the local fits, one per (bandwidth, centre, fold), dealt to
# run_tasks(): each builds its own layouts from the shared columns, fits its
# path, and a fold scores it.

# One task: the path at one centre and bandwidth, on all rows or on the rows
# outside one fold.  The task builds its layouts itself from the shared
# columns, so that tasks stay small whatever the number of rows.  For a fold,
# the cross-validated form also returns the fold's contribution to the
# cross-validated log partial likelihood at every level, and at zero
# coefficients.
#
# The evaluation layout carries the weights of the whole sample at the
# centre (scaled as in velkan_local()), the training layout the kernel
# weights of its own rows scaled by its own factor.  ll is turned back to the
# weights of the whole sample before the difference lf - ll is taken, using
# l(c w) = c l(w) - c log(c) W for weights scaled by c (W the total weight of
# the events), so that every fold contributes on one scale.
local_task <- function(task, shared) {
  lambda <- shared$lambda
  centre <- shared$z0[task$m]
  bw <- shared$bandwidths[task$b]
  full <- centre_layout(shared$sample, centre, bw)
  if (is.na(task$fold)) {
    train <- full
    eval <- NULL
  } else {
    train <- centre_layout(shared$sample, centre, bw, rows = which(shared$foldid != task$fold))
    eval <- full
  }
  if (!layout_fittable(train))
    return(list(nfit = 0L, flag = NA_integer_, null_contrib = NA_real_,
                status = "fewer than two events with positive weight"))
  res <- native_local(shared, train, lambda, eval)
  lev <- local_levels(res, length(lambda))
  keep <- seq_len(lev$nfit)
  out <- c(lev, list(ll = res$ll[keep]))
  if (is.null(eval)) {
    out$beta <- res$Beta[, keep, drop = FALSE]
  } else {
    ratio <- train$scale / eval$scale
    on_full_scale <- function(ll) ll / ratio + log(ratio) * train$wtotal / ratio
    out$contrib <- res$lf[keep] - on_full_scale(res$ll[keep])
    out$null_contrib <- local_null_loglik(shared, eval) -
      on_full_scale(local_null_loglik(shared, train))
    if (identical(shared$type_measure, "C")) {
      # the fold's rows in the window, with their weights at the centre
      held <- which(shared$foldid[eval$rows] == task$fold)
      rows <- eval$rows[held]
      eta <- local_product(shared, window_rows(shared$x, rows),
                           res$Beta[, keep, drop = FALSE])
      if (!is.null(shared$sample$offset)) eta <- eta + shared$sample$offset[rows]
      out$cindex <- apply(eta, 2L, weighted_c, time = shared$sample$time[rows],
                          status = shared$sample$status[rows], w = eval$kweight[held],
                          strata = shared$sample$strata[rows])
    }
  }
  out
}

# The fits of both local front ends, once their arguments are checked: the
# layouts of all rows at every bandwidth and centre (`full`), the common
# penalty levels (`lambda`: given, or the default sequence from the largest
# top over the fittable layouts), and the tasks of the bandwidths, centres
# and (with `foldid`) folds, run through run_tasks().  Returns the tasks,
# their results, `full`, `lambda`, the `bandwidths`, and `index[b, m, i]`,
# the task of bandwidth b, centre m and fold i - 1 of the sorted fold labels
# (i = 1 the fit on all rows).
local_run <- function(setup, bandwidths, lambda, nlambda, lambda_min_ratio, foldid = NULL,
                      type_measure = "deviance") {
  full <- local_layouts(setup, bandwidths)
  lambda <- local_lambda(setup, unlist(full, recursive = FALSE), lambda, nlambda,
                         lambda_min_ratio)
  z0 <- setup$z0
  folds <- if (is.null(foldid)) integer(0) else sort(unique(foldid))
  tasks <- list()
  index <- array(0L, c(length(bandwidths), length(z0), length(folds) + 1L))
  z_names <- value_names(z0)
  bw_names <- value_names(bandwidths)
  for (b in seq_along(bandwidths)) for (m in seq_along(z0)) for (i in c(0L, seq_along(folds))) {
    fold <- if (i == 0L) NA_integer_ else folds[i]
    id <- if (is.null(foldid) && length(bandwidths) == 1L) z_names[m]
          else sprintf("bandwidth %s, centre %s, %s", bw_names[b], z_names[m],
                       if (i == 0L) "all rows" else paste("fold", fold))
    tasks[[length(tasks) + 1L]] <- list(id = id, b = b, m = m, fold = fold)
    index[b, m, i + 1L] <- length(tasks)
  }
  shared <- c(setup$shared, list(lambda = lambda, z0 = z0, bandwidths = bandwidths,
                                 foldid = foldid, type_measure = type_measure))
  results <- run_tasks(tasks, local_task, shared,
                       label = if (is.null(foldid)) "centre" else "task")
  list(tasks = tasks, results = results, full = full, index = index, lambda = lambda,
       bandwidths = bandwidths)
}
