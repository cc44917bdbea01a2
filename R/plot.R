#' Plot the coefficient paths of a fitted penalized Cox path
#'
#' Draws every coefficient (on the original scale of `x`) against the log
#' penalty level, the L1 norm of the coefficients or the fraction of the null
#' deviance explained, in base graphics. The top axis gives the number of
#' non-zero coefficients.
#'
#' @param x A fitted "velkan" object.
#' @param xvar The horizontal axis: `"lambda"` (log of the penalty level),
#'   `"norm"` (L1 norm of the coefficients) or `"dev"` (fraction of the null
#'   deviance explained).
#' @param label Whether to write the covariate names at the end of their
#'   paths.
#' @param ... Further graphical parameters passed to [graphics::matplot()]
#'   (`col`, `lwd`, `main`, ...).
#' @return `NULL`, invisibly; called for its plot.
#' @seealso [velkan()], [coef.velkan()].
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
#' fit <- velkan(as.matrix(d[, -(1:2)]), Surv(d$time, d$status == 2))
#' plot(fit)
#' plot(fit, xvar = "dev", label = TRUE)
#' @method plot velkan
#' @export
plot.velkan <- function(x, xvar = c("lambda", "norm", "dev"), label = FALSE, ...) {
  xvar <- check_choice(xvar, "xvar")
  check_flag(label, "label")
  beta <- as.matrix(x$beta)
  h <- switch(xvar,
              lambda = log(x$lambda),
              norm = colSums(abs(beta)),
              dev = x$dev_ratio)
  xlab <- switch(xvar, lambda = "Log Lambda", norm = "L1 Norm",
                 dev = "Fraction Deviance Explained")
  defaults <- list(x = h, y = t(beta), type = "l", lty = 1, xlab = xlab,
                   ylab = "Coefficients")
  # the least penalised end, where the labels go: left on the lambda axis,
  # right on the others; with labels, room is made for them on that side
  end <- if (xvar == "lambda") which.min(h) else which.max(h)
  if (label) {
    room <- 0.15 * diff(range(h))
    defaults$xlim <- if (xvar == "lambda") c(min(h) - room, max(h)) else c(min(h), max(h) + room)
  }
  given <- list(...)
  do.call(graphics::matplot, c(defaults[setdiff(names(defaults), names(given))], given))
  graphics::abline(h = 0, lty = 3, col = "grey")
  # df at the top: the number of non-zero coefficients at the nearest level
  at <- pretty(range(h))
  at <- at[at >= min(h) & at <= max(h)]
  if (length(at) > 0L) {
    near <- vapply(at, function(a) which.min(abs(h - a)), integer(1))
    graphics::axis(3, at = at, labels = x$df[near], tick = TRUE)
  }
  if (label) {
    nz <- which(beta[, end] != 0)
    if (length(nz) > 0L)
      graphics::text(h[end], beta[nz, end], labels = rownames(beta)[nz],
                     pos = if (xvar == "lambda") 2 else 4, cex = 0.7, xpd = TRUE)
  }
  invisible(NULL)
}
