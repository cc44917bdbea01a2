# Local (kernel-weighted) elastic-net path at one kernel centre: Gaussian
# weights in standardised age around the mean age.  Sourced by tools/demo.R
# with xs, g, N, p, alpha and vk in scope.
kw <- exp(-xs[, "age"]^2 / 2)
wevent <- as.numeric(rowsum(kw * g$status, rep(seq_len(g$ngroup), g$nobs)))
lmax <- vk("max_loclambdaC", xs, g$status, kw, wevent, N, g$nobs, g$nevent, g$gstart,
           g$ngroup, alpha, rep(1, p), N)
lambda <- lmax * exp(seq(log(1.01), log(0.02), length.out = 20))
fit <- vk("lodurmelC", xs, g$status, alpha, lambda, length(lambda), rep(1, p), kw, wevent, N,
          g$nobs, g$nevent, g$gstart, g$ngroup, p, N, 1e-10, 1e-12, 100L)
cat(sprintf("\nLocal elastic-net path at mean age (Gaussian kernel, alpha = %.1f): flag %d, %d levels\n",
            alpha, fit$flag, fit$nlambda))
cat("   lambda  non-zero  local log partial likelihood\n")
for (i in unique(round(seq(1, fit$nlambda, length.out = 5))))
  cat(sprintf("  %.5f  %8d  %12.4f\n", lambda[i], fit$nzero[i], fit$ll[i]))
