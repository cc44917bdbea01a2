# The time-group layout of a subset of rows (optionally weighted), the form
# every native likelihood and path reads, and the likelihoods measured on
# it: the pieces of the general form, the log partial likelihood at given
# linear predictors and that of the saturated model.

# Groups of tied times of rows sorted by time (within strata `h`, when
# given), events before censored observations: the first row of each group,
# its size, its number of events, and the group of every row.
tied_groups <- function(t, s, h = NULL) {
  n <- length(t)
  cut <- diff(t) != 0
  if (!is.null(h)) cut <- cut | diff(h) != 0
  start <- if (n == 0L) integer(0) else which(c(TRUE, cut))
  nobs <- diff(c(start, n + 1L))
  grp <- rep.int(seq_along(start), nobs)
  list(start = as.integer(start), nobs = as.integer(nobs), grp = grp,
       nevent = as.integer(tabulate(grp[s == 1], nbins = length(start))))
}

# The layout of a subset of rows.
#
# The rows are sorted by stratum and time (the stop time of (start, stop]
# data), events before censored observations at a tied time, and cut into
# groups of tied times within each stratum.  Rows censored before the first
# event time of their stratum lie in no risk set of an event: they change no
# likelihood and carry zero curvature, so they are left out, as are rows of
# weight 0.  `weights` (the local fits' kernel weights, one per entry of
# `rows`) multiply the case weights of the data; with either, `kweight` are
# the weights of the kept rows in sorted order and `wevent` the weighted
# event count of each group.
#
# `nscale` is the divisor of the log partial likelihood in the objective of a
# whole-sample fit: the total case weight of all the rows given, those left
# out included (unweighted: their number), so that a penalty level means what
# it means to glmnet on the same rows.
#
# A whole-sample layout of data with case weights, offsets, strata, start
# times or Efron's ties is `general`: it also carries what the native general
# likelihood reads, `rowdata` (status, weight, offset of the kept rows),
# `groups` (nobs, nevent, gstart and the stratum of every group), `entry`
# (the first group at which each row is at risk, for start times) and `ties`.
# Without any of them the layout is exactly the plain one of the native path
# calls.
#
# Returns the kept rows (indices into the data, in sorted order) and the
# layout the native functions read.
surv_layout <- function(data, rows = seq_len(data$n), weights = NULL) {
  general <- is.null(weights) &&
    (!is.null(data$weights) || !is.null(data$offset) || !is.null(data$strata) ||
       !is.null(data$start) || identical(data$ties, "efron"))
  time <- data$time
  status <- data$status
  nscale <- if (is.null(data$weights)) length(rows) else sum(data$weights[rows])
  if (!is.null(data$weights))
    weights <- if (is.null(weights)) data$weights[rows] else weights * data$weights[rows]
  if (!is.null(weights)) {
    pos <- weights > 0
    rows <- rows[pos]
    weights <- weights[pos]
  }
  strata <- if (!is.null(data$strata)) as.integer(data$strata) else NULL
  t <- time[rows]
  s <- status[rows]
  h <- if (is.null(strata)) rep.int(1L, length(rows)) else strata[rows]
  ord <- order(h, t, -s)
  rows <- rows[ord]; t <- t[ord]; s <- s[ord]; h <- h[ord]
  if (!is.null(weights)) weights <- weights[ord]
  # the first event time of each row's stratum (Inf in a stratum without one)
  first <- if (length(rows)) {
    ev <- tapply(ifelse(s == 1, t, Inf), h, min)
    ev[match(h, as.integer(names(ev)))]
  } else numeric(0)
  keep <- which(t >= first)
  rows <- rows[keep]; t <- t[keep]; s <- s[keep]; h <- h[keep]
  if (!is.null(weights)) weights <- weights[keep]
  n <- length(rows)
  tg <- tied_groups(t, s, h)
  start <- tg$start; nobs <- tg$nobs; grp <- tg$grp; nevent <- tg$nevent
  out <- list(rows = rows, time = t, status = s, N = n, nscale = nscale,
              nobs = as.integer(nobs), nevent = as.integer(nevent),
              gstart = as.integer(start), ngroup = length(start))
  if (!is.null(weights)) {
    out$kweight <- weights
    out$wevent <- vapply(split(weights * s, factor(grp, seq_along(start))), sum,
                         numeric(1), USE.NAMES = FALSE)
  }
  if (general) {
    gstratum <- h[start]
    entry <- integer(0)
    if (!is.null(data$start)) {
      st <- data$start[rows]
      entry <- integer(n)
      for (k in unique(gstratum)) {
        g <- which(gstratum == k)
        r <- which(h == k)
        entry[r] <- g[1L] + findInterval(st[r], t[start[g]])
      }
      out$start <- st
    }
    out$general <- TRUE
    out$strata <- h
    out$rowdata <- cbind(as.numeric(s), if (is.null(weights)) rep(1, n) else weights,
                         if (is.null(data$offset)) rep(0, n) else as.numeric(data$offset[rows]))
    out$groups <- c(out$nobs, out$nevent, out$gstart, as.integer(gstratum))
    out$entry <- as.integer(entry)
    out$ties <- if (identical(data$ties, "efron")) 1L else 0L
  }
  out
}

# The log partial likelihood of a general layout at the linear predictor
# eta of its rows (offsets included), with its derivative pieces: the score
# x' grad and the information's diagonal for the columns of x (its rows in
# the layout's order).  ifast selects the running sums.
layout_pieces <- function(layout, x, eta, ifast = 0L) {
  native("coxpiecesC", x, as.numeric(eta), layout$rowdata, layout$groups, layout$entry,
         layout$ties, as.integer(ifast))
}

# A layout in the general form, for the general likelihood pieces and the
# general path: a plain layout gets unit weights, zero offsets and one
# stratum.
general_form <- function(layout) {
  if (isTRUE(layout$general)) return(layout)
  list(rows = layout$rows, N = layout$N, nscale = layout$nscale, ngroup = layout$ngroup,
       rowdata = cbind(as.numeric(layout$status), rep(1, layout$N), rep(0, layout$N)),
       groups = c(layout$nobs, layout$nevent, layout$gstart, rep(1L, layout$ngroup)),
       entry = integer(0), ties = 0L, general = TRUE)
}

# The log partial likelihood of linear predictors on the rows of a layout.
layout_loglik <- function(layout, eta) {
  e <- as.numeric(eta[layout$rows])
  if (isTRUE(layout$general))
    return(layout_pieces(layout, matrix(0, layout$N, 0), e + layout$rowdata[, 3])$loglik)
  # one stratum: the likelihood is that of eta less its largest value, which
  # exp() represents where eta itself (a new row's offset of 720) would not
  if (length(e) && abs(max(e)) > 500) e <- e - max(e)
  native("pletaCm", e, exp(e), layout$nobs, layout$nevent, layout$gstart,
         layout$ngroup, 0L, 0L)
}

# Log partial likelihood of the saturated model, the supremum of the partial
# likelihood over free per-row linear predictors, used for the deviance.
# Every row not an event of a group can be made negligible in that group's
# risk set (later groups' rows by predictors falling fast enough with time,
# censored rows by -Inf), which leaves each group g with only its own events:
# with d^w_g their total case weight and d_g the number of them of positive
# weight, the group's term is bounded by, and tends to,
#   Breslow: -d^w_g log d^w_g                       (glmnet's deviance),
#   Efron:   -d^w_g log d^w_g - (d^w_g / d_g) sum_{r < d_g} log(1 - r / d_g)
#          = -d^w_g log d^w_g + d^w_g log d_g - (d^w_g / d_g) log d_g!,
# both attained where each event's weighted share of exp(eta) is its share
# of d^w_g (Efron's denominators are then S_g (1 - r / d_g)); unweighted,
# Efron's term is -log d_g!.  `weight` replaces the layout's case weights
# (a fold's, zero on the rows it holds out); strata, start times and offsets
# change nothing here, the events of each group being all that is left.
saturated_loglik <- function(layout, weight = NULL) {
  general <- isTRUE(layout$general)
  if (is.null(weight))
    weight <- if (general) layout$rowdata[, 2L]
              else if (!is.null(layout$kweight)) layout$kweight else rep(1, layout$N)
  status <- if (general) layout$rowdata[, 1L] else layout$status
  # (the general form keeps the group sizes in `groups` only)
  nobs <- if (general) layout$groups[seq_len(layout$ngroup)] else layout$nobs
  group <- rep.int(seq_len(layout$ngroup), nobs)
  event <- status > 0
  d <- as.numeric(rowsum(weight * event, group, reorder = FALSE))
  tied <- as.numeric(rowsum(as.numeric(event & weight > 0), group, reorder = FALSE))
  keep <- d > 0
  d <- d[keep]
  tied <- tied[keep]
  sat <- -d * log(d)
  if (general && identical(as.integer(layout$ties), 1L))
    sat <- sat + d * log(tied) - (d / tied) * lgamma(tied + 1)
  sum(sat)
}
