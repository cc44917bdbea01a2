# Harrell's concordance of held-out linear predictors, the score of a fold
# with type_measure = "C": with strata and case weights (cv_velkan()), and
# with the kernel weights of a centre (cv_velkan_local()).

# Harrell's C of every column of eta, the linear predictors (offsets
# included) of the data's held-out rows `held`, with their strata and case
# weights.
held_concordance <- function(eta, data, held) {
  apply(eta, 2L, harrell_c, y = data_surv(data, held), strata = data$strata[held],
        weights = data$weights[held])
}

# Harrell's concordance of a linear predictor (a higher one predicting an
# earlier event), with pairs compared within strata and weighted by the case
# weights, as survival::concordance() counts them; NA without a comparable
# pair.
harrell_c <- function(eta, y, strata = NULL, weights = NULL) {
  if (length(eta) < 2L || anyNA(eta)) return(NA_real_)
  if (!is.null(weights) && !any(weights > 0)) return(NA_real_)
  # divided by a power of two near the largest, so that the pair weights can
  # neither overflow nor underflow as a whole
  weights <- weights_near_one(weights)
  cf <- survival::concordancefit(y, eta, strata = strata, weights = weights,
                                 reverse = TRUE)
  count <- cf$count
  if (is.matrix(count)) count <- colSums(count)
  if (sum(count[c("concordant", "discordant", "tied.x")]) == 0) return(NA_real_)
  unname(cf$concordance)
}

# Harrell's concordance of a linear predictor with weighted observations (a
# higher one predicting an earlier event; every comparable pair weighted by
# the product of its weights, ties in eta counting one half; pairs within a
# stratum), as survival::concordance() computes it; NA without a comparable
# pair (an event of positive weight and a later time of positive weight in
# its stratum).
weighted_c <- function(eta, time, status, w, strata = NULL) {
  pos <- w > 0
  time <- time[pos]
  status <- status[pos]
  h <- if (is.null(strata)) rep(1L, length(time)) else strata[pos]
  comparable <- vapply(split(seq_along(time), h), function(i)
    any(status[i] == 1) && any(time[i] > min(time[i][status[i] == 1])), logical(1))
  if (!any(comparable)) return(NA_real_)
  fit <- survival::concordancefit(survival::Surv(time, status), eta[pos],
                                  strata = if (!is.null(strata)) h, weights = w[pos],
                                  reverse = TRUE)
  unname(fit$concordance)
}
