# Survival data with everything coxph's likelihood generalises: case
# weights, an offset, strata, (start, stop] rows and tied times.  `use`
# chooses the pieces: "weights", "offset", "strata", "start", "efron".
general_fixture <- function(n = 150, p = 4, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("x", seq_len(p))))
  stop <- ceiling(rexp(n, 0.2 * exp(0.5 * x[, 1] - 0.3 * x[, 2])) * 3) + 1
  list(x = x, stop = stop, start = pmax(0, stop - ceiling(runif(n, 1, 8))),
       status = rbinom(n, 1, 0.7), weights = runif(n, 0.2, 2),
       offset = rnorm(n, sd = 0.3), strata = sample(1:3, n, TRUE))
}

# The data list of the fits, with the chosen pieces filled in by hand.
general_data <- function(f, use) {
  d <- Velkan:::prepare_data(f$x, survival::Surv(f$stop, f$status))
  if ("weights" %in% use) d$weights <- f$weights
  if ("offset" %in% use) d$offset <- f$offset
  if ("strata" %in% use) d$strata <- f$strata
  if ("start" %in% use) d$start <- f$start
  d$ties <- if ("efron" %in% use) "efron" else "breslow"
  d
}

# coxph on the same data and pieces, held at beta (iter.max = 0) or fitted.
general_coxph <- function(f, use, beta = NULL) {
  df <- data.frame(start = f$start, stop = f$stop, status = f$status, h = f$strata,
                   o = f$offset)
  df$x <- f$x
  form <- if ("start" %in% use) "survival::Surv(start, stop, status) ~ x"
          else "survival::Surv(stop, status) ~ x"
  if ("strata" %in% use) form <- paste(form, "+ strata(h)")
  if ("offset" %in% use) form <- paste(form, "+ offset(o)")
  # coxph finds strata() terms by name
  env <- list2env(list(strata = survival::strata))
  args <- list(stats::as.formula(form, env = env), data = df,
               weights = if ("weights" %in% use) f$weights,
               ties = if ("efron" %in% use) "efron" else "breslow")
  if (!is.null(beta))
    args <- c(args, list(init = beta, control = survival::coxph.control(iter.max = 0)))
  else args <- c(args, list(control = survival::coxph.control(eps = 1e-10, iter.max = 100)))
  do.call(survival::coxph, args)
}

# The gradient of the weighted log partial likelihood at beta, from coxph,
# and the largest violation of the lasso's optimality conditions for
# -l/W + lambda |b|_1.
general_kkt <- function(f, use, beta, lambda) {
  cf <- general_coxph(f, use, beta)
  w <- if ("weights" %in% use) f$weights else rep(1, nrow(f$x))
  g <- colSums(w * residuals(cf, "score")) / sum(w)
  max(ifelse(beta != 0, abs(g - lambda * sign(beta)), pmax(abs(g) - lambda, 0)))
}

# A bound on the distance between two near-minimisers of the lasso
# objective from their optimality gaps and the smallest curvature of -l/W.
general_distance_bound <- function(f, use, b1, b2, lambda) {
  v <- general_kkt(f, use, b1, lambda) + general_kkt(f, use, b2, lambda)
  w <- if ("weights" %in% use) f$weights else rep(1, nrow(f$x))
  cf <- general_coxph(f, use, b1)
  mu <- 1 / (sum(w) * max(eigen(cf$naive.var %||% cf$var, symmetric = TRUE,
                                 only.values = TRUE)$values))
  2 * sqrt(length(b1)) * v / mu
}

`%||%` <- function(a, b) if (is.null(a)) b else a
