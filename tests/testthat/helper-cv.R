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
  whole <- surv_data(f$time, f$status, f$x)
  lapply(sort(unique(f$foldid)), function(k) {
    out <- f$foldid != k
    train <- surv_data(f$time[out], f$status[out], f$x[out, , drop = FALSE])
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
