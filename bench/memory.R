# Peak resident memory of a path fit beyond its input, at N = p = 10000:
#   VELKAN_LIB=<lib> Rscript bench/memory.R [N p nlambda]
# The peak is reset (Linux: /proc/self/clear_refs) once x is built, so the
# report is what the fit adds to the process at its worst.
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Velkan))
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
mode_cv <- identical(commandArgs(trailingOnly = TRUE)[1], "cv")
args <- as.numeric(commandArgs(trailingOnly = TRUE)[-seq_len(mode_cv)])
N <- if (length(args) >= 1) args[1] else 10000
p <- if (length(args) >= 2) args[2] else 10000
nl <- if (length(args) >= 3) args[3] else 10
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}
if (!mode_cv) {
set.seed(1)
x <- matrix(rnorm(N * p), N, p)
time <- rexp(N, exp(drop(x[, 1:10] %*% rep(c(0.4, -0.4), 5))))
g <- velkan_groups(time, rbinom(N, 1, 0.8))
x <- x[g$order, ]
lmax <- vk("max_lambdaC", x, g$status, N, g$nobs, g$nevent, g$gstart, g$ngroup, 1, rep(1, p), N)
lambda <- lmax * exp(seq(0, log(0.3), length.out = nl))
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
base <- status_kb("VmRSS")
t <- system.time(fit <- vk("durmelC", x, g$status, 1, lambda, as.integer(nl), rep(1, p), N, g$nobs,
                           g$nevent, g$gstart, g$ngroup, p, N, 1e-7, 10000L, 0L))
peak <- status_kb("VmHWM")
xmb <- 8 * N * p / 2^20
cat(sprintf("N %d, p %d, %d levels (%.1f s): x is %.0f MB; the fit's peak adds %.0f MB (%.2f x the size of x), the result %.1f MB\n",
            N, p, nl, t[["elapsed"]], xmb, (peak - base) / 1024, (peak - base) / 1024 / xmb,
            as.numeric(object.size(fit)) / 2^20))

# The same path through velkan() itself, on x with column names (as a user's
# data have them) and in the order of the data: checks, standardisation,
# sorting and the result included.  Beyond x it may hold one x-sized block,
# the sorted standardised copy that the path reads.
colnames(x) <- paste0("g", seq_len(p))
y <- survival::Surv(time[g$order], g$status)
lambda_std <- velkan(x, y, nlambda = 1)$lambda * exp(seq(0, log(0.3), length.out = nl))
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
base <- status_kb("VmRSS")
t <- system.time(vfit <- velkan(x, y, lambda = lambda_std, thresh = 1e-7))
peak <- status_kb("VmHWM")
cat(sprintf("velkan(): %d levels (%.1f s); the call's peak adds %.0f MB (%.2f x the size of x), the result %.1f MB beyond x\n",
            nl, t[["elapsed"]], (peak - base) / 1024, (peak - base) / 1024 / xmb,
            as.numeric(object.size(unclass(vfit)[names(vfit) != "x"])) / 2^20))
}

# ---------------------------------------------------------------------------
# Cross-validation: 10-fold cv_velkan() on an x of N x p (default 20000 x
# 1000, 153 MB), sequentially in this process and under plan(multisession)
# with 4 workers, whose own peaks are read after the call (each worker's
# peak is reset, like this process's, once it has loaded the package):
#   VELKAN_LIB=<lib> Rscript bench/memory.R cv [N p nlambda workers]
# The peaks are reported beyond x (in this process: beyond the data; in a
# worker: beyond the worker's state before the call) in units of x.
if (mode_cv) {
  N <- if (length(args) >= 1) args[1] else 20000
  p <- if (length(args) >= 2) args[2] else 1000
  nl <- if (length(args) >= 3) args[3] else 20
  workers <- if (length(args) >= 4) args[4] else 4
  set.seed(1)
  x <- matrix(rnorm(N * p), N, p)
  colnames(x) <- paste0("g", seq_len(p))
  y <- survival::Surv(rexp(N, exp(drop(x[, 1:10] %*% rep(c(0.4, -0.4), 5)))),
                      rbinom(N, 1, 0.8))
  foldid <- rep_len(1:10, N)
  xmb <- 8 * N * p / 2^20
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  base <- status_kb("VmRSS")
  t <- system.time(cv <- cv_velkan(x, y, foldid = foldid, nlambda = nl))
  peak <- status_kb("VmHWM")
  cat(sprintf("cv_velkan(): N %d, p %d, 10 folds, %d levels, x is %.0f MB; sequential (%.1f s): the call's peak adds %.0f MB (%.2f x the size of x)\n",
              N, p, nl, xmb, t[["elapsed"]], (peak - base) / 1024, (peak - base) / 1024 / xmb))
  suppressPackageStartupMessages(library(future))
  plan(multisession, workers = workers)
  # every worker loads the package, then resets its peak
  reset <- function() {
    invisible(loadNamespace("Velkan"))
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    Sys.sleep(1)
    c(pid = Sys.getpid(), rss = status_kb("VmRSS"))
  }
  peaks <- function() {
    Sys.sleep(1)
    c(pid = Sys.getpid(), hwm = status_kb("VmHWM"))
  }
  on_all <- function(f) {
    fs <- lapply(seq_len(workers), function(i) future(f(), globals = list(f = f, status_kb = status_kb)))
    do.call(rbind, lapply(fs, value))
  }
  before <- on_all(reset)
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  base <- status_kb("VmRSS")
  t <- system.time(cv <- cv_velkan(x, y, foldid = foldid, nlambda = nl))
  peak <- status_kb("VmHWM")
  after <- on_all(peaks)
  m <- merge(as.data.frame(before), as.data.frame(after), by = "pid")
  cat(sprintf("multisession(%d) (%.1f s): this process's peak adds %.0f MB (%.2f x); the workers' peaks add %s MB (%s x the size of x)\n",
              workers, t[["elapsed"]], (peak - base) / 1024, (peak - base) / 1024 / xmb,
              paste(sprintf("%.0f", (m$hwm - m$rss) / 1024), collapse = ", "),
              paste(sprintf("%.2f", (m$hwm - m$rss) / 1024 / xmb), collapse = ", ")))
  plan(sequential)
}
