# Simulation: do the bands of survfit() cover the true survival curve of a
# patient at their nominal level?  Data of N patients with p independent
# standard normal covariates, three of them with effects (0.8, -0.6, 0.4),
# exponential event times of baseline rate 0.1 and exponential censoring
# (about 30 %).  The lasso is fitted and its level chosen by 5-fold
# cross-validation (lambda_min); for one patient z0 the true curve
# exp(-0.1 t exp(z0' beta)) is compared at the times where it is 0.8, 0.5
# and 0.3 with three 95 % bands:
#   boot      percentile bands of B refits on resampled patients, at the
#             level chosen on all the data (survfit(bootstrap = B));
#   boot_cv   the same, each resample choosing its own level by
#             cross-validation (survfit(cv, bootstrap = B, bootstrap_cv = TRUE));
#   model     the model-based limits of se.fit = TRUE (the Cox model on the
#             selected covariates, held at the lasso's coefficients);
#   relaxed   the model-based limits of the relaxed fit with gamma = 0 (the
#             unpenalised Cox refit of the covariates selected at the
#             cross-validated level of a relaxed cross-validation).
# (Basic bootstrap limits, 2 H - the percentiles of the resampled H on the
# cumulative hazard, covered no better than the percentile ones in a run of
# this simulation: 0.84, 0.92, 0.92 at S = 0.3, 0.5, 0.8.)
# Each replicate runs its resamples sequentially; the replicates run on
# forked workers.  Writes the coverage, mean width and mean bias of the
# estimate at each time, with the simulation's standard error of the
# coverage, to bench/survfit-bands.csv, and the figure bench/survfit-bands.png.
#   Rscript bench/survfit-bands.R [replicates] [B] [N] [p] [cores]
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival) })
args <- as.integer(commandArgs(TRUE))
R <- if (length(args) >= 1) args[1] else 200L
B <- if (length(args) >= 2) args[2] else 200L
N <- if (length(args) >= 3) args[3] else 200L
p <- if (length(args) >= 4) args[4] else 10L
cores <- if (length(args) >= 5) args[5] else 8L

beta <- c(0.8, -0.6, 0.4, rep(0, p - 3))
z0 <- c(0.5, -0.5, 0.5, rep(0, p - 3))
rate0 <- 0.1
risk0 <- exp(sum(z0 * beta))
target <- c(0.8, 0.5, 0.3)
tt <- -log(target) / (rate0 * risk0)        # the times where S(t | z0) is the target

one <- function(r) {
  set.seed(1000 + r)
  x <- matrix(rnorm(N * p), N, p, dimnames = list(NULL, paste0("x", 1:p)))
  ev <- rexp(N, rate0 * exp(drop(x %*% beta)))
  cens <- rexp(N, 0.04)
  y <- Surv(pmin(ev, cens), as.numeric(ev <= cens))
  cv <- cv_velkan(x, y, nfolds = 5, nlambda = 50)
  nz <- matrix(z0, 1, dimnames = list(NULL, colnames(x)))
  at <- function(sf, what) {
    k <- findInterval(tt, sf$time)
    v <- c(1, sf[[what]])[k + 1L]
    v
  }
  out <- list()
  sf <- survfit(cv, s = "lambda_min", newx = nz, bootstrap = B)
  out$boot <- cbind(at(sf, "lower"), at(sf, "upper"))
  sfc <- survfit(cv, s = "lambda_min", newx = nz, bootstrap = B, bootstrap_cv = TRUE)
  out$boot_cv <- cbind(at(sfc, "lower"), at(sfc, "upper"))
  rcv <- cv_velkan(x, y, nfolds = 5, nlambda = 50, relax = TRUE, gamma = c(0, 0.5, 1),
                   foldid = cv$foldid)
  sr <- survfit(rcv, s = "lambda_min", gamma = 0, newx = nz, se.fit = TRUE)
  out$relaxed <- cbind(at(sr, "lower"), at(sr, "upper"))
  sm <- survfit(cv, s = "lambda_min", newx = nz, se.fit = TRUE)
  out$model <- cbind(at(sm, "lower"), at(sm, "upper"))
  est <- list(lasso = at(sf, "surv"), relaxed = at(sr, "surv"))
  do.call(rbind, lapply(names(out), function(m)
    data.frame(rep = r, method = m, target = target,
               estimate = est[[if (m == "relaxed") "relaxed" else "lasso"]], lower = out[[m]][, 1],
               upper = out[[m]][, 2],
               covered = out[[m]][, 1] <= target & target <= out[[m]][, 2])))
}

elapsed <- system.time(res <- do.call(rbind, parallel::mclapply(seq_len(R), one,
                                                                   mc.cores = cores)))
tab <- aggregate(cbind(covered, width = upper - lower, bias = estimate - target) ~ method + target,
                 data = res, FUN = mean)
tab$mc_se <- sqrt(tab$covered * (1 - tab$covered) / R)
utils::write.csv(tab, "bench/survfit-bands.csv", row.names = FALSE)
cat(sprintf("%d replicates, B = %d, N = %d, p = %d: %.0f s\n", R, B, N, p, elapsed[["elapsed"]]))
print(tab, digits = 3, row.names = FALSE)

grDevices::png("bench/survfit-bands.png", width = 720, height = 480)
methods <- c("boot", "boot_cv", "model", "relaxed")
cols <- c(boot = "#1b9e77", boot_cv = "#d95f02", model = "#7570b3", relaxed = "#e7298a")
plot(NA, xlim = c(0.5, 3.5), ylim = c(0.7, 1), xaxt = "n", xlab = "true S(t | z0)",
     ylab = "coverage of the true curve", main = sprintf(
       "Pointwise coverage of 95%% bands (%d replicates, B = %d, N = %d, p = %d)", R, B, N, p))
axis(1, at = 1:3, labels = target)
abline(h = 0.95, lty = 2)
for (m in seq_along(methods)) {
  k <- tab[tab$method == methods[m], ]
  k <- k[match(target, k$target), ]
  xx <- seq_along(target) + (m - 2.5) * 0.14
  points(xx, k$covered, pch = 19, col = cols[m])
  suppressWarnings(arrows(xx, k$covered - 2 * k$mc_se, xx, k$covered + 2 * k$mc_se, angle = 90, code = 3,
         length = 0.03, col = cols[m]))
}
legend("bottomleft", c("bootstrap, at the chosen level", "bootstrap, level chosen again",
                       "model-based (se.fit), lasso coefficients",
                       "model-based (se.fit), relaxed refit"),
       col = cols, pch = 19, bty = "n", cex = 0.85)
invisible(grDevices::dev.off())
