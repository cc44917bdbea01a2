# One valid call of every entry point, on a small data set with ties, a
# censored-only group and a four-covariate chain graph.  The fuzz and
# protection tests start from these.
valid_calls <- function() {
  set.seed(11)
  N <- 12L; p <- 4L
  time <- c(2, 2, 3, 5, 5, 5, 7, 8, 9, 9, 11, 12)
  status <- c(1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1)
  d <- surv_data(time, status, matrix(rnorm(N * p), N, p))
  e <- surv_data(time[1:9], status[1:9], d$x[1:9, ])
  x <- d$x; xf <- e$x
  eta <- drop(x %*% c(0.3, -0.2, 0, 0.1))
  kweight <- exp(-((x[, 1] - 0.2)^2) / 2)
  wevent <- vapply(seq_len(d$ngroup), function(g) {
    k <- d$gstart[g] - 1 + seq_len(d$nevent[g]); sum(kweight[k])
  }, 0)
  kweightf <- exp(-((xf[, 1] - 0.2)^2) / 2)
  adj <- matrix(0, p, p); adj[cbind(1:3, 2:4)] <- 1; adj <- adj + t(adj)
  deg <- rowSums(adj)
  omega <- adj / sqrt(outer(deg, deg))
  Omega <- methods::as(methods::as(methods::as(omega, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  loc <- rbind(c(2, 1, 2, 3), c(0, 3, 4, 0))
  nadj <- c(1L, 2L, 2L, 1L)
  lap <- diag(p) - omega
  lambda <- c(0.3, 0.1, 0.03); nl <- 3L
  wbeta <- rep(1, p)
  g <- list(d$nobs, d$nevent, d$gstart, d$ngroup)
  gf <- list(e$nobs, e$nevent, e$gstart, e$ngroup)
  fit <- list(x, d$status, 0.8, lambda, nl, wbeta)
  ctl <- list(p, N, 1e-8, 50L, 0L)                      # p, nscale, thresh, maxit, ifast
  lctl <- list(p, N, 1e-8, 1e-10, 50L)                  # p, nscale, thresh, hmin, maxit
  list(
    scaleC = list(x),
    softC = list(1.5, 0.5),
    OmegaC = list(adj, rep(1L, p)),
    OmegaSC = list(methods::as(methods::as(methods::as(adj, "dMatrix"), "generalMatrix"), "CsparseMatrix"), rep(1L, p)),
    max_lambdaC = c(list(x, d$status, N), g, list(0.8, wbeta, N)),
    pletaCm = c(list(eta, exp(eta)), g, list(1L, 0L)),
    cvtrimC = c(list(c(0.3, -0.2, 0.1), 3L, 5L, c(0L, 1L, 3L), xf, 9L), gf, list(x, N), g, list(1L, 0L)),
    durmelC = c(fit, list(N), g, ctl),
    cvdurmelC = c(fit, list(N), g, ctl, list(xf, 9L), gf),
    velkanC = c(fit, list(Omega, loc, nadj, N), g, ctl),
    cvvelkanC = c(fit, list(Omega, loc, nadj, N), g, ctl, list(xf, 9L), gf),
    max_loclambdaC = c(list(x, d$status, kweight, wevent, N), g, list(0.8, wbeta, N)),
    alocletaC = c(list(eta, d$status, kweight, wevent, N), g),
    locletaC = c(list(eta, kweight), g),
    loceobjF = c(list(c(0.3, -0.2, 0, 0.1), eta, rep(0.05, p), 0.02, kweight), g, list(N)),
    loclbetaC = c(list(c(0.3, -0.2, 0, 0.1), x, kweight, N), g),
    lodurmelC = c(fit, list(kweight, wevent, N), g, lctl),
    cvlodurmelC = c(fit, list(kweight, wevent, N), g, lctl, list(xf, kweightf, 9L), gf),
    lovelkanC = c(fit, list(lap, omega, kweight, wevent, N), g, lctl),
    cvlovelkanC = c(fit, list(lap, omega, kweight, wevent, N), g, lctl, list(xf, kweightf, 9L), gf)
  )
}

call_entry <- function(name, args) do.call(vk, c(list(name), args))

# Runs body() in a fresh R process with the package and the named helper
# files of the suite loaded, so that a crash fails the calling test instead
# of ending the whole suite.
in_child <- function(body, helpers = c("helper-velkan.R", "helper-calls.R")) {
  testthat::skip_if_not_installed("callr")
  callr::r(function(body, helpers, libs) {
    .libPaths(libs)
    library(Velkan)
    env <- new.env()
    for (h in helpers) sys.source(h, envir = env)
    environment(body) <- env
    body()
  }, args = list(body = body, helpers = normalizePath(testthat::test_path(helpers)),
                 libs = .libPaths()))
}

# The matrix x with its "dim" attribute replaced by `dim` (integer, or double
# when given as double) in the serialized stream, as a tampered .rds file
# would deliver it: R's own checks of dim<- never see it.
forge_dim <- function(x, dim) {
  stopifnot(is.matrix(x))
  int4 <- function(v) writeBin(as.integer(v), raw(), size = 4, endian = "big")
  b <- serialize(x, NULL, xdr = TRUE)
  old <- c(int4(13L), int4(2L), int4(dim(x)))
  new <- if (is.double(dim)) c(int4(14L), int4(length(dim)), writeBin(dim, raw(), size = 8, endian = "big"))
         else c(int4(13L), int4(length(dim)), int4(dim))
  n <- length(old)
  at <- which(vapply(seq_len(length(b) - n + 1), function(i) identical(b[i:(i + n - 1)], old), NA))
  stopifnot(length(at) == 1)
  unserialize(c(b[seq_len(at - 1)], new, b[(at + n):length(b)]))
}
