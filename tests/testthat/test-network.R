# Network weights (OmegaC, OmegaSC) and network paths (velkanC).

test_that("the network weights of small graphs, from dense and sparse adjacencies", {
  s2 <- 1 / sqrt(2)
  path <- matrix(c(0, 1, 0, 1, 0, 1, 0, 1, 0), 3)
  path_loc <- matrix(c(1L, 0L, 0L, 2L, 1L, 0L), 2)
  path_omega <- path * s2
  # explicit zeros at (0, 2) and (2, 0) of the sparse input: stored, counted,
  # listed; the dense input drops them
  zeros <- Matrix::sparseMatrix(i = c(2, 3, 1, 3, 1, 2), j = c(1, 1, 2, 2, 3, 3),
                                x = c(1, 0, 1, 1, 0, 1), dims = c(3, 3))
  cases <- list(
    list(label = "path graph", adj = path, sgn = c(1L, 1L, 1L), nadj = c(1L, 2L, 1L),
         loc = path_loc, Omega = path_omega),
    list(label = "opposite signs", adj = path, sgn = c(1L, -1L, 1L), nadj = c(1L, 2L, 1L),
         loc = path_loc, Omega = -path_omega),
    list(label = "weights 2 and 4", adj = matrix(c(0, 2, 0, 2, 0, 4, 0, 4, 0), 3),
         sgn = c(1L, 1L, 1L), nadj = c(1L, 2L, 1L), loc = path_loc,
         Omega = matrix(c(0, 2 / sqrt(12), 0, 2 / sqrt(12), 0, 4 / sqrt(24), 0, 4 / sqrt(24), 0), 3)),
    list(label = "negative weight", adj = matrix(c(0, -1, -1, 0), 2), sgn = c(1L, 1L),
         nadj = c(1L, 1L), loc = matrix(c(1L, 0L), 1), Omega = matrix(c(0, -1, -1, 0), 2)),
    list(label = "self-loop", adj = matrix(c(3, 1, 1, 0), 2), sgn = c(-1L, 1L),
         nadj = c(2L, 1L), loc = matrix(c(0L, 1L, 0L, 0L), 2),
         Omega = matrix(c(3 / 4, -1 / 2, -1 / 2, 0), 2)),
    list(label = "covariate without edges", adj = matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3),
         sgn = c(1L, 1L, 1L), nadj = c(1L, 1L, 0L), loc = matrix(c(1L, 0L, 0L), 1),
         Omega = matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3)),
    list(label = "no edges", adj = matrix(0, 3, 3), sgn = c(1L, 1L, 1L), nadj = integer(3),
         loc = matrix(integer(0), 0, 3), Omega = matrix(0, 3, 3)),
    list(label = "no covariates", adj = matrix(0, 0, 0), sgn = integer(0), nadj = integer(0),
         loc = matrix(integer(0), 0, 0), Omega = matrix(0, 0, 0)),
    list(label = "explicit zeros", adj = zeros, sgn = c(1L, 1L, 1L), nadj = c(2L, 2L, 2L),
         loc = matrix(c(1L, 2L, 0L, 2L, 0L, 1L), 2), Omega = path_omega,
         dense = list(nadj = c(1L, 2L, 1L), loc = path_loc))
  )
  for (cs in cases) {
    sparse_in <- if (inherits(cs$adj, "dgCMatrix")) cs$adj else dgc(cs$adj)
    dense_in <- as.matrix(cs$adj)
    kept <- sparse_in
    for (fn in c("OmegaC", "OmegaSC")) {
      lab <- paste(cs$label, fn)
      out <- vk(fn, if (fn == "OmegaC") dense_in else sparse_in, cs$sgn)
      expect_identical(names(out), c("nadj", "loc", "Omega"), label = lab)
      want <- if (fn == "OmegaC" && !is.null(cs$dense)) cs$dense else cs
      expect_identical(out$nadj, want$nadj, label = lab)
      expect_identical(out$loc, want$loc, label = lab)
      expect_s4_class(out$Omega, "dgCMatrix")
      expect_equal(as.matrix(out$Omega), cs$Omega, tolerance = 1e-15, label = lab,
                   ignore_attr = TRUE)
      # Omega stores exactly where the adjacency stores
      pattern <- if (fn == "OmegaC") dgc(dense_in) else sparse_in
      expect_identical(out$Omega@i, pattern@i, label = lab)
      expect_identical(out$Omega@p, pattern@p, label = lab)
    }
    expect_identical(sparse_in, kept, label = cs$label)  # the R object is not changed
  }
})

test_that("a NaN weight in the adjacency, which would spread through the degrees, is refused", {
  adj <- matrix(c(0, NaN, 0, NaN, 0, 1, 0, 1, 0), 3)
  expect_error(vk("OmegaC", adj, c(1L, 1L, 1L)), "OmegaC: adj[2, 1] is NaN but must be finite", fixed = TRUE)
})

test_that("weights near the largest double or far below 1 give the weights of the same graph", {
  # Omega is unchanged by a common factor of the weights; weights whose
  # degrees or degree products overflow or underflow used to give an Omega of
  # zeros (or infinities).  A factor that is a power of two changes no bit.
  adj <- matrix(c(0, 2, 0, 2, 0, 4, 0, 4, 0), 3)
  sgn <- c(1L, -1L, 1L)
  for (fn in c("OmegaC", "OmegaSC")) {
    input <- function(a) if (fn == "OmegaC") a else dgc(a)
    ref <- vk(fn, input(adj), sgn)
    for (by in c(2^1000, 2^-1000, 2^-1070)) {
      out <- vk(fn, input(adj * by), sgn)
      expect_identical(out, ref, label = paste(fn, by))
    }
    for (by in c(1e308 / 4, 1e-300)) {
      out <- vk(fn, input(adj * by), sgn)
      expect_identical(out[c("nadj", "loc")], ref[c("nadj", "loc")])
      expect_equal(as.matrix(out$Omega), as.matrix(ref$Omega), tolerance = 1e-15,
                   label = paste(fn, by))
    }
  }
})

test_that("a network without usable weights gives the elastic-net path", {
  # Only neighbours that are listed in loc and stored in Omega couple
  # covariates: an empty network, lists whose weights Omega does not store,
  # and weights that no list names all leave the elastic net.
  for (d in list(lung_data(), sim_data(N = 60, p = 100, seed = 4))) {
    p <- d$p
    chain <- matrix(0, p, p)
    chain[cbind(1:(p - 1), 2:p)] <- 1
    chain <- network(chain + t(chain))
    nets <- list(
      empty = empty_network(p),
      unstored = replace(chain, "Omega", list(dgc(matrix(0, p, p)))),
      unlisted = replace(chain, "nadj", list(integer(p)))
    )
    lambda <- lambda_max(d, 0.5) * 0.8^(0:11)
    en <- en_path(d, lambda, alpha = 0.5, thresh = 1e-14)
    for (nm in names(nets)) {
      net <- net_path(d, nets[[nm]], lambda, alpha = 0.5, thresh = 1e-14)
      expect_identical(net$nlambda, en$nlambda, label = nm)
      expect_identical(net$flag, en$flag, label = nm)
      expect_lt(max(abs(net$Beta - en$Beta)), 1e-12, label = nm)
      expect_equal(net$ll, en$ll, tolerance = 1e-14, label = nm)
    }
  }
})

test_that("every recorded level of a network path satisfies the network optimality conditions", {
  for (cs in list(list(graph = "chain", p = 40, alpha = 0.5), list(graph = "blocks", p = 60, alpha = 0.3))) {
    d <- network_data(N = 120, p = cs$p, seed = 6, graph = cs$graph)
    # at the top of the path the neighbour term vanishes (beta = 0), so the
    # elastic-net top applies
    lambda <- lambda_max(d, cs$alpha) * 0.8^(0:14)
    fit <- net_path(d, d$net, lambda, alpha = cs$alpha, thresh = 1e-14)
    expect_identical(fit$nlambda, 15L, label = cs$graph)
    expect_true(all(fit$Beta[, 1] == 0))
    for (m in seq_len(fit$nlambda)) {
      beta <- fit$Beta[, m]
      expect_lt(kkt_violation(d, beta, lambda[m], cs$alpha, K = d$K), 2e-5, label = cs$graph)
      expect_equal(fit$ll[m], coxph_loglik(d, beta), tolerance = 1e-10)
    }
    # the network pulls neighbours together: not the elastic-net solution
    en <- en_path(d, lambda, alpha = cs$alpha, thresh = 1e-14)
    expect_gt(max(abs(en$Beta - fit$Beta)), 1e-2, label = cs$graph)
    expect_gt(kkt_violation(d, en$Beta[, 15], lambda[15], cs$alpha, K = d$K), 1e-2)
  }
})

test_that("the network path makes the decisions of a plain-R loop with the quadratic form recomputed", {
  d <- network_data(N = 80, p = 30, seed = 9, graph = "blocks")
  alpha <- 0.4
  # (below the top: there the native admission test admits nothing by
  # construction, while the plain-R scores can differ from it by a rounding)
  lambda <- lambda_max(d, alpha) * 0.7^(1:7)
  # The relative change of the objective decides convergence once it falls
  # below thresh before that of the likelihood; the objective carries the
  # incremental quadratic form, so a form off its value beta' (I - Omega) beta
  # changes the iteration counts and, through them, the path cut at maxit.
  for (thresh in c(1e-6, 1e-9)) {
    for (maxit in c(1:4, 6, 10, 1000)) {
      fit <- net_path(d, d$net, lambda, alpha = alpha, thresh = thresh, maxit = maxit)
      ref <- ref_path(d, lambda, alpha, K = d$K, thresh = thresh, maxit = maxit)
      lab <- sprintf("thresh %g, maxit %d", thresh, maxit)
      expect_identical(fit$nlambda, ref$nlambda, label = lab)
      expect_identical(fit$flag, ref$flag, label = lab)
      expect_equal(fit$Beta, ref$Beta, tolerance = 1e-9, label = lab)
    }
    # levels here converge on the objective's test, not the likelihood's
    expect_gt(sum(ref$trace[, "F"] < thresh & ref$trace[, "ll"] >= thresh), 3)
  }
  expect_identical(net_path(d, d$net, lambda, alpha = alpha, thresh = 1e-9, maxit = 1000L)$nlambda, 7L)
})

test_that("network path endings: no levels, thresh = 0, no events", {
  d <- network_data(N = 60, p = 20, seed = 2)
  lambda <- lambda_max(d, 0.5) * 0.8^(0:4)
  none <- net_path(d, d$net, lambda, nlambda = 0L)
  expect_identical(dim(none$Beta), c(20L, 0L))
  expect_identical(none$nlambda, 0L)
  zero <- net_path(d, d$net, lambda, thresh = 0, maxit = 5L)
  expect_identical(zero$nlambda, 0L)
  expect_identical(zero$flag, c(1L, 0L, 0L, 0L, 0L))
  # no events: the likelihood is 0 at every evaluation and neither relative
  # test can pass
  quiet <- surv_data(d$time, rep(0, d$N), d$x)
  out <- net_path(quiet, d$net, lambda, maxit = 7L)
  expect_identical(out$nlambda, 0L)
  expect_identical(out$flag[1], 1L)
  # no covariates: every level converges at once on the null likelihood
  d0 <- replace(d, c("x", "p"), list(d$x[, 0, drop = FALSE], 0L))
  empty <- net_path(d0, empty_network(0), lambda)
  expect_identical(empty$nlambda, 5L)
  expect_identical(dim(empty$Beta), c(0L, 5L))
  expect_equal(empty$ll, rep(coxph_loglik(d, rep(0, 20)), 5), tolerance = 1e-12)
})
