# The tables of a selected Cox model as a paper reports it: hazard ratios,
# 95% intervals and p-values of the cross-validated lasso's model by
# multi-sample splitting and by the de-biased lasso, next to the naive
# coxph refit of the selected covariates on the same data; and selective
# inference at a fixed level next to selectiveInference::fixedLassoInf().
#
# 1. pbc, the README's first example: the 10 laboratory covariates on their
#    own scales, death as the event (a transplant censors); the lasso at
#    lambda_1se of a 10-fold cross-validation.
# 2. A wide simulated set: N = 300, p = 500 independent standard normal
#    covariates, five effects (0.8, -0.8, 0.6, -0.6, 0.5), exponential
#    event and censoring times; which of the true and the null covariates
#    each method calls significant at 0.05.
# 3. Selective inference at a level fixed in advance (s = 0.05 on pbc,
#    0.1 on the wide set), against fixedLassoInf(family = "cox") on the same
#    inputs: the fits are refitted with thresh = 1e-13; fixedLassoInf takes
#    the unnormalised level N * s and the x the lasso saw (x / sd for a
#    standardised fit, with coefficients beta * sd), reports one-sided
#    p-values (in the direction of the selected sign; two-sided is
#    2 min(pv, 1 - pv)) and uses Efron's ties, so the pbc fit uses them too.
#
#   Rscript bench/inference-report.R [B]      (uses VELKAN_LIB if set; B = 50 splits)
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(Velkan); library(survival) })
args <- as.integer(commandArgs(TRUE))
B <- if (length(args) >= 1) args[1] else 50L
options(width = 160)

fmt_hr <- function(est, lo, hi) {
  f <- function(v) ifelse(is.na(v), "", ifelse(is.finite(v), formatC(v, digits = 4, format = "fg",
                                                                      flag = "#"), "Inf"))
  ifelse(is.na(est), ifelse(is.na(lo), "", "never selected"),
         sprintf("%s (%s, %s)", f(exp(est)), f(exp(lo)), f(exp(hi))))
}
fmt_p <- function(p) ifelse(is.na(p), "", format.pval(signif(p, 2), digits = 2, eps = 1e-10))

# The naive refit: coxph on the selected covariates of the same data, the
# fit's ties, its Wald intervals and p-values.
naive_refit <- function(x, y, selected, ties) {
  xs <- x[, selected, drop = FALSE]
  cf <- coxph(y ~ xs, ties = ties)
  sm <- summary(cf, conf.int = 0.95)$coefficients
  data.frame(term = selected, estimate = sm[, "coef"],
             conf.low = sm[, "coef"] - qnorm(0.975) * sm[, "se(coef)"],
             conf.high = sm[, "coef"] + qnorm(0.975) * sm[, "se(coef)"],
             p.value = sm[, "Pr(>|z|)"], row.names = NULL)
}

# One row per covariate: the lasso's hazard ratio, then each method's
# hazard ratio (interval) and p-value.
side_by_side <- function(cv, x, y, B, ties = "breslow") {
  b <- coef(cv, s = "lambda_1se")[, 1]
  selected <- names(b)[b != 0]
  naive <- naive_refit(x, y, selected, ties)
  t0 <- proc.time()[["elapsed"]]
  split <- confint(cv, method = "split", B = B)
  t_split <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  deb <- confint(cv, method = "debiased")
  t_deb <- proc.time()[["elapsed"]] - t0
  nv <- naive[match(colnames(x), naive$term), ]
  tab <- data.frame(
    covariate = colnames(x),
    lasso_HR = ifelse(b != 0, formatC(exp(b), digits = 4, format = "fg", flag = "#"), "."),
    naive_HR_CI = fmt_hr(nv$estimate, nv$conf.low, nv$conf.high), naive_p = fmt_p(nv$p.value),
    split_HR_CI = fmt_hr(split$estimate, split$conf.low, split$conf.high),
    split_p = fmt_p(split$p.value), split_sel = split$selected,
    debiased_HR_CI = fmt_hr(deb$estimate, deb$conf.low, deb$conf.high),
    debiased_p = fmt_p(deb$p.value), row.names = NULL, check.names = FALSE)
  list(table = tab, naive = naive, split = split, debiased = deb, selected = selected,
       times = c(split = t_split, debiased = t_deb))
}

# Selective inference at the fixed level s, Velkan against fixedLassoInf.
selective_side_by_side <- function(x, y, s, standardize, ties) {
  fit <- velkan(x, y, standardize = standardize, thresh = 1e-13, ties = ties,
                lambda = exp(seq(log(0.5), log(s), length.out = 30)))
  sel <- confint(fit, s = s, method = "selective")
  raw <- Velkan:::infer_selective(fit, s = s)
  b <- as.numeric(coef(fit, s = s)[, 1])
  active <- which(b != 0)
  d <- if (standardize) as.numeric(fit$scale) else rep(1, ncol(x))
  xo <- sweep(x, 2L, d, "/")
  n <- nrow(x)
  orc <- suppressWarnings(selectiveInference::fixedLassoInf(
    xo, y[, 1], b * d, n * s, family = "cox", status = y[, 2], alpha = 0.05))
  oci <- orc$ci / d[active]
  tab <- data.frame(
    covariate = colnames(x)[active],
    velkan_HR_CI = fmt_hr(sel$estimate, sel$conf.low, sel$conf.high),
    fixedLassoInf_CI = fmt_hr(sel$estimate, oci[, 1], oci[, 2]),
    velkan_p = fmt_p(sel$p.value), fixedLassoInf_p2 = fmt_p(2 * pmin(orc$pv, 1 - orc$pv)),
    velkan_p1 = fmt_p(attr(raw, "p_one_sided")), fixedLassoInf_pv = fmt_p(orc$pv),
    row.names = NULL)
  # differences on the log-hazard scale, in units of the standard error;
  # fixedLassoInf's grid search widens each end by up to about 0.02 sd
  se <- sel$std.error
  fin <- is.finite(sel$conf.low) & is.finite(oci[, 1])
  fin_hi <- is.finite(sel$conf.high) & is.finite(oci[, 2])
  diffs <- c(p_two_sided = max(abs(sel$p.value - 2 * pmin(orc$pv, 1 - orc$pv))),
             p_one_sided = max(abs(attr(raw, "p_one_sided") - orc$pv)),
             low_end_in_se = max(c(0, abs(sel$conf.low - oci[, 1])[fin] / se[fin])),
             high_end_in_se = max(c(0, abs(sel$conf.high - oci[, 2])[fin_hi] / se[fin_hi])),
             infinite_ends_differ = sum(is.finite(sel$conf.low) != is.finite(oci[, 1])) +
               sum(is.finite(sel$conf.high) != is.finite(oci[, 2])))
  list(table = tab, diffs = diffs, nactive = length(active))
}

have_si <- requireNamespace("selectiveInference", quietly = TRUE)

## 1. pbc
d <- na.omit(pbc[, c("time", "status", "age", "edema", "bili", "albumin",
                     "protime", "copper", "ast", "chol", "trig", "platelet")])
x <- as.matrix(d[, -(1:2)])
y <- Surv(d$time, d$status == 2)
set.seed(1)
cv <- cv_velkan(x, y)
set.seed(2)
pb <- side_by_side(cv, x, y, B)
cat(sprintf("\n== pbc: N = %d, %d events; lasso at lambda_1se = %.4g selects %s\n",
            nrow(x), sum(y[, 2]), cv$lambda_1se, paste(pb$selected, collapse = ", ")))
cat(sprintf("   hazard ratio (95%% interval) and p-value; split: B = %d, FWER-adjusted p, simultaneous intervals (%.1f s); de-biased: per covariate (%.1f s)\n",
            B, pb$times[["split"]], pb$times[["debiased"]]))
print(pb$table, right = FALSE)

## 2. the wide simulated set
set.seed(28)
N <- 300
p <- 500
beta <- c(0.8, -0.8, 0.6, -0.6, 0.5, rep(0, p - 5))
xw <- matrix(rnorm(N * p), N, p, dimnames = list(NULL, paste0("x", seq_len(p))))
tt <- rexp(N, exp(drop(xw %*% beta)) * 0.1)
cc <- rexp(N, 0.05)
yw <- Surv(pmin(tt, cc), as.numeric(tt <= cc))
cvw <- cv_velkan(xw, yw, standardize = FALSE)
set.seed(3)
wd <- side_by_side(cvw, xw, yw, B)
true <- colnames(xw)[1:5]
cat(sprintf("\n== wide: N = %d, p = %d, %d events; true effects %s; lasso at lambda_1se = %.4g selects %d (%d true)\n",
            N, p, sum(yw[, 2]), paste(true, collapse = ", "), cvw$lambda_1se,
            length(wd$selected), sum(wd$selected %in% true)))
cat(sprintf("   split: B = %d (%.1f s); de-biased (%.1f s)\n", B, wd$times[["split"]],
            wd$times[["debiased"]]))
shown <- wd$table$covariate %in% c(true, wd$selected) |
  wd$split$p.value <= 0.05 | wd$debiased$p.value <= 0.05
print(wd$table[shown, ], right = FALSE, row.names = FALSE)
called <- function(terms, p, cut = 0.05) terms[!is.na(p) & p <= cut]
calls <- list(
  `naive coxph refit, p <= 0.05` = called(wd$naive$term, wd$naive$p.value),
  `multi-sample splitting, adjusted p <= 0.05` = called(wd$split$term, wd$split$p.value),
  `de-biased lasso, p <= 0.05` = called(wd$debiased$term, wd$debiased$p.value),
  `de-biased lasso, Holm-adjusted p <= 0.05` =
    called(wd$debiased$term, p.adjust(wd$debiased$p.value, "holm")))
cat("\n   which covariates each method calls significant (of 5 true, 495 null):\n")
for (m in names(calls)) {
  v <- calls[[m]]
  cat(sprintf("   %-44s true %d of 5, null %3d%s\n", m, sum(v %in% true), sum(!v %in% true),
              if (any(!v %in% true)) paste0(": ", paste(setdiff(v, true), collapse = " ")) else ""))
}

## 3. selective inference at a fixed level, next to fixedLassoInf
if (have_si) {
  s1 <- selective_side_by_side(x, y, s = 0.05, standardize = TRUE, ties = "efron")
  cat(sprintf("\n== selective inference, pbc, s = 0.05 (N * s = %.1f), standardised lasso, Efron ties: %d active\n",
              nrow(x) * 0.05, s1$nactive))
  print(s1$table, right = FALSE, row.names = FALSE)
  cat("   largest differences from fixedLassoInf:\n")
  print(signif(s1$diffs, 3))
  s2 <- selective_side_by_side(xw, yw, s = 0.1, standardize = FALSE, ties = "breslow")
  cat(sprintf("\n== selective inference, wide set, s = 0.1 (N * s = %.0f), standardize = FALSE: %d active\n",
              N * 0.1, s2$nactive))
  print(s2$table, right = FALSE, row.names = FALSE)
  cat("   largest differences from fixedLassoInf:\n")
  print(signif(s2$diffs, 3))
} else {
  cat("\nselectiveInference is not installed: no comparison\n")
}
