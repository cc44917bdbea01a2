# The pictures of the local fits: the coefficients along z, and for their
# cross-validation the choice of the bandwidth and the curve of every
# centre.

#' @rdname velkan_local-methods
#' @export
plot.velkan_local <- function(x, s = NULL, covariates = NULL, col = NULL, lty = 1,
                              pch = 16, legend = TRUE, ...) {
  M <- length(x$z0)
  if (is.null(s)) s <- local_default_s(x)
  if (!is.numeric(s) || !(length(s) %in% c(1L, M)) || anyNA(s) || any(s <= 0))
    stop_arg("s", sprintf("must be one positive penalty level, or one per centre (%d)", M))
  # a fit with bootstrap resamples draws its bands (see confint.velkan_local()),
  # at one level or at each centre's own
  if (!is.null(x$bootstrap)) {
    bands <- if (length(s) == 1L) confint(x, s = s)
             else local_bands(x, NULL, 0.95, s, NULL, stats::setNames(s, value_names(x$z0)))
    return(invisible(plot(bands, covariates = covariates, col = col, ...)))
  }
  B <- centre_coef(x, rep_len(s, M))
  if (all(is.na(B)))
    stop_arg("s", "is below the levels that every centre completed: no centre has ",
             "coefficients to draw there")
  vars <- rownames(B)
  if (is.null(covariates)) {
    covariates <- which(rowSums(abs(B) > 0, na.rm = TRUE) > 0)
    if (length(covariates) == 0L) covariates <- seq_along(vars)
  } else if (is.character(covariates)) {
    miss <- setdiff(covariates, vars)
    if (length(miss)) stop_arg("covariates", "names no covariate of the fit: ",
                               paste(miss, collapse = ", "))
    covariates <- match(covariates, vars)
  } else if (!is.numeric(covariates) || anyNA(covariates) ||
             any(covariates < 1 | covariates > length(vars))) {
    stop_arg("covariates", sprintf("must be names or indices in 1 ... %d", length(vars)))
  }
  B <- B[covariates, , drop = FALSE]
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(covariates), 2L), "Dark 3")
  col <- rep_len(col, length(covariates))
  zname <- if (is.null(x$zname)) "z" else x$zname
  main <- if (length(s) == 1L) sprintf("Local coefficients at lambda = %s", format(signif(s, 3)))
          else "Local coefficients at each centre's level"
  args <- utils::modifyList(list(type = "b", lty = lty, pch = pch, col = col, xlab = zname,
                                 ylab = "coefficient", main = main), list(...))
  if (legend) {
    # room to the right of the plot region for the legend, so that it never
    # covers a curve
    width <- max(graphics::strwidth(vars[covariates], units = "inches", cex = 0.8)) + 0.45
    mar <- graphics::par("mar")
    old <- graphics::par(mar = c(mar[1:3], max(mar[4], width / graphics::par("csi") + 1)))
    on.exit(graphics::par(old))
  }
  do.call(graphics::matplot, c(list(x$z0, t(B)), args))
  graphics::abline(h = 0, lty = 3, col = "grey50")
  inside <- x$z >= min(x$z0) & x$z <= max(x$z0)
  graphics::rug(x$z[inside], col = "grey60")
  if (legend) {
    usr <- graphics::par("usr")
    box <- graphics::legend(usr[2L], usr[4L], legend = vars[covariates], col = col,
                            lty = lty, pch = pch, bty = "n", cex = 0.8, xpd = TRUE)
    attr(B, "legend") <- box$rect
  }
  invisible(B)
}

#' @rdname cv_velkan_local-methods
#' @export
#' @order 3
plot.cv_velkan_local <- function(x, type = NULL, bandwidth = x$bandwidth_min,
                                 s = c("lambda_1se", "lambda_min"), ...) {
  if (is.null(type)) type <- if (length(x$bandwidth) > 1L) "bandwidth" else "curve"
  type <- check_choice(type, "type", c("bandwidth", "curve", "coefficients"))
  C <- identical(x$type_measure, "C")
  if (type == "coefficients") {
    sel <- cv_local_s(x, s)
    if (is.null(sel$per_centre)) return(invisible(graphics::plot(x$fit, s = sel$s, ...)))
    args <- utils::modifyList(list(main = sprintf("Local coefficients at each centre's %s",
                                                  sel$name)), list(...))
    return(invisible(do.call(graphics::plot, c(list(x$fit, s = sel$per_centre), args))))
  }
  if (type == "bandwidth") {
    score <- if (C) x$concordance else x$deviance
    if (all(is.na(score))) stop("no bandwidth has a cross-validated score to draw",
                                call. = FALSE)
    chosen <- x$bandwidth == x$bandwidth_min
    args <- utils::modifyList(list(
      type = "b", pch = 16, log = "x", xlab = "bandwidth (log scale)",
      ylab = if (C) "concordance at lambda_min, mean over the centres"
             else "cv deviance - null, summed over the centres",
      main = sprintf("Bandwidth choice (%s is better)", if (C) "higher" else "lower")),
      list(...))
    do.call(graphics::plot, c(list(x$bandwidth, score), args))
    graphics::points(x$bandwidth[chosen], score[chosen], pch = 1, cex = 2, col = "red")
    graphics::abline(v = x$bandwidth_min, lty = 3, col = "red")
    return(invisible(x))
  }
  b <- match(bandwidth, x$bandwidth)
  if (length(bandwidth) != 1L || is.na(b))
    stop_arg("bandwidth", "must be one of the bandwidths compared")
  M <- length(x$z0)
  old <- graphics::par(mfrow = grDevices::n2mfrow(M), mar = c(2.5, 2.5, 1.8, 0.5),
                       oma = c(2, 2, 2.5, 0), mgp = c(1.5, 0.5, 0))
  on.exit(graphics::par(old))
  ll <- log(x$lambda)
  for (m in seq_len(M)) {
    cvm <- x$cvm[, m, b]
    sd <- ifelse(is.na(x$cvsd[, m, b]), 0, x$cvsd[, m, b])
    title <- sprintf("%s = %s", if (is.null(x$fit$zname)) "z0" else x$fit$zname,
                     format(signif(x$z0[m], 4)))
    if (all(is.na(cvm))) {
      graphics::plot.new()
      graphics::title(main = title, cex.main = 0.9)
      graphics::text(0.5, 0.5, "no curve", col = "grey40")
      next
    }
    rng <- range(c(cvm - sd, cvm + sd), na.rm = TRUE)
    graphics::plot(ll, cvm, type = "n", ylim = rng, xlab = "", ylab = "", ...)
    graphics::title(main = title, cex.main = 0.9)
    graphics::segments(ll, cvm - sd, ll, cvm + sd, col = "grey70")
    graphics::points(ll, cvm, pch = 20, col = "red", cex = 0.6)
    graphics::abline(v = log(x$lambda_min[m, b]), lty = 3)
    graphics::abline(v = log(x$lambda_1se[m, b]), lty = 2)
  }
  graphics::mtext("log(lambda)", side = 1, outer = TRUE, line = 0.5)
  graphics::mtext(if (C) "cross-validated concordance"
                  else "cross-validated deviance per weighted event",
                  side = 2, outer = TRUE, line = 0.5)
  graphics::mtext(sprintf("Cross-validation per centre, bandwidth %s",
                          format(signif(x$bandwidth[b], 4))), side = 3, outer = TRUE,
                  line = 0.8, font = 2)
  invisible(x)
}
