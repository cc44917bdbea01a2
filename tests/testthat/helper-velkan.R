# Shared helpers of the test suite.

# Calls the entry point of a native function by its name.
vk <- function(name, ...) .Call(paste0("Velkan_", name), ..., PACKAGE = "Velkan")

# A survival data set in the time-group layout: the rows of x sorted by
# time, the event indicator, and the groups.
surv_data <- function(time, status, x) {
  g <- Velkan::velkan_groups(time, status)
  x <- as.matrix(x)[g$order, , drop = FALSE]
  storage.mode(x) <- "double"
  c(list(x = x, time = as.numeric(time)[g$order], N = nrow(x), p = ncol(x)), g)
}

# The rows of a time-group data set with the given indices (of the sorted
# order), regrouped.
subset_data <- function(d, keep) {
  surv_data(d$time[keep], d$status[keep], d$x[keep, , drop = FALSE])
}

# The lung data of the survival package (complete cases, several tied event
# times), with standardised numeric covariates.
lung_data <- function() {
  d <- survival::lung
  d <- d[stats::complete.cases(d[, c("time", "status", "age", "sex", "ph.ecog",
                                      "ph.karno", "pat.karno", "meal.cal", "wt.loss")]), ]
  x <- scale(as.matrix(d[, c("age", "sex", "ph.ecog", "ph.karno", "pat.karno",
                             "meal.cal", "wt.loss")]))
  surv_data(d$time, as.numeric(d$status == 2), x)
}

# Simulated data with p > N and tied times.
sim_data <- function(N = 60, p = 100, seed = 1, nonzero = 5) {
  set.seed(seed)
  x <- matrix(rnorm(N * p), N, p)
  beta <- c(rep(0.8, nonzero), rep(0, p - nonzero))
  time <- ceiling(10 * rexp(N, exp(drop(x %*% beta))) * 5)
  status <- rbinom(N, 1, 0.75)
  surv_data(time, status, x)
}

# Breslow log partial likelihood from survival::coxph at a fixed beta.
coxph_loglik <- function(d, beta, weights = NULL) {
  fit <- survival::coxph(survival::Surv(d$time, d$status) ~ d$x, ties = "breslow",
                         init = beta, weights = weights,
                         control = survival::coxph.control(iter.max = 0))
  fit$loglik[1]
}

# The log partial likelihood of the package at eta, in the given mode.
pleta <- function(d, eta, ifast = 0L, itwo = 0L) {
  vk("pletaCm", as.numeric(eta), exp(as.numeric(eta)), d$nobs, d$nevent, d$gstart,
     d$ngroup, as.integer(ifast), as.integer(itwo))
}

# Processors that threads may use (1 in a build without OpenMP).
vk_threads_available <- function() .Call("Velkan_threads_available", PACKAGE = "Velkan")
