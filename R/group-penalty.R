# Group penalties of the whole-sample fits: the group lasso, group MCP, group
# SCAD and the sparse group lasso, reached through velkan(group = ) and
# cv_velkan(group = ).
#
# The fit works on the standardised, centred design of velkan().  For the
# group lasso, group MCP and group SCAD each group is then orthonormalised:
# its columns Z_g (over all rows, with the case weights) give
# S_g = Z_g' W Z_g / sum(W) = V D V', and the fit reads Z_g V D^(-1/2) (the
# directions with an eigenvalue below 1e-10 of the largest dropped), whose
# coefficients b_g map back as V D^(-1/2) b_g.  The norm of b_g is then
# ||Z_g beta_g|| / sqrt(sum(W)), which no recoding of the group's columns
# changes (grpreg's definition).  The sparse group lasso (alpha > 0) fits the
# standardised columns as they are, since its L1 part refers to them.

group_kinds <- c(lasso = 0L, MCP = 1L, SCAD = 2L)

# The penalty of velkan(): "lasso", "MCP" or "SCAD", and its gamma (MCP 3,
# SCAD 3.7 by default, as ncvreg's).
check_penalty_kind <- function(penalty, gamma) {
  if (is.null(penalty) || identical(penalty, c("lasso", "MCP", "SCAD"))) penalty <- "lasso"
  if (!is.character(penalty) || length(penalty) != 1L || !penalty %in% names(group_kinds))
    stop_arg("penalty", "must be one of \"lasso\", \"MCP\" or \"SCAD\"")
  if (is.null(gamma)) gamma <- switch(penalty, MCP = 3, SCAD = 3.7, lasso = 3)
  if (!is.numeric(gamma) || length(gamma) != 1L || is.na(gamma) || !is.finite(gamma))
    stop_arg("gamma", "must be a single finite number")
  if (penalty == "MCP" && !(gamma > 1)) stop_arg("gamma", "must exceed 1 for MCP")
  if (penalty == "SCAD" && !(gamma > 2)) stop_arg("gamma", "must exceed 2 for SCAD")
  list(penalty = penalty, gamma = as.numeric(gamma))
}

# The group of every column: a vector with one entry per column (numbers,
# strings or a factor; NA not allowed), as integer codes 1 .. G in the order
# of first appearance, with the labels.
check_group <- function(group, p, names) {
  if (is.factor(group)) group <- as.character(group)
  if (!(is.numeric(group) || is.character(group)) || length(group) != p)
    stop_arg("group", "must give one group per column of x (", p, " values), or be \"terms\" ",
             "with a formula")
  if (anyNA(group)) stop_arg("group", "must not contain missing values")
  labels <- unique(group)
  list(code = match(group, labels), labels = as.character(labels))
}

# Per-group factors: NULL (all 1), one per group in the order of the labels,
# or named by group label.  Non-negative; 0 leaves a group unpenalised, Inf
# keeps it out.
check_group_factor <- function(group_factor, labels) {
  G <- length(labels)
  if (is.null(group_factor)) return(rep(1, G))
  if (!is.numeric(group_factor) || anyNA(group_factor) || any(group_factor < 0))
    stop_arg("group_factor", "must be non-negative numbers, one per group")
  if (!is.null(names(group_factor))) {
    miss <- setdiff(labels, names(group_factor))
    if (length(miss) || length(group_factor) != G)
      stop_arg("group_factor", "must name every group once; missing: ",
               paste(utils::head(miss, 5), collapse = ", "))
    return(as.numeric(group_factor[labels]))
  }
  if (length(group_factor) != G)
    stop_arg("group_factor", "has ", length(group_factor), " values but there are ", G, " groups")
  as.numeric(group_factor)
}

# The fitting columns of the groups.  `design` is prepare_design()'s (sorted
# rows of the layout, standardised and centred); the orthonormalisation reads
# every row of the data.  Returns the fitting x (the layout's rows, groups'
# columns contiguous), the column offsets `first`, the multipliers `mult`,
# the L1 weights `wl1`, and `map`: the p x q matrix that takes the fitted
# coefficients back to the standardised scale of x.
#
# A design of a sparse or file-backed x (group_design()) holds no columns:
# each group's columns are then read from data$x, densified and
# standardised on their own, just before the group is orthonormalised, and
# their centres, scales and constant flags fill the design's, which the
# result returns as `design`.
group_columns <- function(data, design, codes, factor, orthonormal) {
  p <- data$p
  w <- if (is.null(data$weights)) rep(1, data$n) else data$weights
  G <- length(factor)
  cols <- vector("list", G); mult <- rep(NA_real_, G); wl1 <- vector("list", G)
  size <- integer(G); mi <- vector("list", G); mj <- vector("list", G); mx <- vector("list", G)
  q <- 0L
  by_group <- is.null(design$x)
  members <- split(seq_len(p), factor(codes, levels = seq_len(G)))
  for (g in seq_len(G)) {
    J <- members[[g]]
    if (by_group) {
      if (!length(J)) next
      part <- group_block_design(data, J, design)
      design$center[J] <- part$center
      design$scale[J] <- part$scale
      design$constant[J] <- part$constant
      design$wbeta[J][part$constant] <- Inf
    }
    keep <- !design$constant[J] & is.finite(design$wbeta[J])
    if (!any(keep) || !is.finite(factor[g])) next
    xg <- if (by_group) part$x[, keep, drop = FALSE] else design$x[, J[keep], drop = FALSE]
    if (by_group) rm(part)
    J <- J[keep]
    if (orthonormal) {
      # the fitting rows are every row of positive weight, or the moments
      # come from all the rows of the data
      if (!is.null(design$rows) && length(design$rows) == sum(w > 0)) {
        wr <- w[design$rows]
        S <- crossprod(xg, wr * xg) / sum(w)
      } else {
        z <- group_x_columns(data$x, J)
        z <- z - rep(design$center[J], each = nrow(z))
        S <- crossprod(z, z * w) / sum(w) / tcrossprod(design$scale[J])
      }
      e <- eigen(S, symmetric = TRUE)
      keep <- e$values > 1e-10 * max(e$values, 0)
      if (!any(keep)) next
      T <- e$vectors[, keep, drop = FALSE] %*% diag(1 / sqrt(e$values[keep]), sum(keep))
    } else {
      T <- diag(1, length(J))
    }
    k <- ncol(T)
    cols[[g]] <- xg %*% T
    mult[g] <- sqrt(k) * factor[g]
    wl1[[g]] <- if (orthonormal) rep(1, k) else design$wbeta[J]
    size[g] <- k
    mi[[g]] <- rep(J, k)
    mj[[g]] <- q + rep(seq_len(k), each = length(J))
    mx[[g]] <- as.numeric(T)
    q <- q + k
  }
  kept <- size > 0L
  map <- Matrix::sparseMatrix(i = unlist(mi), j = unlist(mj), x = unlist(mx), dims = c(p, q))
  x <- if (any(kept)) do.call(cbind, cols[kept]) else matrix(0, if (by_group) length(design$rows %||% seq_len(data$n)) else nrow(design$x), 0)
  list(x = x, first = c(0L, cumsum(size[kept])), mult = mult[kept],
       wl1 = as.numeric(unlist(wl1)), map = map, design = design)
}

# The columns J of a sparse x, a big.matrix or rows of one (big_rows()),
# all their rows, as a dense double matrix without names.
group_x_columns <- function(x, J) {
  v <- as.matrix(x[, J, drop = FALSE])
  if (!is.double(v)) storage.mode(v) <- "double"
  dimnames(v) <- NULL
  v
}

# The standardised columns J on the design's rows, with their centres,
# scales and constant flags: the dense design of those columns alone, the
# same arithmetic column by column as the dense design of the whole x.  The
# reductions of a standardised column depend on the parity of its place
# among the columns that are not constant when the number of rows is odd
# (see designC); design$parity then holds that of every column of x, and a
# stand-in column ahead of a column gives it its place in the whole x.
group_block_design <- function(data, J, design) {
  z <- group_x_columns(data$x, J)
  if (!all(is.finite(z))) {
    stop_arg("x", if (anyNA(z)) "must not contain missing or NaN values"
             else "must not contain infinite values")
  }
  keep <- seq_along(J)
  if (!is.null(design$parity)) {
    live <- !is.na(design$parity[J])
    pad <- logical(length(J))
    k <- 0L
    for (i in which(live)) {
      pad[i] <- k %% 2L != design$parity[J[i]]
      k <- k + pad[i] + 1L
    }
    if (any(pad)) {
      at <- cumsum(pad) + seq_along(J)
      wide <- matrix(as.numeric(seq_len(data$n)), data$n, length(J) + sum(pad))
      wide[, at] <- z
      z <- wide
      keep <- at
    }
  }
  part <- list(x = z, n = data$n, p = ncol(z), names = rep(data$names[J], length.out = ncol(z)),
               weights = data$weights)
  part$names[keep] <- data$names[J]
  d <- prepare_design(part, 1, NULL, NULL, NULL, design$standardize, rows = design$rows)
  list(x = d$x[, keep, drop = FALSE], center = unname(d$center[keep]),
       scale = unname(d$scale[keep]), constant = unname(d$constant[keep]))
}

# The parity of every column's place among the columns of x that are not
# constant (NA for a constant one): what group_block_design() needs of the
# whole x.  A sparse x gives it from its stored values, a big.matrix from one
# read of its columns, a block of them at a time.
group_parity <- function(x, n, p) {
  constant <- if (inherits(x, "dgCMatrix")) {
    vapply(seq_len(ncol(x)), function(j) {
      v <- x@x[seq.int(x@p[j] + 1L, length.out = x@p[j + 1L] - x@p[j])]
      if (length(v) < n) all(v == 0) else all(v == v[1L])
    }, logical(1))
  } else {
    width <- max(1L, as.integer(big_block_doubles() %/% max(n, 1L)))
    unlist(lapply(split(seq_len(p), (seq_len(p) - 1L) %/% width), function(cols) {
      v <- group_x_columns(x, cols)
      apply(v, 2L, function(c) isTRUE(all(c == c[1L])))
    }), use.names = FALSE)
  }
  parity <- (cumsum(!constant) - 1L) %% 2L
  parity[constant] <- NA_integer_
  parity
}

# The design of a group fit of a sparse x or a big.matrix: the penalty
# weights and settings only, its columns left to group_columns(), which reads
# them a group at a time.
group_design <- function(data, penalty_factor, standardize, rows) {
  check_flag(standardize, "standardize")
  p <- data$p
  wbeta <- check_penalty_factor(penalty_factor, p, data$names)
  # the places of the columns matter to standardised columns of an odd number
  # of rows without weights (group_block_design())
  odd <- standardize && is.null(data$weights) && data$n %% 2L == 1L
  list(x = NULL, rows = rows, wbeta = wbeta, network = NULL,
       parity = if (odd) group_parity(data$x, data$n, p),
       center = stats::setNames(numeric(p), data$names),
       scale = stats::setNames(rep(1, p), data$names),
       constant = stats::setNames(logical(p), data$names), standardize = standardize,
       p = p, names = data$names, sparse = FALSE)
}

# x beta for a sparse x, a big.matrix, or an R matrix: a big.matrix read
# only in the columns that some level uses.
group_x_beta <- function(x, beta) {
  if (!is_big_matrix(x)) return(as.matrix(x %*% beta))
  beta <- methods::as(beta, "CsparseMatrix")
  used <- which(Matrix::rowSums(abs(beta)) > 0)
  if (!length(used)) return(matrix(0, nrow(x), ncol(beta)))
  as.matrix(group_x_columns(x, used) %*% beta[used, , drop = FALSE])
}

# The largest level of a group path: the smallest lambda at which every
# penalised group stays at zero, from the scores u at the fit of the
# unpenalised groups alone (the offsets alone when there are none).
#   gl: the layout in the general form, N: the divisor of the likelihood,
#   gc$x: the layout's rows.
group_lambda_max <- function(gc, gl, N, pen, thresh, maxit) {
  free <- gc$mult == 0
  eta <- gl$rowdata[, 3]
  if (any(free)) {
    top <- .Machine$double.xmax / 4
    res <- group_native(gc, gl, N, pen, top, thresh, maxit)
    if (res$nlambda < 1L) stop("the unpenalised groups could not be fitted", call. = FALSE)
    eta <- eta + as.numeric(gc$x %*% res$Beta[, 1])
  }
  grad <- layout_pieces(gl, matrix(0, gl$N, 0), eta)$grad
  u <- as.numeric(crossprod(gc$x, grad))
  a <- pen$alpha
  one <- function(g) {
    if (gc$mult[g] == 0) return(0)
    idx <- seq.int(gc$first[g] + 1L, gc$first[g + 1L])
    ug <- u[idx]
    if (a == 0) return(sqrt(sum(ug^2)) / (N * gc$mult[g]))
    # the sparse group lasso: the smallest lambda with
    # ||soft(u, N lambda alpha w)|| <= N lambda (1 - alpha) m, by bisection
    f <- function(l) sqrt(sum(pmax(abs(ug) - N * l * a * gc$wl1[idx], 0)^2)) -
      N * l * (1 - a) * gc$mult[g]
    hi <- max(abs(ug) / (N * a * pmax(gc$wl1[idx], 1e-300)))
    if (!is.finite(hi) || hi <= 0) return(0)
    if (a < 1 && gc$mult[g] > 0) hi <- min(hi, sqrt(sum(ug^2)) / (N * (1 - a) * gc$mult[g]))
    lo <- 0
    for (it in 1:200) {
      mid <- (lo + hi) / 2
      if (f(mid) > 0) lo <- mid else hi <- mid
      if (hi - lo <= 1e-15 * hi) break
    }
    hi
  }
  top <- max(vapply(seq_along(gc$mult), one, 0), 0)
  # the admission test must pass nothing at the top itself
  top * (1 + 1e-10)
}

# The native group path of the fitting columns (the rows of the layout gl,
# in the general form) with the divisor N.
group_native <- function(gc, gl, N, pen, lambda, thresh, maxit) {
  native("grouppathC", gc$x, gl$rowdata, gl$groups, gl$entry, gl$ties, gc$first, gc$mult,
         group_kinds[[pen$penalty]], pen$gamma, pen$alpha, gc$wl1, as.numeric(lambda),
         length(lambda), as.numeric(N), thresh, as.integer(maxit))
}

# Settings velkan() offers the elastic net but not the group penalties here.
refuse_group_settings <- function(network, lower_limits, upper_limits, relax, running_sums,
                                  dfmax, pmax, x) {
  bad <- c(network = !is.null(network),
           lower_limits = !identical(lower_limits, -Inf),
           upper_limits = !identical(upper_limits, Inf),
           relax = !isFALSE(relax), running_sums = !isFALSE(running_sums),
           dfmax = !is.null(dfmax), pmax = !is.null(pmax))
  if (any(bad))
    stop_arg(names(bad)[bad][1L], "is not available with a group penalty (`group`)")
}

# The penalty of a group fit: its kind, gamma and alpha, checked together.
group_penalty_kind <- function(penalty, gamma, alpha) {
  pen <- check_penalty_kind(penalty, gamma)
  alpha <- check_alpha(alpha)
  if (pen$penalty != "lasso" && alpha != 0)
    stop_arg("alpha", "must be 0 with group ", pen$penalty, ": the sparse group penalty ",
             "(alpha > 0) is that of the lasso")
  if (alpha == 1) stop_arg("alpha", "must be below 1 with `group`: alpha = 1 is the lasso ",
                           "without groups")
  pen$alpha <- alpha
  pen
}

# The work of velkan(group = ): data, layout, design, the groups' columns
# and the penalty levels.
group_job <- function(x, y, group, group_factor, penalty, gamma, alpha, lambda, nlambda,
                      lambda_min_ratio, penalty_factor, standardize, thresh, maxit, weights,
                      offset, strata, ties, id, exclude) {
  data <- prepare_data(x, y, weights, offset, strata, ties, id, sparse = TRUE)
  pen <- group_penalty_kind(penalty, gamma, alpha)
  alpha <- pen$alpha
  groups <- check_group(group, data$p, data$names)
  factor <- check_group_factor(group_factor, groups$labels)
  refuse_group_l1_weights(penalty_factor, alpha)
  penalty_factor <- exclude_penalty(exclude, penalty_factor, data$names)
  control <- check_control(thresh, maxit)
  layout <- surv_layout(data)
  dense <- is.matrix(data$x)
  design <- if (dense) prepare_design(data, 1, penalty_factor, NULL, NULL, standardize,
                                      rows = layout$rows)
            else group_design(data, penalty_factor, standardize, layout$rows)
  gc <- group_columns(data, design, groups$code, factor, orthonormal = alpha == 0)
  design <- gc$design
  gc$design <- NULL
  if (is.null(lambda_min_ratio)) lambda_min_ratio <- if (data$n > data$p) 1e-4 else 1e-2
  job <- list(data = data, layout = layout, design = design, pen = pen, groups = groups,
              group_factor = stats::setNames(factor, groups$labels), gc = gc,
              control = control, alpha = alpha)
  job$lambda <- if (!is.null(lambda)) check_lambda(lambda) else
    lambda_sequence(group_lambda_max(gc, general_form(layout), layout$nscale, pen,
                                     control$thresh, control$maxit),
                    nlambda, lambda_min_ratio)
  job
}

# penalty_factor weighs the single coefficients of the sparse group lasso;
# without them (alpha = 0) only its Inf, which keeps a covariate out, has a
# meaning, and other differing weights would be silently ignored.
refuse_group_l1_weights <- function(penalty_factor, alpha) {
  if (alpha > 0 || is.null(penalty_factor) || !is.numeric(penalty_factor)) return(invisible())
  fin <- penalty_factor[is.finite(penalty_factor)]
  if (length(unique(fin)) > 1L)
    stop_arg("penalty_factor", "weighs single coefficients, which the group penalties with ",
             "alpha = 0 do not have: give group_factor, or Inf to keep a covariate out")
}

# The "velkan" object of a group job.
group_object <- function(job, res) {
  res$Beta <- as.matrix(job$gc$map %*% res$Beta)
  res$running_sums <- FALSE
  res$refit_two_pass <- FALSE
  if (res$nlambda == 0L)
    stop(sprintf("no penalty level could be fitted (%s); try a larger 'maxit' or 'thresh'",
                 path_status(res$flag, 0L, length(job$lambda))), call. = FALSE)
  obj <- path_object(res, job$data, job$design, job$layout, job$alpha, job$lambda)
  if (!is.null(job$data$id)) obj$id <- job$data$id
  obj$penalty <- job$pen$penalty
  obj$gamma <- if (job$pen$penalty != "lasso") job$pen$gamma
  obj$group <- stats::setNames(job$groups$labels[job$groups$code], job$data$names)
  obj$group_factor <- job$group_factor
  obj
}

# The description of a fit's penalty, for print() and summary().
penalty_label <- function(object) {
  if (!is.null(object$group)) {
    G <- length(unique(object$group))
    what <- switch(object$penalty %||% "lasso",
                   lasso = if (object$alpha > 0) sprintf("sparse group lasso (alpha = %g)", object$alpha)
                           else "group lasso",
                   MCP = sprintf("group MCP (gamma = %g)", object$gamma),
                   SCAD = sprintf("group SCAD (gamma = %g)", object$gamma))
    return(sprintf("%s over %d group%s", what, G, if (G == 1L) "" else "s"))
  }
  if (!is.null(object[["gamma"]])) return(concave_label(object))
  if (!is.null(object$network)) return(sprintf("network (%g edges)", object$network$nedge))
  if (object$alpha == 1) "lasso" else if (object$alpha == 0) "ridge" else "elastic net"
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The groups of a formula fit: group = "terms" gives one group per term of
# the model matrix (a factor's dummies, an interaction's columns together).
formula_group <- function(dots, frame) {
  g <- dots$group
  if (is.character(g) && length(g) == 1L && identical(g, "terms"))
    dots$group <- attr(frame$x_terms, "term.labels")[frame$assign]
  dots
}

# velkan(group = ): the group path as a "velkan" object (without the call).
velkan_grouped <- function(x, y, group, group_factor, penalty, gamma, alpha, lambda, nlambda,
                           lambda_min_ratio, penalty_factor, network, standardize, thresh,
                           maxit, running_sums, weights, offset, strata, ties, id, exclude,
                           dfmax, pmax, relax, lower_limits, upper_limits) {
  refuse_group_settings(network, lower_limits, upper_limits, relax, running_sums, dfmax,
                        pmax, x)
  job <- group_job(x, y, group, group_factor, penalty, gamma, alpha, lambda, nlambda,
                   lambda_min_ratio, penalty_factor, standardize, thresh, maxit, weights,
                   offset, strata, ties, id, exclude)
  group_object(job, group_native(job$gc, general_form(job$layout), job$layout$nscale, job$pen,
                                 job$lambda, job$control$thresh, job$control$maxit))
}

# cv_velkan(group = ): the group path on all the data and on the training
# rows of every fold, at the same levels, scored on the held-out rows as
# cv_velkan() scores the elastic net (the deviance of Verweij and van
# Houwelingen, or Harrell's C).  `args` are the fitting arguments (group
# among them); a grid of `gamma` (group MCP or SCAD) gives one curve per
# value, and the best is chosen as among the alphas of cv_velkan().
cv_velkan_grouped <- function(x, y, args, nfolds, foldid, type_measure, alpha, gamma, keep,
                              call) {
  if (!type_measure %in% c("deviance", "C"))
    stop_arg("type_measure", "must be \"deviance\" or \"C\" with a group penalty (`group`)")
  if (isTRUE(keep)) stop_arg("keep", "is not available with a group penalty (`group`)")
  args$alpha <- alpha
  gammas <- if (is.null(gamma)) list(args$gamma) else as.list(gamma)
  curves <- lapply(gammas, function(gm) {
    a <- args
    a$gamma <- gm
    fit <- do.call(velkan, c(list(x, y), a))
    list(fit = fit, args = a)
  })
  data <- prepare_data(x, y, args$weights, args$offset, args$strata,
                       if (is.null(args$ties)) c("breslow", "efron") else args$ties, args$id,
                       sparse = TRUE)
  foldid <- cv_folds(data$status, nfolds, foldid, data$strata, data$id)
  folds <- sort(unique(foldid))
  tasks <- list()
  for (c in seq_along(curves))
    for (k in folds) tasks[[length(tasks) + 1L]] <- list(id = k, curve = c, fold = k)
  shared <- list(x = x, y = y, n = data$n, data = data, foldid = foldid,
                 type_measure = type_measure,
                 curves = lapply(curves, function(cv) {
                   a <- cv$args
                   a$lambda <- cv$fit$lambda
                   list(args = a, layout = surv_layout(data))
                 }))
  scores <- run_tasks(tasks, cv_group_fold, shared, label = "fold")
  weights <- fold_weights(data, foldid, folds, type_measure)
  curve_of <- vapply(tasks, `[[`, integer(1), "curve")
  out <- lapply(seq_along(curves), function(c) {
    fit <- curves[[c]]$fit
    fit$call <- call
    fit$call[[1L]] <- as.name("velkan")
    obj <- cv_curve(scores[curve_of == c], weights, fit, type_measure, folds)
    obj$foldid <- foldid
    obj$nfolds <- length(folds)
    obj$call <- call
    obj
  })
  if (length(out) == 1L) {
    res <- out[[1L]]
    res$alpha_min <- alpha
    return(res)
  }
  pick <- best_curve(out, type_measure)
  res <- out[[pick]]
  res$curves <- out
  names(res$curves) <- format(unlist(gammas))
  res$gamma_min <- gammas[[pick]]
  res$alpha_min <- alpha
  res
}

# One fold of cv_velkan_grouped(): the path on the training rows and its
# score per level on the held-out rows.
cv_group_fold <- function(task, shared) {
  cur <- shared$curves[[task$curve]]
  args <- cur$args
  train <- which(shared$foldid != task$fold)
  held <- which(shared$foldid == task$fold)
  for (nm in intersect(names(args), row_arguments)) {
    v <- args[[nm]]
    if (!is.null(v) && NROW(v) == shared$n)
      args[[nm]] <- if (is.null(dim(v))) v[train] else v[train, , drop = FALSE]
  }
  x <- shared$x
  y <- shared$y
  xs <- take_rows(x, train)
  ys <- take_rows(y, train)
  L <- length(args$lambda)
  score <- rep(NA_real_, L)
  fit <- tryCatch(suppressWarnings(do.call(velkan, c(list(xs, ys), args))),
                  error = function(e) NULL)
  if (is.null(fit)) return(list(score = score, nlambda = 0L, status = "no level fitted"))
  m <- length(fit$lambda)
  data <- shared$data
  eta <- group_x_beta(data$x, fit$beta)
  if (shared$type_measure == "deviance") {
    whole <- cur$layout
    lf <- apply(eta, 2L, function(e) layout_loglik(whole, e))
    sat <- saturated_loglik(whole) - saturated_loglik(surv_layout(data, train))
    score[seq_len(m)] <- 2 * sat - 2 * (lf - fit$loglik)
  } else {
    e <- eta[held, , drop = FALSE]
    if (!is.null(data$offset)) e <- e + data$offset[held]
    score[seq_len(m)] <- held_concordance(e, data, held)
  }
  list(score = score, nlambda = m, status = fit$status)
}

# ---------------------------------------------------------------------------
# The local fits (velkan_local(), cv_velkan_local()) with a group penalty: at
# every centre the group path of the kernel-weighted likelihood, which is the
# weighted Cox likelihood with the kernel weights as case weights, on the
# groups orthonormalised once over the whole sample (as the columns are
# standardised once).

# The group settings of a local setup: none without `group`; otherwise the
# checked penalty and the groups' columns in `shared$group`.
local_group_setup <- function(setup, group, group_factor, penalty, gamma, network) {
  if (is.null(group)) {
    if (!is.null(group_factor)) stop_arg("group_factor", "needs `group`")
    if (!identical(check_penalty_kind(penalty, gamma)$penalty, "lasso"))
      stop_arg("penalty", "MCP and SCAD need `group` here")
    return(setup)
  }
  if (!is.null(network))
    stop_arg("network", "is not available with a group penalty (`group`)")
  if (!is.null(setup$shared$limits))
    stop_arg("lower_limits", "and upper_limits are not available with a group penalty (`group`)")
  if (isTRUE(setup$design$sparse))
    stop_arg("x", "must be a dense matrix or data frame with a group penalty (`group`)")
  pen <- group_penalty_kind(penalty, gamma, setup$alpha)
  refuse_group_l1_weights(setup$design$wbeta, pen$alpha)
  groups <- check_group(group, setup$data$p, setup$data$names)
  factor <- check_group_factor(group_factor, groups$labels)
  gc <- group_columns(setup$data, setup$design, groups$code, factor,
                      orthonormal = pen$alpha == 0)
  setup$shared$group <- list(gc = gc, pen = pen)
  setup$group <- list(group = stats::setNames(groups$labels[groups$code], setup$data$names),
                      group_factor = stats::setNames(factor, groups$labels), pen = pen)
  setup
}

# The group fields of a local object.
local_group_fields <- function(obj, setup) {
  if (is.null(setup$group)) return(obj)
  obj$group <- setup$group$group
  obj$group_factor <- setup$group$group_factor
  obj$penalty <- setup$group$pen$penalty
  obj$gamma <- if (obj$penalty != "lasso") setup$group$pen$gamma
  obj
}

# The native group path at one centre, in the form of the other local paths
# ("Beta" a p x L "dgCMatrix" on the fitting scale, "flag", "ll",
# "nlambda"); with `eval`, also "lf", the local likelihood of the evaluation
# layout at every level reached.
local_group_path <- function(shared, lay, lambda, eval = NULL) {
  gc <- shared$group$gc
  sub <- gc
  sub$x <- gc$x[lay$rows, , drop = FALSE]
  res <- group_native(sub, local_general(lay), lay$N, shared$group$pen, lambda,
                      shared$thresh, shared$maxit)
  B <- gc$map %*% res$Beta
  res$Beta <- methods::as(methods::as(B, "CsparseMatrix"), "generalMatrix")
  if (!is.null(eval)) {
    ge <- local_general(eval)
    eta <- as.matrix(window_rows(shared$x, eval$rows) %*% res$Beta)
    none <- matrix(0, ge$N, 0)
    res$lf <- vapply(seq_along(lambda), function(l)
      if (l <= res$nlambda) layout_pieces(ge, none, eta[, l] + ge$rowdata[, 3])$loglik else 0,
      0)
  }
  res
}

# The top of the local group path on a layout.
local_group_lambda_max <- function(shared, lay) {
  gc <- shared$group$gc
  gc$x <- gc$x[lay$rows, , drop = FALSE]
  group_lambda_max(gc, local_general(lay), lay$N, shared$group$pen, shared$thresh,
                   shared$maxit)
}
