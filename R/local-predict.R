# Predictions of a local fit: linear predictors at each observation's own z,
# the Breslow baselines of the centres interpolated along z, survival
# probabilities and the "survfit" object of the curves.

# The Breslow baseline of every centre at that centre's coefficients B
# (p x centres), with the centre's weights: the cumulative hazard at the
# distinct training times (a times x centres matrix) of linear predictors
# centred on their weighted mean at the centre (`center`, per centre), as
# survival::survfit.coxph() computes it for a weighted Cox model with these
# coefficients.  With start times (a row in the risk sets of (start, stop])
# or Efron's ties the steps are those of the whole-sample curves
# (hazard_steps()).
centre_baselines <- function(fit, B) {
  time <- fit$y[, "time"]
  status <- fit$y[, "status"]
  ut <- sort(unique(time))
  M <- ncol(B)
  H <- matrix(0, length(ut), M)
  center <- rep(NA_real_, M)
  for (m in which(!is.na(B[1, ]))) {
    w <- fit$weights[, m]
    rows <- which(w > 0)
    eta <- as.numeric(fit$x[rows, , drop = FALSE] %*% B[, m])
    if (!is.null(fit$offset)) eta <- eta + fit$offset[rows]
    center[m] <- sum(w[rows] * eta) / sum(w[rows])
    if (!is.null(fit$start) || identical(fit$ties, "efron")) {
      steps <- hazard_steps(time[rows], if (!is.null(fit$start)) fit$start[rows], status[rows],
                            w[rows], exp(eta - center[m]), efron = identical(fit$ties, "efron"))
      H[, m] <- cumhaz_at(steps, ut)
      next
    }
    idx <- match(time[rows], ut)
    risk <- tabulate_weights(idx, w[rows] * exp(eta - center[m]), length(ut))
    dead <- tabulate_weights(idx, w[rows] * status[rows], length(ut))
    at_risk <- rev(cumsum(rev(risk)))
    H[, m] <- cumsum(ifelse(dead > 0, dead / at_risk, 0))
  }
  list(time = ut, cumhaz = H, center = center)
}

tabulate_weights <- function(idx, w, n) {
  out <- numeric(n)
  sums <- rowsum(w, idx, reorder = TRUE)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}

# Cumulative hazards (times x observations) of observations with covariates
# nd$x at their nd$z: the baseline of the centres interpolated along z as the
# coefficients are, times the relative risk at the interpolated
# coefficients.  At a centre this is the curve of the weighted Cox model at
# the centre's coefficients.
local_cumhaz <- function(fit, B, nd) {
  if (!is.null(fit$strata))
    stop("survival curves of a local fit with strata are not available yet: each ",
         "stratum has its own baseline", call. = FALSE)
  base <- centre_baselines(fit, B)
  ok <- !is.na(B[1, ])
  W <- z_weights(fit, ok, nd$z)
  eta <- local_eta(fit, B, nd)
  shift <- exp(outer(-base$center[ok], eta, "+"))
  list(time = base$time, cumhaz = base$cumhaz[, ok, drop = FALSE] %*%
         (W[ok, , drop = FALSE] * shift), eta = eta)
}

# Predictions at one set of per-centre levels `sc` (one level per centre).
local_predict_one <- function(fit, sc, nd, type, times) {
  B <- centre_coef(fit, sc)
  if (type != "survival") {
    eta <- local_eta(fit, B, nd)
    return(if (type == "link") eta else exp(eta))
  }
  ch <- local_cumhaz(fit, B, nd)
  H <- ch$cumhaz[c(NA, seq_along(ch$time))[findInterval(times, ch$time) + 1L], ,
                 drop = FALSE]
  H[is.na(H)] <- 0
  H[, is.na(ch$eta)] <- NA
  out <- t(exp(-H))
  dimnames(out) <- list(rownames(nd$x), format(times))
  out
}

# Predictions at a list of per-centre level vectors, one column each (or, for
# survival, the single one's rows x times matrix).
local_predict <- function(fit, levels, labels, nd, type, times) {
  type <- if (type == "response") "risk" else type
  if (type == "survival") {
    if (length(levels) != 1L)
      stop_arg("s", "must be a single penalty level for survival probabilities")
    return(local_pad(fit, nd, local_predict_one(fit, levels[[1L]], nd, type,
                                                check_times(times))))
  }
  if (!is.null(times)) stop_arg("times", "is only used with type = \"survival\"")
  out <- vapply(levels, function(sc) local_predict_one(fit, sc, nd, type, NULL),
                numeric(nrow(nd$x)))
  local_pad(fit, nd, matrix(out, nrow(nd$x), length(levels),
                            dimnames = list(rownames(nd$x), labels)))
}

local_types <- c("link", "risk", "response", "survival")

# Linear predictors of observations, each with the coefficients at its own
# z, from the centres' coefficients B (p x centres).
local_eta <- function(fit, B, nd) {
  eta <- as.numeric(Matrix::rowSums(nd$x * t(coef_along_z(fit, B, nd$z))))
  if (is.null(nd$offset)) eta else eta + nd$offset
}

# The "survfit" object of a local fit at per-centre levels `sc`, with one
# curve per observation of `nd` (local_rows()).
local_survfit <- function(fit, sc, nd, s, call) {
  ch <- local_cumhaz(fit, centre_coef(fit, sc), nd)
  cumhaz <- ch$cumhaz
  cumhaz[, is.na(ch$eta)] <- NA
  colnames(cumhaz) <- rownames(nd$x)
  surv <- exp(-cumhaz)
  if (ncol(surv) == 1L) {
    surv <- surv[, 1L]
    cumhaz <- cumhaz[, 1L]
  }
  time <- fit$y[, "time"]
  idx <- match(time, ch$time)
  nt <- length(ch$time)
  status <- fit$y[, "status"]
  n_risk <- rev(cumsum(rev(tabulate(idx, nbins = nt))))
  if (!is.null(fit$start))
    n_risk <- n_risk - as.integer(tail_sums(matrix(1, length(time)), fit$start, ch$time))
  out <- list(n = nrow(fit$y), time = ch$time, n.risk = n_risk,
              n.event = tabulate(idx[status == 1], nbins = nt),
              n.censor = tabulate(idx[status == 0], nbins = nt), surv = surv,
              cumhaz = cumhaz, type = if (is.null(fit$start)) "right" else "counting",
              conf.type = "none", s = s, call = call)
  class(out) <- c("survfitcox", "survfit")
  out
}
