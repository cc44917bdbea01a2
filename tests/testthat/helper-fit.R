# Helpers of the tests of velkan() and its methods: data as a user holds
# them, and survival::coxph at fixed coefficients as the oracle.

# The lung data of the survival package as a user holds them: complete
# cases, covariates on their own scale with column names, a Surv response.
lung_user <- function() {
  cols <- c("age", "sex", "ph.ecog", "ph.karno", "pat.karno", "meal.cal", "wt.loss")
  d <- survival::lung
  d <- d[stats::complete.cases(d[, c("time", "status", cols)]), ]
  status <- as.numeric(d$status == 2)
  list(x = as.matrix(d[, cols]), y = survival::Surv(d$time, status),
       time = d$time, status = status)
}

# A Cox model with Breslow ties held at the coefficients beta (no iteration).
coxph_at <- function(x, y, beta) {
  survival::coxph(y ~ x, ties = "breslow", init = as.numeric(beta),
                  control = survival::coxph.control(iter.max = 0))
}

# Its survival curves for the rows of newx.
coxph_curves <- function(x, y, beta, newx) {
  survival::survfit(coxph_at(x, y, beta), newdata = data.frame(x = I(newx)))
}

# A bound on the distance between two approximate minimisers b1, b2 of the
# lasso objective -l(b)/n + lambda |b|_1 on the native data d: with mu the
# smallest curvature of -l/n near them, |b1 - b2| <= (|g1| + |g2|) / mu for
# the smallest subgradients g1, g2 (their optimality gaps); twice that.
lasso_distance_bound <- function(d, b1, b2, lambda, x, y) {
  v <- vapply(list(b1, b2), function(b) kkt_violation(d, b, lambda, 1) * lambda, 0)
  covariance <- coxph_at(x, y, b1)$var     # the inverse of the curvature of -l
  mu <- 1 / (d$N * max(eigen(covariance, symmetric = TRUE, only.values = TRUE)$values))
  2 * sqrt(d$p) * sum(v) / mu
}
