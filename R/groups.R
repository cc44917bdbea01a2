# Time groups of survival data
#
# Sorts observations by ascending survival time (events before censored
# observations at a tied time) and cuts them into groups of tied times, the
# layout that every native fit of the package reads.
velkan_groups <- function(time, status) {
  time <- as.numeric(time)
  status <- as.numeric(status)
  if (length(time) != length(status))
    stop("'time' and 'status' must have the same length", call. = FALSE)
  if (anyNA(time) || anyNA(status))
    stop("'time' and 'status' must not contain missing values", call. = FALSE)
  if (!all(status %in% c(0, 1)))
    stop("'status' must hold 1 for an event and 0 for a censored observation",
         call. = FALSE)
  ord <- order(time, -status)
  stime <- time[ord]
  sstatus <- status[ord]
  start <- which(c(TRUE, diff(stime) != 0))
  nobs <- diff(c(start, length(stime) + 1L))
  grp <- rep(seq_along(start), nobs)
  nevent <- as.integer(tabulate(grp[sstatus == 1], nbins = length(start)))
  list(order = ord, status = sstatus, nobs = as.integer(nobs),
       nevent = nevent, gstart = as.integer(start),
       ngroup = length(start))
}
