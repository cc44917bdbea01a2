# Data preparation shared by every fitting function of the package: checks of
# x, y and the settings, the time-group layout of any subset of the rows
# (optionally weighted), and the native calls that read it.

# Calls the entry point of a native function.  The symbol is built from the
# name, which R CMD check's scan of .Call sites cannot resolve; the alias keeps
# that scan quiet while the error calls stay short (the values are not
# inlined into them, as do.call would).
call_native <- .Call
native <- function(name, ...) call_native(paste0("Velkan_", name), ..., PACKAGE = "Velkan")

stop_arg <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

# x as a double matrix with column names.  With `sparse`, a sparse matrix of
# the Matrix package stays sparse, as a "dgCMatrix" (the fits that read
# sparse columns natively ask for it); otherwise it is densified, as is any
# other Matrix.  A data frame must hold numeric columns.  A double matrix
# (or a "dgCMatrix") that already has its names is returned as it is, not
# copied (row names are kept).  Blank or missing names are filled with
# V<column>, made distinct from the names the user gave.
prepare_x <- function(x, arg = "x", sparse = FALSE) {
  # a big.matrix fitted stays in its file (see ?velkan_bigmatrix)
  if (inherits(x, c("big.matrix", "big.matrix.descriptor"))) {
    x <- prepare_big_x(x, arg)
    if (arg == "x") return(x)
    x <- big_read(x)
  }
  check_matrix_slots(x, arg)
  if (sparse && inherits(x, "sparseMatrix")) return(prepare_sparse_x(x, arg))
  if (inherits(x, "Matrix")) {
    x <- as.matrix(x)
  } else if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(ok))
      stop_arg(arg, "must have numeric columns; not numeric: ",
               paste(names(x)[!ok], collapse = ", "))
    x <- as.matrix(x)
  } else if (is.numeric(x) || is.logical(x)) {
    if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
    if (length(dim(x)) != 2L) stop_arg(arg, "must be a matrix, not an array")
  } else {
    stop_arg(arg, "must be a numeric matrix, a \"dgCMatrix\" or a data frame of ",
             "numeric columns, not ", if (is.matrix(x)) paste("a", typeof(x), "matrix")
             else class(x)[1])
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  if (ncol(x) == 0L) stop_arg(arg, "has no columns")
  check_finite_x(x, arg)
  cn <- fill_names(colnames(x), ncol(x))
  # (colnames<- would copy a matrix with row names twice)
  if (!identical(colnames(x), cn)) dimnames(x) <- list(rownames(x), cn)
  x
}

# A sparse x as a "dgCMatrix" with column names, checked as a dense one is.
prepare_sparse_x <- function(x, arg) {
  if (!methods::is(x, "dgCMatrix"))
    x <- methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (ncol(x) == 0L) stop_arg(arg, "has no columns")
  check_finite_x(x, arg)
  cn <- fill_names(colnames(x), ncol(x))
  if (!identical(colnames(x), cn)) dimnames(x) <- list(rownames(x), cn)
  x
}

# A matrix of the Matrix package whose slots contradict each other (built
# slot by slot, or altered with @<-) is refused by name before anything reads
# it: Matrix's own readers would fail with an error of their own, or read
# past what the slots describe.
check_matrix_slots <- function(x, arg) {
  if (!inherits(x, "Matrix")) return(invisible(x))
  valid <- methods::validObject(x, test = TRUE, complete = FALSE)
  if (!isTRUE(valid))
    stop_arg(arg, "is a \"", class(x)[1L], "\" with inconsistent slots: ",
             paste(valid, collapse = "; "))
  invisible(x)
}

# Missing and infinite values of a double matrix (or of the stored values of
# a "dgCMatrix"), found by one native pass over its columns (no copy of x).
check_finite_x <- function(x, arg) {
  found <- if (inherits(x, "dgCMatrix")) native("sdesignC", x, integer(0), 0L, numeric(0))
           else native("designC", x, integer(0), 0L)
  switch(found$nonfinite + 1L,
         invisible(x),
         stop_arg(arg, "must not contain missing or NaN values"),
         stop_arg(arg, "must not contain infinite values"))
}

# Column names with the blank ones generated: V<j> for column j, suffixed
# where that would repeat a name given.
fill_names <- function(cn, p) {
  if (is.null(cn)) cn <- rep("", p)
  blank <- is.na(cn) | cn == ""
  if (!any(blank)) return(cn)
  taken <- cn[!blank]
  # V<j> can only repeat a name given (generated names differ in j), so only
  # those blanks need the search, which is quadratic in their number
  fill <- which(blank)
  cn[fill] <- paste0("V", fill)
  for (j in fill[cn[fill] %in% taken]) {
    nm <- paste0("V", j)
    k <- 0L
    while (nm %in% taken) { k <- k + 1L; nm <- sprintf("V%d.%d", j, k) }
    cn[j] <- nm
    taken <- c(taken, nm)
  }
  cn
}

# y as time and status, with the entry times of (start, stop] data: a
# right-censored or counting-process Surv object (glmnet's stratifySurv()
# carries its strata along), or a matrix or data frame of two columns (time,
# status) or three (start, stop, status).  Columns named time and status
# (and start, stop) are found by name.
prepare_y <- function(y, arg = "y") {
  strata <- NULL
  start <- NULL
  if (inherits(y, "Surv")) {
    type <- attr(y, "type")
    if (!type %in% c("right", "counting"))
      stop_arg(arg, "must be a Surv(time, status) or Surv(start, stop, event) response; \"",
               type, "\"-censored data are not supported")
    if (type == "counting") {
      start <- as.numeric(y[, "start"])
      time <- as.numeric(y[, "stop"])
    } else {
      time <- as.numeric(y[, "time"])
    }
    status <- as.numeric(y[, "status"])
    strata <- attr(y, "strata")
  } else if (inherits(y, "formula")) {
    stop_arg(arg, "is a formula: give the formula as the first argument, without ",
             "'x =' (the formula method reads the covariates from it and 'data')")
  } else if (is.matrix(y) || is.data.frame(y)) {
    cols <- y_columns(y, arg)
    get <- function(k) if (is.matrix(y)) y[, k] else y[[k]]
    time <- get(cols[["time"]])
    status <- get(cols[["status"]])
    if (!is.null(cols$start)) start <- get(cols[["start"]])
    if (!is.numeric(time) || (!is.null(start) && !is.numeric(start)))
      stop_arg(arg, "must have numeric time columns")
    if (!is.numeric(status) && !is.logical(status))
      stop_arg(arg, "must have a numeric or logical status column")
    time <- as.numeric(time)
    status <- as.numeric(status)
    if (!is.null(start)) start <- as.numeric(start)
  } else {
    stop_arg(arg, "must be a Surv object or a matrix or data frame of time and status")
  }
  if (anyNA(time) || anyNA(status) || anyNA(start))
    stop_arg(arg, "must not contain missing or NaN times or status values")
  if (any(is.infinite(time)) || any(is.infinite(start)))
    stop_arg(arg, "must not contain infinite times")
  if (any(time < 0) || any(start < 0)) stop_arg(arg, "must not contain negative times")
  if (!all(status %in% c(0, 1)))
    stop_arg(arg, "status must be 0 (censored) or 1 (event), or FALSE/TRUE")
  if (!is.null(start) && any(bad <- start >= time))
    stop_arg(arg, "must have start < stop in every row; not in row ", which(bad)[1L],
             " (start ", start[which(bad)[1L]], ", stop ", time[which(bad)[1L]], ")")
  list(time = time, status = status, start = start, strata = strata)
}

# The columns of a matrix or data frame response: by name when it has the
# names time and status (or start, stop and status), by position when it
# has no column names.  Names that say neither, or both (a time column
# beside start and stop), are refused rather than guessed at.
y_columns <- function(y, arg) {
  nm <- colnames(y)
  if (!is.null(nm) && all(nm == "")) nm <- NULL
  if (!is.null(nm)) {
    counting <- all(c("start", "stop", "status") %in% nm)
    right <- all(c("time", "status") %in% nm)
    if (right && any(c("start", "stop") %in% nm))
      stop_arg(arg, "has a time column and ",
               if (counting) "start and stop columns" else
                 paste0("a ", intersect(c("start", "stop"), nm)[1L], " column"),
               ": keep time and status for right-censored data, or start, stop and ",
               "status for (start, stop] data")
    if (right) return(list(time = "time", status = "status"))
    if (counting) return(list(start = "start", time = "stop", status = "status"))
    stop_arg(arg, "has columns ", paste0("\"", nm, "\"", collapse = ", "),
             ": name them time and status, or start, stop and status (or give a ",
             "Surv object)")
  }
  if (ncol(y) == 2L) return(list(time = 1L, status = 2L))
  if (ncol(y) == 3L) return(list(start = 1L, time = 2L, status = 3L))
  stop_arg(arg, "must be a Surv object or have two columns (time, status) or three ",
           "(start, stop, status), not ", ncol(y))
}

# x, y and the per-row settings checked against each other.  `named` records
# whether x came with column names (new data are then matched to it by
# name).  The per-row settings are NULL when they change nothing: weights all
# 1, an offset of zeros, a single stratum; then the fits make the plain
# native calls.  With `sparse`, a sparse x stays sparse (see prepare_x()).
prepare_data <- function(x, y, weights = NULL, offset = NULL, strata = NULL,
                         ties = "breslow", id = NULL, sparse = FALSE) {
  if (inherits(x, "big.matrix.descriptor")) x <- prepare_big_x(x, "x")
  named <- !is.null(colnames(x)) && !all(colnames(x) == "")
  x <- prepare_x(x, sparse = sparse)
  yy <- prepare_y(y)
  n <- as.integer(nrow(x))
  if (n != length(yy$time))
    stop(sprintf("'x' has %d rows but 'y' has %d observations", n, length(yy$time)),
         call. = FALSE)
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  if (!is.null(yy$strata) && !is.null(strata))
    stop_arg("strata", "is given twice: as an argument and in the stratifySurv() ",
             "response 'y'; give it once")
  strata <- check_strata(if (is.null(strata)) yy$strata else strata, n,
                         if (is.null(strata)) "y" else "strata")
  check_scales(weights, offset, strata)
  ties <- check_choice(ties, "ties", c("breslow", "efron"))
  id <- check_id(id, n, yy$start, yy$time, strata)
  nevent <- if (is.null(weights)) sum(yy$status) else sum(yy$status[weights > 0])
  if (nevent < 2)
    stop_arg("y", "must hold at least two events", if (!is.null(weights))
             " of positive weight", ", not ", nevent)
  list(x = x, time = yy$time, status = yy$status, n = n, p = as.integer(ncol(x)),
       nevent = as.integer(nevent),
       names = if (is_big_matrix(x)) fill_names(colnames(x), ncol(x)) else colnames(x),
       named = named,
       start = yy$start, weights = weights, offset = offset, strata = strata,
       ties = ties, id = id)
}

# The response of the data (or of its rows `rows`) as a "Surv" object.
data_surv <- function(data, rows = seq_len(data$n)) {
  if (is.null(data$start)) survival::Surv(data$time[rows], data$status[rows])
  else survival::Surv(data$start[rows], data$time[rows], data$status[rows])
}

# The settings of the data that a fitting function cannot handle yet are
# refused, rather than fitted as if they were absent.
refuse_settings <- function(data, fun) {
  given <- c(weights = !is.null(data$weights), offset = !is.null(data$offset),
             strata = !is.null(data$strata),
             `(start, stop] data` = !is.null(data$start),
             `ties = "efron"` = identical(data$ties, "efron"))
  if (any(given))
    stop(sprintf("%s() does not support %s yet", fun,
                 paste(names(given)[given], collapse = ", ")), call. = FALSE)
  invisible(data)
}

# The fitting options of glmnet that the whole-sample fits offer and the
# local fits do not (their kernel-weighted driver has no such option).
whole_sample_options <- c("lower_limits", "upper_limits", "exclude", "dfmax", "pmax", "relax")

# Arguments that reach a function through `...` but that it does not use are
# an error, not silently dropped.
check_dots <- function(fun, ...) {
  if (...length() == 0L) return(invisible())
  nm <- ...names()
  if (is.null(nm)) nm <- rep("", ...length())
  nm[is.na(nm) | nm == ""] <- "(unnamed)"
  whole_only <- intersect(nm, whole_sample_options)
  if (length(whole_only) && fun %in% c("velkan_local", "cv_velkan_local"))
    stop(sprintf("%s() does not offer %s: it is an option of the whole-sample fits velkan() and cv_velkan() only",
                 fun, paste0("'", whole_only, "'", collapse = ", ")), call. = FALSE)
  stop(sprintf("%s() does not use the argument%s %s%s", fun,
               if (length(nm) > 1L) "s" else "", paste0("'", nm, "'", collapse = ", "),
               spelling_hint(nm, names(formals(sys.function(-1L))))),
       call. = FALSE)
}

# Case weights: finite, non-negative, not all zero; NULL when all are 1.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) && !is.logical(weights))
    stop_arg("weights", "must be numeric, not ", class(weights)[1L])
  if (length(weights) != n)
    stop_arg("weights", sprintf("must hold one weight per observation (%d), not %d",
                                n, length(weights)))
  weights <- as.numeric(weights)
  if (anyNA(weights)) stop_arg("weights", "must not contain missing values")
  if (any(is.infinite(weights))) stop_arg("weights", "must be finite")
  if (any(weights < 0)) stop_arg("weights", "must not be negative")
  if (all(weights == 0)) stop_arg("weights", "must not all be zero")
  if (all(weights == 1)) return(NULL)
  weights
}

# An offset of the linear predictor: finite, one per observation; NULL when
# all are zero.
check_offset <- function(offset, n, arg = "offset") {
  if (is.null(offset)) return(NULL)
  if (!is.numeric(offset))
    stop_arg(arg, "must be numeric, not ", class(offset)[1L])
  if (length(offset) != n)
    stop_arg(arg, sprintf("must hold one value per observation (%d), not %d", n,
                          length(offset)))
  offset <- as.numeric(offset)
  if (anyNA(offset)) stop_arg(arg, "must not contain missing values")
  if (any(is.infinite(offset))) stop_arg(arg, "must be finite")
  if (all(offset == 0)) return(NULL)
  offset
}

# Weights and offsets that no scale can represent.  The fits divide the
# weights by the largest and move the offsets of a stratum by a constant
# (neither changes the fit), so weights and offsets of any size are fitted;
# but a weight more than 1e301 times below the largest, or an offset more
# than 700 below the largest of its stratum, would be zero beside them in
# every risk set.
check_scales <- function(weights, offset, strata) {
  if (!is.null(weights)) {
    small <- weights > 0 & weights < max(weights) * 2^-1000
    if (any(small))
      stop_arg("weights", "row ", which(small)[1L], " is more than 1e301 times smaller than ",
               "the largest weight: no risk-set sum can represent it beside that")
  }
  if (!is.null(offset)) {
    h <- if (is.null(strata)) rep.int(1L, length(offset)) else as.integer(strata)
    low <- offset < stats::ave(offset, h, FUN = max) - 700
    if (any(low))
      stop_arg("offset", "row ", which(low)[1L], " lies more than 700 below the largest ",
               "offset of its stratum: exp() cannot represent its relative risk beside it")
  }
  invisible()
}

# Strata as integer codes 1..K with the levels as attribute; NULL for a
# single stratum.  A stratum without events is allowed, as coxph and glmnet
# allow it: its rows lie in no risk set of an event and leave the likelihood
# unchanged, and its survival curve stays at 1.
check_strata <- function(strata, n, arg = "strata") {
  if (is.null(strata)) return(NULL)
  if (!is.null(dim(strata)) || is.list(strata))
    stop_arg(arg, "must be a factor or a vector, one value per observation")
  if (length(strata) != n)
    stop_arg(arg, sprintf("must hold one value per observation (%d), not %d", n,
                          length(strata)))
  if (anyNA(strata)) stop_arg(arg, "must not contain missing values")
  f <- if (is.factor(strata)) droplevels(strata) else factor(strata)
  if (nlevels(f) < 2L) return(NULL)
  structure(as.integer(f), levels = levels(f))
}

# Subject identifiers (for the folds of a cross-validation): one per row, no
# missing values; within a stratum a subject's (start, stop] intervals must
# not overlap (it would be at risk twice at the same time).  A subject may
# have rows in several strata, as a coxph cluster may: stacked data of
# several event types (strata(etype)) give it a row in each.
check_id <- function(id, n, start, stop, strata) {
  if (is.null(id)) return(NULL)
  if (!is.null(dim(id)) || is.list(id) || !(is.atomic(id)))
    stop_arg("id", "must be a vector, one value per observation")
  if (length(id) != n)
    stop_arg("id", sprintf("must hold one value per observation (%d), not %d", n,
                           length(id)))
  if (anyNA(id)) stop_arg("id", "must not contain missing values")
  if (!is.null(start)) {
    h <- if (is.null(strata)) rep.int(1L, n) else as.integer(factor(strata))
    ord <- order(id, h, start)
    same <- id[ord][-1L] == id[ord][-n] & h[ord][-1L] == h[ord][-n]
    overlap <- same & start[ord][-1L] < stop[ord][-n]
    if (any(overlap))
      stop_arg("id", "has overlapping (start, stop] intervals for subject ",
               id[ord][which(overlap)[1L]])
  }
  id
}

# ---------------------------------------------------------------------------
# Time groups of a subset of rows.
#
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

# ---------------------------------------------------------------------------
# Settings.

check_number <- function(value, arg, lower = -Inf, upper = Inf, integer = FALSE) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value < lower || value > upper || (integer && value != round(value)))
    stop_arg(arg, "must be a single ",
             if (integer) "whole number" else "number",
             if (is.finite(lower) && is.finite(upper)) sprintf(" in [%g, %g]", lower, upper)
             else if (is.finite(lower)) sprintf(" of at least %g", lower)
             else "")
  value
}

check_alpha <- function(alpha, several = FALSE) {
  if (!is.numeric(alpha) || length(alpha) == 0L || (!several && length(alpha) != 1L) ||
      anyNA(alpha) || any(alpha < 0 | alpha > 1))
    stop_arg("alpha", "must be ", if (several) "numbers" else "a single number",
             " in [0, 1]")
  as.numeric(alpha)
}

check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) == 0L || anyNA(lambda) ||
      any(!is.finite(lambda)) || any(lambda <= 0))
    stop_arg("lambda", "must hold positive, finite penalty levels")
  if (length(lambda) > 1L && any(diff(lambda) >= 0))
    stop_arg("lambda", "must be strictly decreasing (the path is fitted with warm ",
             "starts from the largest level down)")
  as.numeric(lambda)
}

# Penalty factors, rescaled so that the finite ones sum to their number
# (as users of penalty factors expect); +Inf keeps a covariate out.
check_penalty_factor <- function(penalty_factor, p, names = NULL) {
  if (is.null(penalty_factor)) return(rep(1, p))
  if (!is.numeric(penalty_factor))
    stop_arg("penalty_factor", "must be numeric, not ",
             if (is.factor(penalty_factor)) "a factor" else typeof(penalty_factor))
  if (length(penalty_factor) != p)
    stop_arg("penalty_factor", sprintf("must hold one number per column of x (%d), not %d",
                                       p, length(penalty_factor)))
  penalty_factor <- by_name(penalty_factor, names, "penalty_factor")
  if (anyNA(penalty_factor) || any(penalty_factor < 0))
    stop_arg("penalty_factor", "must not hold negative or missing values")
  fin <- is.finite(penalty_factor)
  if (!any(fin & penalty_factor > 0))
    stop_arg("penalty_factor", "must hold at least one positive, finite value")
  penalty_factor[fin] <- penalty_factor[fin] * sum(fin) / sum(penalty_factor[fin])
  as.numeric(penalty_factor)
}

check_control <- function(thresh, maxit) {
  if (!is.numeric(thresh) || length(thresh) != 1L || is.na(thresh) ||
      !(thresh > 0 && thresh < 1))
    stop_arg("thresh", "must be a single number in (0, 1)")
  check_number(maxit, "maxit", lower = 1, upper = .Machine$integer.max, integer = TRUE)
  list(thresh = as.numeric(thresh), maxit = as.integer(maxit))
}

# The positions, in `given` (names of a per-covariate argument), of the
# covariate names; NULL when `given` has no names.  The names must be those
# of the columns of x, each once.
name_order <- function(given, names, arg) {
  if (is.null(given) || all(given == "")) return(NULL)
  if (anyDuplicated(names))
    stop_arg(arg, "has names, but the columns of x have duplicated names: ",
             "match it by position (remove its names)")
  if (anyDuplicated(given) || !setequal(given, names)) {
    odd <- c(setdiff(given, names), setdiff(names, given))
    stop_arg(arg, "has names that are not those of the columns of x",
             if (length(odd)) paste0(": ", paste(odd[seq_len(min(5L, length(odd)))], collapse = ", ")))
  }
  match(names, given)
}

# A named per-covariate vector in the order of the columns of x.
by_name <- function(value, names, arg) {
  ord <- name_order(names(value), names, arg)
  if (is.null(ord)) unname(value) else unname(value[ord])
}

# The network penalty's weights from a p x p adjacency (dense or "dgCMatrix",
# symmetric, finite, non-negative), in the form the network fits read: the
# neighbour table 1-based and stored as doubles.
prepare_network <- function(network, network_sign, p, names) {
  if (is.null(network)) {
    if (!is.null(network_sign))
      stop_arg("network_sign", "needs a 'network'")
    return(NULL)
  }
  check_matrix_slots(network, "network")
  sparse <- inherits(network, "sparseMatrix")
  if (sparse) {
    network <- methods::as(methods::as(methods::as(network, "CsparseMatrix"),
                                       "generalMatrix"), "dMatrix")
    vals <- network@x
  } else {
    if (is.data.frame(network)) network <- as.matrix(network)
    if (!is.numeric(network) || !is.matrix(network))
      stop_arg("network", "must be a numeric matrix or a \"dgCMatrix\"")
    storage.mode(network) <- "double"
    vals <- network
  }
  if (nrow(network) != ncol(network))
    stop_arg("network", sprintf("must be square, not %d x %d", nrow(network), ncol(network)))
  if (nrow(network) != p)
    stop_arg("network", sprintf("must be %d x %d (one row and column per covariate), not %d x %d",
                                p, p, nrow(network), ncol(network)))
  if (!is.null(dimnames(network))) {
    dn <- dimnames(network)
    if (!is.null(dn[[1L]]) && !is.null(dn[[2L]]) && !identical(dn[[1L]], dn[[2L]]))
      stop_arg("network", "must have the same row and column names")
    ord <- name_order(if (is.null(dn[[1L]])) dn[[2L]] else dn[[1L]], names, "network")
    if (!is.null(ord)) {
      network <- network[ord, ord, drop = FALSE]
      vals <- if (sparse) network@x else network
    }
  }
  if (anyNA(vals) || any(is.infinite(vals)))
    stop_arg("network", "must hold finite weights")
  if (any(vals < 0)) stop_arg("network", "must hold non-negative weights")
  symmetric <- if (sparse) Matrix::nnzero(network - Matrix::t(network)) == 0
               else all(network == t(network))
  if (!symmetric) stop_arg("network", "must be symmetric")
  if (is.null(network_sign)) {
    sgn <- rep(1L, p)
  } else {
    if (!is.numeric(network_sign) || length(network_sign) != p || anyNA(network_sign) ||
        !all(network_sign %in% c(-1, 1)))
      stop_arg("network_sign", sprintf("must hold -1 or 1 for each of the %d covariates", p))
    sgn <- as.integer(by_name(network_sign, names, "network_sign"))
  }
  if (sparse) {
    network <- methods::as(network, "dgCMatrix")
    network <- Matrix::drop0(network)
    w <- native("OmegaSC", network, sgn)
  } else {
    w <- native("OmegaC", network, sgn)
  }
  loc <- w$loc + 1
  storage.mode(loc) <- "double"
  # every edge is stored twice, a self-loop once
  nself <- sum(if (sparse) Matrix::diag(network) != 0 else diag(network) != 0)
  list(Omega = w$Omega, loc = loc, nadj = w$nadj, sign = sgn, sparse = sparse,
       nedge = (sum(w$nadj) + nself) / 2)
}

# ---------------------------------------------------------------------------
# The design of a fit: x on the scale the fits work on, the penalty weights,
# the network, and what maps coefficients back to the scale of x.
#
# Constant columns carry no information: they are fitted as columns of zeros
# with an infinite penalty weight, so their coefficient stays 0.
#
# The fitting x is built by one native pass over the columns of data$x,
# which standardises them over all rows and writes the rows `rows` in that
# order: given the sorted rows of a layout, it is the one copy of x that a
# fit makes (see design_rows()).  Without `rows` it holds every row in the
# order of the data.
#
# A sparse data$x ("dgCMatrix") gives a sparse design: `x` holds the rows
# asked for with the values as given, and the standardisation stays in
# `center` and `scale`, which the sparse fits apply implicitly (the fitting
# column is (x - center) / scale, never formed).  Centres and scales come
# from the stored values, the same as the dense design's (weighted alike).
prepare_design <- function(data, alpha, penalty_factor = NULL, network = NULL,
                           network_sign = NULL, standardize = TRUE, rows = NULL,
                           indexed = FALSE) {
  p <- data$p
  if (!is.logical(standardize) || length(standardize) != 1L || is.na(standardize))
    stop_arg("standardize", "must be TRUE or FALSE")
  wbeta <- check_penalty_factor(penalty_factor, p, data$names)
  net <- prepare_network(network, network_sign, p, data$names)
  sparse <- inherits(data$x, "dgCMatrix")
  # Unstandardised columns are still centred (mode 2), as glmnet centres
  # them: the partial likelihood does not see a column's centre, but the
  # coordinate updates' curvature does, and a column far from zero (a
  # constant added) made it many times too large, so that the steps crawled
  # and the relative test stopped them short of the optimum (and large
  # enough a constant overflowed exp()).
  # With case weights the centre is the weighted mean (rows of weight zero
  # count for nothing, as if they were not there).
  mode <- if (standardize) 1L else 2L
  w <- data$weights
  big <- is_big_matrix(data$x)
  if (big) {
    d <- big_design(data, rows, standardize, !is.null(w), indexed)
  } else if (sparse) {
    d <- native("sdesignC", data$x, if (is.null(rows)) seq_len(data$n) else rows,
                mode, if (!is.null(w)) w else numeric(0))
  } else {
    d <- native("designC", data$x, if (is.null(rows)) seq_len(data$n) else rows,
                if (!is.null(w)) 0L else mode)
  }
  if (!is.null(w) && !sparse && !big) {
    ws <- weighted_moments(data$x, w, d$constant == 1L)
    if (!standardize) ws$scale[] <- 1
    d$x <- scale_columns(d$x, ws$center, ws$scale)
    d$center <- ws$center
    d$scale <- ws$scale
  }
  if (any(bad <- !is.finite(d$scale)))
    stop_arg("x", "column ", data$names[which(bad)[1L]], " has a standard deviation beyond ",
             "the range of doubles: rescale it")
  if (!standardize) check_column_norms(d, data, sparse)
  const <- stats::setNames(d$constant == 1L, data$names)
  wbeta[const] <- Inf
  center <- stats::setNames(d$center, data$names)
  scale <- stats::setNames(d$scale, data$names)
  list(x = d$x, rows = rows, wbeta = wbeta, network = net, center = center, scale = scale,
       constant = const, standardize = standardize, p = p, names = data$names,
       sparse = sparse)
}

# Unstandardised columns whose centred norm, squared and times the largest
# curvature weight (at most the number of rows), would overflow: the fits
# refuse them, and so does the design, by name.  A dense design's norms come
# from its pass over the columns (or, weighted, from its centred x); a
# sparse one's from the stored values and the centre.
check_column_norms <- function(d, data, sparse) {
  limit <- sqrt(.Machine$double.xmax / max(data$n, 1))
  norm <- if (sparse) {
    x <- data$x
    vapply(seq_len(ncol(x)), function(j) {
      cj <- d$center[j]
      v <- x@x[seq.int(x@p[j] + 1L, length.out = x@p[j + 1L] - x@p[j])] - cj
      zeros <- nrow(x) - length(v)
      top <- max(abs(v), if (zeros > 0) abs(cj) else 0)
      if (!(top > 0)) return(top)
      top * sqrt(sum((v / top)^2) + zeros * (cj / top)^2)
    }, 0)
  } else if (!is.null(data$weights) && is.null(d$norm_weighted)) {
    top <- pmax(apply(abs(d$x), 2L, max), 1e-300)
    top * sqrt(colSums(sweep(d$x, 2L, top, "/")^2))
  } else if (!is.null(data$weights)) d$norm_weighted else d$norm
  if (any(bad <- !(norm <= limit) & !d$constant))
    stop_arg("x", "column ", data$names[which(bad)[1L]], " has a norm of ",
             signif(norm[which(bad)[1L]], 3), " about its mean, beyond the ", signif(limit, 3),
             " that the fit's curvature sums can hold: rescale it, or fit with ",
             "standardize = TRUE")
  invisible()
}

# Centres and scales of the columns of x with case weights, as glmnet takes
# them: the weights rescaled to sum to one, the weighted mean, and the root of
# the weighted mean square about it (rows of weight zero count for nothing).
# Constant columns keep centre 0 and scale 1.
weighted_moments <- function(x, w, constant) {
  w <- w / sum(w)
  center <- as.numeric(crossprod(w, x))
  scale <- sqrt(as.numeric(crossprod(w, sweep(x, 2L, center)^2)))
  # columns whose sums of squares overflow or underflow: on the column scaled
  # by a power of two (exact), and scaled back
  for (j in which((!is.finite(center) | !is.finite(scale) | !(scale >= 1e-140)) & !constant)) {
    f <- 2^-floor(log2(max(abs(x[, j]))))
    cj <- sum(w * (x[, j] * f))
    center[j] <- cj / f
    scale[j] <- sqrt(sum(w * (x[, j] * f - cj)^2)) / f
  }
  center[constant] <- 0
  scale[constant | scale == 0] <- 1
  list(center = center, scale = scale)
}

# (x - center) / scale, column by column.
scale_columns <- function(x, center, scale) {
  x <- sweep(x, 2L, center)
  sweep(x, 2L, scale, "/")
}

# The native path of a fold on a sparse design: the fold's weights on the
# one sorted x, scored on the whole sample (see fold_path()).
sparse_fold_path <- function(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box) {
  center <- if (length(fold$center)) fold$center else rep(0, fold$p)
  scale <- if (length(fold$scale)) fold$scale else rep(1, fold$p)
  native("spathC", fold$x, as.numeric(center), as.numeric(scale), layout$rowdata,
         layout$groups, layout$entry, layout$ties, fold$weight, alpha, lambda, length(lambda),
         fold$wbeta, as.numeric(fold$nscale), thresh, as.integer(maxit), as.integer(ifast),
         net$omega, net$loc, net$nadj, box[[1]], box[[2]])
}

# x_i' beta of the data rows `rows` of a cross-validation on a sparse design,
# from its x (the layout's rows) and xrest, both as given (see design_eta()).
sparse_rows_eta <- function(shared, rows, beta) {
  eta <- matrix(0, length(rows), ncol(beta))
  pos <- shared$pos[rows]
  inx <- pos > 0
  if (any(inx))
    eta[inx, ] <- as.matrix(shared$design$x[pos[inx], , drop = FALSE] %*% beta)
  if (any(!inx))
    eta[!inx, ] <- as.matrix(shared$xrest[-pos[!inx], , drop = FALSE] %*% beta)
  eta
}

# The rows `rows` of the design's x: x itself when the design was built in
# that order, so that a fit on the rows of its layout reads the one copy.
design_rows <- function(design, rows) {
  if (!is.null(design$rows) && identical(design$rows, rows)) return(design$x)
  if (is_indexed(design$x)) return(indexed_columns(design$x, seq_len(design$p), rows))
  design$x[rows, , drop = FALSE]
}

# The linear predictor on the fitting scale, xs beta, of the rows xs of a
# design (without offsets).  A sparse design standardises implicitly.
design_link <- function(design, xs, beta) {
  if (is_indexed(xs)) {
    nz <- which(beta != 0)
    return(drop(indexed_columns(xs, nz) %*% beta[nz]))
  }
  if (!isTRUE(design$sparse)) return(drop(xs %*% beta))
  b <- beta / design$scale
  as.numeric(xs %*% b) - sum(b * design$center)
}

# The scores x' grad of the fitting columns at the linear predictor eta
# (offsets included) of the rows xs of a general layout; a sparse design
# computes them as its fits' admission test does.
design_scores <- function(design, layout, xs, eta) {
  if (!isTRUE(design$sparse))
    return(unlist(by_column_block(xs, function(b, cols) layout_pieces(layout, b, eta)$score)))
  grad <- layout_pieces(layout, matrix(0, layout$N, 0), eta)$grad
  native("sscoreC", xs, as.numeric(design$center), as.numeric(design$scale), grad)
}

# The settings of a design that every fitted object keeps: the penalty
# weights, the standardisation, the network summary and the covariate names
# that new data are matched against.
design_fields <- function(design, data) {
  list(
    penalty_factor = design$wbeta,
    standardize = design$standardize,
    center = design$center,
    scale = design$scale,
    constant = design$constant,
    network = if (!is.null(design$network))
      list(nedge = design$network$nedge, sign = design$network$sign),
    names = data$names,
    named = isTRUE(data$named)
  )
}

# The largest penalty level of the whole-sample fits on the rows of a layout
# (at zero coefficients the network term vanishes, so both penalties share it).
# With alpha = 0 the level of alpha = 0.001 is used, as no finite level keeps
# a ridge fit at zero.
#
# Covariates without L1 penalty (weight 0) enter at any level: the top is
# then that of the penalised ones at the fit of the free covariates alone
# (plus the offsets), as glmnet computes it.  With alpha < 1 the free
# covariates also carry the ridge part of the level, so that fit is taken at
# the level itself (a few fixed-point steps).  The path's own first level,
# fitted with the settings of the fit (thresh, maxit, ifast), is then checked
# and the level raised until it leaves every penalised coefficient at zero:
# the free coefficients are only converged to thresh, and the scores there
# are the path's, not those of the exact fit.
path_lambda_max <- function(design, layout, alpha, thresh = 1e-8, maxit = 100000L,
                            ifast = 0L) {
  xs <- design_rows(design, layout$rows)
  wbeta <- design$wbeta
  free <- is.finite(wbeta) & wbeta == 0
  a <- max(alpha, 1e-3)
  if (!any(free)) {
    if (isTRUE(layout$general) || isTRUE(design$sparse)) {
      # the scores at beta = 0 (the offsets alone), through the admission's
      # kernel, and the top as the native fits compute it
      gl <- general_form(layout)
      r <- design_scores(design, gl, xs, gl$rowdata[, 3])
      # a score within the rounding of its sum is no evidence of an effect
      # (Efron's ties with every event at one time: a gradient of zero
      # computed as 1e-16), as Breslow's exact zero is none
      grad <- layout_pieces(gl, matrix(0, gl$N, 0), gl$rowdata[, 3])$grad
      r[abs(r) <= score_rounding(design, gl, xs, grad)] <- 0
      return(admission_level(r, layout$nscale, wbeta, a))
    }
    if (is_indexed(xs))
      return(native("mlambdaC", map_file(xs$file, xs$N, xs$dim[2L]), xs$order, xs$recipe,
                    as.numeric(layout$status), layout$N, layout$nobs, layout$nevent,
                    layout$gstart, layout$ngroup, a, wbeta, as.integer(layout$nscale)))
    return(native("max_lambdaC", xs, as.numeric(layout$status), layout$N, layout$nobs,
                  layout$nevent, layout$gstart, layout$ngroup, a, wbeta,
                  as.integer(layout$nscale)))
  }
  sub <- design
  sub$wbeta[!free] <- Inf
  gl <- general_form(layout)
  top_at <- function(lambda) {
    beta <- native_path(sub, layout, alpha, lambda, thresh, maxit, ifast)$Beta[, 1]
    r <- design_scores(sub, gl, xs, design_link(sub, xs, beta) + gl$rowdata[, 3])
    admission_level(r[!free], layout$nscale, wbeta[!free], a)
  }
  first_level_raised(free_top(top_at, alpha), function(lambda)
    native_path(design, layout, alpha, lambda, thresh, maxit, ifast)$Beta[!free, 1])
}

# A bound on the rounding error of the scores x_j' grad of a general layout
# at the offsets: every row's gradient w s - m A is a difference of terms of
# size w s and m A, each summed over at most N + ngroup terms.  A sparse
# design's column is (x - center) / scale.
score_rounding <- function(design, layout, xs, grad) {
  ws <- layout$rowdata[, 1] * layout$rowdata[, 2]
  a <- abs(ws) + abs(ws - grad)
  k <- (layout$N + layout$ngroup + 8) * .Machine$double.eps
  if (!isTRUE(design$sparse))
    return(k * unlist(by_column_block(xs, function(b, cols) abs_crossprod(b, a))))
  k * (as.numeric(Matrix::crossprod(abs(xs), a)) + abs(design$center) * sum(a)) / design$scale
}

# The top level with free covariates, from `top_at(lambda)`, the admission
# level of the penalised covariates at the fit of the free ones at `lambda`.
# With alpha < 1 the free covariates carry that level's ridge part, so the
# level is iterated to its fixed point (a few steps).
free_top <- function(top_at, alpha) {
  top <- top_at(1)
  if (alpha < 1) {
    for (step in 1:10) {
      again <- top_at(top)
      done <- abs(again - top) <= 1e-12 * top
      top <- again
      if (done) break
    }
  }
  top
}

# A top level raised until the path's first level, fitted by
# `penalised_at(lambda)`, leaves the penalised coefficients it returns at
# zero: by steps of 1e-10 of itself that double, so that a top found at a
# fit of the free covariates converged only to the fits' tolerance (a local
# fit leaves its coefficients within about sqrt(thresh)) is raised past it
# in a few steps, by at most twice the raise it needs.
first_level_raised <- function(top, penalised_at) {
  if (!is.finite(top) || top <= 0) return(top)
  base <- top
  for (step in 1:50) {
    b <- penalised_at(top)
    if (all(b == 0)) break
    top <- base * (1 + 1e-10 * 2^(step - 1))
  }
  top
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

# The largest level from the scores r at the start of a path: the largest
# ((|r_j| / nscale) / wbeta_j) / alpha, raised where needed until the path's
# admission test, |r_j| > (wbeta_j (alpha lambda)) nscale, passes nothing
# there (the quotient multiplied back can fall an ulp short).
admission_level <- function(r, nscale, wbeta, alpha) {
  v <- ((abs(r) / nscale) / wbeta) / alpha
  ok <- !is.na(v) & is.finite(v)
  if (!any(ok)) return(if (length(v[!is.na(v)])) max(v[!is.na(v)]) else 0)
  top <- max(v[!is.na(v)])
  if (!is.finite(top) || top <= 0) return(top)
  while (any((wbeta[ok] * (alpha * top)) * nscale < abs(r[ok])))
    top <- top * (1 + .Machine$double.eps)
  top
}

# The default sequence: nlambda levels from lambda_max down to
# lambda_max * lambda_min_ratio, equally spaced on the log scale; the first is
# lambda_max itself (not its logarithm exponentiated), so that the path is
# empty there.
lambda_sequence <- function(lambda_max, nlambda, lambda_min_ratio) {
  check_number(nlambda, "nlambda", lower = 1, upper = 1e6, integer = TRUE)
  if (!is.numeric(lambda_min_ratio) || length(lambda_min_ratio) != 1L ||
      is.na(lambda_min_ratio) || !(lambda_min_ratio > 0 && lambda_min_ratio < 1))
    stop_arg("lambda_min_ratio", "must be a single number in (0, 1)")
  if (!is.finite(lambda_max) || lambda_max <= 0)
    stop("no covariate has a non-zero gradient at zero coefficients: there is no ",
         "penalty path to fit", call. = FALSE)
  if (nlambda == 1) return(lambda_max)
  c(lambda_max,
    exp(seq(log(lambda_max), log(lambda_max * lambda_min_ratio), length.out = nlambda))[-1])
}

# Status of a native path from its flags and count.
path_status <- function(flag, nfit, nlambda) {
  if (any(flag == 1L)) return(sprintf("iteration limit at level %d", which(flag == 1L)[1]))
  if (any(flag == 2L))
    return(sprintf("objective not a number at level %d", which(flag == 2L)[1]))
  if (nfit < nlambda) return(sprintf("running sums lost positivity at level %d", nfit + 1L))
  "converged"
}

# One whole-sample path on the rows of a layout; with `eval`, the
# cross-validated form that also scores the evaluation layout at every level.
# Returns the native result list.
native_path <- function(design, layout, alpha, lambda, thresh, maxit,
                        ifast = 0L, eval = NULL) {
  xs <- design_rows(design, layout$rows)
  if (is_indexed(xs)) {
    if (is.null(eval))
      return(indexed_path(design, xs, layout, alpha, lambda, thresh, maxit, ifast))
    design$x <- indexed_copy(xs)
    xs <- design_rows(design, layout$rows)
  }
  if (isTRUE(layout$general) || isTRUE(design$sparse) || !is.null(design$limits))
    return(general_path(design, xs, general_form(layout), alpha, lambda, thresh, maxit, ifast,
                        if (!is.null(eval)) general_form(eval)))
  st <- as.numeric(layout$status)
  net <- design$network
  args_eval <- if (!is.null(eval))
    list(design$x[eval$rows, , drop = FALSE], eval$N, eval$nobs, eval$nevent,
         eval$gstart, eval$ngroup)
  if (is.null(net)) {
    args <- list(xs, st, alpha, lambda, length(lambda), design$wbeta, layout$N,
                 layout$nobs, layout$nevent, layout$gstart, layout$ngroup,
                 design$p, as.integer(layout$nscale), thresh, maxit, as.integer(ifast))
    fn <- if (is.null(eval)) "durmelC" else "cvdurmelC"
  } else {
    args <- list(xs, st, alpha, lambda, length(lambda), design$wbeta, net$Omega,
                 net$loc, net$nadj, layout$N, layout$nobs, layout$nevent,
                 layout$gstart, layout$ngroup, design$p, as.integer(layout$nscale),
                 thresh, maxit, as.integer(ifast))
    fn <- if (is.null(eval)) "velkanC" else "cvvelkanC"
  }
  do.call(native, c(list(fn), args, args_eval))
}

# The network penalty's arguments of the native paths: its Omega, neighbour
# table and neighbour counts, all empty without a network.
network_args <- function(net) {
  if (is.null(net)) list(omega = methods::new("dgCMatrix"), loc = matrix(0, 0, 0),
                         nadj = integer(0))
  else list(omega = net$Omega, loc = net$loc, nadj = net$nadj)
}

# The same on a general layout (weights, offsets, strata, start times, Efron's
# ties), through one native entry point for both penalties and both forms
# (another for sparse designs, on any layout in the general form).
general_path <- function(design, xs, layout, alpha, lambda, thresh, maxit, ifast, eval) {
  net <- network_args(design$network)
  box <- design_limits(design)
  if (isTRUE(design$sparse)) {
    if (!is.null(eval)) stop("a sparse design is cross-validated by its folds' weights")
    return(native("spathC", xs, as.numeric(design$center), as.numeric(design$scale),
                  layout$rowdata, layout$groups, layout$entry, layout$ties, numeric(0),
                  alpha, lambda, length(lambda), design$wbeta, as.numeric(layout$nscale),
                  thresh, as.integer(maxit), as.integer(ifast), net$omega, net$loc,
                  net$nadj, box[[1]], box[[2]]))
  }
  if (is.null(eval)) {
    ev <- list(matrix(0, 0, 0), matrix(0, 0, 3), integer(0), integer(0))
  } else {
    ev <- list(design$x[eval$rows, , drop = FALSE], eval$rowdata, eval$groups, eval$entry)
  }
  native("gpathC", xs, layout$rowdata, layout$groups, layout$entry, layout$ties, alpha,
         lambda, length(lambda), design$wbeta, as.numeric(layout$nscale), thresh,
         as.integer(maxit), as.integer(ifast), net$omega, net$loc, net$nadj,
         as.integer(!is.null(eval)), ev[[1]], ev[[2]], ev[[3]], ev[[4]], box[[1]], box[[2]])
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
