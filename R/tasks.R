# One dispatcher for the independent tasks of the package (cross-validation
# folds, local centres, bandwidths).
#
# The tasks run through future.apply, so whatever future::plan() the user has
# set decides where: sequentially (the default), on the cores of one machine
# (plan(multisession)), or on other machines or a batch scheduler.  Nothing
# here is specific to a backend.
#
# `tasks` is a list of small task descriptions and `fun(task, shared)` does
# one of them.  `shared` holds the large data (x and the layouts) that every
# task reads: the tasks are shared out in one chunk per worker, and each
# chunk is one future, so that `shared` travels once to each worker per call,
# not once per task (and not at all under plan(multicore), whose forked
# workers read the session's own copy).  A task may carry its expected cost
# (`task$cost`, in any unit): the chunks are then balanced by cost, the
# costliest tasks dealt first, each to the chunk with the least work so far;
# tasks without costs count as equal, in consecutive runs of the same length
# to within one.  The tasks draw no random numbers (the caller draws them
# before dispatching), so results do not depend on the plan.
#
# Progress: when the user asks for it (progressr::with_progress() or
# progressr::handlers(global = TRUE)), each finished task ticks once.  Both
# load progressr, so a session that has not loaded it has asked for nothing;
# loading it here would set its options in the user's session.
#
# Workers: a worker is a new R session that may not see the library Velkan
# was loaded from (library(Velkan, lib.loc = ...) without R_LIBS).  The
# function sent to it therefore lives outside the namespace (a function of
# the namespace would be serialised as a reference to it, which the worker
# must resolve before any code runs), loads the namespace from the library
# of the calling session, and looks up `fun` there by name.
run_tasks <- function(tasks, fun, shared, label = "task") {
  if (length(tasks) == 0L) return(list())
  fun_ref <- namespace_name(fun, deparse(substitute(fun)))
  ns <- asNamespace("Velkan")
  tick <- if (isNamespaceLoaded("progressr")) {
    progressr::progressor(steps = length(tasks))
  } else {
    NULL
  }
  chunks <- task_chunks(task_costs(tasks), future::nbrOfWorkers())
  lib <- dirname(getNamespaceInfo(ns, "path"))
  # file-backed data travel as their descriptors (see ?velkan_bigmatrix)
  if (!inherits(future::plan(), c("sequential", "multicore"))) {
    sent <- task_payload(shared)
    on.exit(unlink(sent$files), add = TRUE)
    shared <- sent$shared
  }
  out <- tryCatch(
    future.apply::future_lapply(
      lapply(chunks, function(k) tasks[k]), run_chunk, fun = fun_ref, shared = shared,
      tick = tick, label = label, lib = lib, future.seed = NULL, future.packages = NULL,
      future.chunk.size = 1, future.label = "Velkan-chunk-%d"),
    FutureError = function(e) lost_worker(e, chunks, tasks, label))
  out <- unlist(out, recursive = FALSE, use.names = FALSE)
  out[order(unlist(chunks, use.names = FALSE))]
}

# The name under which `fun` is found in the namespace, or `fun` itself (a
# function from elsewhere, which travels as it is).
namespace_name <- function(fun, name) {
  ns <- asNamespace("Velkan")
  if (length(name) == 1L && exists(name, envir = ns, inherits = FALSE) &&
      identical(get(name, envir = ns, inherits = FALSE), fun)) name else fun
}

# The expected cost of every task: its `cost`, or 1 for all when any task
# has none.
task_costs <- function(tasks) {
  cost <- lapply(tasks, function(task) if (is.list(task)) task$cost)
  if (any(vapply(cost, is.null, logical(1)))) return(rep(1, length(tasks)))
  pmax(as.numeric(unlist(cost)), 0)
}

# The tasks in as many chunks as there are workers (at most one per task),
# so that each worker receives `shared` once.  Equal costs: consecutive runs
# whose lengths differ by at most one, the longer ones first (the chunks are
# sent in order, and the last worker to receive its data starts last).
# Otherwise the longest-first rule:
# the tasks by decreasing cost, each to the chunk with the least cost so far
# (the first at a tie), every chunk in task order.
task_chunks <- function(cost, nworker) {
  ntask <- length(cost)
  k <- if (is.finite(nworker)) max(1L, min(ntask, as.integer(nworker))) else ntask
  if (length(unique(cost)) <= 1L)
    return(unname(split(seq_len(ntask), ((seq_len(ntask) - 1L) * k) %/% ntask)))
  load <- numeric(k)
  owner <- integer(ntask)
  for (i in order(-cost)) {
    c <- which.min(load)
    owner[i] <- c
    load[c] <- load[c] + cost[i]
  }
  unname(Filter(length, split(seq_len(ntask), factor(owner, seq_len(k)))))
}

# What one worker runs: its chunk of tasks, in order.  Its environment is the
# base environment (see above), so every name it uses is base R's or an
# argument.
run_chunk <- function(chunk, fun, shared, tick, label, lib) {
  refs <- isTRUE(attr(shared, "velkan_refs"))
  if ((is.character(fun) || refs) && !isNamespaceLoaded("Velkan"))
    loadNamespace("Velkan", lib.loc = lib)
  if (is.character(fun)) fun <- get(fun, envir = asNamespace("Velkan"), inherits = FALSE)
  if (refs) shared <- get("attach_payload", envir = asNamespace("Velkan"), inherits = FALSE)(shared)
  lapply(chunk, function(task) {
    out <- fun(task, shared)
    if (!is.null(tick)) tick(sprintf("%s %s done", label, format(task$id)))
    out
  })
}
environment(run_chunk) <- baseenv()

# A worker that died or lost its connection (the future framework's
# FutureError): an error that says which tasks it held and what to do.  The
# plan's other workers may be gone too, so it must be set again.
lost_worker <- function(e, chunks, tasks, label) {
  k <- suppressWarnings(as.integer(sub(".*Velkan-chunk-([0-9]+).*", "\\1",
                                       conditionMessage(e))))
  which_tasks <- if (!is.na(k) && k <= length(chunks)) {
    ids <- vapply(tasks[chunks[[k]]], function(t) format(t$id), "")
    sprintf("the %s%s %s", label, if (length(ids) > 1L) "s" else "",
            paste(if (length(ids) > 5L) c(ids[1:5], "...") else ids, collapse = ", "))
  } else {
    sprintf("some of the %d %ss", length(tasks), label)
  }
  msg <- sprintf(paste0("a parallel worker stopped, or its connection was lost, while it ",
                        "ran %s; set the plan again with future::plan() before the next ",
                        "call"), which_tasks)
  # the framework's own report stays at hand as the parent condition
  stop(errorCondition(msg, parent = e, class = "velkan_worker_error"))
}
