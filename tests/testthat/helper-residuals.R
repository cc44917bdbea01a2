# Helpers of the tests of residuals, the proportional-hazards test and the
# survival standard errors: a small data set with tied times, weights,
# offsets, strata and (start, stop] rows, the table of the settings to try,
# and survival::coxph held at a level's coefficients as the oracle.

resid_data <- function(n = 120, seed = 3) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("v", 1:5)))
  # whole-number times: many tied events
  time <- round(stats::rexp(n, exp(0.6 * x[, 1] - 0.5 * x[, 2])) * 10) + 1
  status <- stats::rbinom(n, 1, 0.75)
  start <- pmax(0, time - sample(1:5, n, TRUE))
  start[1:40] <- 0
  strata <- rep(c("a", "b", "c"), length.out = n)
  # a covariate constant within one stratum
  x[strata == "b", 3] <- 0.5
  list(x = x, time = time, status = status, start = start,
       weights = stats::runif(n, 0.5, 2), offset = stats::rnorm(n, sd = 0.3),
       strata = strata)
}

# Every combination of the settings: ties, weights, offset, strata, (start, stop].
resid_cases <- function() {
  expand.grid(ties = c("breslow", "efron"), weights = c(FALSE, TRUE), offset = c(FALSE, TRUE),
              strata = c(FALSE, TRUE), counting = c(FALSE, TRUE), stringsAsFactors = FALSE)
}

resid_label <- function(case) {
  on <- c("weights", "offset", "strata", "counting")
  paste(c(case$ties, on[unlist(case[on])]), collapse = ", ")
}

# The velkan() fit of a case and the coxph() model held at its coefficients
# at the level `k` of the path, on the active covariates.
resid_fit <- function(d, case, k = 15) {
  y <- if (case$counting) survival::Surv(d$start, d$time, d$status)
       else survival::Surv(d$time, d$status)
  args <- list(d$x, y, ties = case$ties)
  for (a in c("weights", "offset", "strata")) if (case[[a]]) args[[a]] <- d[[a]]
  fit <- do.call(velkan, args)
  s <- fit$lambda[k]
  b <- coef(fit, s = s)[, 1]
  xa <- d$x[, b != 0, drop = FALSE]
  off <- d$offset
  st <- d$strata
  strata <- survival::strata
  form <- y ~ xa
  if (case$offset) form <- stats::update(form, . ~ . + offset(off))
  if (case$strata) form <- stats::update(form, . ~ . + strata(st))
  oracle <- survival::coxph(form, weights = if (case$weights) d$weights, ties = case$ties,
                            init = unname(b[b != 0]),
                            control = survival::coxph.control(iter.max = 0))
  list(fit = fit, s = s, beta = b, oracle = oracle, xa = xa)
}
