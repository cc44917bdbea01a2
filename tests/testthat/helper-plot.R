# What a plot drew: the graphics calls of the display list of a null device,
# each as the name of its graphics routine and its arguments.  The routines
# the plot tests read, with the arguments they look at:
#   C_plotXY  list(x, y), type, pch, lty, col, bg, cex, lwd
#   C_text    list(x, y), labels
#   C_axis    side, at, labels
#   C_title   main, sub, xlab, ylab
# The value of the plotting call is the attribute "value".
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  value <- expr
  calls <- lapply(grDevices::recordPlot()[[1]], function(e) {
    a <- as.list(e[[2]])
    list(name = a[[1]]$name, args = a[-1])
  })
  structure(calls, value = value)
}

# The calls of one routine.
calls_of <- function(calls, name) Filter(function(k) identical(k$name, name), calls)
