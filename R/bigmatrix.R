#' Covariates in a file-backed big.matrix
#'
#' Every fitting function of the package ([velkan()], [cv_velkan()],
#' [velkan_local()], [cv_velkan_local()], [velkan_stability()]) takes as `x`
#' a `big.matrix` of the \pkg{bigmemory} package, file-backed or in shared
#' memory, of any of its types (`"double"`, `"float"`, `"integer"`,
#' `"short"`, `"char"`, `"raw"`: genotype-like codes fit in one byte per
#' entry), or the descriptor of one ([bigmemory::describe()]). The fit is
#' the fit of the same numbers given as an R matrix, bit for bit, but x is
#' never read into R's memory.
#'
#' One pass over the columns of x, a block of them at a time, checks them,
#' finds the constant ones and takes the centres and scales. For a
#' file-backed x, of any of these types, [velkan()], [cv_velkan()] and
#' [velkan_stability()] then read x in place, from its own file, in the
#' order of its rows, each entry as the double R reads from it (a genotype
#' code of one byte stays one byte on disk): the pass keeps, for each
#' column, the arithmetic that standardises it, each scan of the covariates
#' left out reads the file column by column against the gradient laid out
#' in the file's row order, and a covariate that enters the model has its
#' standardised column gathered once into the time order the fits sweep.
#' This holds for the lasso, the elastic net, the network penalty, MCP and
#' SCAD, and for the folds of a cross-validation. The subsamples of
#' stability selection, the halves of multi-sample splitting and the
#' resamples of bootstrap bands are rows of the same file, read the same
#' way (a resampled row counts as often as it is drawn). Nothing is written
#' beside x, so the disk needs to hold x once; a fit's own memory is a few
#' vectors of length N and p, one column per covariate in the model, and
#' the coefficients, whatever the size of x, and the operating system
#' pages the file in and out as the scans go. Every scan reads the whole
#' file, so a path takes about one pass over x per penalty level: on data
#' that do not fit in memory, the speed of the disk sets the time (see
#' `bench/bigmatrix.R`). The group penalties read x one group's columns at
#' a time.
#'
#' A big.matrix held in memory (not file-backed) or of separated columns
#' (`separated = TRUE`), the local fits, and `options(velkan.sorted_copy =
#' TRUE)` read instead a sorted copy: the standardised columns, their rows
#' in that time order, written to a file-backed double matrix (8 bytes per
#' entry of the rows fitted) in the directory
#' `getOption("velkan.backing_dir")`; without that option, beside x's own
#' backing file when that directory is writable, otherwise in [tempdir()].
#' It is removed when the fit no longer needs it (when R collects the
#' design, at the latest when the session ends). Both ways give the same
#' fit, to the last bit.
#'
#' The local fits read each centre's kernel window as a matrix of its own:
#' a window of more entries than a block of the design pass (option
#' `velkan.block_doubles`, 250000 by default) is written beside the sorted
#' copy and mapped, so it is not read into memory either. Predictions and
#' other methods that read a `big.matrix` (as `newx`, or the training x of
#' a fit without new data) read it into memory, in the columns of the
#' covariates in the model where they can; predict in blocks of rows for
#' large data.
#'
#' @section Tasks on other processes and machines:
#' The folds, centres and subsamples run as tasks on the [future::plan()]
#' the user set. With a file-backed x, a task carries the descriptor of x
#' (or of the sorted copy: its file name and size) and the worker maps the
#' file itself:
#' under `multisession`, `cluster` and `future.batchtools` plans x is never
#' serialised, so every worker must see the same file system (on a cluster,
#' put the backing directory on the shared one). A `big.matrix` that a task
#' reads itself (stability selection) travels as its
#' [bigmemory::describe()] descriptor and is attached by the worker with
#' [bigmemory::attach.big.matrix()]; one held in this session's memory only
#' (`shared = FALSE`) cannot be and is refused.
#'
#' For an in-memory x (an R matrix) on a `multisession` or `cluster` plan,
#' `options(velkan.share_x = "file")` writes each large matrix of the tasks'
#' data (the sorted copy of x, at least 100000 entries) once per call to a file
#' in `getOption("velkan.share_dir", tempdir())`, a directory that every
#' worker must reach, and sends its name instead; the files are removed when
#' the call returns. The default, `"memory"`, sends the data themselves.
#'
#' @name velkan_bigmatrix
#' @examples
#' if (requireNamespace("bigmemory", quietly = TRUE)) {
#'   library(survival)
#'   set.seed(1)
#'   n <- 500; p <- 20
#'   dir <- tempfile("big"); dir.create(dir)
#'   x <- bigmemory::filebacked.big.matrix(n, p, type = "double",
#'                                        backingfile = "x.bin",
#'                                        descriptorfile = "x.desc",
#'                                        backingpath = dir)
#'   for (j in 1:p) x[, j] <- rnorm(n)
#'   y <- Surv(rexp(n, exp(x[, 1] - x[, 2])), rbinom(n, 1, 0.8))
#'   fit <- velkan(x, y)
#'   cv <- cv_velkan(x, y, nfolds = 5)
#'   coef(cv)[1:3, ]
#'   # the same fit from an R matrix
#'   all.equal(coef(fit), coef(velkan(x[, ], y)))
#'   unlink(dir, recursive = TRUE)
#' }
NULL

is_big_matrix <- function(x) inherits(x, c("big.matrix", "velkan_big_rows"))

# ---------------------------------------------------------------------------
# Rows of a big.matrix, read from its file: what a subsample, a resample or a
# fold's training rows of a file-backed x are to the fit that takes them, so
# that none of them is read into memory.  `rows` are rows of the big.matrix
# (a resample repeats some); the view answers dim(), dimnames() and `[` as
# the matrix of those rows would.

big_rows <- function(x, rows) {
  if (inherits(x, "velkan_big_rows")) return(big_rows(x$big, x$rows[rows]))
  structure(list(big = x, rows = as.integer(seq_len(nrow(x))[rows])),
            class = "velkan_big_rows")
}

# The big.matrix of a view (or the big.matrix itself), and the rows of it
# that x's rows are.
big_of <- function(x) if (inherits(x, "velkan_big_rows")) x$big else x
big_file_rows <- function(x) {
  if (inherits(x, "velkan_big_rows")) x$rows else seq_len(nrow(x))
}

#' @export
dim.velkan_big_rows <- function(x) c(length(x$rows), ncol(x$big))

#' @export
dimnames.velkan_big_rows <- function(x) list(NULL, colnames(x$big))

#' @export
`[.velkan_big_rows` <- function(x, i, j, ..., drop = TRUE) {
  rows <- if (missing(i)) x$rows else x$rows[i]
  if (missing(j)) x$big[rows, , drop = drop] else x$big[rows, j, drop = drop]
}

# x as a big.matrix given as one or as its descriptor, checked: its backing
# file present and as long as its dimensions say (a shorter file would fault
# the process on the first read beyond its end).
prepare_big_x <- function(x, arg) {
  if (!requireNamespace("bigmemory", quietly = TRUE))
    stop_arg(arg, "is a big.matrix, which needs the package bigmemory")
  if (inherits(x, "big.matrix.descriptor")) {
    info <- x@description
    x <- tryCatch(bigmemory::attach.big.matrix(x), error = function(e)
      stop_arg(arg, "is the descriptor of a big.matrix that cannot be attached",
               if (!is.null(info$filename))
                 paste0(" (backing file ", file.path(info$dirname, info$filename), ")"),
               ": ", conditionMessage(e)))
  }
  type <- bigmemory::typeof(x)
  bytes <- c(double = 8, float = 4, integer = 4, short = 2, char = 1, raw = 1)
  if (!type %in% names(bytes))
    stop_arg(arg, "is a big.matrix of type \"", type, "\"; the types read are ",
             paste0("\"", names(bytes), "\"", collapse = ", "))
  if (ncol(x) == 0L) stop_arg(arg, "has no columns")
  if (bigmemory::is.filebacked(x)) {
    file <- file.path(bigmemory::dir.name(x), bigmemory::file.name(x))
    # a matrix of separated columns keeps each column in a file of its own
    separated <- bigmemory::is.separated(x)
    files <- if (separated) paste0(file, "_column_", seq_len(ncol(x)) - 1L) else file
    need <- as.numeric(nrow(x)) * (if (separated) 1 else ncol(x)) * bytes[[type]]
    size <- file.info(files)$size
    if (anyNA(size))
      stop_arg(arg, "is a file-backed big.matrix whose backing file ", files[is.na(size)][1L],
               " is gone")
    if (any(size < need)) {
      short <- which(size < need)[1L]
      stop_arg(arg, "is a file-backed big.matrix whose backing file ", files[short], " holds ",
               format(size[short]), " bytes, fewer than its ", nrow(x), " x ",
               if (separated) 1L else ncol(x), " \"", type, "\" entries need (",
               format(need), ")")
    }
  }
  x
}

# Columns `cols` of a big.matrix, as doubles without names.
big_columns <- function(x, cols) {
  v <- x[, cols, drop = FALSE]
  if (!is.double(v)) storage.mode(v) <- "double"
  dimnames(v) <- NULL
  v
}

# Rows `rows` of x (an R matrix, or a big.matrix read as doubles).
x_rows <- function(x, rows) {
  if (!is_big_matrix(x)) return(x[rows, , drop = FALSE])
  if (!length(rows)) return(matrix(0, 0L, ncol(x)))
  v <- x[rows, , drop = FALSE]
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# The whole big.matrix as an R double matrix (for new data of the methods).
big_read <- function(x) {
  v <- x[, , drop = FALSE]
  if (!is.double(v)) storage.mode(v) <- "double"
  v
}

# Doubles per block of columns read by the design pass.
big_block_doubles <- function() getOption("velkan.block_doubles", 2.5e5)

# The directory of the sorted copy: the option, or x's own directory when it
# can be written to, or the session's temporary directory.
backing_dir <- function(x) {
  dir <- getOption("velkan.backing_dir")
  given <- !is.null(dir)
  if (!given) {
    x <- big_of(x)
    dir <- if (bigmemory::is.filebacked(x)) bigmemory::dir.name(x) else tempdir()
    if (!dir_writable(dir)) dir <- tempdir()
  }
  if (!is.character(dir) || length(dir) != 1L || is.na(dir))
    stop("option 'velkan.backing_dir' must be the name of one directory", call. = FALSE)
  if (!dir_writable(dir))
    stop(sprintf(paste0("the directory for the sorted copy of x, '%s', %s: choose one ",
                        "with options(velkan.backing_dir = \"...\")"), dir,
                 if (dir.exists(dir)) "cannot be written to" else "does not exist"),
         call. = FALSE)
  normalizePath(dir)
}

dir_writable <- function(dir) {
  if (!dir.exists(dir)) return(FALSE)
  probe <- tempfile("velkan-probe-", tmpdir = dir)
  ok <- suppressWarnings(file.create(probe))
  unlink(probe)
  isTRUE(ok)
}

# The design of a big.matrix x: what designC (and, with case weights,
# weighted_moments()) compute on an R matrix, block of columns by block.
# With `indexed` (the fits that read x through the sort order) and a
# file-backed x (of any type), x stays where it is and the design's x is a
# "velkan_indexed" description of it, with each column's recipe: the
# arithmetic that designC or scale_columns() applies to its entries.
# Otherwise the fitting columns are written to a file-backed double matrix
# and returned mapped (see the help page above).
#
# designC reduces a column in a scratch vector aligned as the column would be
# in a copy of the non-constant columns; with an odd number of rows that
# alignment alternates with the column's position among them, so a block
# that starts at an odd position is read behind a non-constant column of
# padding, which puts every column where it would be in the whole matrix.
big_design <- function(data, rows, standardize, weighted, indexed = FALSE) {
  x <- data$x
  n <- data$n
  p <- data$p
  rows <- if (is.null(rows)) seq_len(n) else as.integer(rows)
  by_index <- indexed && by_index_ok(x)
  if (!by_index) {
    dir <- backing_dir(x)
    base <- basename(tempfile("velkan-sorted-", tmpdir = dir))
    files <- file.path(dir, paste0(base, c(".bin", ".desc")))
    done <- FALSE
    on.exit(if (!done) unlink(files))
    copy <- new_sorted_copy(files, length(rows), p)
  }
  recipe <- matrix(0, p, 4L)
  center <- numeric(p)
  scale <- rep(1, p)
  constant <- integer(p)
  # designC's modes as prepare_design() uses them: standardised (1), centred
  # only (2), or as given (0) before the weighted moments
  mode <- if (weighted) 0L else if (standardize) 1L else 2L
  norm <- rep(NA_real_, p)
  # a block holds a column per thread at least, which designC shares out
  width <- max(as.integer(velkan_threads()), 1L,
               as.integer(big_block_doubles() %/% max(n, 1L)))
  placed <- 0L
  for (cols in split(seq_len(p), (seq_len(p) - 1L) %/% width)) {
    xb <- big_columns(x, cols)
    pad <- mode == 1L && n %% 2L == 1L && placed %% 2L == 1L
    d <- native("designC", if (pad) cbind(as.numeric(seq_len(n)), xb) else xb, rows, mode)
    if (d$nonfinite > 0L)
      stop_arg("x", if (d$nonfinite == 1L) "must not contain missing or NaN values"
               else "must not contain infinite values")
    keep <- if (pad) -1L else seq_along(cols)
    fitted <- d$x[, keep, drop = FALSE]
    d_const <- d$constant[keep]
    live <- d_const == 0L
    if (weighted) {
      ws <- weighted_moments(xb, data$weights, d_const == 1L)
      if (!standardize) ws$scale[] <- 1
      fitted <- scale_columns(fitted, ws$center, ws$scale)
      center[cols] <- ws$center
      scale[cols] <- ws$scale
      recipe[cols[live], ] <- cbind(4, ws$center[live], ws$scale[live], 0)
      # the centred columns' norms, as check_column_norms() takes them
      top <- pmax(apply(abs(fitted), 2L, max), 1e-300)
      norm[cols] <- top * sqrt(colSums(sweep(fitted, 2L, top, "/")^2))
    } else {
      center[cols] <- d$center[keep]
      scale[cols] <- d$scale[keep]
      if (!is.null(d$norm) && length(d$norm)) norm[cols] <- d$norm[keep]
      if (mode == 2L) {
        recipe[cols[live], ] <- cbind(3, d$center[keep][live], 0, 0)
      } else {
        position <- ifelse(live, placed + cumsum(live) - 1L, -1L)
        recipe[cols, ] <- native("mrecipeC", xb, as.integer(position))
      }
    }
    constant[cols] <- d_const
    placed <- placed + sum(live)
    if (!by_index) copy[, cols] <- fitted
    rm(xb, d, fitted)
  }
  out <- list(center = center, scale = scale, constant = constant, nonfinite = 0L, norm = norm,
              norm_weighted = if (weighted) norm)
  if (by_index) {
    big <- big_of(x)
    out$x <- structure(list(big = big, file = big_file(big), N = nrow(big),
                            order = big_file_rows(x)[rows], recipe = recipe,
                            dim = c(length(rows), p), type = bigmemory::typeof(big)),
                       class = "velkan_indexed")
    return(out)
  }
  out$x <- map_sorted_copy(copy, files)
  done <- TRUE
  out
}

# Whether the fits can read x through the sort order, with no sorted copy:
# a file-backed matrix of any type in one file, column after column (a
# matrix of separated columns is read through bigmemory), unless
# options(velkan.sorted_copy = TRUE) asks for the copy.
by_index_ok <- function(x) {
  copy <- getOption("velkan.sorted_copy", FALSE)
  if (!is.logical(copy) || length(copy) != 1L || is.na(copy))
    stop("option 'velkan.sorted_copy' must be TRUE or FALSE", call. = FALSE)
  big <- big_of(x)
  !copy && bigmemory::is.filebacked(big) && !bigmemory::is.separated(big)
}

big_file <- function(x) normalizePath(file.path(bigmemory::dir.name(x), bigmemory::file.name(x)))

new_sorted_copy <- function(files, nrow, ncol) {
  dir <- dirname(files[1L])
  tryCatch(
    bigmemory::filebacked.big.matrix(nrow, ncol, type = "double",
                                     backingfile = basename(files[1L]),
                                     descriptorfile = basename(files[2L]),
                                     backingpath = dir),
    error = function(e)
      stop(sprintf("cannot write the sorted copy of x in '%s': %s", dir, conditionMessage(e)),
           call. = FALSE))
}

# The written copy, mapped; its files go when the mapped matrix does (a
# worker maps them without this).
map_sorted_copy <- function(copy, files) {
  bigmemory::flush(copy)
  removed_with(map_file(files[1L], nrow(copy), ncol(copy)), files)
}

# A mapped matrix whose files go when R collects it (at the latest when the
# session ends).
removed_with <- function(mapped, files) {
  owner <- new.env(parent = emptyenv())
  owner$files <- files
  reg.finalizer(owner, function(e) unlink(e$files), onexit = TRUE)
  attr(mapped, "velkan_copy") <- owner
  mapped
}

# ---------------------------------------------------------------------------
# A design read through the sort order ("velkan_indexed"): the big.matrix,
# its file, the fit's rows of it (`order`, in the layout's time order) and
# each column's recipe, the arithmetic of the design pass that turns the
# column as given into the standardised one (see src/mapped.h).  The fits
# read the file through the order; R code that needs the standardised
# columns takes them a block at a time.

is_indexed <- function(x) inherits(x, "velkan_indexed")

# Columns `cols` of an indexed design on its rows `at` (positions in its
# order), as a sorted copy would hold them: the same doubles, to the last bit.
indexed_columns <- function(ix, cols, at = NULL) {
  rows <- if (is.null(at)) ix$order else ix$order[at]
  out <- matrix(0, length(rows), length(cols))
  if (!length(rows)) return(out)
  for (i in seq_along(cols)) {
    r <- ix$recipe[cols[i], ]
    if (r[1L] == 0) next
    v <- ix$big[rows, cols[i]]
    if (!is.double(v)) storage.mode(v) <- "double"
    out[, i] <- switch(r[1L], (v - r[2L]) * r[3L], (v * r[2L] - r[3L]) * r[4L], v - r[2L],
                       (v - r[2L]) / r[3L])
  }
  out
}

# f(block, cols) over the columns of x a block at a time: an R matrix in
# one block, an indexed design in blocks of its standardised columns.
by_column_block <- function(x, f) {
  if (!is_indexed(x)) return(list(f(x, seq_len(ncol(x)))))
  p <- x$dim[2L]
  width <- max(1L, as.integer(big_block_doubles() %/% max(x$dim[1L], 1L)))
  lapply(split(seq_len(p), (seq_len(p) - 1L) %/% width),
         function(cols) f(indexed_columns(x, cols), cols))
}

# The sorted copy of an indexed design, for the fits that read a copy (the
# cross-validated forms).
indexed_copy <- function(ix) {
  dir <- backing_dir(ix$big)
  base <- basename(tempfile("velkan-sorted-", tmpdir = dir))
  files <- file.path(dir, paste0(base, c(".bin", ".desc")))
  done <- FALSE
  on.exit(if (!done) unlink(files))
  copy <- new_sorted_copy(files, ix$dim[1L], ix$dim[2L])
  by_column_block(ix, function(block, cols) copy[, cols] <- block)
  out <- map_sorted_copy(copy, files)
  done <- TRUE
  out
}

# crossprod(x, w) of a design's x, an indexed one read from its file.
design_crossprod <- function(x, w) {
  if (!is_indexed(x)) return(as.numeric(Matrix::crossprod(x, w)))
  native("mcrossC", indexed_file(x), x$order, x$recipe, as.numeric(w))
}

# foldmomentsC (or another moments entry point of that form) of a design's
# x, an indexed one read from its file.
block_moments <- function(x, moments, w, inside, mu) {
  if (!is_indexed(x)) return(native(moments, x, w, inside, mu))
  native("mfoldmomentsC", indexed_file(x), x$order, x$recipe,
         as.numeric(w), as.integer(inside), as.numeric(mu))
}

# The native path of a fold on an indexed design (see fold_path()).
indexed_fold_path <- function(fold, layout, alpha, lambda, thresh, maxit, ifast, net, box) {
  ix <- fold$x
  cc <- concave_code(fold)
  native("mfoldpathC", indexed_file(ix), ix$order, ix$recipe,
         layout$rowdata, layout$groups, layout$entry, layout$ties, fold$weight, alpha, lambda,
         length(lambda), fold$wbeta, as.numeric(fold$nscale), thresh, as.integer(maxit),
         as.integer(ifast), net$omega, net$loc, net$nadj, fold$center, fold$scale, box[[1]],
         box[[2]], cc[[1L]], cc[[2L]])
}

# The whole-sample path of an indexed design on the rows of its layout
# (see native_path()).
indexed_path <- function(design, ix, layout, alpha, lambda, thresh, maxit, ifast) {
  x <- indexed_file(ix)
  net <- network_args(design$network)
  # (the non-convex penalties on the general form, as their in-memory fits)
  general <- isTRUE(layout$general) || !is.null(design$limits) || !is.null(design$concave)
  int0 <- integer(0)
  if (general) {
    gl <- general_form(layout)
    box <- design_limits(design)
    plain <- list(numeric(0), int0, int0, int0, 0L)
    gen <- list(gl$rowdata, gl$groups, gl$entry, gl$ties, as.numeric(gl$nscale))
  } else {
    box <- list(numeric(0), numeric(0))
    plain <- list(as.numeric(layout$status), layout$nobs, layout$nevent, layout$gstart,
                  layout$ngroup)
    gen <- list(matrix(0, 0, 3), int0, int0, 0L, as.numeric(as.integer(layout$nscale)))
  }
  do.call(native, c(list("mpathC", x, ix$order, ix$recipe, as.integer(general)), plain, gen,
                    list(alpha, lambda, length(lambda), design$wbeta, thresh, as.integer(maxit),
                         as.integer(ifast), net$omega, net$loc, net$nadj, box[[1]], box[[2]]),
                    concave_code(design)))
}

# Rows `rows` of a fitting design's x for a fit that reads them as a matrix
# of their own (a local fit's kernel window).  A mapped sorted copy gives a
# window of more entries than a block of the design pass as a file of its
# own beside it, mapped, so that a window of a design beyond memory is not
# read into it; the file goes when the matrix does.
window_rows <- function(x, rows) {
  file <- mapped_file(x)
  if (is.null(file) || as.numeric(length(rows)) * ncol(x) <= big_block_doubles())
    return(x[rows, , drop = FALSE])
  out <- tempfile("velkan-window-", tmpdir = dirname(file), fileext = ".bin")
  done <- FALSE
  on.exit(if (!done) unlink(out))
  write_columns(x, rows, out)
  m <- removed_with(map_file(out, length(rows), ncol(x)), out)
  done <- TRUE
  m
}

# The rows `rows` of a double matrix x written to `file` as a matrix of
# doubles (column after column), a block of columns at a time.
write_columns <- function(x, rows, file) {
  con <- file(file, "wb")
  on.exit(close(con))
  width <- max(1L, as.integer(big_block_doubles() %/% max(length(rows), 1L)))
  for (cols in split(seq_len(ncol(x)), (seq_len(ncol(x)) - 1L) %/% width))
    writeBin(as.vector(x[rows, cols, drop = FALSE]), con)
}

# A file of doubles mapped as an nrow x ncol matrix.
map_file <- function(file, nrow, ncol) {
  file_there(file)
  native("mapC", file, as.numeric(nrow), as.numeric(ncol))
}

# The file of an indexed design as the native readers of it take it: its
# name, the type of its entries and its dimensions; each call maps it for
# its own duration.
indexed_file <- function(ix) {
  file_there(ix$file)
  list(file = ix$file, type = ix$type, nrow = as.numeric(ix$N), ncol = as.numeric(ix$dim[2L]))
}

file_there <- function(file) {
  if (!file.exists(file))
    stop(sprintf(paste0("the file-backed matrix '%s' is not there: every worker must see ",
                        "the file system of the session that started the tasks, and the ",
                        "file must not be removed while they run"), file), call. = FALSE)
}

mapped_file <- function(x) {
  if (!is.double(x) || !is.matrix(x)) return(NULL)
  native("mappedC", x)
}

# ---------------------------------------------------------------------------
# What the tasks carry (see run_tasks()).  Mapped matrices travel as their
# file names, big.matrix objects as their descriptors, and with
# options(velkan.share_x = "file") on a plan of other processes large
# in-memory double matrices are written once to files in a directory every
# worker reaches.  `files` lists the files written here, to be removed when
# the tasks are done.

share_min_entries <- 1e5

task_payload <- function(shared, to_file = share_to_file()) {
  state <- new.env(parent = emptyenv())
  state$files <- character(0)
  state$refs <- FALSE
  state$to_file <- to_file
  out <- payload_walk(shared, state, 0L)
  if (state$refs) attr(out, "velkan_refs") <- TRUE
  list(shared = out, files = state$files)
}

share_to_file <- function() {
  mode <- getOption("velkan.share_x", "memory")
  if (!is.character(mode) || length(mode) != 1L || !mode %in% c("memory", "file"))
    stop("option 'velkan.share_x' must be \"memory\" or \"file\"", call. = FALSE)
  mode == "file" && !inherits(future::plan(), c("sequential", "multicore"))
}

payload_walk <- function(v, state, depth) {
  file <- mapped_file(v)
  if (!is.null(file)) {
    state$refs <- TRUE
    return(structure(list(file = file, dim = dim(v), dimnames = dimnames(v)),
                     class = "velkan_mapped_ref"))
  }
  if (is_indexed(v) || inherits(v, "velkan_big_rows")) {
    v$big <- payload_walk(v$big, state, depth + 1L)
    return(v)
  }
  if (is_big_matrix(v)) {
    desc <- tryCatch(bigmemory::describe(v), error = function(e)
      stop("a big.matrix held in this session's memory only (shared = FALSE) cannot be ",
           "sent to the workers of a task; make it file-backed or shared", call. = FALSE))
    state$refs <- TRUE
    return(structure(list(descriptor = desc), class = "velkan_big_ref"))
  }
  if (state$to_file && is.matrix(v) && is.double(v) && length(v) >= share_min_entries) {
    dir <- getOption("velkan.share_dir", tempdir())
    if (!dir_writable(dir))
      stop(sprintf("option 'velkan.share_dir' ('%s') must be a directory that can be written to",
                   dir), call. = FALSE)
    file <- tempfile("velkan-shared-", tmpdir = dir, fileext = ".bin")
    state$files <- c(state$files, file)
    write_columns(v, seq_len(nrow(v)), file)
    state$refs <- TRUE
    return(structure(list(file = normalizePath(file), dim = dim(v), dimnames = dimnames(v)),
                     class = "velkan_mapped_ref"))
  }
  if (is.list(v) && !is.object(v) && depth < 4L) {
    for (i in seq_along(v)) {
      if (is.null(v[[i]])) next
      w <- payload_walk(v[[i]], state, depth + 1L)
      if (!identical(w, v[[i]])) v[[i]] <- w
    }
  }
  v
}

# The worker's side: the references attached again.
attach_payload <- function(v, depth = 0L) {
  if (inherits(v, "velkan_mapped_ref")) {
    m <- map_file(v$file, v$dim[1L], v$dim[2L])
    if (!is.null(v$dimnames)) dimnames(m) <- v$dimnames
    return(m)
  }
  if (inherits(v, "velkan_big_ref")) {
    info <- v$descriptor@description
    return(tryCatch(bigmemory::attach.big.matrix(v$descriptor), error = function(e)
      stop(sprintf(paste0("the worker cannot attach the big.matrix of the task (backing ",
                          "file %s): %s; every worker must see the same file system"),
                   file.path(info$dirname, info$filename), conditionMessage(e)),
           call. = FALSE)))
  }
  if (is_indexed(v) || inherits(v, "velkan_big_rows")) {
    v$big <- attach_payload(v$big, depth + 1L)
    return(v)
  }
  if (is.list(v) && !is.object(v) && depth < 4L) {
    for (i in seq_along(v)) {
      if (is.null(v[[i]])) next
      if (inherits(v[[i]], c("velkan_mapped_ref", "velkan_big_ref")) || is.list(v[[i]]))
        v[[i]] <- attach_payload(v[[i]], depth + 1L)
    }
  }
  attr(v, "velkan_refs") <- NULL
  v
}

# sum_i |x_ij| a_i for every column j of a mapped x, a block of columns at a
# time (abs(x) would be a copy of x).
abs_crossprod <- function(x, a) {
  if (is.null(mapped_file(x))) return(as.numeric(crossprod(abs(x), a)))
  width <- max(1L, as.integer(big_block_doubles() %/% max(nrow(x), 1L)))
  out <- numeric(ncol(x))
  for (cols in split(seq_len(ncol(x)), (seq_len(ncol(x)) - 1L) %/% width))
    out[cols] <- as.numeric(crossprod(abs(x[, cols, drop = FALSE]), a))
  out
}
