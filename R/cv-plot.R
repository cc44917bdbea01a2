#' Plot a cross-validation curve
#'
#' The cross-validated score against \eqn{\log\lambda}{log(lambda)} with its
#' standard-error bars, dotted vertical lines at `lambda_min` and
#' `lambda_1se`, and the number of non-zero coefficients on the top axis.
#' Levels that not every fold reached are drawn as open grey circles. With
#' several `alpha`, the curves are overlaid (the lines and the top axis are
#' those of the chosen `alpha`).
#'
#' @param x A "cv_velkan" object.
#' @param col Colours of the curves (one per `alpha`).
#' @param xlab,ylab,main Axis labels and title.
#' @param xlim,ylim Optional ranges of the axes (two finite numbers each);
#'   by default the range of the levels and of the finite scores and bars.
#' @param ... Further graphical parameters for [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [cv_velkan()]
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno")])
#' x <- as.matrix(d[, -(1:2)])
#' set.seed(3)
#' plot(cv_velkan(x, Surv(d$time, d$status == 2), nfolds = 5))
#' @export
plot.cv_velkan <- function(x, col = NULL, xlab = expression(log(lambda)),
                           ylab = x$name, main = NULL, xlim = NULL, ylim = NULL, ...) {
  curves <- if (is.null(x$curves)) list(x) else x$curves
  if (is.null(col))
    col <- if (length(curves) == 1L) "red" else grDevices::hcl.colors(length(curves), "Dark 3")
  col <- rep_len(col, length(curves))
  ll <- unlist(lapply(curves, function(cv) log(cv$lambda)))
  yy <- finite_scores(unlist(lapply(curves, function(cv) c(cv$cvlo, cv$cvup, cv$cvm))))
  xlim <- check_plot_range(xlim, "xlim", range(ll))
  ylim <- check_plot_range(ylim, "ylim", range(yy))
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 4.6, 2.1)))
  on.exit(graphics::par(old))
  graphics::plot(xlim, ylim, type = "n", xlab = xlab, ylab = ylab, main = "", ...)
  for (i in seq_along(curves)) {
    cv <- curves[[i]]
    lg <- log(cv$lambda)
    bar <- !is.na(cv$cvsd) & cv$cvsd > 0
    graphics::arrows(lg[bar], cv$cvlo[bar], lg[bar], cv$cvup[bar], angle = 90,
                     code = 3, length = 0.02, col = "darkgrey")
    graphics::points(lg, cv$cvm, pch = ifelse(cv$complete, 20, 1),
                     col = ifelse(cv$complete, col[i], "grey50"))
  }
  graphics::abline(v = log(c(x$lambda_min, x$lambda_1se)), lty = 3)
  at <- log(x$lambda)
  shown <- unique(round(seq(1, length(at), length.out = min(length(at), 12L))))
  graphics::axis(3, at = at[shown], labels = x$nzero[shown], tick = FALSE, line = -0.5)
  graphics::mtext(if (length(curves) > 1L)
                    sprintf("non-zero coefficients (alpha = %g)", x$alpha)
                  else "non-zero coefficients",
                  side = 3, line = 1.6, cex = 0.8)
  if (!is.null(main)) graphics::title(main = main, line = 3)
  if (length(curves) > 1L)
    graphics::legend("topleft", legend = sprintf("alpha = %g", vapply(curves, `[[`,
                     numeric(1), "alpha")), col = col, pch = 20, bty = "n")
  invisible(x)
}

# The finite values among the scores and bars of cross-validation curves,
# which the range of their picture covers; an error when there are none.
finite_scores <- function(yy) {
  yy <- yy[is.finite(yy)]
  if (length(yy) == 0L)
    stop("there is nothing to plot: no penalty level has a finite cross-validated score",
         call. = FALSE)
  yy
}

# The range of a plot axis: the default, or two finite numbers given by the
# user (checked here, so that a bad range is named as an argument rather
# than reported from inside the graphics system).
check_plot_range <- function(value, arg, default) {
  if (is.null(value)) return(default)
  if (!is.numeric(value) || length(value) != 2L || any(!is.finite(value)))
    stop_arg(arg, "must be two finite numbers")
  value
}
