#' Time groups of survival data
#'
#' Sorts observations by ascending survival time, with events before censored
#' observations at a tied time, and cuts them into consecutive groups of tied
#' times: the layout that the native fits of the package read.
#'
#' @param time numeric survival or censoring times.
#' @param status event indicator: 1 for an event, 0 for a censored observation.
#' @return A list with `order` (the permutation that sorts the data; apply it
#'   to the rows of the design matrix), `status` (the sorted event indicator),
#'   `nobs`, `nevent` and `gstart` (per group: the number of observations, the
#'   number of events, which come first in the group, and the 1-based position
#'   of the group's first observation), and `ngroup`.
#' @seealso [Velkan-native] for the native functions that read this layout;
#'   [velkan()], which prepares it from a `Surv` response.
#' @examples
#' g <- velkan_groups(c(5, 2, 5, 7), c(1, 0, 0, 1))
#' g$nobs; g$nevent; g$gstart
#' @export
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
  tg <- tied_groups(stime, sstatus)
  list(order = ord, status = sstatus, nobs = tg$nobs, nevent = tg$nevent,
       gstart = tg$start, ngroup = length(tg$start))
}
