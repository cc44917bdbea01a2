# From the folds' scores to a cross-validation curve: the weighted mean and
# standard error over the folds per level, the chosen levels (lambda_min,
# lambda_1se), the out-of-fold predictors and the "cv_velkan" object; and
# the same curves per centre and bandwidth of cv_velkan_local(), with the
# choice of the bandwidth.

# The out-of-fold linear predictors of a curve: one row per observation, one
# column per level, NA at the levels its fold did not reach.
cv_preval <- function(scores, foldid, folds, fit) {
  L <- length(fit$lambda)
  out <- matrix(NA_real_, length(foldid), L,
                dimnames = list(NULL, paste0("s", seq_len(L) - 1L)))
  for (k in seq_along(folds)) {
    eta <- scores[[k]]$eta
    if (!is.null(eta)) out[foldid == folds[k], seq_len(ncol(eta))] <- eta
  }
  out
}

# The best score of a curve: at its lambda_min.
cv_best <- function(cv) cv$cvm[cv$index[["min"]]]

# Which of several curves (one per alpha or gamma) scores best at its own
# chosen level.
best_curve <- function(curves, type_measure) {
  best <- vapply(curves, cv_best, numeric(1))
  if (measure_maximize(type_measure)) which.max(best) else which.min(best)
}

# The folds' weights in the mean over folds: their total case weight for C,
# the AUC and the Brier scores (as cv.glmnet weighs them: they are means
# over observations), their weighted number of events for the deviance
# (which is per event).
fold_weights <- function(data, foldid, folds, type_measure) {
  w <- if (is.null(data$weights)) rep(1, data$n) else data$weights
  if (type_measure == "deviance") w <- w * data$status
  vapply(folds, function(k) sum(w[foldid == k]), numeric(1))
}

# The curve of one alpha from its fold scores: weighted means and standard
# errors over the folds, and the chosen levels.  `folds` are the user's fold
# labels, in the order of the scores.
cv_curve <- function(scores, weights, fit, type_measure, folds) {
  raw <- do.call(rbind, lapply(scores, `[[`, "score"))
  if (type_measure == "deviance") raw <- raw / weights
  reached <- vapply(scores, `[[`, integer(1), "nlambda")
  status <- vapply(scores, `[[`, "", "status")
  L <- length(fit$lambda)
  nfold <- vapply(seq_len(L), function(l) sum(reached >= l), integer(1))
  complete <- nfold == length(scores)
  stats <- cv_stats(raw, weights)
  plural <- function(k) if (length(k) > 1L) "s" else ""
  if (!any(complete))
    stop(sprintf("no penalty level was fitted in every fold: the path stopped at its first level in fold%s %s (%s); try a larger 'maxit'",
                 plural(which(reached == 0L)), paste(folds[reached == 0L], collapse = ", "),
                 paste(unique(status[reached == 0L]), collapse = "; ")), call. = FALSE)
  # what a fold lacks when its held-out rows cannot be scored
  lack <- if (type_measure == "auc") {
    what <- "at some horizon no held-out case (an event by then) or no control (a time beyond it)"
    list(what = what, none = paste("every fold has", what),
         measure = "the time-dependent AUC", fix = "fewer folds or other horizons")
  } else if (type_measure %in% c("brier", "ibs")) {
    what <- "a horizon beyond the last time of its held-out rows"
    list(what = what, none = paste("every fold has", what),
         measure = if (type_measure == "brier") "the Brier score" else "the integrated Brier score",
         fix = "fewer folds or earlier horizons")
  } else list(what = "no comparable pair of held-out observations",
            none = "no fold has a comparable pair of held-out observations",
            measure = "Harrell's C", fix = "fewer folds or type_measure = \"deviance\"")
  if (!any(complete & !is.na(stats$cvm)))
    stop(sprintf("%s, so %s cannot score any level; use %s", lack$none, lack$measure, lack$fix),
         call. = FALSE)
  unscored <- rowSums(!is.na(raw)) == 0 & reached > 0L
  if (any(unscored))
    warning(sprintf("fold%s %s %s %s and %s left out of %s",
                    plural(which(unscored)), paste(folds[unscored], collapse = ", "),
                    if (sum(unscored) > 1L) "have" else "has", lack$what,
                    if (sum(unscored) > 1L) "are" else "is", lack$measure), call. = FALSE)
  if (!all(complete)) {
    short <- which(reached < L)
    warning(sprintf(paste0("the path stopped early in fold%s %s (%s): levels from %d on ",
                           "are left out of the choice of lambda"),
                    plural(short), paste(folds[short], collapse = ", "),
                    paste(unique(status[short]), collapse = "; "),
                    min(reached) + 1L), call. = FALSE)
  }
  choice <- cv_choice(fit$lambda, stats$cvm, stats$cvsd, complete,
                      maximize = measure_maximize(type_measure))
  out <- list(
    lambda = fit$lambda, cvm = stats$cvm, cvsd = stats$cvsd,
    cvup = stats$cvm + stats$cvsd, cvlo = stats$cvm - stats$cvsd,
    nzero = fit$df, complete = complete, nfold = nfold,
    lambda_min = fit$lambda[choice[["min"]]], lambda_1se = fit$lambda[choice[["1se"]]],
    index = choice, fit = fit, foldid = NULL, nfolds = NULL,
    fold_nlambda = reached, fold_status = status,
    type_measure = type_measure,
    name = measure_name(type_measure),
    alpha = fit$alpha, curves = NULL, alpha_min = NULL, fit_preval = NULL, call = NULL)
  class(out) <- "cv_velkan"
  out
}

# Weighted mean and standard error over the folds (rows of raw) per level,
# from the folds that have a score there.
cv_stats <- function(raw, weights) {
  w <- ifelse(is.na(raw), 0, weights)
  raw0 <- ifelse(is.na(raw), 0, raw)
  sw <- colSums(w)
  cvm <- colSums(w * raw0) / sw
  nk <- colSums(w > 0)
  dev2 <- colSums(w * sweep(raw0, 2L, ifelse(is.finite(cvm), cvm, 0))^2) / sw
  cvsd <- sqrt(dev2 / (nk - 1))
  cvm[nk == 0] <- NA_real_
  cvsd[nk < 2] <- NA_real_
  list(cvm = unname(cvm), cvsd = unname(cvsd))
}

# The positions of lambda_min (best score among the complete levels; the
# largest lambda at a tie) and lambda_1se (the largest complete lambda whose
# score is within one standard error of the best).
cv_choice <- function(lambda, cvm, cvsd, complete, maximize = FALSE) {
  sign <- if (maximize) -1 else 1
  ok <- complete & !is.na(cvm)
  score <- ifelse(ok, sign * cvm, Inf)
  imin <- which.min(score)
  bound <- score[imin] + if (is.na(cvsd[imin])) 0 else cvsd[imin]
  i1se <- which(ok & score <= bound)
  i1se <- i1se[which.max(lambda[i1se])]
  c(min = imin, `1se` = i1se)
}

# The cross-validation curve of one centre at one bandwidth: every fold's
# contribution to the cross-validated log partial likelihood, divided by the
# weight of the fold's events, averaged over the folds with those weights
# (as cv_velkan() does with event counts), times -2; the same for the model
# without covariates; and the chosen levels.  A fold whose training data
# have fewer than two events of positive weight is left out.
centre_cv <- function(run, b, m, foldid, lambda, type_measure = "deviance") {
  ev <- run$full[[b]][[m]]
  folds <- sort(unique(foldid))
  score <- matrix(NA_real_, length(folds), length(lambda))
  null_contrib <- rep(NA_real_, length(folds))
  wfold <- numeric(length(folds))
  for (i in seq_along(folds)) {
    j <- run$index[b, m, i + 1L]
    r <- run$results[[j]]
    wfold[i] <- sum(ev$kweight[foldid[ev$rows] == folds[i] & ev$status == 1])
    if (r$nfit > 0L)
      score[i, seq_len(r$nfit)] <- if (type_measure == "C") r$cindex else r$contrib
    null_contrib[i] <- r$null_contrib
  }
  # a fold counts where its training data could be fitted and it holds
  # events of positive weight (with C, a comparable pair too)
  use <- wfold > 0 & !is.na(null_contrib)
  if (type_measure == "C") {
    use <- use & rowSums(!is.na(score)) > 0
    raw <- score[use, , drop = FALSE]
    null <- list(cvm = if (any(use)) 0.5 else NA_real_)
  } else {
    raw <- -2 * score[use, , drop = FALSE] / wfold[use]
    null <- cv_stats(matrix(-2 * null_contrib[use] / wfold[use]), wfold[use])
  }
  stats <- cv_stats(raw, wfold[use])
  nfold <- colSums(!is.na(raw))
  out <- list(cvm = stats$cvm, cvsd = stats$cvsd, nfold = nfold, cvm_null = null$cvm,
              lambda_min = NA_real_, lambda_1se = NA_real_, cvm_min = NA_real_)
  # the chosen levels among those that every usable fold reached
  complete <- nfold == sum(use) & nfold >= 2L
  if (any(complete & !is.na(stats$cvm))) {
    choice <- cv_choice(lambda, stats$cvm, stats$cvsd, complete,
                        maximize = type_measure == "C")
    out$lambda_min <- lambda[choice[["min"]]]
    out$lambda_1se <- lambda[choice[["1se"]]]
    out$cvm_min <- stats$cvm[choice[["min"]]]
  } else {
    out$cvm[] <- NA_real_
  }
  out
}

# The curves of cv_velkan_local() from the tasks of a local_run(): per
# centre and bandwidth the curve of centre_cv() and its chosen levels, and
# the bandwidth chosen by `criterion` (the total gain of the best deviance
# over the null model's, lower being better; or the mean of the best C over
# the centres, higher being better), at position `bmin`.  Fold fits that
# stopped early, and centres without a curve at some bandwidth, are warned
# about; no curve at all is an error.
local_cv_curves <- function(setup, run, foldid, type_measure) {
  z0 <- setup$z0
  bandwidths <- run$bandwidths
  lambda <- run$lambda
  M <- length(z0)
  B <- length(bandwidths)
  L <- length(lambda)
  in_fold <- which(!vapply(run$tasks, function(t) is.na(t$fold), logical(1)))
  fold_status <- vapply(run$results[in_fold], `[[`, "", "status")
  short <- fold_status != "converged" &
    !vapply(run$results[in_fold], function(r) is.na(r$flag), logical(1))
  if (any(short))
    warning(sprintf(paste0("the path stopped early in %d of %d fold fits (%s); from there ",
                           "on their centres' curves rest on the other folds"),
                    sum(short), length(short),
                    paste(unique(sub(" at level [0-9]+$", "", fold_status[short])),
                          collapse = "; ")), call. = FALSE)

  bw_names <- value_names(bandwidths)
  dn <- list(paste0("s", seq_len(L) - 1L), value_names(z0), bw_names)
  cvm <- cvsd <- array(NA_real_, c(L, M, B), dimnames = dn)
  nfold <- array(0L, c(L, M, B), dimnames = dn)
  lambda_min <- lambda_1se <- cvm_null <- best <- matrix(NA_real_, M, B, dimnames = dn[2:3])
  for (b in seq_len(B)) for (m in seq_len(M)) {
    cv <- centre_cv(run, b, m, foldid, lambda, type_measure)
    cvm[, m, b] <- cv$cvm
    cvsd[, m, b] <- cv$cvsd
    nfold[, m, b] <- cv$nfold
    cvm_null[m, b] <- cv$cvm_null
    lambda_min[m, b] <- cv$lambda_min
    lambda_1se[m, b] <- cv$lambda_1se
    best[m, b] <- cv$cvm_min
  }
  gain <- best - cvm_null
  counted <- colSums(!is.na(gain))
  if (any(counted < M) && B > 1L)
    warning("some centres have no cross-validated curve at some bandwidths; ",
            "their bandwidths are compared on fewer centres", call. = FALSE)
  if (all(counted == 0L))
    stop("no centre has a cross-validated curve at any bandwidth", call. = FALSE)
  criterion <- if (type_measure == "deviance") colSums(gain, na.rm = TRUE)
               else colMeans(best, na.rm = TRUE)
  criterion <- stats::setNames(ifelse(counted == 0L, NA_real_, criterion), bw_names)
  bmin <- if (type_measure == "deviance") which.min(criterion) else which.max(criterion)
  list(cvm = cvm, cvsd = cvsd, nfold = nfold, cvm_null = cvm_null, best = best,
       lambda_min = lambda_min, lambda_1se = lambda_1se, criterion = criterion, bmin = bmin)
}
