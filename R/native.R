#' Native entry points, for package authors
#'
#' The compiled core of Velkan is reached through twenty entry points, one
#' per numerical function. [velkan()], [cv_velkan()], [velkan_local()] and
#' [cv_velkan_local()] call them for you; this page is for authors of other
#' packages who want the numerical functions themselves, from R with
#' `.Call()` or from their own C or C++ code. Every entry point is named
#' `Velkan_` followed by the function's name and takes its arguments in the
#' order listed below.
#'
#' @section Data layout:
#' The functions do not sort, standardise or check the meaning of their data;
#' they read a layout that the caller prepares:
#' * Observations are sorted by ascending time, events before censored
#'   observations at a tied time ([velkan_groups()] returns the permutation
#'   `order`); the rows of `x`, `status`, `eta`, `kweight` follow that order.
#' * Time groups: `nobs`, `nevent`, `gstart` (integer vectors, one entry per
#'   group of tied times: its number of observations, its number of events,
#'   which come first in the group, and the 1-based position of its first
#'   observation) and their count `ngroup`. The risk set of a group is every
#'   observation of that group and of the later ones.
#' * `N` is the number of observations, `p` the number of covariates.
#'   `nscale` is the divisor of the log partial likelihood in a penalized
#'   objective (\eqn{-\ell/nscale + \mbox{penalty}}{-l / nscale + penalty});
#'   pass `N` unless you know why not.
#' * `wbeta` holds one L1 weight per covariate (0: not penalised in L1).
#' * `ifast = 1` evaluates the risk sets by running sums (one pass) instead of
#'   two passes; should the running sums lose positivity, the path stops and
#'   reports fewer levels. `itwo = 1` forces the two-pass mode.
#' * The local functions take a kernel weight per observation, `kweight`, and
#'   the weighted event count per group, `wevent` (the sum of `kweight` over
#'   the group's events).
#' * The cross-validated functions take, after the training arguments, the
#'   evaluation data `xf` (the same covariates), `kweightf` for the local
#'   ones, `Nf` and its own time groups `nobsf`, `neventf`, `gstartf`,
#'   `ngroupf`.
#' * Likelihoods are returned undivided. Matrices are dense double matrices,
#'   except `Omega` of the whole-sample network fits, a "dgCMatrix".
#' * The path fits share their passes over the observations between the
#'   threads set by [velkan_threads()], for the whole session; the results do
#'   not depend on the number.
#'
#' @section Utilities:
#' * `Velkan_softC(z, g)`: soft-thresholding, `sign(z) * max(abs(z) - g, 0)`.
#' * `Velkan_scaleC(x)`: every column centred and divided by its standard
#'   deviation (divisor N); `list(x, sd)`. A constant column comes out NaN.
#' * `Velkan_pletaCm(eta, exb, nobs, nevent, gstart, ngroup, ifast, itwo)`:
#'   the Breslow log partial likelihood at the linear predictor `eta`, with
#'   `exb = exp(eta)`.
#' * `Velkan_max_lambdaC(x, status, N, nobs, nevent, gstart, ngroup, alpha,
#'   wbeta, nscale)`: the smallest penalty level at which the elastic-net
#'   path keeps every coefficient at zero, the top of a decreasing `lambda`
#'   sequence: the largest \eqn{|x_j^T g| / (nscale\, wbeta_j\, \alpha)}{|x_j' g| / (nscale wbeta_j alpha)}
#'   over the scores at zero coefficients, raised where needed to the first
#'   double at which the fits' admission test passes nothing there.
#' * `Velkan_OmegaC(adj, sgn)` (dense `adj`) and `Velkan_OmegaSC(adj, sgn)`
#'   ("dgCMatrix" `adj`): the network weights of a p x p adjacency and
#'   integer signs `sgn` (+1 or -1 per covariate): `list(nadj, loc, Omega)`,
#'   the neighbour counts, the neighbour table (0-based, one column per
#'   covariate) and the normalised signed adjacency
#'   \eqn{\Omega_{rk} = s_r s_k a_{rk} / \sqrt{d_r d_k}}{Omega[r, k] = s_r s_k a[r, k] / sqrt(d_r d_k)}
#'   with the degrees \eqn{d}{d}. The network fits read `loc + 1` as a double
#'   matrix.
#'
#' @section Whole-sample paths:
#' * `Velkan_durmelC(x, status, alpha, lambda, nlambda, wbeta, N, nobs,
#'   nevent, gstart, ngroup, p, nscale, thresh, maxit, ifast)`: an
#'   elastic-net path over the first `nlambda` levels of `lambda`, by
#'   coordinate descent with warm starts, minimising
#'   \eqn{-\ell/nscale + \alpha\lambda\sum_j w_j|\beta_j| + \lambda(1-\alpha)/2\sum_j\beta_j^2}{-l/nscale + alpha lambda sum_j w_j |beta_j| + lambda (1 - alpha)/2 sum_j beta_j^2}.
#'   Returns `list(Beta, flag, ll, nlambda)`: the p x `nlambda` coefficient
#'   matrix, a flag per level (0 converged or not reached, 1 iteration
#'   limit, 2 objective not a number; either ends the path), the log partial
#'   likelihood per level, and the number of levels fitted (the leading
#'   columns of `Beta` and entries of `ll` that hold results).
#' * `Velkan_velkanC(x, status, alpha, lambda, nlambda, wbeta, Omega, loc,
#'   nadj, N, nobs, nevent, gstart, ngroup, p, nscale, thresh, maxit,
#'   ifast)`: the same with the network penalty: the ridge part becomes
#'   \eqn{\beta^T(I - \Omega)\beta}{beta' (I - Omega) beta}. `Omega`, `loc`
#'   and `nadj` come from `Velkan_OmegaC()` (with `loc + 1`).
#' * `Velkan_cvdurmelC(x, status, ..., ifast, xf, Nf, nobsf, neventf,
#'   gstartf, ngroupf)` and `Velkan_cvvelkanC(x, status, ..., ifast, xf, Nf,
#'   nobsf, neventf, gstartf, ngroupf)`, the arguments of `durmelC` (16) or
#'   `velkanC` (19) followed by the evaluation data: the path fitted on the
#'   training data and scored on the evaluation data at every level; the list
#'   gains `lf`, the evaluation log partial likelihood, after `ll`. With the
#'   whole sample as evaluation data, `lf - ll` is the held-out fold's
#'   contribution to the cross-validated partial likelihood.
#' * `Velkan_cvtrimC(coef, ncoef, nout, cindex, xf, Nf, nobsf, neventf,
#'   gstartf, ngroupf, x, N, nobs, nevent, gstart, ngroup, ifast, itwo)`:
#'   scores nested models, model k using the first k pairs of (0-based
#'   column `cindex[i]`, value `coef[i]`): the evaluation minus the training
#'   log partial likelihood of each, a vector of length `nout` whose last
#'   value is repeated beyond the last model.
#'
#' @section Local (kernel-weighted) fits:
#' * `Velkan_locletaC(eta, kweight, nobs, nevent, gstart, ngroup)`: the
#'   kernel-weighted log partial likelihood, in which every observation's
#'   weight multiplies its event term and its share of every risk set.
#' * `Velkan_loclbetaC(beta, x, kweight, N, nobs, nevent, gstart, ngroup)`:
#'   the same at `eta = x %*% beta`.
#' * `Velkan_alocletaC(eta, status, kweight, wevent, N, nobs, nevent, gstart,
#'   ngroup)`: the N x 2 matrix of working response and curvature (second
#'   derivative) of that likelihood at `eta`.
#' * `Velkan_loceobjF(beta, eta, penv, lambda2, kweight, nobs, nevent,
#'   gstart, ngroup, nscale)`: the local objective
#'   \eqn{-\ell(\eta)/nscale + \sum_j penv_j|\beta_j| + lambda2/2\sum_j\beta_j^2}{-l(eta)/nscale + sum_j penv_j |beta_j| + lambda2/2 sum_j beta_j^2}.
#' * `Velkan_max_loclambdaC(x, status, kweight, wevent, N, nobs, nevent,
#'   gstart, ngroup, alpha, wbeta, nscale)`: the top of a local path.
#' * `Velkan_lodurmelC(x, status, alpha, lambda, nlambda, wbeta, kweight,
#'   wevent, N, nobs, nevent, gstart, ngroup, p, nscale, thresh, hmin,
#'   maxit)`: a local elastic-net path. Returns `list(Beta, ll, flag, nzero,
#'   nlambda)`: sparse p x `nlambda` coefficients, the local log partial
#'   likelihood and the number of non-zero coefficients per level, and one
#'   flag for the path (0 all levels done, 1 iteration limit, 2 objective not
#'   a number, 3 a curvature smaller than `hmin` in magnitude).
#' * `Velkan_lovelkanC(x, status, alpha, lambda, nlambda, wbeta, Lap, Omega,
#'   kweight, wevent, N, nobs, nevent, gstart, ngroup, p, nscale, thresh,
#'   hmin, maxit)`: the local network path; `Lap` (the normalised Laplacian
#'   \eqn{I - \Omega}{I - Omega}) and `Omega` are dense p x p matrices.
#' * `Velkan_cvlodurmelC(x, status, ..., maxit, xf, kweightf, Nf, nobsf,
#'   neventf, gstartf, ngroupf)` and `Velkan_cvlovelkanC(x, status, ...,
#'   maxit, xf, kweightf, Nf, nobsf, neventf, gstartf, ngroupf)`, the
#'   arguments of `lodurmelC` (18) or `lovelkanC` (20) followed by the
#'   evaluation data: the local paths scored on the evaluation data; the
#'   list gains `lf` after `ll`.
#'
#' @section Internal entry points:
#' The table of `src/velkan.h` also lists the entry points through which the
#' package's own R code fits case weights, offsets, strata, (start, stop]
#' data and Efron's ties (`coxpiecesC`, the likelihood and its pieces at a
#' fixed linear predictor; `gpathC` and `glocalC`, the whole-sample and the
#' local paths on such a layout; `glocalGC`, `glocalC` with (start, stop]
#' rows, Efron's ties and box limits), and those that fit sparse "dgCMatrix"
#' covariates from their non-zero entries (`sdesignC`, the design pass over
#' the stored values; `sscoreC`, the scores of the implicitly standardised
#' columns; `spathC`, the whole-sample paths on them). They read the layout
#' in another form than the twenty above, check it on every call, and may
#' change with the package; prefer the fitting functions.
#'
#' @section Failures:
#' An entry point checks its arguments before any numerical code reads
#' them: a wrong type ("not compatible with requested type", "not a
#' matrix", "expecting a single value"), sizes that do not agree (for
#' example `durmelC: status has 12 entries but N is 10`), a time group that
#' names a position outside the data or more events than observations, or a
#' neighbour index outside 1 ... p end the call with an R error naming the
#' function and the argument. So do settings and data that a fit would
#' otherwise report as a converged result: `alpha` outside \[0, 1\], a
#' negative (or NaN) penalty level, `nscale` below 1 or NA, a NaN or negative
#' `wbeta` (`Inf` is allowed: it keeps a covariate out), a `status` entry
#' other than 0 or 1, a NaN, infinite or negative `kweight`, `wevent` or
#' `kweightf`, a non-finite entry in the part of `x`, `xf`, `Omega`, `Lap` or
#' `adj` that is read, an NA in `sgn`, and an NA count (`maxit`, `nout`, ...;
#' `maxit = 0` stays allowed in the whole-sample fits). A path fit on no
#' rows (`N = 0`) is refused too. Kernel weights whose
#' total exceeds `sqrt(.Machine$double.xmax)` (about 1.3e154) are refused by
#' the local fits and `alocletaC`, since the squared risk-set sums of their
#' curvature would overflow; they are not rescaled, because the local
#' likelihood changes with a common factor of the weights. The path fits
#' refuse a column of `x` whose Euclidean norm exceeds
#' `sqrt(.Machine$double.xmax / N)` (the local fits: with the total of
#' `wevent` over `nscale` in place of `N` when that is above 1), since the
#' curvature sums of its coordinate updates would overflow and hold it at
#' zero; standardised columns are far below that. `OmegaC` and `OmegaSC`
#' refuse signs other than -1 and 1; adjacency weights whose degrees or
#' degree products would over- or underflow are first brought near 1 by a
#' power of two, which changes no result since the weights do not change
#' under a common factor. A matrix whose
#' `dim` does not describe its own elements (as a tampered `.rds` file can
#' deliver) and a vector of 2^31 entries or more are refused before anything
#' is read. `velkanC` and `cvvelkanC` read the first `N` rows and `p` columns
#' of a larger `x`, and the cross-validated whole-sample fits the first `p`
#' columns of a wider `xf`. That the data are sorted by time, that the groups
#' tile the observations and that `status` agrees with them remain the
#' caller's to ensure. A running fit can be interrupted; a time limit set by
#' [setTimeLimit()] ends it with R's usual error. An R error or warning
#' raised inside a call (say, under `options(warn = 2)`) frees everything the
#' call holds before it reaches R. How a path ended is never an error: read
#' `flag` and `nlambda`.
#'
#' @section Calling from C or C++:
#' Once Velkan is loaded (list it under `Imports` and import from it, or call
#' `requireNamespace("Velkan")`), every function is registered as a callable
#' under the package name "Velkan" and its entry-point name:
#' `R_GetCCallable("Velkan", "Velkan_durmelC")` and so on for the twenty
#' names above. A callable takes one `SEXP` per argument, in the same order,
#' and returns a `SEXP`. Unlike the `.Call` entry point it raises no R error:
#' a failure comes back as a character vector of class "try-error" holding
#' the message (or "interrupted-error" after an interrupt), which the caller
#' must test. That holds for R errors raised inside the call too (a failed
#' allocation, a warning turned error, a time limit), and for a condition
#' that a handler outside would catch: nothing jumps out of the caller's C
#' code. One more callable, "Velkan_RcppExport_validate", takes a C
#' string and returns 1 when it is the exact signature of an offered
#' function, for example `"double(*softC)(double,double)"` (the signatures
#' of all of them are in the table of `src/velkan.h`).
#' ```
#' #include <R.h>
#' #include <Rinternals.h>
#' #include <R_ext/Rdynload.h>
#'
#' typedef SEXP (*velkan_fn2)(SEXP, SEXP);
#' typedef int (*velkan_validate)(const char *);
#'
#' SEXP my_soft(SEXP z, SEXP g) {
#'   static velkan_fn2 soft = NULL;
#'   if (soft == NULL) {
#'     velkan_validate ok = (velkan_validate)
#'       R_GetCCallable("Velkan", "Velkan_RcppExport_validate");
#'     if (!ok("double(*softC)(double,double)"))
#'       Rf_error("this Velkan does not offer softC(double, double)");
#'     soft = (velkan_fn2) R_GetCCallable("Velkan", "Velkan_softC");
#'   }
#'   SEXP res = PROTECT(soft(z, g));
#'   if (Rf_inherits(res, "try-error"))
#'     Rf_error("%s", CHAR(Rf_asChar(res)));
#'   UNPROTECT(1);
#'   return res;
#' }
#' ```
#'
#' @name Velkan-native
#' @aliases Velkan_scaleC Velkan_softC Velkan_OmegaC Velkan_OmegaSC
#'   Velkan_max_lambdaC Velkan_pletaCm Velkan_cvtrimC Velkan_durmelC
#'   Velkan_cvdurmelC Velkan_velkanC Velkan_cvvelkanC Velkan_max_loclambdaC
#'   Velkan_alocletaC Velkan_locletaC Velkan_loceobjF Velkan_loclbetaC
#'   Velkan_lodurmelC Velkan_cvlodurmelC Velkan_lovelkanC Velkan_cvlovelkanC
#' @seealso [velkan_groups()] for the time groups; [velkan()] and the other
#'   fitting functions, which prepare all of this from `x` and a `Surv`
#'   response.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
#' x <- scale(as.matrix(d[, c("age", "sex", "ph.ecog")]))
#' status <- as.numeric(d$status == 2)
#' g <- velkan_groups(d$time, status)
#' xs <- x[g$order, , drop = FALSE]
#' N <- nrow(xs); p <- ncol(xs)
#'
#' # The Breslow log partial likelihood at some coefficients, as coxph has it
#' beta <- c(0.1, -0.3, 0.4)
#' eta <- drop(xs %*% beta)
#' .Call("Velkan_pletaCm", eta, exp(eta), g$nobs, g$nevent, g$gstart,
#'       g$ngroup, 0L, 0L, PACKAGE = "Velkan")
#' coxph(Surv(d$time, status) ~ x, ties = "breslow", init = beta,
#'       control = coxph.control(iter.max = 0))$loglik[1]
#'
#' # A lasso path of 10 levels from the top down to a tenth of it
#' lmax <- .Call("Velkan_max_lambdaC", xs, g$status, N, g$nobs, g$nevent,
#'               g$gstart, g$ngroup, 1, rep(1, p), N, PACKAGE = "Velkan")
#' lambda <- lmax * 10^seq(0, -1, length.out = 10)
#' fit <- .Call("Velkan_durmelC", xs, g$status, 1, lambda, 10L, rep(1, p), N,
#'              g$nobs, g$nevent, g$gstart, g$ngroup, p, N, 1e-8, 1000L, 0L,
#'              PACKAGE = "Velkan")
#' fit$nlambda
#' round(fit$Beta[, 10], 4)
NULL
