# The methods of a fitted path: coef and predict at any penalty level, new
# data matched to the fit, print, summary, deviance, logLik and plot.

test_that("coef() interpolates linearly in log lambda and holds the ends", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 20)
  beta <- as.matrix(fit$beta)
  b <- coef(fit, s = fit$lambda[c(1, 7, 20)])
  expect_s4_class(b, "dgCMatrix")
  expect_identical(rownames(b), colnames(u$x))
  expect_equal(unname(as.matrix(b)), unname(beta[, c(1, 7, 20)]), tolerance = 1e-14)
  # a quarter of the way from level 7 to level 8 on the log scale
  s <- exp(0.75 * log(fit$lambda[7]) + 0.25 * log(fit$lambda[8]))
  expect_equal(as.numeric(coef(fit, s = s)), 0.75 * beta[, 7] + 0.25 * beta[, 8],
               tolerance = 1e-12, ignore_attr = TRUE)
  # above the first level the first, below the last the last
  expect_equal(as.numeric(coef(fit, s = 10)), beta[, 1], ignore_attr = TRUE)
  expect_equal(as.numeric(coef(fit, s = 1e-9)), beta[, 20], ignore_attr = TRUE)
  expect_identical(dim(coef(fit)), dim(fit$beta))
  one <- velkan(u$x, u$y, lambda = 0.05)
  expect_equal(as.matrix(coef(one, s = c(1, 0.05, 1e-3))), as.matrix(one$beta)[, c(1, 1, 1)],
               ignore_attr = TRUE)
})

test_that("predict() gives the linear predictor, risk, coefficients and non-zero sets", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 30)
  s <- c(0.08, 0.05, 0.001)
  b <- as.matrix(coef(fit, s = s))
  newx <- u$x[c(5, 1, 9), ]
  link <- predict(fit, newx, s = s)
  expect_equal(unname(link), unname(newx %*% b), tolerance = 1e-13)
  expect_identical(rownames(link), rownames(newx))
  expect_equal(predict(fit, newx, s = s, type = "risk"), exp(link))
  expect_identical(predict(fit, s = s, type = "coefficients"), coef(fit, s = s))
  nz <- predict(fit, s = s, type = "nonzero")
  expect_length(nz, 3)
  for (k in 1:3) expect_identical(nz[[k]], which(b[, k] != 0))
  expect_identical(names(nz[[3]]), colnames(u$x)[b[, 3] != 0])
  # without newx: the training data, in their order
  expect_equal(unname(predict(fit, s = s)), unname(u$x %*% b), tolerance = 1e-12)
  expect_equal(fitted(fit), predict(fit))
  expect_identical(dim(predict(fit, newx)), c(3L, 30L))
})

test_that("new data are matched to the fit by name, or by position without names", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 10)
  ref <- predict(fit, u$x[1:6, ], s = 0.02)
  shuffled <- cbind(extra = 1, u$x[1:6, 7:1])
  expect_equal(predict(fit, shuffled, s = 0.02), ref)
  expect_equal(predict(fit, data.frame(id = letters[1:6], shuffled), s = 0.02), ref,
               ignore_attr = TRUE)
  expect_equal(predict(fit, Matrix::Matrix(u$x[1:6, ], sparse = TRUE), s = 0.02), ref,
               ignore_attr = TRUE)
  expect_equal(predict(fit, unname(u$x[1:6, ]), s = 0.02), ref, ignore_attr = TRUE)
  expect_equal(predict(fit, u$x[1, ], s = 0.02), ref[1, , drop = FALSE], ignore_attr = TRUE)
  # a fit without column names matches by position whatever newx is called
  plain <- velkan(unname(u$x), u$y, nlambda = 10)
  expect_equal(predict(plain, u$x[1:6, ], s = 0.02), ref, ignore_attr = TRUE)
  expect_error(predict(plain, shuffled, s = 0.02), "'newx' must have 7 columns")
})

test_that("print, summary, deviance and logLik report the path", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 12)
  out <- capture.output(res <- print(fit))
  expect_identical(res, fit)
  expect_match(out[grep("Df", out)], "Df +%Dev +Lambda")
  expect_length(grep("^ *[0-9]+ +[0-9]+ +[0-9.]+ +[0-9.e-]+$", out), 12L)
  adj <- matrix(0, 7, 7)
  adj[1, 2] <- adj[2, 1] <- adj[3, 4] <- adj[4, 3] <- 1
  expect_output(print(velkan(u$x, u$y, nlambda = 3, network = adj)), "Network penalty over 2 edges")

  sm <- summary(fit, s = 0.05)
  b <- coef(fit, s = 0.05)[, 1]
  expect_equal(sm$coefficients$coef, unname(b[b != 0]))
  expect_equal(sm$coefficients$`exp(coef)`, exp(unname(b[b != 0])))
  expect_identical(rownames(sm$coefficients), names(b)[b != 0])
  expect_identical(c(sm$nobs, sm$nevent), c(168L, 121L))
  expect_output(print(sm), "Non-zero coefficients at s = 0.05")
  expect_null(summary(fit)$coefficients)

  dev <- deviance(fit)
  expect_equal(dev, 2 * (fit$saturated_loglik - fit$loglik))
  expect_equal(1 - dev / dev[1], fit$dev_ratio, tolerance = 1e-12)   # level 1: nothing fitted
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(as.numeric(ll), fit$loglik)
  expect_identical(attr(ll, "df"), fit$df)
  expect_equal(AIC(ll), -2 * fit$loglik + 2 * fit$df)
  expect_output(print(ll), sprintf("df = %s\\)", paste(fit$df, collapse = ", ")))
})

test_that("plot() draws every path on each axis, with df on top and the names at the end", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 20)
  adj <- 1 * (abs(stats::cor(u$x)) > 0.3)
  diag(adj) <- 0
  nfit <- velkan(u$x, u$y, alpha = 0.5, network = adj, nlambda = 20)
  for (f in list(fit, nfit)) {
    beta <- as.matrix(f$beta)
    for (xvar in c("lambda", "norm", "dev")) {
      lab <- paste(xvar, f$alpha)
      h <- switch(xvar, lambda = log(f$lambda), norm = colSums(abs(beta)), dev = f$dev_ratio)
      calls <- drawn(plot(f, xvar = xvar, label = TRUE))
      expect_null(attr(calls, "value"))
      # one curve per covariate: its coefficients against the chosen variable
      curves <- calls_of(calls, "C_plotXY")
      expect_length(curves, nrow(beta))
      for (j in seq_len(nrow(beta))) {
        expect_equal(curves[[j]]$args[[1]]$x, unname(h), tolerance = 0, label = lab)
        expect_equal(curves[[j]]$args[[1]]$y, unname(beta[j, ]), tolerance = 0, label = lab)
      }
      expect_identical(calls_of(calls, "C_title")[[1]]$args[[3]],
                       switch(xvar, lambda = "Log Lambda", norm = "L1 Norm",
                              dev = "Fraction Deviance Explained"))
      # the top axis: the df of the level nearest to each tick
      top <- Filter(function(k) identical(k$args[[1]], 3), calls_of(calls, "C_axis"))
      expect_length(top, 1)
      at <- top[[1]]$args[[2]]
      near <- vapply(at, function(a) which.min(abs(h - a)), 1L)
      expect_identical(as.integer(top[[1]]$args[[3]]), f$df[near], label = lab)
      # the names of the non-zero coefficients at the least penalised end
      end <- if (xvar == "lambda") which.min(h) else which.max(h)
      nz <- beta[, end] != 0
      text <- calls_of(calls, "C_text")
      expect_length(text, 1)
      expect_identical(text[[1]]$args[[2]], rownames(beta)[nz])
      expect_equal(text[[1]]$args[[1]]$y, unname(beta[nz, end]), tolerance = 0)
    }
  }
  # graphical parameters reach the curves and the title; no names by default
  calls <- drawn(plot(fit, col = "grey", lwd = 2, main = "lasso"))
  curves <- calls_of(calls, "C_plotXY")
  expect_true(all(vapply(curves, function(k) identical(k$args[[5]], "grey") && identical(k$args[[8]], 2), NA)))
  expect_identical(calls_of(calls, "C_title")[[1]]$args[[1]], "lasso")
  expect_length(calls_of(calls, "C_text"), 0)
})

test_that("levels below the last of a path that stopped early are NA or refused, never the last level's", {
  u <- lung_user()
  short <- suppressWarnings(velkan(u$x, u$y, maxit = 3, thresh = 1e-12))
  expect_lt(length(short$lambda), short$nlambda_requested)
  low <- min(short$lambda) / 2
  inside <- short$lambda[length(short$lambda)]
  expect_warning(b <- coef(short, s = c(inside, low)), "the path stopped early .* lies below its last fitted level")
  expect_true(all(is.na(b[, 2])))
  expect_equal(b[, 1], short$beta[, length(short$lambda)])
  expect_warning(eta <- predict(short, s = low, newx = u$x[1:2, ]), "stopped early")
  expect_true(all(is.na(eta)))
  expect_warning(eta <- predict(short, s = low), "stopped early")
  expect_true(all(is.na(eta)))
  expect_error(summary(short, s = low), "the path stopped early")
  expect_error(survfit(short, u$x[1:2, ], s = low), "the path stopped early")
  expect_error(predict(short, s = low, type = "survival", times = 100), "the path stopped early")
  # a converged path keeps its last level below it
  fit <- velkan(u$x, u$y, nlambda = 10)
  expect_equal(coef(fit, s = min(fit$lambda) / 2)[, 1], fit$beta[, 10])
})

test_that("s is the second argument of coef() and predict(); type = \"response\" is the risk", {
  u <- lung_user()
  fit <- velkan(u$x, u$y, nlambda = 20)
  expect_identical(coef(fit, 0.05), coef(fit, s = 0.05))
  expect_identical(predict(fit, 0.05, u$x[1:3, ]), predict(fit, newx = u$x[1:3, ], s = 0.05))
  expect_identical(predict(fit, 0.05, u$x[1:3, ], type = "response"),
                   predict(fit, 0.05, u$x[1:3, ], type = "risk"))
  # glmnet's order, a matrix in second place, is read as newx
  expect_identical(predict(fit, u$x[1:3, ]), predict(fit, newx = u$x[1:3, ]))
  expect_error(predict(fit, 0.05, type = "hazard"), "'type' must be one of \"link\", \"risk\", \"response\"")
})
