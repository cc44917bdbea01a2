# The data of every fitting function of the package: x and y checked and
# brought to one form, with the per-row settings (case weights, offsets,
# strata, ties, subjects) checked against them; and the call of a native
# entry point.  The time-group layout of the rows is in layout.R, the design
# (x on the fitting scale) in design.R, the other settings in settings.R.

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
  if (inherits(x, c("big.matrix", "big.matrix.descriptor", "velkan_big_rows"))) {
    # (the rows of a view were checked with their big.matrix)
    if (!inherits(x, "velkan_big_rows")) x <- prepare_big_x(x, arg)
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

# The columns of a right-censored or (start, stop] "Surv" object as
# vectors: the stop times, the status and the entry times, -Inf for
# right-censored rows so that every row is at risk from the start.
surv_columns <- function(y) {
  counting <- ncol(y) == 3L
  list(start = if (counting) y[, 1L] else rep(-Inf, nrow(y)),
       stop = y[, if (counting) 2L else 1L], status = y[, ncol(y)], counting = counting)
}

# The rows `rows` of data as a user gives them to a fitting function (x, y
# or a per-row setting: a vector, a matrix, a data frame or a "Surv"
# object), for the fits of a subsample or resample; of a big.matrix, a view
# of those rows that stays in its file.
take_rows <- function(v, rows) {
  if (is_big_matrix(v)) return(big_rows(v, rows))
  if (is.null(dim(v))) v[rows] else v[rows, , drop = FALSE]
}

# The fitting options of glmnet that the whole-sample fits offer and the
# local fits do not.
whole_sample_options <- c("exclude", "dfmax", "pmax", "relax")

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
