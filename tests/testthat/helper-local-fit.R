# Helpers of the tests of velkan_local() and cv_velkan_local().

# Simulated data whose first covariate's effect changes sign along z
# (coefficient `slope` * z, z uniform on [-1, 1]); the second has a constant
# effect, the others none.  Times are rounded, so there are ties.
local_sim <- function(n = 300, p = 5, slope = 1.5, seed = 1) {
  set.seed(seed)
  z <- runif(n, -1, 1)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  eta <- slope * z * x[, 1] + 0.5 * x[, 2]
  time <- rexp(n, exp(eta))
  cens <- rexp(n, 0.3)
  list(x = x, z = z, time = round(pmin(time, cens), 2), status = as.numeric(time <= cens),
       y = survival::Surv(round(pmin(time, cens), 2), as.numeric(time <= cens)))
}

# x standardised as the fits do: centred, divided by the standard deviation
# with divisor n.
standardise <- function(x) {
  m <- colMeans(x)
  s <- sqrt(colMeans(sweep(x, 2, m)^2))
  list(x = sweep(sweep(x, 2, m), 2, s, "/"), sd = s)
}

# One centre's data built by hand from the rows `rows`: kernel weights, the
# rows of weight 0 and the rows censored before the first event of positive
# weight left out, the rest sorted into time groups, the weights scaled to
# sum to the number of rows kept.  `rows` gives the kept rows in the order
# of the groups.
hand_centre <- function(xs, time, status, z, z0, h, kernel, rows = seq_along(z)) {
  w <- kernel_weights(z[rows], z0, h, kernel)
  keep <- rows[w > 0]
  w <- w[w > 0]
  d <- surv_data(time[keep], status[keep], xs[keep, , drop = FALSE])
  w <- w[d$order]
  keep <- keep[d$order]
  later <- which(d$time >= d$time[match(1, d$status)])
  d <- subset_data(d, later)
  w <- w[later]
  list(d = d, kw = w * d$N / sum(w), rows = keep[later])
}
