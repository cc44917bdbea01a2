# The result objects of the local fits, from the results of their tasks:
# the "velkan_local" fit on all rows at one bandwidth, and the
# "cv_velkan_local" cross-validation that holds one.

# The "velkan_local" object from the fits on all rows at the bandwidth b of
# a local_run().
local_object <- function(setup, run, b) {
  bandwidth <- run$bandwidths[b]
  lambda <- run$lambda
  z0 <- setup$z0
  design <- setup$design
  data <- setup$data
  M <- length(z0)
  L <- length(lambda)
  results <- run$results[run$index[b, , 1L]]
  layouts <- run$full[[b]]
  cn <- value_names(z0)
  lev_names <- paste0("s", seq_len(L) - 1L)
  loglik <- df <- dev_ratio <- matrix(NA_real_, L, M, dimnames = list(lev_names, cn))
  weights <- matrix(0, data$n, M, dimnames = list(NULL, cn))
  beta <- vector("list", M)
  null_ll <- numeric(M)
  for (m in seq_len(M)) {
    r <- results[[m]]
    lay <- layouts[[m]]
    weights[lay$rows, m] <- lay$kweight
    keep <- seq_len(r$nfit)
    bm <- if (r$nfit > 0L) unscale_beta(as.matrix(r$beta), design)
          else matrix(0, design$p, 0)
    bm <- methods::as(methods::as(Matrix::Matrix(bm, sparse = TRUE), "generalMatrix"),
                      "CsparseMatrix")
    dimnames(bm) <- list(data$names, lev_names[keep])
    beta[[m]] <- bm
    if (lay$N > 0L) {
      null_ll[m] <- local_null_loglik(setup$shared, lay)
      sat <- -sum(lay$wevent[lay$wevent > 0] * log(lay$wevent[lay$wevent > 0]))
    } else {
      null_ll[m] <- NA_real_
      sat <- NA_real_
    }
    loglik[keep, m] <- r$ll
    df[keep, m] <- Matrix::colSums(bm != 0)
    dev_ratio[keep, m] <- (r$ll - null_ll[m]) / (sat - null_ll[m])
  }
  status <- vapply(results, `[[`, "", "status")
  fitted <- vapply(results, function(r) !is.na(r$flag), logical(1))
  early <- fitted & status != "converged"
  if (any(!fitted))
    warning(sprintf("%d of %d centres not fitted (fewer than two events with positive weight): z0 = %s",
                    sum(!fitted), M, paste(cn[!fitted], collapse = ", ")), call. = FALSE)
  if (any(early))
    warning(sprintf("the path stopped early at %d of %d centres: %s", sum(early), M,
                    paste(sprintf("z0 = %s (%s)", cn[early], status[early]), collapse = "; ")),
            call. = FALSE)
  storage.mode(df) <- "integer"
  obj <- list(
    beta = stats::setNames(beta, cn),
    lambda = lambda,
    z0 = z0,
    bandwidth = bandwidth,
    kernel = setup$kernel,
    loglik = loglik,
    null_loglik = stats::setNames(null_ll, cn),
    df = df,
    dev_ratio = dev_ratio,
    nfit = stats::setNames(vapply(results, `[[`, 0L, "nfit"), cn),
    status = stats::setNames(status, cn),
    flag = stats::setNames(vapply(results, `[[`, 0L, "flag"), cn),
    nobs = stats::setNames(vapply(layouts, `[[`, 0L, "N"), cn),
    nevent = stats::setNames(vapply(layouts, `[[`, 0, "events"), cn),
    weights = weights,
    alpha = setup$alpha,
    thresh = setup$shared$thresh,
    maxit = setup$shared$maxit,
    hmin = setup$shared$hmin,
    x = data$x,
    offset = data$offset,
    strata = data$strata,
    z = setup$z,
    zname = setup$zname,
    y = survival::Surv(data$time, data$status)
  )
  obj <- c(obj, design_fields(design, data))
  # what the risk sets of the curves need besides y, and the box, where given
  if (!is.null(data$start)) obj$start <- data$start
  if (identical(data$ties, "efron")) obj$ties <- "efron"
  if (!is.null(design$limits)) obj$limits <- design$limits
  class(obj) <- "velkan_local"
  obj
}

# The "cv_velkan_local" object: the curves of local_cv_curves(), the fit on
# all rows at the chosen bandwidth, the folds and the call.
local_cv_object <- function(setup, run, curves, fit, foldid, type_measure, call) {
  bandwidths <- run$bandwidths
  bmin <- curves$bmin
  obj <- list(lambda = run$lambda, z0 = setup$z0, bandwidth = bandwidths,
              kernel = setup$kernel, cvm = curves$cvm, cvsd = curves$cvsd,
              nfold = curves$nfold, cvm_null = curves$cvm_null, cvm_min = curves$best,
              lambda_min = curves$lambda_min, lambda_1se = curves$lambda_1se,
              type_measure = type_measure, bandwidth_min = bandwidths[bmin], fit = fit,
              foldid = foldid, call = call)
  obj[[if (type_measure == "deviance") "deviance" else "concordance"]] <- curves$criterion
  class(obj) <- "cv_velkan_local"
  obj
}
