#' Penalized Cox regression paths: elastic net and network penalty
#'
#' Fits a whole path of penalized Cox proportional-hazards models, one per
#' penalty level, by cyclic coordinate descent with warm starts. The log
#' partial likelihood \eqn{\ell} is that of [survival::coxph()]: tied event
#' times by Breslow's method (the default, as glmnet) or Efron's (`ties =
#' "efron"`), with case weights, offsets, strata and (start, stop] rows
#' (delayed entry, time-varying covariates) where they are given. With
#' `network = NULL` the penalty is the elastic net,
#' \deqn{-\ell(\beta)/n + \lambda\alpha\sum_j w_j|\beta_j| + \lambda(1-\alpha)/2 \sum_j \beta_j^2,}{-l(beta)/n + lambda alpha sum_j w_j |beta_j| + lambda (1 - alpha)/2 sum_j beta_j^2,}
#' and with a covariate network the ridge part is replaced by the quadratic
#' form of the network's normalised Laplacian,
#' \deqn{-\ell(\beta)/n + \lambda\alpha\sum_j w_j|\beta_j| + \lambda(1-\alpha)/2\, \beta^T (I - \Omega)\beta,}{-l(beta)/n + lambda alpha sum_j w_j |beta_j| + lambda (1 - alpha)/2 beta' (I - Omega) beta,}
#' where \eqn{\Omega_{jk} = s_j s_k a_{jk} / \sqrt{d_j d_k}}{Omega[j, k] = s_j s_k a[j, k] / sqrt(d_j d_k)}
#' for the adjacency \eqn{a}, the degrees \eqn{d_j = \sum_k a_{jk}}{d_j = sum_k a[j, k]}
#' and the signs \eqn{s} (`network_sign`). Connected covariates are pulled
#' towards equal (or, with opposite signs, opposite) standardised effects.
#'
#' With `penalty = "MCP"` or `"SCAD"` the L1 part
#' \eqn{\lambda\alpha\sum_j w_j|\beta_j|}{lambda alpha sum_j w_j |beta_j|} is
#' replaced by the minimax concave penalty (Zhang 2010) or the smoothly
#' clipped absolute deviation (Fan & Li 2001) with \eqn{\lambda_j =
#' \lambda\alpha w_j}{lambda_j = lambda alpha w_j}, as ncvreg defines them:
#' MCP \eqn{\lambda_j|b| - b^2/(2\gamma)}{lambda_j |b| - b^2/(2 gamma)} up to
#' \eqn{|b| = \gamma\lambda_j}{|b| = gamma lambda_j}, constant beyond; SCAD
#' \eqn{\lambda_j|b|}{lambda_j |b|} up to \eqn{\lambda_j}{lambda_j}, a
#' quadratic bend to \eqn{\gamma\lambda_j}{gamma lambda_j}, constant beyond.
#' Large effects are then not shrunk. The ridge (or network) part with
#' \eqn{1 - \alpha}{1 - alpha} stays, which is ncvreg's `alpha`. Each
#' coordinate step minimises the penalised one-dimensional model of the
#' partial likelihood; where the model's curvature is less than twice the
#' penalty's concavity (\eqn{1/\gamma}{1/gamma} for MCP, \eqn{1/(\gamma -
#' 1)}{1/(gamma - 1)} for SCAD, on the scale of \eqn{-\ell/n}{-l/n}) a
#' proximal term towards the current value keeps the step's problem convex,
#' without moving its fixed points. Every level thus ends at a point that
#' meets the first-order conditions of the non-convex objective itself
#' (ncvreg's step divides the concavity by the curvature instead, which
#' changes those conditions where a coefficient lies in the concave range,
#' so the two paths differ there). A warning
#' says at which levels the objective is not locally convex at the solution
#' (the Hessian of \eqn{-\ell/n}{-l/n} plus the ridge part, less the
#' penalty's concavity, not positive definite on the active set, checked for
#' up to 50 active covariates; kept per level as `convex`): there the
#' solution may be one of several local minima, and a larger `gamma` helps.
#' The network penalty combines with both (the quadratic network form is
#' convex, so each coordinate's problem keeps the same shape); the group
#' penalties have their own MCP and SCAD (`group`). Box constraints apply as
#' for the lasso (the projected step is the constrained minimiser where the
#' coordinate's problem is convex).
#'
#' `penalty_factor = "adaptive"` (in [velkan()], [cv_velkan()] and
#' [velkan_stability()]) gives the adaptive lasso: the factors
#' \eqn{1/|\tilde\beta_j|}{1/|b_j|} of a ridge fit chosen by cross-validation
#' on the same data settings (see [adaptive_weights()], which also offers a
#' lasso start and other powers); its folds are drawn with the caller's
#' random number generator.
#'
#' Observations censored before the first event time lie in no risk set of
#' an event; they leave the likelihood unchanged, but \eqn{n} counts them, as
#' glmnet does, so that a penalty level is the same model in both. Their linear predictors and
#' survival curves are still returned by [predict.velkan()] and
#' [survfit.velkan()]. Results that have one entry per observation are in the
#' row order of `x`.
#'
#' @param x Covariates: a numeric matrix (observations in rows), a data frame
#'   of numeric columns, or a sparse matrix ("dgCMatrix", or another sparse
#'   matrix of the Matrix package, converted to one), or a file-backed
#'   `big.matrix` of the bigmemory package, fitted without reading it into
#'   memory (see [velkan_bigmatrix]). [velkan()] and
#'   [cv_velkan()] fit a sparse `x` as it is, reading only its non-zero
#'   entries: it is never densified, the standardisation is applied
#'   implicitly, and the coefficients are those of the dense fit of the same
#'   matrix. Column names are kept; `V1`, `V2`,
#'   ... are used when there are none. Missing and infinite values are
#'   refused. A constant column is allowed; its coefficient stays 0.
#' @param y The response: a right-censored [survival::Surv()] object, a
#'   counting-process `Surv(start, stop, event)` object for delayed entry or
#'   time-varying covariates (the risk set at time \eqn{t} holds the rows with
#'   start < \eqn{t} <= stop), or a matrix or data frame of time
#'   (non-negative) and status (1 or `TRUE` for an event, 0 or `FALSE` for a
#'   censored observation), or of start, stop and status. Columns named
#'   `time` and `status` (or `start`, `stop`, `status`) are found by name,
#'   columns without names by position; other names, or a `time` column
#'   beside `start` and `stop`, are an error. At least two events are needed.
#' @param alpha The elastic-net mixing parameter in \[0, 1\]: 1 (the default)
#'   is the lasso, 0 a ridge (or pure network) penalty.
#' @param lambda A strictly decreasing sequence of positive penalty levels.
#'   By default `nlambda` levels, log-spaced from the smallest level that
#'   keeps every coefficient at zero down to `lambda_min_ratio` times it (for
#'   `alpha = 0` the top is that of `alpha = 0.001`).
#' @param nlambda The number of penalty levels of the default sequence (100).
#' @param lambda_min_ratio The smallest level of the default sequence as a
#'   fraction of the largest: `1e-4` when there are more observations than
#'   covariates, `1e-2` otherwise.
#' @param penalty_factor Per-covariate multipliers of the L1 penalty
#'   (non-negative; 0 leaves a covariate unpenalised in L1, `Inf` keeps it out
#'   of the model). The finite ones are rescaled to sum to their number, so
#'   that only their ratios matter; the rescaled factors are the L1 weights
#'   \eqn{w_j} above. The default sequence of `lambda` starts where the
#'   penalised covariates enter. Default: all 1.
#' @param network `NULL` for the elastic net, or a p x p adjacency between the
#'   covariates (a dense matrix or a "dgCMatrix"; symmetric, finite,
#'   non-negative weights) for the network penalty. The network is used in
#'   the dense or sparse form it is given in. A non-zero diagonal entry is a
#'   self-loop that counts in the covariate's degree; a plain graph has a
#'   zero diagonal.
#' @param network_sign Optional vector of -1 or 1 per covariate: an edge
#'   between covariates of opposite sign pulls their effects towards opposite
#'   values. Default: all 1.
#' @param standardize Whether to fit on standardised columns (centred, divided
#'   by their standard deviation with divisor n; with case weights the
#'   weighted mean and standard deviation, as glmnet takes them).
#'   Coefficients are always returned on the original scale of `x`.
#'   Unstandardised columns are still centred for the fit (as glmnet
#'   centres them), which changes no coefficient: the fit does not depend on
#'   a constant added to a column.
#' @param thresh Convergence tolerance: a level has converged when the
#'   relative change of the log partial likelihood or of the objective between
#'   two sweeps falls below it. The default 1e-8 reaches about the accuracy of
#'   glmnet's default (the largest relative excess of the objective over its
#'   best known value is about 3e-6 over a path of 100 levels).
#' @param maxit The largest number of sweeps per penalty level.
#' @param running_sums Whether to evaluate the risk sets by running sums (one
#'   pass, faster on large data) instead of two passes. If the running-sum
#'   path stops early (the sums lose positivity through cancellation, or a
#'   level reaches `maxit`), the path is fitted again in the two-pass mode,
#'   whose result is returned.
#'
#' @param weights Optional case weights: non-negative, finite, one per row
#'   (not all zero). A zero weight leaves the row out. The log partial
#'   likelihood becomes the weighted one of [survival::coxph()], and the
#'   objective divides it by the total weight \eqn{W} of all rows instead of
#'   \eqn{n}, as glmnet does: multiplying every weight by a constant leaves
#'   the fit at a given `lambda` unchanged, whatever the constant (the fit
#'   works on the weights divided by a power of two near the largest). A
#'   positive weight more than 1e301 times smaller than the largest is
#'   refused: no risk-set sum could represent it beside that one.
#' @param offset Optional offset of the linear predictor, one finite value per
#'   row: \eqn{\eta = o + x^T\beta}{eta = o + x'beta}. A constant added to
#'   the offsets of a stratum changes nothing, whatever its size; an offset
#'   more than 700 below the largest of its stratum is refused: its relative
#'   risk beside that row, below \eqn{e^{-700}}{exp(-700)}, would vanish from
#'   the risk-set sums.
#' @param strata Optional strata: a factor or vector, one value per row (no
#'   missing values). The log partial likelihood is the sum over the strata,
#'   each with its own risk sets and its own baseline hazard. Alternatively
#'   `y` may be a `glmnet::stratifySurv()` response carrying its strata
#'   (not both). A stratum without events is allowed, as in `coxph`: its rows
#'   are in no risk set of an event, and its survival curves stay at 1.
#' @param ties The handling of tied event times: `"breslow"` (the default, as
#'   glmnet) or `"efron"` (the default of [survival::coxph()]).
#' @param id Optional subject identifiers, one per row, for (start, stop]
#'   data where a subject has several rows: checked here (a subject's
#'   intervals must not overlap within a stratum), kept in the fit, and
#'   used by [cv_velkan()] to keep each subject's rows in one fold and by
#'   the splits of [confint.velkan()] to keep them in one half. A subject may
#'   have rows in several strata, as a cluster may in `coxph`: data stacked
#'   by event type, `strata(etype)`, give it a row in each.
#' @param exclude Covariates (names or indices) kept out of the model, as
#'   a penalty factor of `Inf` does.
#' @param dfmax,pmax Stop the path after the last level at which at most
#'   `dfmax` covariates are in the model, and at most `pmax` have ever
#'   been non-zero (glmnet's limits); the levels beyond are not returned.
#' @param relax Whether to refit every level's active set without penalty
#'   (glmnet's relaxed fit), kept as `relaxed`; see [relaxed_coef()]. The
#'   refit keeps the case weights, offsets, strata, (start, stop] rows and
#'   ties of the fit, and its box constraints: with `lower_limits` or
#'   `upper_limits` it is the constrained maximum of the partial likelihood
#'   on the active set.
#' @param lower_limits,upper_limits Box constraints on the coefficients, as
#'   glmnet's `lower.limits` and `upper.limits`: one number for every
#'   covariate or one per covariate (matched by name when named), with
#'   `lower_limits <= 0 <= upper_limits`; `-Inf` and `Inf` (the defaults)
#'   leave a side free. `lower_limits = 0` asks for non-negative effects.
#'   The limits hold on the original scale of `x`: with `standardize = TRUE`
#'   they are multiplied by the columns' scales for the fit on standardised
#'   columns, as glmnet does. Every level minimises the objective within the
#'   box; the coordinate steps are projected onto it, and a covariate held
#'   at a bound by a gradient pushing outward is optimal there.
#'
#'   `exclude`, `dfmax`, `pmax`, `relax` and the limits apply to the network
#'   penalty as to the elastic net (the relaxed refit drops the network term
#'   with the rest of the penalty), and to [cv_velkan()], whose folds fit
#'   under the same limits on their own scales. The local fits
#'   ([velkan_local()], [cv_velkan_local()]) take the limits too, and
#'   refuse the others with an error naming the argument.
#' @param group `NULL` (the default) for the penalties above, or the group of
#'   every column of `x` (numbers, strings or a factor, one per column) for a
#'   group penalty; with the formula interface, `group = "terms"` gives one
#'   group per term, so that a factor's dummies and an interaction's columns
#'   enter or leave together. See "Group penalties" below. [velkan()] and
#'   [cv_velkan()] read a sparse or file-backed `x` (a "dgCMatrix", a
#'   `big.matrix`) one group's columns at a time: a group fit then holds in
#'   memory the orthonormalised groups' dense columns (8 bytes for each row
#'   and retained column) and one group's columns besides, never a dense
#'   copy of the whole `x`. [velkan_stability()] fits its subsamples alike
#'   (a `big.matrix`'s rows read into memory, see [velkan_bigmatrix]); the
#'   local fits refuse a sparse `x` with `group`.
#' @param group_factor Multipliers of the groups' penalties: one per group
#'   (in the order in which the groups first appear in `group`, or named by
#'   group), non-negative; 0 leaves a group unpenalised, `Inf` keeps it out.
#'   They are not rescaled. Default: all 1.
#' @param penalty The L1-type part of the penalty: `"lasso"` (the default),
#'   `"MCP"` or `"SCAD"` (see Details). With `group`: `"lasso"` (the group
#'   lasso, or with `alpha > 0` the sparse group lasso), `"MCP"` (group MCP)
#'   or `"SCAD"` (group SCAD), as grpreg's `"grLasso"`, `"grMCP"` and
#'   `"grSCAD"`.
#' @param gamma The concavity parameter of MCP (above 1, default 3) or SCAD
#'   (above 2, default 3.7), as ncvreg's; the penalty tends to the lasso as
#'   it grows. With `group`, the concavity of group MCP (default 3, at
#'   least 1) and group SCAD (default 3.7, at least 2), in units of the
#'   group's level \eqn{\lambda m_g}{lambda m_g}. grpreg's default for SCAD
#'   is 4.
#'
#' @section Group penalties:
#' With `group`, the penalty acts on groups of columns as a whole. Each
#' group's columns (standardised as above, or only centred) are
#' orthonormalised: with \eqn{Z_g}{Z_g} the group's columns and \eqn{W} the
#' case weights, the norm of the group is
#' \eqn{\|\beta_g\|_g = \|Z_g\beta_g\|_W / \sqrt{\sum W}}{||beta_g||_g = ||Z_g beta_g||_W / sqrt(sum W)},
#' which does not depend on how the group's columns are coded (a factor's
#' contrasts, the scale of its columns). Directions of a group that the data
#' do not identify (eigenvalues of the group's covariance below 1e-10 of its
#' largest) are dropped, and \eqn{m_g = \sqrt{k_g}}{m_g = sqrt(k_g)} times
#' the group's factor, with \eqn{k_g} the rank of the group. The objective is
#' \deqn{-\ell(\beta)/n + \sum_g P(\|\beta_g\|_g; \lambda m_g, \gamma),}{-l(beta)/n + sum_g P(||beta_g||_g; lambda m_g, gamma),}
#' with \eqn{P(s; \lambda) = \lambda s}{P(s; lambda) = lambda s} for the
#' group lasso and the MCP (Zhang 2010) or SCAD (Fan and Li 2001) of the norm
#' for group MCP and group SCAD, as grpreg defines them; the coefficients are
#' always returned on the original scale of `x`. At every level a group is
#' either wholly in the model or wholly out.
#'
#' The sparse group lasso (Simon et al. 2013), `penalty = "lasso"` with
#' `0 < alpha < 1`, mixes the group norm with single-coefficient penalties:
#' \deqn{-\ell(\beta)/n + \lambda\sum_g\left((1-\alpha) m_g \|\beta_g\| + \alpha \sum_{j \in g} w_j|\beta_j|\right),}{-l(beta)/n + lambda sum_g ((1 - alpha) m_g ||beta_g|| + alpha sum_(j in g) w_j |beta_j|),}
#' on the standardised columns (not orthonormalised, as its L1 part refers
#' to single coefficients; \eqn{w_j} from `penalty_factor`), so that a group
#' in the model may keep some coefficients at zero. With `group`, `alpha`
#' is this mixing weight and defaults to 0 (the group lasso); `alpha = 1`,
#' the lasso without groups, is refused. Group MCP and group SCAD take
#' `alpha = 0` only.
#'
#' Each level is fitted by blockwise descent: every sweep over the groups in
#' the model, each followed by an evaluation of the likelihood, minimises
#' the quadratic model at the latest evaluation block by block (proximal
#' steps with the group's curvature bound, the largest eigenvalue of its
#' block of the model's information), a group
#' outside the model enters when the norm of its score exceeds its threshold,
#' and a level ends when the objective settles and every group left out
#' meets its optimality condition. Weights, offsets, strata, (start, stop]
#' rows and Efron's ties are fitted as for the elastic net. The network
#' penalty, box limits, `relax`, `dfmax`, `pmax` and running sums are not
#' available with `group` and are refused;
#' [cv_velkan()] cross-validates a group path (`type_measure` "deviance" or
#' "C", and for group MCP or SCAD a grid of `gamma`), and
#' [velkan_stability()] passes `group` on.
#' @param ... Not used: an argument that the method does not know is an
#'   error.
#' @return An object of class "velkan", a list with
#'   \item{beta}{the coefficients, a sparse p x L "dgCMatrix" (one column per
#'     level, row names the covariate names), on the original scale of `x`;}
#'   \item{lambda}{the L penalty levels fitted;}
#'   \item{df}{the number of non-zero coefficients per level;}
#'   \item{loglik}{the log partial likelihood per level;}
#'   \item{null_loglik}{the log partial likelihood at zero coefficients;}
#'   \item{saturated_loglik}{the log partial likelihood of the saturated model
#'     under the fit's ties (see `dev_ratio`);}
#'   \item{dev_ratio}{the fraction of the null deviance explained per level,
#'     \eqn{(\ell - \ell_0)/(\ell_s - \ell_0)}{(l - l0)/(ls - l0)}, at most 1.
#'     The saturated log likelihood \eqn{\ell_s}{ls} is the supremum of the
#'     partial likelihood over free linear predictors, one per row: over the
#'     event times (of every stratum) with \eqn{m_g} tied events of total case
#'     weight \eqn{d_g}{d_g} (their number, unweighted), it is
#'     \eqn{-\sum_g d_g \log d_g}{-sum_g d_g log d_g} for Breslow's ties
#'     (glmnet's) and
#'     \eqn{\sum_g (-d_g \log d_g + d_g \log m_g - (d_g / m_g) \log m_g!)}{sum_g (-d_g log d_g + d_g log m_g - (d_g / m_g) log m_g!)}
#'     for Efron's (unweighted \eqn{-\sum_g \log m_g!}{-sum_g log m_g!});}
#'   \item{nobs, nevent}{the numbers of observations and events;}
#'   \item{flag, status}{the native path flags per requested level, and a
#'     readable status: "converged", "iteration limit at level m" or
#'     "objective not a number at level m";}
#'   \item{nlambda_requested}{the number of levels asked for (more than
#'     `length(lambda)` when the path stopped early);}
#'   \item{alpha, penalty_factor, standardize, center, scale, constant}{the
#'     settings and the standardisation used;}
#'   \item{limits}{`NULL`, or the box constraints as `list(lower, upper)`
#'     on the original scale, one entry per covariate;}
#'   \item{network}{`NULL`, or a summary of the network: `nedge`, the number
#'     of edges (a self-loop counts as one), and `sign`;}
#'   \item{names, named}{the covariate names, and whether `x` had column
#'     names (new data are then matched to them by name);}
#'   \item{x}{the covariates the path was fitted to, as a double matrix or a
#'     "dgCMatrix" (the matrix given, not a copy, when `x` was one), from which the methods
#'     compute the training linear predictors when they need them
#'     ([fitted.velkan()], or [predict.velkan()] without new data);}
#'   \item{y}{the response as a "Surv" object (of type "counting" for
#'     (start, stop] data);}
#'   \item{weights, offset, strata, ties}{the case weights (`NULL` when
#'     unweighted), the offset (`NULL` when none), the strata as integer codes
#'     with the levels as attribute "levels" (`NULL` when unstratified) and
#'     the handling of ties;}
#'   \item{id}{the subject identifiers, when `id` was given;}
#'   \item{running_sums, refit_two_pass}{the evaluation mode asked for, and
#'     whether an early stop of the running-sum path made a two-pass refit;}
#'   \item{penalty, gamma, convex}{with MCP or SCAD: the penalty, its
#'     `gamma`, and per level whether the objective is locally convex at the
#'     solution;}
#'   \item{call}{the call.}
#'   With `group`, also `group` (the group of every covariate),
#'   `group_factor`, `penalty` and `gamma` (group MCP and SCAD).
#'
#' @seealso [cv_velkan()] to choose the penalty level, [predict.velkan()],
#'   [coef.velkan()], [plot.velkan()], [survfit.velkan()] for the fitted
#'   path, [velkan_local()] for varying-coefficient fits.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog",
#'                       "ph.karno", "pat.karno", "meal.cal", "wt.loss")])
#' x <- as.matrix(d[, -(1:2)])
#' y <- Surv(d$time, d$status == 2)
#' fit <- velkan(x, y)
#' print(fit)
#' plot(fit)
#' coef(fit, s = 0.05)
#' predict(fit, x[1:3, ], s = 0.05, type = "risk")
#' plot(survfit(fit, x[1:3, ], s = 0.05), col = 1:3)
#'
#' # Effects constrained to be non-negative, and sex's to at most 0.1 in size
#' pos <- velkan(x, y, lower_limits = 0,
#'               upper_limits = c(age = Inf, sex = 0.1, ph.ecog = Inf, ph.karno = Inf,
#'                                pat.karno = Inf, meal.cal = Inf, wt.loss = Inf))
#' coef(pos, s = 0.02)
#'
#' # A network penalty: covariates linked when their correlation exceeds 0.3
#' adj <- 1 * (abs(cor(x)) > 0.3); diag(adj) <- 0
#' nfit <- velkan(x, y, alpha = 0.5, network = adj)
#' print(nfit)
#' plot(nfit)
#' coef(nfit, s = 0.05)
#' predict(nfit, x[1:3, ], s = 0.05, type = "risk")
#' plot(survfit(nfit, x[1:3, ], s = 0.05), col = 1:3)
#'
#' # MCP and SCAD: large effects are not shrunk
#' mcp <- velkan(x, y, penalty = "MCP")
#' print(mcp)
#' cbind(lasso = coef(fit, s = 0.02)[, 1], MCP = coef(mcp, s = 0.02)[, 1])
#' sfit <- velkan(x, y, penalty = "SCAD", gamma = 5, alpha = 0.9)
#'
#' # The adaptive lasso from a cross-validated ridge fit
#' set.seed(1)
#' afit <- velkan(x, y, penalty_factor = "adaptive")
#'
#' # Group penalties: factors enter or leave whole (colon cancer, recurrence)
#' cd <- na.omit(colon[colon$etype == 1, c("time", "status", "rx", "sex", "age",
#'                                         "obstruct", "nodes", "differ", "extent")])
#' cd$differ <- factor(cd$differ)
#' cd$extent <- factor(cd$extent)
#' gfit <- velkan(Surv(time, status) ~ rx + sex + age + obstruct + nodes + differ +
#'                  extent, data = cd, group = "terms")
#' print(gfit)
#' plot(gfit)
#' coef(gfit, s = 0.03)
#' mfit <- velkan(Surv(time, status) ~ rx + sex + age + obstruct + nodes + differ +
#'                  extent, data = cd, group = "terms", penalty = "MCP")
#' coef(mfit, s = 0.03)
#' set.seed(1)
#' cvg <- cv_velkan(Surv(time, status) ~ rx + sex + age + obstruct + nodes + differ +
#'                    extent, data = cd, group = "terms", nfolds = 5)
#' coef(cvg, s = "lambda_min")
#' @export
velkan <- function(x, ...) UseMethod("velkan")

#' @rdname velkan
#' @export
velkan.default <- function(x, y, alpha = 1, lambda = NULL, nlambda = 100,
                           lambda_min_ratio = if (NROW(x) > NCOL(x)) 1e-4 else 1e-2,
                           penalty_factor = NULL, network = NULL, network_sign = NULL,
                           standardize = TRUE, thresh = 1e-8, maxit = 100000,
                           running_sums = FALSE, weights = NULL, offset = NULL,
                           strata = NULL, ties = c("breslow", "efron"), id = NULL,
                           exclude = NULL, dfmax = NULL, pmax = NULL, relax = FALSE,
                           lower_limits = -Inf, upper_limits = Inf,
                           group = NULL, group_factor = NULL,
                           penalty = c("lasso", "MCP", "SCAD"), gamma = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("velkan")
  refuse_stray_formula("velkan", if (!missing(y)) y)
  check_dots("velkan", ...)
  if (!is.null(group)) {
    obj <- velkan_grouped(x, y, group, group_factor, penalty, gamma,
                          if (missing(alpha)) 0 else alpha, lambda, nlambda,
                          if (!missing(lambda_min_ratio)) lambda_min_ratio, penalty_factor,
                          network, standardize, thresh, maxit, running_sums, weights, offset,
                          strata, ties, id, exclude, dfmax, pmax, relax, lower_limits,
                          upper_limits)
    obj$call <- call
    return(obj)
  }
  if (!is.null(group_factor)) stop_arg("group_factor", "needs `group`")
  job <- velkan_job(x, y, alpha, lambda, nlambda,
                    if (!missing(lambda_min_ratio)) lambda_min_ratio, penalty_factor,
                    network, network_sign, standardize, thresh, maxit, running_sums, weights,
                    offset, strata, ties, id, exclude, dfmax, pmax, relax, lower_limits,
                    upper_limits, penalty, gamma, indexed = TRUE)
  obj <- velkan_object(job, job_path(job))
  obj$call <- call
  obj
}

# The work of velkan() before its path, with its arguments (a NULL
# lambda_min_ratio: the default of velkan()): the checks, the data, the
# layout and design, and the penalty levels.  cv_velkan() prepares its fit on
# all the data the same way and fits it among its folds.
velkan_job <- function(x, y, alpha = 1, lambda = NULL, nlambda = 100,
                       lambda_min_ratio = NULL, penalty_factor = NULL, network = NULL,
                       network_sign = NULL, standardize = TRUE, thresh = 1e-8,
                       maxit = 100000, running_sums = FALSE, weights = NULL, offset = NULL,
                       strata = NULL, ties = c("breslow", "efron"), id = NULL,
                       exclude = NULL, dfmax = NULL, pmax = NULL, relax = FALSE,
                       lower_limits = -Inf, upper_limits = Inf, penalty = "lasso",
                       gamma = NULL, indexed = FALSE) {
  concave <- concave_setting(penalty, gamma)
  data <- prepare_data(x, y, weights, offset, strata, ties, id, sparse = TRUE)
  if (is_adaptive(penalty_factor))
    penalty_factor <- adaptive_factor(x, y, weights, offset, strata, ties, id, standardize,
                                      exclude)
  penalty_factor <- exclude_penalty(exclude, penalty_factor, data$names)
  limits <- check_box_limits(lower_limits, upper_limits, data$names)
  dfmax <- check_limit(dfmax, "dfmax")
  pmax <- check_limit(pmax, "pmax")
  if (!is.logical(relax) || length(relax) != 1L || is.na(relax))
    stop_arg("relax", "must be TRUE or FALSE")
  n <- data$n
  p <- data$p
  if (is.null(lambda_min_ratio)) lambda_min_ratio <- if (n > p) 1e-4 else 1e-2
  alpha <- check_alpha(alpha)
  control <- check_control(thresh, maxit)
  if (!is.logical(running_sums) || length(running_sums) != 1L || is.na(running_sums))
    stop_arg("running_sums", "must be TRUE or FALSE")
  layout <- surv_layout(data)
  # a file-backed x is read through the sort order by the fits that can
  # (velkan(), cv_velkan()); the others read a sorted copy
  design <- prepare_design(data, alpha, penalty_factor, network, network_sign,
                           standardize, rows = layout$rows, indexed = indexed)
  design$limits <- limits
  design$concave <- concave
  job <- list(data = data, layout = layout, design = design, alpha = alpha,
              lambda_given = lambda, nlambda = nlambda, lambda_min_ratio = lambda_min_ratio,
              control = control, running_sums = running_sums, dfmax = dfmax, pmax = pmax,
              relax = relax)
  job$lambda <- job_levels(job, alpha)
  job
}

# The penalty levels of a job at the mixing parameter alpha: those given, or
# the default sequence from the largest level.
job_levels <- function(job, alpha) {
  if (!is.null(job$lambda_given)) return(check_lambda(job$lambda_given))
  control <- job$control
  lambda_sequence(path_lambda_max(job$design, job$layout, alpha, control$thresh,
                                  control$maxit, as.integer(job$running_sums)),
                  job$nlambda, job$lambda_min_ratio)
}

# The native path of a job.
job_path <- function(job) {
  fit_path(job$design, job$layout, job$alpha, job$lambda, job$control, job$running_sums)
}

# The "velkan" object of a job from its native path (without the call).
velkan_object <- function(job, fit) {
  lambda <- job$lambda
  if (fit$nlambda == 0L)
    stop(sprintf("no penalty level could be fitted (%s); try a larger 'maxit' or 'thresh'",
                 path_status(fit$flag, 0L, length(lambda))), call. = FALSE)
  fit <- limit_path(fit, job$dfmax, job$pmax)
  if (isTRUE(fit$limited)) lambda <- lambda[seq_len(fit$nlambda)]
  obj <- path_object(fit, job$data, job$design, job$layout, job$alpha, lambda)
  obj$limits <- job$design$limits
  obj <- concave_fields(obj, job, fit)
  # the subjects of (start, stop] rows, which the splits of confint() keep whole
  if (!is.null(job$data$id)) obj$id <- job$data$id
  if (job$relax) obj$relaxed <- relax_path(obj, job$data, job$design, job$layout, job$control)
  obj
}

# The native path with the running-sum fallback.  Cancellation in the
# running sums shows either as a loss of positivity (the path stops with no
# flag) or as an objective too noisy to meet the convergence test (an
# iteration-limit stop at a level the two-pass mode fits), so a running-sum
# path that did not fit every level is fitted again in the two-pass mode.
# After a loss of positivity the refit stands; after an iteration-limit stop
# it stands only where it fits more levels, since a genuine limit (too small
# a `maxit`) stops both modes alike and is reported as it happened.  With
# `eval`, the cross-validated form; `path` is the native path called (the
# folds of cv_velkan() give their own, and follow the same rule).
fit_path <- function(design, layout, alpha, lambda, control, running_sums,
                     eval = NULL, path = native_path) {
  res <- path(design, layout, alpha, lambda, control$thresh, control$maxit,
              ifast = as.integer(running_sums), eval = eval)
  res$refit_two_pass <- FALSE
  if (running_sums && res$nlambda < length(lambda)) {
    refit <- path(design, layout, alpha, lambda, control$thresh, control$maxit,
                  ifast = 0L, eval = eval)
    if (all(res$flag == 0L) || refit$nlambda > res$nlambda) {
      res <- refit
      res$refit_two_pass <- TRUE
    }
  }
  res$running_sums <- running_sums
  res
}

# Coefficients of the fitting scale back on the scale of x: a dense matrix,
# or a "dgCMatrix" whose stored entries alone are rescaled (a wide path is
# mostly zeros; entries that come out zero are dropped).
unscale_beta <- function(beta, design) {
  if (methods::is(beta, "CsparseMatrix")) {
    i <- beta@i + 1L
    b <- beta@x / design$scale[i]
    b[design$constant[i]] <- 0
    if (!is.null(design$limits))
      b <- pmin(pmax(b, design$limits$lower[i]), design$limits$upper[i])
    beta@x <- b
    return(Matrix::drop0(beta))
  }
  beta <- beta / design$scale
  beta[design$constant, ] <- 0
  # a coefficient at its bound comes back to the bound itself, not an ulp
  # beyond it through the scale's round trip
  if (!is.null(design$limits))
    beta <- pmin(pmax(beta, design$limits$lower), design$limits$upper)
  beta
}

# The "velkan" object from a native path result.
path_object <- function(res, data, design, layout, alpha, lambda) {
  nfit <- res$nlambda
  status <- path_status(res$flag, nfit, length(lambda))
  if (status != "converged")
    warning(sprintf("the path stopped early (%s): %d of %d levels were fitted",
                    status, nfit, length(lambda)), call. = FALSE)
  keep <- seq_len(nfit)
  beta <- methods::as(methods::as(res$Beta, "CsparseMatrix"), "generalMatrix")
  if (nfit < ncol(beta)) beta <- beta[, keep, drop = FALSE]
  beta <- unscale_beta(beta, design)
  dimnames(beta) <- list(data$names, paste0("s", keep - 1L))
  null_ll <- layout_loglik(layout, numeric(data$n))
  sat_ll <- saturated_loglik(layout)
  loglik <- res$ll[keep]
  obj <- list(
    beta = beta,
    lambda = lambda[keep],
    df = as.integer(diff(beta@p)),
    loglik = loglik,
    null_loglik = null_ll,
    saturated_loglik = sat_ll,
    dev_ratio = (loglik - null_ll) / (sat_ll - null_ll),
    nobs = data$n,
    nevent = data$nevent,
    flag = res$flag,
    status = status,
    nlambda_requested = length(lambda),
    alpha = alpha,
    x = data$x,
    y = data_surv(data),
    weights = data$weights,
    offset = data$offset,
    strata = data$strata,
    ties = data$ties,
    running_sums = res$running_sums,
    refit_two_pass = res$refit_two_pass
  )
  obj <- c(obj, design_fields(design, data))
  class(obj) <- "velkan"
  obj
}
