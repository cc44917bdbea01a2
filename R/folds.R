# The folds of a cross-validation: the fold of every observation, given or
# drawn (within strata, by subject with `id`), for cv_velkan() and
# cv_velkan_local().

# The fold of every observation: checked when given, otherwise drawn with the
# caller's random number generator.  The units dealt to the folds are the
# rows, or with `id` the subjects (all the rows of a subject go to one fold;
# a subject counts as an event when any of its rows is one).  The units are
# dealt in turn, first those with an event, stratum by stratum, then the
# censored ones in the same way, continuing the deal: the numbers of units
# and of units with an event differ by at most one between the folds, and so
# do, within every stratum, the numbers with an event and the numbers
# censored.
cv_folds <- function(status, nfolds, foldid, strata = NULL, id = NULL) {
  n <- length(status)
  unit <- if (is.null(id)) seq_len(n) else match(id, unique(id))
  if (!is.null(foldid)) {
    if (!is.numeric(foldid) || !is.null(dim(foldid)))
      stop_arg("foldid", "must be a numeric vector of fold labels, not ",
               if (is.matrix(foldid)) "a matrix" else class(foldid)[1L])
    if (length(foldid) != n)
      stop_arg("foldid", sprintf("must hold one fold number per observation (%d), not %d",
                                 n, length(foldid)))
    if (anyNA(foldid) || any(foldid != round(foldid)))
      stop_arg("foldid", "must hold whole numbers without missing values")
    folds <- sort(unique(foldid))
    if (length(folds) < 3L)
      stop_arg("foldid", sprintf("must define at least 3 folds, not %d", length(folds)))
    empty <- folds[vapply(folds, function(k) sum(status[foldid == k]) == 0,
                          logical(1))]
    if (length(empty))
      stop_arg("foldid", "must give every fold at least one event; without events: ",
               paste(empty, collapse = ", "))
    if (!is.null(id)) {
      split <- tapply(foldid, unit, function(f) any(f != f[1L]))
      if (any(split))
        stop_arg("foldid", "must keep the rows of a subject in one fold; split across ",
                 "folds: subject ", paste(utils::head(unique(id)[split], 5L),
                                          collapse = ", "))
    }
    return(as.integer(foldid))
  }
  if (!is.numeric(nfolds) || length(nfolds) != 1L || is.na(nfolds) ||
      nfolds != round(nfolds) || nfolds < 3)
    stop_arg("nfolds", "must be a whole number of at least 3")
  nunit <- max(unit)
  event <- as.numeric(tapply(status, unit, max))
  stratum <- if (is.null(strata)) rep.int(1L, nunit) else as.integer(strata)[match(seq_len(nunit), unit)]
  nevent <- sum(event)
  if (nfolds > nevent)
    stop_arg("nfolds", sprintf("is %d but there are only %d %s: each fold needs one",
                               as.integer(nfolds), as.integer(nevent),
                               if (is.null(id)) "events" else "subjects with an event"))
  nfolds <- as.integer(nfolds)
  ufold <- integer(nunit)
  dealt <- 0L
  for (e in c(1, 0)) {
    members <- which(event == e)
    members <- members[order(stratum[members])]
    deal <- (dealt + seq_along(members) - 1L) %% nfolds + 1L
    # within each stratum the positions of the deal are shuffled
    within <- split(seq_along(members), stratum[members])
    for (w in within) deal[w] <- deal[w][sample.int(length(w))]
    ufold[members] <- deal
    dealt <- dealt + length(members)
  }
  sample.int(nfolds)[ufold[unit]]
}

# (start, stop] rows without `id` are dealt to the folds one by one: the
# rows of a subject with several intervals (time-varying covariates) would
# be held out apart, so that a fold is scored partly on subjects it was
# trained on.  The rows alone cannot tell a subject's later interval from a
# late entry, so any row that starts after 0 is warned about; rows that
# begin where another ends, as a subject's later intervals do, are counted.
warn_unkept_subjects <- function(data) {
  if (is.null(data$start) || !is.null(data$id) || !any(data$start > 0))
    return(invisible())
  chained <- sum(data$start > 0 & data$start %in% data$time)
  warning(sprintf(paste0("(start, stop] rows without 'id' are dealt to the folds one by one, ",
                         "so the rows of a subject may fall in different folds%s; give ",
                         "id = (the subject of each row) to keep them together (with one ",
                         "row per subject, id = seq_len(n))"),
                  if (chained > 0L) sprintf(" (%d of the %d rows begin where another row ends, as a subject's later intervals do)",
                                            chained, data$n) else ""),
          call. = FALSE)
  invisible()
}
