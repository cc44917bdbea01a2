# Checks that two builds of Velkan give identical results: a change that
# only moves code (or that must not change any number) is compared with the
# build before it.
#
#   Rscript tools/identity.R save FILE [LIB]      run against one build, save
#   Rscript tools/identity.R compare FILE [LIB]   run against another, compare
#
# LIB (or VELKAN_LIB) is the library the package is loaded from.  The script
# runs a broad set of fits (whole-sample, cross-validated with a fixed foldid,
# local and their cross-validation; relaxed, network, sparse; case weights,
# strata, offsets, (start, stop] data, Efron's ties) and one valid call of
# every native entry point.  While the fits run it records every native call
# the package makes (up to `per_entry` distinct calls of each entry point):
# `compare` replays the recorded arguments of the saved build against the
# build under test, so the internal entry points are checked on the
# arguments they were given, whatever the R side passes to them now.  Each
# fit, direct call and replayed call is compared with identical(); where one
# differs the largest absolute difference of its numbers is reported.  The
# exit status is 1 when anything differs.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L || !args[1L] %in% c("save", "compare"))
  stop("usage: Rscript tools/identity.R save|compare FILE [LIB]", call. = FALSE)
mode <- args[1L]
file <- args[2L]
lib <- if (length(args) >= 3L) args[3L] else Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Velkan))
cat("Velkan from", dirname(find.package("Velkan")), "\n")
per_entry <- 25L

# The valid calls of the test suite's helpers (one of each of the twenty
# entry points), on their own small data set.
helpers <- new.env()
for (h in c("helper-velkan.R", "helper-calls.R"))
  sys.source(file.path("tests", "testthat", h), envir = helpers)

# ---- recording of the native calls ------------------------------------------
ns <- asNamespace("Velkan")
native <- get("native", ns)
recorded <- list()
counts <- integer(0)
record <- function(name, ...) {
  out <- native(name, ...)
  k <- if (is.na(counts[name])) 0L else counts[[name]]
  if (k < per_entry) {
    counts[name] <<- k + 1L
    recorded[[length(recorded) + 1L]] <<- list(name = name, args = list(...), value = out)
  }
  out
}
unlockBinding("native", ns)
assign("native", record, envir = ns)

# ---- the fits ----------------------------------------------------------------
set.seed(20)
n <- 60L; p <- 8L
x <- matrix(round(rnorm(n * p), 2), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
x[sample(n * p, n * p / 3)] <- 0
time <- round(rexp(n, exp(0.6 * x[, 1] - 0.5 * x[, 2])) * 10) / 2 + 0.5   # ties
status <- rbinom(n, 1, 0.75)
y <- survival::Surv(time, status)
start <- pmax(0, time - round(runif(n, 0.5, 3), 1))
y2 <- survival::Surv(start, time, status)
w <- round(runif(n, 0.5, 2), 2)
off <- round(rnorm(n, sd = 0.3), 2)
strata <- rep(1:3, length.out = n)
xs <- Matrix::Matrix(x, sparse = TRUE)
z <- round(runif(n), 3)
foldid <- rep(1:4, length.out = n)
adj <- matrix(0, p, p); adj[cbind(1:(p - 1), 2:p)] <- 1; adj <- adj + t(adj)

fits <- list(
  lasso = function() velkan(x, y, nlambda = 10),
  enet_efron = function() velkan(x, y, alpha = 0.5, ties = "efron", nlambda = 10),
  weights_offset = function() velkan(x, y, weights = w, offset = off, nlambda = 10),
  strata = function() velkan(x, y, strata = strata, ties = "efron", nlambda = 10),
  start_stop = function() velkan(x, y2, weights = w, nlambda = 10),
  start_stop_efron = function() velkan(x, y2, ties = "efron", strata = strata, nlambda = 10),
  network = function() velkan(x, y, alpha = 0.5, network = adj, nlambda = 10),
  network_general = function() velkan(x, y, alpha = 0.4, network = adj, weights = w, nlambda = 10),
  sparse = function() velkan(xs, y, nlambda = 10),
  sparse_general = function() velkan(xs, y, weights = w, offset = off, ties = "efron", nlambda = 10),
  unstandardized = function() velkan(x, y, standardize = FALSE, nlambda = 10),
  limits = function() velkan(x, y, lower_limits = -0.2, upper_limits = 0.5, nlambda = 10),
  penalty_factor = function() velkan(x, y, penalty_factor = c(0, rep(1, p - 1)), nlambda = 10),
  running_sums = function() velkan(x, y, running_sums = TRUE, nlambda = 10),
  relax = function() velkan(x, y, relax = TRUE, nlambda = 10),
  cv = function() cv_velkan(x, y, foldid = foldid, nlambda = 10),
  cv_general = function() cv_velkan(x, y, foldid = foldid, weights = w, offset = off,
                                    ties = "efron", nlambda = 10),
  cv_strata = function() cv_velkan(x, y2, foldid = foldid, strata = strata, nlambda = 10),
  cv_sparse = function() cv_velkan(xs, y, foldid = foldid, nlambda = 10),
  cv_network = function() cv_velkan(x, y, foldid = foldid, alpha = 0.5, network = adj, nlambda = 10),
  cv_relax = function() cv_velkan(x, y, foldid = foldid, relax = TRUE, nlambda = 10),
  cv_C = function() cv_velkan(x, y, foldid = foldid, type_measure = "C", nlambda = 10),
  local = function() velkan_local(x, y, z = z, z0 = c(0.3, 0.7), bandwidth = 0.4, nlambda = 8),
  local_gaussian = function() velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.3,
                                           kernel = "gaussian", alpha = 0.5, nlambda = 8),
  local_general = function() velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4, weights = w,
                                          offset = off, strata = strata, nlambda = 8),
  local_network = function() velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4, alpha = 0.5,
                                          network = adj, nlambda = 8),
  local_sparse = function() velkan_local(xs, y, z = z, z0 = 0.5, bandwidth = 0.4, nlambda = 8),
  local_efron = function() velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4, ties = "efron",
                                        nlambda = 8),
  local_start_stop = function() velkan_local(x, y2, z = z, z0 = 0.5, bandwidth = 0.4, nlambda = 8),
  cv_local = function() cv_velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4, foldid = foldid,
                                        nlambda = 8),
  cv_local_general = function() cv_velkan_local(x, y, z = z, z0 = 0.5, bandwidth = 0.4,
                                                foldid = foldid, weights = w, network = adj,
                                                alpha = 0.5, nlambda = 8),
  cv_local_sparse = function() cv_velkan_local(xs, y, z = z, z0 = 0.5, bandwidth = 0.4,
                                               foldid = foldid, type_measure = "C", nlambda = 8),
  predict = function() {
    f <- velkan(x, y, weights = w, nlambda = 10)
    list(predict(f, x[1:5, ], s = f$lambda[c(2, 5)]), coef(f, s = f$lambda[4]))
  }
)
direct <- helpers$valid_calls()

run <- function(f) tryCatch(f(), error = function(e) structure(conditionMessage(e), class = "failed"))
fit_values <- lapply(fits, run)
direct_values <- lapply(names(direct), function(nm) run(function() helpers$call_entry(nm, direct[[nm]])))
names(direct_values) <- names(direct)
assign("native", native, envir = ns)
lockBinding("native", ns)

# ---- save or compare ---------------------------------------------------------
if (mode == "save") {
  saveRDS(list(fits = fit_values, direct = direct_values, recorded = recorded), file)
  cat(sprintf("saved %d fits, %d direct calls, %d recorded native calls of %d entry points to %s\n",
              length(fit_values), length(direct_values), length(recorded), length(counts), file))
  quit(status = 0)
}

# The largest absolute difference between the numbers of a and b (NA where
# their shapes differ).
numbers <- function(v) {
  if (is.numeric(v) || is.logical(v)) return(as.numeric(v))
  if (methods::is(v, "Matrix")) return(as.numeric(as.matrix(v)))
  if (is.list(v)) return(unlist(lapply(v, numbers), use.names = FALSE))
  numeric(0)
}
largest <- function(a, b) {
  na <- numbers(a); nb <- numbers(b)
  if (length(na) != length(nb)) return(NA_real_)
  d <- abs(na - nb)
  d[is.na(na) & is.na(nb)] <- 0
  if (length(d)) max(d) else NA_real_
}

ref <- readRDS(file)
rows <- list()
check <- function(kind, name, got, want) {
  same <- identical(got, want)
  rows[[length(rows) + 1L]] <<- data.frame(kind = kind, name = name, identical = same,
                                           largest = if (same) 0 else largest(got, want))
}
for (nm in union(names(ref$fits), names(fit_values)))
  check("fit", nm, fit_values[[nm]], ref$fits[[nm]])
for (nm in union(names(ref$direct), names(direct_values)))
  check("direct", nm, direct_values[[nm]], ref$direct[[nm]])
# Calls recorded before an internal entry point gained arguments are
# replayed with the values that ask for nothing new: glocalSC took its
# (start, stop] rows, ties and limits from 24 arguments on.
appended <- list(glocalSC = list(19L, list(integer(0), integer(0), 0L, numeric(0), numeric(0))))
upgraded <- function(name, args) {
  a <- appended[[name]]
  if (!is.null(a) && length(args) == a[[1L]]) c(args, a[[2L]]) else args
}
for (r in ref$recorded) {
  got <- run(function() do.call(native, c(list(r$name), upgraded(r$name, r$args))))
  check("replay", r$name, got, r$value)
}
res <- do.call(rbind, rows)
summary <- aggregate(cbind(calls = 1, identical = res$identical) ~ kind + name, data = res, FUN = sum)
summary <- summary[order(summary$kind, summary$name), ]
bad <- res[!res$identical, ]
print(summary, row.names = FALSE)
if (nrow(bad)) {
  cat("\nNot identical:\n")
  print(aggregate(largest ~ kind + name, data = bad, FUN = max, na.action = na.pass), row.names = FALSE)
}
cat(sprintf("\n%d of %d results identical\n", sum(res$identical), nrow(res)))
quit(status = if (nrow(bad)) 1L else 0L)
