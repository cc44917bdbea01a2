# Demo of the whole-sample path fits (sourced by tools/demo.R, which provides
# xs, g, N, p, alpha, lmax and vk).

show_levels <- function(fit, lambda, at) {
  for (m in at[at <= fit$nlambda])
    cat(sprintf("  %2d  lambda %.5f  non-zero %d  log-lik %.4f\n", m, lambda[m],
                sum(fit$Beta[, m] != 0), fit$ll[m]))
}

# 4. An elastic-net path from the largest level down to 5% of it.
nl <- 30L
lambda <- lmax * exp(seq(0, log(0.05), length.out = nl))
fit <- vk("durmelC", xs, g$status, alpha, lambda, nl, rep(1, p), N, g$nobs, g$nevent,
          g$gstart, g$ngroup, p, N, 1e-10, 1000L, 0L)
cat(sprintf("\nElastic-net path (alpha = %.1f): %d of %d levels\n", alpha, fit$nlambda, nl))
show_levels(fit, lambda, c(1, 5, 10, 20, 30))
last <- fit$Beta[, fit$nlambda]
names(last) <- colnames(xs)
cat("  coefficients at the last level:\n")
print(round(last, 4))

# 5. A network path: covariates joined where their absolute correlation
# exceeds 0.3, with the correlation as the edge weight.
r <- abs(cor(xs))
adj <- ifelse(r > 0.3, r, 0)
diag(adj) <- 0
net <- vk("OmegaC", adj, rep(1L, p))
loc <- net$loc + 1L
storage.mode(loc) <- "double"
cat(sprintf("\nNetwork: %d edges among %d covariates (|correlation| > 0.3)\n",
            sum(net$nadj) / 2, p))
nfit <- vk("velkanC", xs, g$status, alpha, lambda, nl, rep(1, p), net$Omega, loc, net$nadj,
           N, g$nobs, g$nevent, g$gstart, g$ngroup, p, N, 1e-10, 1000L, 0L)
cat(sprintf("Network path (alpha = %.1f): %d of %d levels\n", alpha, nfit$nlambda, nl))
show_levels(nfit, lambda, c(1, 10, 20, 30))
