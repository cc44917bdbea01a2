# Helpers of the cross-validation tests.

# A small survival data set in the user's row order: standardised x, tied
# times, the smallest times events (so that no training set starts with a
# censored row), and four folds dealt in time order.
cv_fixture <- function(N = 90, p = 6, seed = 11, nfolds = 4) {
  set.seed(seed)
  x <- scale(matrix(rnorm(N * p), N, p))
  attr(x, "scaled:center") <- attr(x, "scaled:scale") <- NULL
  colnames(x) <- paste0("g", seq_len(p))
  beta <- c(0.7, -0.5, 0.4, rep(0, p - 3))
  time <- ceiling(20 * rexp(N, exp(drop(x %*% beta))))
  status <- rbinom(N, 1, 0.7)
  status[order(time)[1:8]] <- 1
  foldid <- rep_len(seq_len(nfolds), N)[rank(time, ties.method = "first")]
  list(x = x, time = time, status = status, y = survival::Surv(time, status),
       foldid = foldid, N = N, p = p)
}

# The folds fitted by direct native calls: for fold k the path on the rows
# outside it, scored on the whole sample.  Returns per fold the native result
# and the held-out rows.
cv_by_hand <- function(f, lambda, alpha, net = NULL, thresh = 1e-8, maxit = 100000L) {
  lapply(sort(unique(f$foldid)), function(k) {
    out <- f$foldid != k
    # the columns centred on the training rows, as the fits centre them
    # (which changes no likelihood)
    x <- sweep(f$x, 2L, colMeans(f$x[out, , drop = FALSE]))
    whole <- surv_data(f$time, f$status, x)
    train <- surv_data(f$time[out], f$status[out], x[out, , drop = FALSE])
    res <- if (is.null(net)) {
      cv_en_path(train, whole, lambda, alpha = alpha, thresh = thresh, maxit = maxit)
    } else {
      cv_net_path(train, whole, net, lambda, alpha = alpha, thresh = thresh, maxit = maxit)
    }
    res$held <- which(!out)
    res$events <- sum(f$status[!out])
    res
  })
}

# Breslow log partial likelihood of the saturated model of the given rows:
# -sum d log d over the distinct event times, d tied events.
saturated_by_hand <- function(time, status) {
  d <- table(time[status == 1])
  -sum(d * log(d))
}

# A fold's grouped deviance from a cross-validated native fit: the whole
# sample's deviance minus the training rows', each from its own saturated
# model.
fold_deviance <- function(f, r) {
  out <- -r$held
  sat <- saturated_by_hand(f$time, f$status) -
    saturated_by_hand(f$time[out], f$status[out])
  2 * sat - 2 * (r$lf - r$ll)
}

# Data sets on which cv_velkan() is compared with cv.glmnet(): tied times
# (veteran, lung) and untied ones (glmnet's own Cox example).  The lung times
# are in years: glmnet moves censored times past tied event times by adding
# 100 machine epsilons, which is lost in rounding beyond a time of about 200.
# With `scaled`, every column has mean 0 and standard deviation 1 on all the
# rows, so that the fits without standardisation are as well conditioned as
# those with it (each fold still has its own means and deviations).
glmnet_cv_sets <- function(scaled = FALSE) {
  unit <- function(x) {
    if (!scaled) return(x)
    x <- scale(x)
    attr(x, "scaled:center") <- attr(x, "scaled:scale") <- NULL
    x
  }
  v <- survival::veteran
  l <- survival::lung
  l <- l[stats::complete.cases(l), ]
  ex <- new.env()
  utils::data("CoxExample", package = "glmnet", envir = ex)
  cx <- ex$CoxExample
  list(
    veteran = list(x = unit(stats::model.matrix(~ trt + karno + diagtime + age + prior +
                                                  celltype, v)[, -1]),
                   y = survival::Surv(v$time, v$status)),
    lung = list(x = unit(as.matrix(l[, c("age", "sex", "ph.ecog", "ph.karno", "pat.karno",
                                         "meal.cal", "wt.loss")])),
                y = survival::Surv(l$time / 365.25, l$status == 2)),
    coxexample = list(x = unit(cx$x[1:300, 1:10]),
                      y = survival::Surv(cx$y[1:300, 1], cx$y[1:300, 2])))
}

# Largest relative difference of two vectors.
max_rel <- function(a, b) max(abs(a - b) / abs(b))

# Event-weighted mean and standard error over folds of per-fold scores
# (a list of vectors, NA where a fold has no score).
weighted_curve <- function(scores, events) {
  L <- max(lengths(scores))
  S <- t(vapply(scores, function(s) c(s, rep(NA, L - length(s))), numeric(L)))
  cvm <- cvsd <- numeric(L)
  for (l in seq_len(L)) {
    ok <- !is.na(S[, l])
    w <- events[ok]
    cvm[l] <- sum(w * S[ok, l]) / sum(w)
    cvsd[l] <- sqrt(sum(w * (S[ok, l] - cvm[l])^2) / sum(w) / (sum(ok) - 1))
  }
  list(cvm = cvm, cvsd = cvsd)
}

# Every warning of an expression, muffled; the value is kept in `value`.
collect_warnings <- function(expr) {
  msgs <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# The lung data with the settings that survival analyses carry: case
# weights, an offset, strata (three groups of institutions) and the same
# subjects in (start, stop] form, split at 180 and 365 days (`id` names the
# subject of every row).
cv_settings_fixture <- function() {
  l <- survival::lung
  cols <- c("age", "sex", "ph.ecog", "ph.karno", "wt.loss")
  l <- l[stats::complete.cases(l[, c("time", "status", "inst", cols)]), ]
  set.seed(21)
  n <- nrow(l)
  d <- data.frame(l[, c("time", cols)], status = as.numeric(l$status == 2),
                  w = runif(n, 0.5, 2), off = rnorm(n, 0, 0.3),
                  h = factor(l$inst %% 3), id = seq_len(n))
  d[cols] <- scale(d[cols])
  Surv <- survival::Surv    # found by name in survSplit's formula
  split <- survival::survSplit(Surv(time, status) ~ ., data = d,
                               cut = c(180, 365), start = "tstart")
  set.seed(22)
  fold <- sample(rep_len(1:4, n))
  list(d = d, split = split, cols = cols, fold = fold)
}

# The Cox log partial likelihood of coxph at fixed coefficients, with the
# settings.
coxph_loglik_at <- function(y, x, beta, weights = NULL, offset = NULL, strata = NULL,
                            ties = "breslow") {
  o <- if (is.null(offset)) numeric(nrow(x)) else offset
  h <- if (is.null(strata)) rep(1L, nrow(x)) else strata
  strata <- survival::strata    # found by name in coxph's formula
  fit <- survival::coxph(y ~ x + offset(o) + strata(h), weights = weights, ties = ties,
                         init = as.numeric(beta),
                         control = survival::coxph.control(iter.max = 0))
  fit$loglik[1]
}

# The saturated log partial likelihood with case weights: -sum d log d over
# the event times of every stratum, d the weighted count of tied events;
# with Efron's ties each time also gains d log m - (d / m) log m!, m the
# number of its events.
saturated_weighted <- function(time, status, weights = NULL, strata = NULL,
                               ties = "breslow") {
  w <- if (is.null(weights)) rep(1, length(time)) else weights
  h <- if (is.null(strata)) rep(1L, length(time)) else strata
  ev <- status == 1 & w > 0
  d <- tapply(w[ev], paste(h[ev], time[ev]), sum)
  m <- tapply(w[ev], paste(h[ev], time[ev]), length)
  sat <- -d * log(d)
  if (ties == "efron") sat <- sat + d * log(m) - (d / m) * lfactorial(m)
  sum(sat)
}
