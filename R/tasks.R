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
# task reads: it travels once to each worker with the chunk of tasks that
# worker runs, not once per task.  The tasks draw no random numbers (the
# caller draws them before dispatching), so results do not depend on the plan.
# When the user asks for progress (progressr::with_progress() or
# progressr::handlers(global = TRUE)), each finished task ticks once.
run_tasks <- function(tasks, fun, shared, label = "task") {
  if (length(tasks) == 0L) return(list())
  tick <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(tasks))
  } else {
    function(...) invisible()
  }
  run_one <- function(task, fun, shared, tick, label) {
    out <- fun(task, shared)
    tick(sprintf("%s %s done", label, format(task$id)))
    out
  }
  future.apply::future_lapply(
    tasks, run_one, fun = fun, shared = shared, tick = tick, label = label,
    future.seed = NULL, future.packages = "Velkan", future.scheduling = 1
  )
}
