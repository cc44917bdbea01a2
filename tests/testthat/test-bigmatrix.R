# Covariates in a file-backed big.matrix: the fits are those of the same
# numbers in an R matrix, the tasks carry file names instead of x, and a
# fit's own memory stays small beside the file.

skip_if_not_installed("bigmemory")

# A fixture with an odd number of rows (the design pass must place every
# column as the whole matrix would), tied times, a constant column, a
# column of large values, late entries and two strata.
big_fixture <- function(n = 151, p = 13, seed = 7) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("g", seq_len(p))))
  x[, 4] <- 2
  x[, 7] <- x[, 7] * 1e6 + 5
  stop <- ceiling(8 * rexp(n, exp(x[, 1] - x[, 2])))
  start <- pmax(0, stop - 1 - rpois(n, 3)) * (runif(n) < 0.3)
  list(x = x, y = survival::Surv(stop, rbinom(n, 1, 0.75)),
       yc = survival::Surv(start, stop, rbinom(n, 1, 0.75)),
       w = runif(n, 0.2, 2), strata = rep(c("a", "b", "c"), length.out = n),
       z = runif(n), dir = new_dir())
}

# A new temporary directory (each test removes its own).
new_dir <- function() {
  dir <- tempfile("vkbig")
  dir.create(dir)
  dir
}

file_backed <- function(x, dir, type = "double", name = "x") {
  bigmemory::as.big.matrix(x, type = type, backingfile = paste0(name, ".bin"),
                           descriptorfile = paste0(name, ".desc"), backingpath = dir)
}

# Everything but the training x (a big.matrix in one, an R matrix in the
# other) and the call.
without_x <- function(obj) {
  strip <- function(f) { f$x <- NULL; f$call <- NULL; f }
  if (inherits(obj, "velkan") || inherits(obj, "velkan_local")) return(strip(obj))
  obj$call <- NULL
  if (!is.null(obj$fit)) obj$fit <- strip(obj$fit)
  if (!is.null(obj$curves)) obj$curves <- lapply(obj$curves, without_x)
  if (!is.null(obj$gamma_curves)) obj$gamma_curves <- lapply(obj$gamma_curves, without_x)
  obj
}

test_that("a fit from a file-backed big.matrix is the fit from the R matrix, for every fitting function", {
  d <- big_fixture()
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  bx <- file_backed(d$x, d$dir)
  net <- 1 * (abs(stats::cor(d$x[, -c(4, 7)])) > 0.1)
  diag(net) <- 0
  adj <- matrix(0, ncol(d$x), ncol(d$x))
  adj[-c(4, 7), -c(4, 7)] <- net
  foldid <- rep_len(1:4, nrow(d$x))
  cases <- list(
    plain = function(x) velkan(x, d$y),
    weights_strata_efron = function(x) velkan(x, d$y, weights = d$w, strata = d$strata,
                                              ties = "efron"),
    start_stop = function(x) velkan(x, d$yc, strata = d$strata),
    network = function(x) velkan(x, d$y, alpha = 0.4, network = adj),
    unstandardised = function(x) velkan(x, d$y, standardize = FALSE, nlambda = 20),
    cv = function(x) cv_velkan(x, d$y, foldid = foldid, nlambda = 30),
    cv_weights_strata_C = function(x) cv_velkan(x, d$y, foldid = foldid, weights = d$w,
                                                strata = d$strata, type_measure = "C",
                                                nlambda = 30),
    cv_start_stop_efron = function(x) cv_velkan(x, d$yc, foldid = foldid, ties = "efron",
                                                nlambda = 30),
    local = function(x) velkan_local(x, d$y, z = d$z, z0 = c(0.3, 0.7), bandwidth = 0.3,
                                     nlambda = 20),
    local_weights_network = function(x) velkan_local(x, d$y, z = d$z, z0 = 0.5,
                                                     bandwidth = 0.4, weights = d$w,
                                                     alpha = 0.5, network = adj, nlambda = 20),
    cv_local = function(x) cv_velkan_local(x, d$y, z = d$z, z0 = c(0.3, 0.7),
                                           bandwidth = c(0.3, 0.6), foldid = foldid,
                                           nlambda = 15),
    stability = function(x) { set.seed(3); velkan_stability(x, d$y, B = 4, nlambda = 15) }
  )
  # blocks of two columns: the design pass crosses many block boundaries
  withr_options <- options(velkan.backing_dir = d$dir, velkan.block_doubles = 2 * nrow(d$x))
  on.exit(options(withr_options), add = TRUE)
  for (nm in names(cases)) {
    ref <- cases[[nm]](d$x)
    got <- cases[[nm]](bx)
    expect_identical(without_x(got), without_x(ref), label = nm)
  }
  # and from the descriptor of the matrix
  expect_identical(without_x(velkan(bigmemory::describe(bx), d$y)), without_x(velkan(d$x, d$y)))
  # the sorted copies go with the fits that made them
  gc()
  expect_identical(sort(list.files(d$dir)), c("x.bin", "x.desc"))
})

test_that("a double file-backed x is read through the sort order: no sorted copy, and the fits of the copy and of the R matrix", {
  d <- big_fixture(n = 143, p = 12, seed = 21)
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  # columns whose squares overflow or underflow, whose mean dwarfs their
  # spread, and a column constant but for one row
  d$x[, 9] <- d$x[, 9] * 1e200
  d$x[, 10] <- d$x[, 10] * 1e-200
  d$x[, 11] <- 1e8 + d$x[, 11]
  d$x[, 12] <- c(1, rep(0, nrow(d$x) - 1))
  bx <- file_backed(d$x, d$dir)
  foldid <- rep_len(1:5, nrow(d$x))
  pf <- c(0, rep(1, ncol(d$x) - 1))
  resample <- sample(nrow(d$x), replace = TRUE)
  cases <- list(
    plain = function(x) velkan(x, d$y, nlambda = 30),
    free_covariate = function(x) velkan(x, d$y, penalty_factor = pf, nlambda = 30),
    limits_weights = function(x) velkan(x, d$y, weights = d$w, upper_limits = 0.2, nlambda = 30),
    relaxed_limits = function(x) velkan(x, d$y, relax = TRUE, lower_limits = -0.3, nlambda = 15),
    unstandardised_weights = function(x) velkan(x[, 1:8], d$yc, weights = d$w,
                                                standardize = FALSE, nlambda = 20),
    cv_relaxed = function(x) cv_velkan(x, d$y, foldid = foldid, relax = TRUE, nlambda = 20),
    cv_alphas_efron = function(x) cv_velkan(x, d$y, foldid = foldid, alpha = c(0.3, 1),
                                            ties = "efron", keep = TRUE, nlambda = 20),
    cv_limits_strata = function(x) cv_velkan(x, d$yc, foldid = foldid, strata = d$strata,
                                             lower_limits = -0.1, nlambda = 20),
    mcp_weights = function(x) velkan(x, d$y, penalty = "MCP", weights = d$w, nlambda = 20),
    cv_scad_start_stop = function(x) cv_velkan(x, d$yc, foldid = foldid, penalty = "SCAD",
                                               strata = d$strata, nlambda = 15),
    # a resample's rows, some of them twice, read from the file
    resample_weights_efron = function(x) velkan(Velkan:::take_rows(x, resample), d$y[resample],
                                                weights = d$w[resample], ties = "efron",
                                                nlambda = 20),
    cv_resample = function(x) cv_velkan(Velkan:::take_rows(x, resample), d$yc[resample],
                                        foldid = foldid, nlambda = 15),
    # each subsample's rows read from the file, in their own time order
    stability_weights_efron = function(x) {
      set.seed(5)
      velkan_stability(x, d$y, B = 4, weights = d$w, ties = "efron", nlambda = 15)
    },
    stability_pairs_start_stop = function(x) {
      set.seed(6)
      velkan_stability(x, d$yc, B = 4, pairs = TRUE, strata = d$strata, nlambda = 15)
    }
  )
  # a backing directory that does not exist: a fit that tried to write a
  # sorted copy would stop
  old <- options(velkan.backing_dir = file.path(d$dir, "nowhere"))
  on.exit(options(old), add = TRUE)
  for (nm in names(cases)) {
    ref <- without_x(cases[[nm]](d$x))
    expect_identical(without_x(cases[[nm]](bx)), ref, label = nm)
    options(velkan.backing_dir = d$dir, velkan.sorted_copy = TRUE)
    expect_identical(without_x(cases[[nm]](bx)), ref, label = paste(nm, "from the sorted copy"))
    options(velkan.backing_dir = file.path(d$dir, "nowhere"), velkan.sorted_copy = NULL)
  }
  # a matrix of separated columns (a file per column) is read through the
  # sorted copy, and a missing column file is named
  options(velkan.backing_dir = d$dir)
  sep <- bigmemory::as.big.matrix(d$x, type = "double", separated = TRUE,
                                  backingfile = "sep.bin", descriptorfile = "sep.desc",
                                  backingpath = d$dir)
  expect_identical(without_x(velkan(sep, d$y, nlambda = 30)), without_x(cases$plain(d$x)))
  sep_desc <- bigmemory::describe(sep)
  rm(sep)
  gc()
  unlink(file.path(d$dir, "sep.bin_column_3"))
  expect_error(velkan(sep_desc, d$y),
               "'x' is .*big.matrix.*(cannot be attached|backing file .*sep.bin_column_3 is gone)")
  # the standardised columns rebuilt from the file are the sorted copy's
  # (unstandardised, the columns whose norms overflow are refused)
  options(velkan.backing_dir = d$dir)
  b11 <- file_backed(d$x[, -9], d$dir, name = "x11")
  for (std in c(TRUE, FALSE)) {
    x <- if (std) d$x else d$x[, -9]
    for (w in list(NULL, d$w)) {
      data <- Velkan:::prepare_data(x, d$yc, weights = w)
      layout <- Velkan:::surv_layout(data)
      ref <- Velkan:::prepare_design(data, 1, standardize = std, rows = layout$rows)$x
      data$x <- if (std) bx else b11
      ix <- Velkan:::prepare_design(data, 1, standardize = std, rows = layout$rows,
                                    indexed = TRUE)$x
      expect_true(Velkan:::is_indexed(ix))
      expect_identical(Velkan:::indexed_columns(ix, seq_len(ncol(x))), unname(ref),
                       label = paste("standardize", std, "weights", !is.null(w)))
    }
  }
})

# A file-backed big.matrix of the given type holding the numbers of g.
typed_backed <- function(g, dir, type, name = type) {
  if (type != "raw") return(file_backed(g, dir, type, name))
  m <- bigmemory::filebacked.big.matrix(nrow(g), ncol(g), type = "raw",
                                        backingfile = paste0(name, ".bin"),
                                        descriptorfile = paste0(name, ".desc"), backingpath = dir)
  for (j in seq_len(ncol(g))) m[, j] <- as.raw(g[, j])
  m
}

test_that("a file-backed x of every other type is read in place, as the doubles R reads from it", {
  d <- big_fixture(n = 131, p = 9, seed = 17)
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  set.seed(4)
  codes <- matrix(sample(0:2, 131 * 9, replace = TRUE), 131, 9)
  codes[, 5] <- 2
  # values only some types hold: negative codes (a signed char), codes past
  # 127 (raw's unsigned byte), counts past a short's range, and floats that
  # are not integers
  wide <- list(char = c(-1L, 0L, 1L), raw = c(0L, 1L, 200L), short = c(-300L, 0L, 7L),
               integer = c(0L, 1L, 100000L))
  values <- lapply(setNames(nm = c("float", "integer", "short", "char", "raw")), function(type) {
    g <- if (type == "float") d$x[, 1:9] else codes
    if (type == "float") g[, 4] <- 2
    if (!is.null(wide[[type]])) g[, 8] <- sample(wide[[type]], 131, replace = TRUE)
    g
  })
  foldid <- rep_len(1:4, 131)
  cases <- list(
    plain = function(x) velkan(x, d$y, nlambda = 30),
    weights_strata_efron = function(x) velkan(x, d$y, weights = d$w, strata = d$strata,
                                              ties = "efron", nlambda = 30),
    unstandardised_start_stop = function(x) velkan(x, d$yc, standardize = FALSE, nlambda = 20),
    cv = function(x) cv_velkan(x, d$y, foldid = foldid, nlambda = 20),
    cv_start_stop_weights_efron = function(x) cv_velkan(x, d$yc, foldid = foldid, weights = d$w,
                                                        strata = d$strata, ties = "efron",
                                                        nlambda = 20)
  )
  old <- options(bigmemory.typecast.warning = FALSE, velkan.backing_dir = NULL)
  on.exit(options(old), add = TRUE)
  for (type in names(values)) {
    bx <- typed_backed(values[[type]], d$dir, type)
    xr <- bx[, ]
    storage.mode(xr) <- "double"
    if (type == "float") expect_false(all(xr == round(xr)))
    files <- list.files(d$dir)
    # a backing directory that does not exist: a fit that tried to write a
    # sorted copy would stop
    options(velkan.backing_dir = file.path(d$dir, "nowhere"))
    for (nm in names(cases))
      expect_identical(without_x(cases[[nm]](bx)), without_x(cases[[nm]](xr)),
                       label = paste(type, nm))
    expect_identical(list.files(d$dir), files, label = type)
    options(velkan.backing_dir = NULL)
  }
  # bigmemory's missing values (the smallest value of each signed type and a
  # float's own mark; raw has none) are read by R as NA and refused
  for (type in c("float", "integer", "short", "char")) {
    bx <- typed_backed(values[[type]], d$dir, type, name = paste0(type, "_na"))
    bx[3, 2] <- NA
    expect_error(velkan(bx, d$y), "'x' must not contain missing or NaN values", label = type)
  }
})

test_that("the native reader of a described file reads every entry type as readBin does, and refuses a malformed description", {
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set.seed(2)
  n <- 23
  p <- 3
  order <- sample(n)
  w <- as.numeric(sample(1:9, n, replace = TRUE))
  # recipe kind 3 (v - a): the column as read, shifted by a half
  recipe <- cbind(3, 0.5, 0, 0)[rep(1, p), ]
  # each type's values, and how readBin writes them
  types <- list(double = list(v = rnorm(n * p) * 1e3, size = 8),
                float = list(v = (sample(-500:500, n * p) + 0.25), size = 4),
                integer = list(v = sample(c(-2e9, -1, 0, 7, 2e9), n * p, TRUE), size = 4),
                short = list(v = sample(c(-32767, -1, 0, 300, 32767), n * p, TRUE), size = 2),
                char = list(v = sample(c(-127, -1, 0, 2, 127), n * p, TRUE), size = 1),
                raw = list(v = sample(c(0, 1, 128, 255), n * p, TRUE), size = 1))
  for (type in names(types)) {
    tt <- types[[type]]
    file <- file.path(dir, paste0(type, ".bin"))
    if (type %in% c("double", "float")) writeBin(tt$v, file, size = tt$size)
    else writeBin(as.integer(tt$v), file, size = tt$size)
    xm <- matrix(if (type %in% c("double", "float")) readBin(file, "double", n * p, tt$size)
                 else readBin(file, "integer", n * p, tt$size, signed = type != "raw"), n, p)
    expect_identical(as.numeric(xm), as.numeric(tt$v), label = type)
    desc <- list(file = file, type = type, nrow = n, ncol = p)
    got <- Velkan:::native("mcrossC", desc, order, recipe, w)
    expect_equal(got, colSums((xm[order, ] - 0.5) * w), tolerance = 1e-14, label = type)
  }
  file <- file.path(dir, "short.bin")
  bad <- list(
    list(d = list(file = file, type = "short", nrow = n + 1, ncol = p),
         msg = "argument 1 cannot be read: the file-backed matrix '.*short.bin' holds 138 bytes, fewer than the 144 it must hold \\(a 24 x 3 \"short\" matrix\\)"),
    list(d = list(file = file.path(dir, "none.bin"), type = "short", nrow = n, ncol = p),
         msg = "argument 1 cannot be read: cannot open the file-backed matrix '.*none.bin'"),
    list(d = list(file = file, type = "complex", nrow = n, ncol = p),
         msg = "argument 1 describes a file of entries of type \"complex\""),
    list(d = list(file = file, type = "short", nrow = n),
         msg = "argument 1 is a list but not the description of a file-backed matrix: it has no 'ncol'"),
    list(d = list(file = file, type = "short", nrow = NA_real_, ncol = p),
         msg = "argument 1 describes a file-backed matrix whose nrow and ncol are not counts"),
    list(d = list(file = file, type = "short", nrow = 3e9, ncol = p),
         msg = "argument 1 describes a file-backed matrix whose nrow and ncol are not counts"),
    list(d = list(file = c(file, file), type = "short", nrow = n, ncol = p),
         msg = "argument 1 names its file by something other than one file name")
  )
  for (b in bad)
    expect_error(Velkan:::native("mcrossC", b$d, order, recipe, w), paste0("mcrossC: ", b$msg))
})

test_that("integer, short and raw big.matrix types are fitted as their values", {
  d <- big_fixture(n = 120, p = 9, seed = 3)
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  g <- matrix(sample(0:2, 120 * 9, replace = TRUE), 120, 9)
  old <- options(velkan.backing_dir = d$dir, bigmemory.typecast.warning = FALSE)
  on.exit(options(old), add = TRUE)
  ref <- without_x(velkan(g, d$y, weights = d$w))
  for (type in c("integer", "short", "char", "raw")) {
    bx <- if (type == "raw") {
      m <- bigmemory::filebacked.big.matrix(120, 9, type = "raw", backingfile = "r.bin",
                                            descriptorfile = "r.desc", backingpath = d$dir)
      for (j in 1:9) m[, j] <- as.raw(g[, j])
      m
    } else file_backed(g, d$dir, type, name = type)
    expect_identical(without_x(velkan(bx, d$y, weights = d$w)), ref, label = type)
  }
  # new data given as a big.matrix are read as an R matrix
  fit <- velkan(bx, d$y)
  expect_identical(predict(fit, bx, s = 0.05), predict(fit, g, s = 0.05))
})

test_that("the methods of a fit from a big.matrix return what they return for the R matrix", {
  d <- big_fixture(n = 120, p = 8, seed = 5)
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  old <- options(velkan.backing_dir = d$dir)
  on.exit(options(old), add = TRUE)
  bx <- file_backed(d$x, d$dir)
  fits <- list(big = velkan(bx, d$y, nlambda = 20), mem = velkan(d$x, d$y, nlambda = 20))
  s <- fits$mem$lambda[8]
  cases <- list(
    fitted = function(f) fitted(f, s = s),
    residuals = function(f) residuals(f, s = s, type = "deviance"),
    survfit = function(f) summary(survival::survfit(f, s = s), times = 1:3)$surv,
    predict_new = function(f) predict(f, d$x[1:5, ], s = s),
    debiased = function(f) confint(f, s = s, method = "debiased"),
    selective = function(f) confint(f, s = s, method = "selective"),
    split = function(f) { set.seed(9); confint(f, s = s, method = "split", B = 4, nfolds = 3) },
    # every covariate in the model: the training predictors read all of x
    survival_last = function(f) predict(f, d$x[1:3, ], s = min(f$lambda), type = "survival",
                                        times = 1:2),
    # resamples repeat rows: each is fitted from its rows of the file
    bands = function(f) {
      set.seed(4)
      sf <- survival::survfit(f, newx = d$x[1:2, ], s = s, bootstrap = 5)
      list(sf$lower, sf$upper, sf$bootstrap$failed)
    }
  )
  for (nm in names(cases))
    expect_identical(cases[[nm]](fits$big), cases[[nm]](fits$mem), label = nm)
})

test_that("tasks carry the file's name, not x: the payload does not grow with N x p, and the multisession result is the sequential one", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  d <- big_fixture(n = 400, p = 30, seed = 11)
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  payload <- function(p, indexed) {
    set.seed(5)
    x <- matrix(rnorm(400 * p), 400, p)
    bx <- file_backed(x, d$dir, name = paste0("x", p, indexed))
    job <- Velkan:::velkan_job(bx, d$y, indexed = indexed)
    shared <- Velkan:::cv_shared(job, rep_len(1:5, 400), "deviance", NULL, FALSE)
    length(serialize(Velkan:::task_payload(shared, to_file = FALSE)$shared, NULL))
  }
  old <- options(velkan.backing_dir = d$dir)
  on.exit(options(old), add = TRUE)
  # from the sorted copy and through the sort order
  for (indexed in c(FALSE, TRUE)) {
    small <- payload(20, indexed)
    large <- payload(400, indexed)
    # 380 more columns of 400 doubles would be 1.2 MB; the payload grows by
    # their names, centres, scales, recipes and weights only
    expect_lt(large - small, 380 * 200)
    expect_lt(large, 400 * 400 * 8 / 10)
  }

  res <- callr::r(function(libs, dir, x, y) {
    .libPaths(libs)
    library(Velkan)
    options(velkan.backing_dir = dir)
    bx <- bigmemory::as.big.matrix(x, type = "double", backingfile = "m.bin",
                                   descriptorfile = "m.desc", backingpath = dir)
    foldid <- rep_len(1:4, nrow(x))
    seq_fit <- cv_velkan(bx, y, foldid = foldid, nlambda = 20)
    future::plan(future::multisession, workers = 2, rscript_libs = libs)
    on.exit(future::plan(future::sequential))
    par_fit <- cv_velkan(bx, y, foldid = foldid, nlambda = 20)
    # an in-memory x written once to a file the workers map
    options(velkan.share_x = "file", velkan.share_dir = dir)
    file_fit <- cv_velkan(x, y, foldid = foldid, nlambda = 20)
    left <- list.files(dir, "^velkan-shared")
    list(seq = seq_fit$cvm, par = par_fit$cvm, file = file_fit$cvm, left = left,
         beta = identical(seq_fit$fit$beta, par_fit$fit$beta))
  }, args = list(libs = .libPaths(), dir = d$dir, x = d$x, y = d$y), timeout = 180)
  expect_identical(res$par, res$seq)
  expect_identical(res$file, res$seq)
  expect_true(res$beta)
  expect_identical(res$left, character(0))
})

test_that("a process fitting a file-backed x keeps little of it in its own memory", {
  skip_if_not_installed("callr")
  skip_if_not(file.exists("/proc/self/status"), "no /proc/<pid>/status on this system")
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  n <- 10000
  p <- 4000
  set.seed(1)
  x <- bigmemory::filebacked.big.matrix(n, p, type = "double", backingfile = "x.bin",
                                        descriptorfile = "x.desc", backingpath = dir)
  for (j in seq(1, p, by = 200)) x[, j:(j + 199)] <- matrix(rnorm(n * 200), n)
  eta <- x[, 1:4] %*% c(1, -1, 0.5, -0.5)
  y <- survival::Surv(rexp(n, exp(eta)), rbinom(n, 1, 0.7))
  rm(x)
  file_bytes <- 8 * n * p
  anon <- function(lines) {
    a <- grep("^RssAnon", lines, value = TRUE)
    if (length(a)) as.numeric(gsub("[^0-9]", "", a)) * 1024 else NA_real_
  }
  child <- callr::r_bg(function(libs, dir, y, anon) {
    .libPaths(libs)
    library(Velkan)
    x <- bigmemory::attach.big.matrix(file.path(dir, "x.desc"))
    options(velkan.backing_dir = dir)
    base <- anon(readLines("/proc/self/status"))
    fit <- velkan(x, y, nlambda = 8, lambda_min_ratio = 0.3, weights = rep(1:2, length.out = nrow(x)))
    cv <- cv_velkan(x, y, nlambda = 6, lambda_min_ratio = 0.3, nfolds = 3)
    # two halves of the rows, each read from the file
    st <- velkan_stability(x, y, B = 2, pairs = TRUE, nlambda = 4, lambda_min_ratio = 0.3)
    # a local fit whose kernel window holds half the rows (160 MB in memory)
    z <- seq_len(nrow(x)) / nrow(x)
    lf <- velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.25, nlambda = 3,
                       lambda_min_ratio = 0.5)
    list(base = base, df = max(fit$df), cvm = cv$cvm, prob = max(st$prob),
         local = max(lf$nfit))
  }, args = list(libs = .libPaths(), dir = dir, y = y, anon = anon))
  peak <- 0
  while (child$is_alive()) {
    now <- tryCatch(anon(readLines(sprintf("/proc/%d/status", child$get_pid()))),
                    error = function(e) NA_real_, warning = function(w) NA_real_)
    if (!is.na(now)) peak <- max(peak, now)
    Sys.sleep(0.02)
  }
  res <- child$get_result()
  expect_gt(res$df, 0)
  expect_true(all(is.finite(res$cvm)))
  expect_identical(res$prob, 1)
  expect_identical(res$local, 3L)
  # the file is 320 MB; the fit, the cross-validation, the stability
  # selection and the local fit (whose halves and window would be 160 MB
  # each in memory) add well under a
  # quarter of it to the process's own memory (not under the sanitizers,
  # whose shadow memory and quarantine of freed blocks count as the process's)
  if (!nzchar(Sys.getenv("VELKAN_SANITIZE")))
    expect_lt(peak - res$base, file_bytes / 4)
})

test_that("malformed inputs: a descriptor without its file, a truncated file, an unwritable directory", {
  d <- big_fixture(n = 60, p = 8)
  on.exit(unlink(d$dir, recursive = TRUE), add = TRUE)
  bx <- file_backed(d$x, d$dir)
  desc <- bigmemory::describe(bx)
  gone <- file.path(d$dir, "gone")
  dir.create(gone)
  bg <- file_backed(d$x, gone, name = "g")
  dg <- bigmemory::describe(bg)
  rm(bg)
  unlink(file.path(gone, "g.bin"))
  expect_error(velkan(dg, d$y), "'x' is the descriptor of a big.matrix that cannot be attached")
  # a backing file shorter than the matrix is refused before it is read
  cut <- file.path(d$dir, "cut")
  dir.create(cut)
  bc <- file_backed(d$x, cut, name = "c")
  dc <- bigmemory::describe(bc)
  rm(bc)
  gc()
  writeBin(readBin(file.path(cut, "c.bin"), "raw", 100), file.path(cut, "c.bin"))
  expect_error(velkan(bigmemory::attach.big.matrix(dc), d$y),
               "'x' is a file-backed big.matrix whose backing file .* holds 100 bytes, fewer than its 60 x 8 \"double\" entries need \\(3840\\)")
  # values the fits cannot read
  bad <- d$x
  bad[3, 2] <- NA
  expect_error(velkan(file_backed(bad, d$dir, name = "na"), d$y),
               "'x' must not contain missing or NaN values")
  # the directory of the sorted copy, where one is written (an x held in
  # shared memory, or on request); a file-backed x is read in place and
  # needs none
  g <- round(d$x)
  storage.mode(g) <- "integer"
  bi <- bigmemory::as.big.matrix(g, type = "integer", shared = TRUE)
  old <- options(velkan.backing_dir = file.path(d$dir, "nowhere"))
  on.exit(options(old), add = TRUE)
  expect_error(velkan(bi, d$y), "the directory for the sorted copy of x, .*nowhere', does not exist")
  expect_s3_class(velkan(bx, d$y, nlambda = 5), "velkan")
  options(velkan.sorted_copy = TRUE)
  expect_error(velkan(bx, d$y), "the directory for the sorted copy of x, .*nowhere', does not exist")
  options(velkan.sorted_copy = "yes")
  expect_error(velkan(bx, d$y), "option 'velkan.sorted_copy' must be TRUE or FALSE")
  options(velkan.sorted_copy = NULL)
  skip_if_not(file.exists("/proc/self/status"), "no read-only /proc here")
  options(velkan.backing_dir = "/proc")
  expect_error(velkan(bi, d$y), "the directory for the sorted copy of x, '/proc', cannot be written to")
  # the native reader of a file through the sort order refuses rows beyond x
  m <- Velkan:::map_file(file.path(d$dir, "x.bin"), nrow(d$x), ncol(d$x))
  expect_error(Velkan:::native("mlambdaC", m, c(1L, nrow(d$x) + 1L, 2L), matrix(0, ncol(d$x), 4),
                               c(1, 0, 0), 3L, 3L, 1L, 1L, 1L, 1, rep(1, ncol(d$x)), 3L),
               "order must hold rows of x")
  # a sorted copy that a worker cannot find
  expect_error(Velkan:::attach_payload(list(x = structure(list(file = file.path(d$dir, "none.bin"),
                                                                dim = c(2L, 2L)),
                                                           class = "velkan_mapped_ref"))),
               "the file-backed matrix '.*none.bin' is not there: every worker must see")
  # a big.matrix in this session's memory only cannot travel to workers
  local_bm <- bigmemory::big.matrix(3, 2, shared = FALSE)
  expect_error(Velkan:::task_payload(list(x = local_bm), to_file = FALSE),
               "a big.matrix held in this session's memory only \\(shared = FALSE\\) cannot be sent")
})
