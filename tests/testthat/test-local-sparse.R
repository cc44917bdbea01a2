# Local fits on a sparse x: the same fits as on its dense form, without
# densifying it.

# local_sim()'s data with most entries zero, and three columns a sparse
# design has to get right: all zero, a single non-zero entry, and constant
# (every entry stored, all equal).
sparse_sim <- function(n = 200, seed = 3) {
  s <- local_sim(n = n, p = 6, seed = seed)
  set.seed(seed)
  x <- s$x * (matrix(runif(n * 6), n, 6) < 0.3)
  x <- cbind(x, zero = 0, single = replace(numeric(n), 7, 2.5), ones = 1)
  s$x <- x
  s$sx <- methods::as(x, "CsparseMatrix")
  s
}

test_that("a sparse x gives the fits of its dense form", {
  s <- sparse_sim()
  n <- nrow(s$x)
  set.seed(11)
  w <- runif(n, 0.5, 2)
  A <- matrix(0, 9, 9)
  A[1, 2] <- A[2, 1] <- A[2, 3] <- A[3, 2] <- 1
  cases <- list(
    plain = list(),
    weighted_strata = list(weights = w, strata = rep(1:2, length.out = n)),
    offset_ridge = list(offset = s$z / 3, alpha = 0.4),
    network = list(network = A, alpha = 0.6),
    unstandardised = list(standardize = FALSE),
    gaussian_free = list(kernel = "gaussian", penalty_factor = c(0, rep(1, 8)))
  )
  for (nm in names(cases)) {
    args <- c(list(z = s$z, z0 = c(-0.5, 0, 0.5), bandwidth = 0.7, nlambda = 15), cases[[nm]])
    dense <- do.call(velkan_local, c(list(s$x, s$y), args))
    sparse <- do.call(velkan_local, c(list(s$sx, s$y), args))
    expect_s4_class(sparse$x, "dgCMatrix")
    # the same top level, to the steps by which it is raised until the first
    # level admits nothing
    expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-9, label = nm)
    expect_identical(sparse$nfit, dense$nfit, label = nm)
    expect_identical(sparse$df, dense$df, label = nm)
    for (m in 1:3) {
      expect_equal(as.matrix(sparse$beta[[m]]), as.matrix(dense$beta[[m]]), tolerance = 1e-7,
                   label = paste(nm, m))
      expect_true(all(sparse$beta[[m]][c("zero", "ones"), ] == 0), label = paste(nm, m))
    }
    expect_equal(sparse$loglik, dense$loglik, tolerance = 1e-10, label = nm)
    expect_equal(sparse$dev_ratio, dense$dev_ratio, tolerance = 1e-8, label = nm)
    expect_equal(sparse$center, dense$center, tolerance = 1e-13, label = nm)
    expect_equal(sparse$scale, dense$scale, tolerance = 1e-13, label = nm)
    expect_identical(sparse$constant, dense$constant, label = nm)
  }
})

test_that("cross-validation on a sparse x is that of its dense form", {
  s <- sparse_sim(n = 160, seed = 5)
  foldid <- rep_len(1:4, 160)
  set.seed(2)
  w <- runif(160, 0.5, 2)
  for (type in c("deviance", "C")) {
    args <- list(z = s$z, z0 = c(-0.4, 0.4), bandwidth = c(0.6, 1.2), nlambda = 10,
                 foldid = foldid, type_measure = type, weights = w, alpha = 0.7)
    dense <- suppressWarnings(do.call(cv_velkan_local, c(list(s$x, s$y), args)))
    sparse <- suppressWarnings(do.call(cv_velkan_local, c(list(s$sx, s$y), args)))
    expect_equal(sparse$cvm, dense$cvm, tolerance = 1e-8, label = type)
    expect_equal(sparse$cvsd, dense$cvsd, tolerance = 1e-7, label = type)
    expect_equal(sparse$cvm_null, dense$cvm_null, tolerance = 1e-10, label = type)
    expect_equal(sparse$lambda_min, dense$lambda_min, tolerance = 1e-9, label = type)
    expect_identical(sparse$bandwidth_min, dense$bandwidth_min, label = type)
    expect_equal(sparse$fit$beta, dense$fit$beta, tolerance = 1e-7, label = type)
  }
})

test_that("the methods read a sparse x and sparse new data", {
  s <- sparse_sim()
  dense <- velkan_local(s$x, s$y, s$z, z0 = c(-0.5, 0, 0.5), bandwidth = 0.7, nlambda = 15)
  sparse <- velkan_local(s$sx, s$y, s$z, z0 = c(-0.5, 0, 0.5), bandwidth = 0.7, nlambda = 15)
  new <- 1:5
  newz <- c(-0.4, -0.1, 0, 0.2, 0.45)
  for (type in c("link", "risk")) {
    expect_equal(predict(sparse, s$sx[new, ], newz = newz, s = 0.05, type = type),
                 predict(dense, s$x[new, ], newz = newz, s = 0.05, type = type),
                 tolerance = 1e-8)
    # the training rows (some outside the centres), and a dense newx for a
    # sparse fit
    expect_equal(suppressWarnings(predict(sparse, s = 0.05, type = type)),
                 suppressWarnings(predict(dense, s = 0.05, type = type)), tolerance = 1e-8)
    expect_equal(predict(sparse, s$x[new, ], newz = newz, s = 0.05, type = type),
                 predict(dense, s$x[new, ], newz = newz, s = 0.05, type = type),
                 tolerance = 1e-8)
  }
  # columns matched by name, whatever their order in newx
  shuffled <- s$sx[new, rev(colnames(s$sx))]
  expect_equal(predict(sparse, shuffled, newz = newz, s = 0.05),
               predict(dense, s$x[new, ], newz = newz, s = 0.05), tolerance = 1e-8)
  expect_error(predict(sparse, s$sx[new, 1:3], newz = newz, s = 0.05), "newx")
  sf <- survfit(sparse, s = 0.05, newx = s$sx[1:2, ], newz = c(-0.2, 0.3))
  sf0 <- survfit(dense, s = 0.05, newx = s$x[1:2, ], newz = c(-0.2, 0.3))
  expect_equal(sf$surv, sf0$surv, tolerance = 1e-8)
  expect_equal(coef(sparse, z = 0.1, s = 0.05), coef(dense, z = 0.1, s = 0.05),
               tolerance = 1e-7)
})

test_that("bad sparse data get clear errors", {
  s <- sparse_sim()
  bad <- s$sx
  bad@x[3] <- NA
  expect_error(velkan_local(bad, s$y, s$z, bandwidth = 0.7), "'x' must not contain missing")
  bad@x[3] <- Inf
  expect_error(velkan_local(bad, s$y, s$z, bandwidth = 0.7), "'x' must not contain infinite")
  expect_error(velkan_local(s$sx[-1, ], s$y, s$z, bandwidth = 0.7), "rows")
  # the native fit checks its standardisation and the values it reads
  lay <- matrix(c(1, 1, 0, 1, 1, 0, 0, 1, 0), 3, 3, byrow = TRUE)
  x <- methods::as(matrix(c(1, 0, 2, 0, 0, 1), 3, 2), "CsparseMatrix")
  none <- matrix(0, 0, 0)
  call <- function(x, center = c(1, 1 / 3), scale = c(0.8, 0.5))
    .Call("Velkan_glocalSC", x, center, scale, lay, c(1L, 1L, 1L, 1L, 1L, 0L, 1L, 2L, 3L,
                                                      1L, 1L, 1L),
          1, 0.1, 1L, c(1, 1), 3, 1e-8, 1e-200, 100L, none, none, 0L, x[0, ],
          matrix(0, 0, 3), integer(0), integer(0), integer(0), 0L, numeric(0), numeric(0),
          PACKAGE = "Velkan")
  expect_identical(call(x)$nlambda, 1L)
  expect_error(call(x, scale = c(0, 1)), "glocalSC: center\\[1\\] and scale\\[1\\]")
  x@x[2] <- NaN
  expect_error(call(x), "glocalSC: x must be finite")
})
