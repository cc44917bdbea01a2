# The local lasso path at one kernel centre against glmnet's cox family with
# the kernel weights as observation weights, on untied data:
#   VELKAN_LIB=<lib> Rscript bench/local-glmnet.R [N p]
# Both minimise the same function.  lodurmelC minimises
#   -l_w(beta)/N + lambda |beta|_1,
# l_w the kernel-weighted Breslow likelihood; glmnet scales its weights to
# sum 1, which turns the likelihood into l_w / W + const (W the sum of the
# kernel weights), and minimises -l_w/W + lambda_g |beta|_1.  Multiplying
# ours by N / W gives glmnet's with lambda_g = lambda N / W.
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(glmnet); library(survival) })
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")
args <- as.integer(commandArgs(trailingOnly = TRUE))
N <- if (length(args) >= 1) args[1] else 2000L
p <- if (length(args) >= 2) args[2] else 500L
set.seed(1)
x <- 0.6 * rnorm(N) + 0.8 * matrix(rnorm(N * p), N, p)
time <- rexp(N, exp(drop(x[, 1:10] %*% rep(c(0.4, -0.4), 5))))
g <- velkan_groups(time, rbinom(N, 1, 0.8))
x <- x[g$order, ]
time <- time[g$order]
kw <- exp(-x[, 1]^2 / 2)
W <- sum(kw)
wevent <- as.numeric(rowsum(kw * g$status, rep(seq_len(g$ngroup), g$nobs)))
lmax <- vk("max_loclambdaC", x, g$status, kw, wevent, N, g$nobs, g$nevent, g$gstart, g$ngroup,
           1, rep(1, p), N)
lambda <- lmax * exp(seq(log(0.99), log(0.02), length.out = 50))
# lodurmelC's coefficients, NA beyond the levels it reports.
local_path <- function(thresh) {
  fit <- vk("lodurmelC", x, g$status, 1, lambda, length(lambda), rep(1, p), kw, wevent, N,
            g$nobs, g$nevent, g$gstart, g$ngroup, p, N, thresh, 1e-12, 1000L)
  B <- as.matrix(fit$Beta)
  if (fit$nlambda < length(lambda)) B[, (fit$nlambda + 1):length(lambda)] <- NA
  B
}
objective <- function(B) apply(B, 2, function(b) {
  eta <- drop(x %*% b)
  S <- rev(cumsum(rev(kw * exp(eta))))[g$gstart]
  -(sum((kw * eta)[g$status == 1]) - sum(wevent * log(S))) / N
}) + lambda * colSums(abs(B))
runs <- list(
  "lodurmelC 1e-7" = function() local_path(1e-7),
  "lodurmelC 1e-9" = function() local_path(1e-9),
  "glmnet default" = function() as.matrix(glmnet(x, Surv(time, g$status), family = "cox",
                       weights = kw, lambda = lambda * N / W, standardize = FALSE)$beta),
  "glmnet 1e-9" = function() as.matrix(glmnet(x, Surv(time, g$status), family = "cox",
                    weights = kw, lambda = lambda * N / W, standardize = FALSE,
                    thresh = 1e-9)$beta))
glmnet.control(fdev = 0, devmax = 1)
reps <- 3
times <- matrix(NA, reps, length(runs), dimnames = list(NULL, names(runs)))
coefs <- list()
for (r in seq_len(reps)) for (k in sample(names(runs))) {
  times[r, k] <- system.time(B <- runs[[k]]())[["elapsed"]]
  coefs[[k]] <- B
}
glmnet.control(factory = TRUE)
F <- sapply(coefs, objective)
best <- apply(F, 1, min, na.rm = TRUE)
med <- apply(times, 2, median)
cat(sprintf("N = %d, p = %d, Gaussian kernel weights, 50 lasso levels\n", N, p))
for (k in names(runs))
  cat(sprintf("  %-15s %6.3f s  %5.2f x glmnet default  max excess %.1e  max |beta - glmnet 1e-9| %.1e\n",
              k, med[[k]], med[[k]] / med[["glmnet default"]], max((F[, k] - best) / abs(best), na.rm = TRUE),
              max(abs(coefs[[k]] - coefs[["glmnet 1e-9"]]), na.rm = TRUE)))
