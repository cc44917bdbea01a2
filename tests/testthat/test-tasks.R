# The dispatcher of independent tasks (run_tasks()): what it leaves in the
# session, what it says when a worker dies, and whether workers find the
# package where the session found it.

test_that("the fits leave the session's options as they were", {
  skip_if_not_installed("callr")
  # a fresh session: progressr must not be loaded by the package
  res <- callr::r(function(libs) {
    .libPaths(libs)
    library(Velkan)
    before <- options()
    s <- survival::Surv(c(5, 3, 8, 2, 9, 4, 7, 6, 1, 10), c(1, 1, 0, 1, 1, 0, 1, 1, 1, 0))
    x <- cbind(a = c(1, 4, 2, 5, 3, 1, 2, 6, 3, 2), b = c(2, 1, 3, 1, 4, 2, 5, 1, 2, 3))
    cv_velkan(x, s, foldid = rep_len(1:3, 10), nlambda = 5)
    velkan_local(x, s, z = 1:10, z0 = c(4, 7), bandwidth = 50, nlambda = 5)
    after <- options()
    list(added = setdiff(names(after), names(before)),
         changed = Filter(function(nm) !identical(before[[nm]], after[[nm]]),
                          intersect(names(before), names(after))),
         progressr = isNamespaceLoaded("progressr"))
  }, args = list(libs = .libPaths()))
  expect_identical(res$added, character(0))
  expect_identical(res$changed, character(0))
  expect_false(res$progressr)
})

test_that("a worker that dies is named by its tasks, with what to do next", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  res <- callr::r(function(libs) {
    .libPaths(libs)
    library(Velkan)
    run_tasks <- utils::getFromNamespace("run_tasks", "Velkan")
    future::plan(future::multisession, workers = 2, rscript_libs = libs)
    tasks <- lapply(1:4, function(i) list(id = sprintf("z0 = %d", i)))
    die <- function(task, shared) {
      if (task$id == "z0 = 4") tools::pskill(Sys.getpid())
      task$id
    }
    err <- tryCatch(run_tasks(tasks, die, NULL, label = "centre"), error = identity)
    # as the message says, the plan must be set again before it can be used
    future::plan(future::multisession, workers = 2, rscript_libs = libs)
    ok <- run_tasks(tasks, function(task, shared) task$id, NULL)
    list(message = conditionMessage(err), class = class(err), ok = ok)
  }, args = list(libs = .libPaths()), timeout = 120)
  expect_match(res$message, paste0("^a parallel worker stopped, or its connection was lost, ",
                                   "while it ran the centres z0 = 3, z0 = 4; set the plan ",
                                   "again with future::plan\\(\\)"))
  expect_true("velkan_worker_error" %in% res$class)
  expect_identical(res$ok, lapply(1:4, function(i) sprintf("z0 = %d", i)))
})

test_that("workers load the package from the library the session loaded it from", {
  skip_if_not_installed("callr")
  lib <- dirname(system.file(package = "Velkan"))
  others <- setdiff(.libPaths(), lib)
  if (nzchar(system.file(package = "Velkan", lib.loc = others)))
    skip("Velkan is also installed in a library the workers see")
  res <- callr::r(function(lib) {
    library(Velkan, lib.loc = lib)
    future::plan(future::multisession, workers = 2)
    # the workers do not see the private library ...
    seen <- future::value(future::future(nzchar(system.file(package = "Velkan"))))
    s <- survival::Surv(c(5, 3, 8, 2, 9, 4, 7, 6, 1, 10, 3.5, 6.5),
                        c(1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1))
    x <- cbind(a = c(1, 4, 2, 5, 3, 1, 2, 6, 3, 2, 4, 1), b = c(2, 1, 3, 1, 4, 2, 5, 1, 2, 3, 3, 2))
    par <- velkan_local(x, s, z = 1:12, z0 = c(4, 6, 8), bandwidth = 50, nlambda = 5)
    cv <- cv_velkan(x, s, foldid = rep_len(1:3, 12), nlambda = 5)
    future::plan(future::sequential)
    ref <- velkan_local(x, s, z = 1:12, z0 = c(4, 6, 8), bandwidth = 50, nlambda = 5)
    list(seen = seen, same = identical(par$beta, ref$beta), cvm = cv$cvm)
  }, args = list(lib = lib), libpath = others, timeout = 120)
  expect_false(res$seen)
  expect_true(res$same)
  expect_length(res$cvm, 5)
})

test_that("tasks are shared out in one chunk per worker, balanced by their costs", {
  chunks <- Velkan:::task_chunks
  load <- function(ch, cost) vapply(ch, function(k) sum(cost[k]), numeric(1))
  cases <- list(
    # equal costs: consecutive runs of lengths within one of each other, the
    # longer first
    list(cost = rep(1, 11), workers = 4, want = list(1:3, 4:6, 7:9, 10:11)),
    list(cost = rep(1, 4), workers = 2, want = list(1:2, 3:4)),
    list(cost = rep(1, 3), workers = 8, want = list(1L, 2L, 3L)),
    list(cost = rep(2, 5), workers = 1, want = list(1:5)),
    list(cost = rep(1, 4), workers = Inf, want = list(1L, 2L, 3L, 4L)),
    # costs: the longest first, each to the least loaded chunk
    list(cost = c(1, 1, 1, 1, 4), workers = 2, want = list(5L, 1:4)),
    list(cost = c(5, 1, 4, 2, 3, 3), workers = 3, want = list(c(1L, 2L), c(3L, 4L), 5:6)))
  for (case in cases) {
    got <- chunks(case$cost, case$workers)
    expect_identical(got, case$want, label = paste(case$cost, collapse = " "))
    expect_identical(sort(unlist(got)), seq_along(case$cost))
  }
  # the results come back in task order whatever the chunks
  tasks <- lapply(1:6, function(i) list(id = i, cost = c(5, 1, 4, 2, 3, 3)[i]))
  expect_identical(Velkan:::run_tasks(tasks, function(task, shared) task$id * shared, 10),
                   as.list(10 * (1:6)))
})
