# Velkan demo: penalized Cox regression on the lung data of the survival
# package, through the package's native entry points.
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival) })
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")

vars <- c("age", "sex", "ph.ecog", "ph.karno", "pat.karno", "meal.cal", "wt.loss")
d <- lung[complete.cases(lung[, c("time", "status", vars)]), ]
x <- scale(as.matrix(d[, vars]))
status <- as.numeric(d$status == 2)
g <- velkan_groups(d$time, status)
xs <- x[g$order, , drop = FALSE]
N <- nrow(xs); p <- ncol(xs)
cat(sprintf("lung: %d patients, %d events, %d covariates, %d distinct times\n\n",
            N, sum(status), p, g$ngroup))

# 1. The Breslow log partial likelihood at a coefficient vector, both modes.
beta <- c(0.1, -0.3, 0.4, 0, 0.1, 0, -0.1)
eta <- drop(xs %*% beta)
ll2 <- vk("pletaCm", eta, exp(eta), g$nobs, g$nevent, g$gstart, g$ngroup, 0L, 0L)
ll1 <- vk("pletaCm", eta, exp(eta), g$nobs, g$nevent, g$gstart, g$ngroup, 1L, 0L)
ref <- coxph(Surv(d$time, status) ~ x, ties = "breslow", init = beta,
             control = coxph.control(iter.max = 0))$loglik[1]
cat("Log partial likelihood at a fixed beta\n")
cat(sprintf("  two-pass    %.10f\n  running-sum %.10f\n  coxph       %.10f\n\n", ll2, ll1, ref))

# 2. The largest useful penalty level of an elastic-net path.
alpha <- 0.5
lmax <- vk("max_lambdaC", xs, g$status, N, g$nobs, g$nevent, g$gstart, g$ngroup,
           alpha, rep(1, p), N)
cat(sprintf("Largest penalty level (alpha = %.1f): %.6f\n", alpha, lmax))

# 3. The fits, one script per family of fits.
for (part in c("tools/demo-paths.R", "tools/demo-local.R"))
  if (file.exists(part)) source(part, local = TRUE)
