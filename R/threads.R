#' Threads of the native fits
#'
#' Lets the fits of large data sets share their passes over the observations
#' between several threads. The passes that one coordinate update, one
#' evaluation of the likelihood and one admission or optimality scan make
#' over all \eqn{N} observations are cut into fixed blocks, and the blocks
#' are shared out between the threads; the sums of the blocks are added in
#' the same order whatever the number of threads, so the results do not
#' depend on it. Below about 8000 observations a pass stays on one thread,
#' where starting the threads would cost more than they save.
#'
#' The setting holds for the whole R session and for every fitting function
#' of the package. It is 1 (no threads) until changed. Threads need a build
#' of the package with OpenMP; without it the setting stays 1. Do not combine
#' threads with parallel tasks ([future::plan()] with several workers on the
#' same machine) unless the cores suffice for both.
#'
#' A process forked from the session that set the threads (the workers of
#' `future::plan(multicore)`, [parallel::mclapply()]) runs its fits on one
#' thread whatever the setting, and `velkan_threads()` reports 1 there: the
#' threads of the OpenMP runtime do not survive a fork, and a forked worker
#' that waited for them would hang. The workers of `plan(multisession)` and of
#' clusters are new R sessions, which start with the setting 1 and may set
#' their own.
#'
#' @param n The number of threads: a whole number of at least 1 (capped at
#'   the number of processors), or `NULL` to leave the setting as it is.
#' @return The setting in force before the call (1 in a forked process),
#'   invisibly when `n` is given.
#' @seealso [velkan()], [cv_velkan()], [velkan_local()] and
#'   [cv_velkan_local()], whose fits use the threads.
#' @examples
#' old <- velkan_threads(2)
#' velkan_threads()
#' velkan_threads(old)
#' @export
velkan_threads <- function(n = NULL) {
  if (is.null(n)) return(.Call("Velkan_threads", NULL, PACKAGE = "Velkan"))
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n))
    stop("'n' must be a whole number of at least 1", call. = FALSE)
  invisible(.Call("Velkan_threads", as.integer(min(n, 1024)), PACKAGE = "Velkan"))
}
