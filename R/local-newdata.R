# The observations a local fit predicts: new covariates, z and offsets
# checked against the fit (given as matrices or as a data frame through a
# formula fit's terms), or the training observations, and the per-row
# results padded back to the rows given.

# A coef() or predict() call in the order of the days before `s` was the
# second argument everywhere, predict(fit, newx, newz): a matrix or data
# frame given as `s` is the new covariates.
swap_s_newx <- function(s, newx, newz) {
  if ((is.matrix(s) || is.data.frame(s) || inherits(s, "Matrix")) && is.null(newx)) {
    if (is.null(newz)) stop_arg("newz", "must be given with 'newx'")
    return(list(s = NULL, newx = s))
  }
  list(s = s, newx = newx)
}

# The covariates and z of the observations to predict: new ones checked
# against the fit (by name when both have column names, otherwise by
# position), or the training observations when neither is given.
local_newdata <- function(fit, newx, newz, newoffset = NULL) {
  if (is.null(newx) && is.null(newz)) {
    if (is.null(fit$x))
      stop_arg("newx", "must be given: this fit does not keep its training covariates")
  } else if (is.null(newx) || is.null(newz)) {
    stop_arg(if (is.null(newx)) "newx" else "newz",
             "must be given with '", if (is.null(newx)) "newz" else "newx",
             "' (both missing: the training observations)")
  }
  training <- is.null(newx)
  newx <- prepare_newx(fit, if (training) fit$x else newx, sparse = TRUE)
  newz <- check_newz(if (training) fit$z else newz, fit, if (training) "z" else "newz")
  if (length(newz) != nrow(newx))
    stop_arg("newz", sprintf("must hold one value per row of newx (%d), not %d",
                             nrow(newx), length(newz)))
  # the offsets of the linear predictor: the training ones, or new ones, which
  # a fit with an offset needs
  offset <- if (training) fit$offset else newoffset
  if (!training && !is.null(fit$offset) && is.null(newoffset))
    stop_arg("newoffset", "must be given: the fit has an offset")
  if (!is.null(offset) && (!is.numeric(offset) || length(offset) != nrow(newx) ||
                           any(!is.finite(offset))))
    stop_arg("newoffset", sprintf("must hold one finite value per row of newx (%d)",
                                  nrow(newx)))
  list(x = newx, z = newz, offset = offset, training = training)
}

# Per-row results of the training rows padded with NA at the rows that a
# formula fit's na.exclude left out, as predict() of coxph pads them.
local_pad <- function(fit, nd, value) {
  if (isTRUE(nd$training) && inherits(fit$na.action, "exclude"))
    stats::naresid(fit$na.action, value)
  else value
}

# New rows of a formula fit given as a data frame: the covariates and the
# offset built through the fit's terms, and z the variable named for it in
# the call (unless newz gives it), for the rows without missing values
# (`complete`, per row of newdata; the others are padded with NA by
# pad_complete(), and refused for survival `curves`).  Without newdata,
# newx, newz and newoffset as given.
local_frame_rows <- function(fit, newx, newz, newoffset, newdata, curves = FALSE) {
  if (is.null(newdata))
    return(list(newx = newx, newz = newz, newoffset = newoffset, complete = NULL))
  if (is.null(fit$terms))
    stop_arg("newdata", "is for fits made with a formula; give the covariates as 'newx' and their z as 'newz'")
  if (!is.null(newx)) stop_arg("newdata", "and 'newx' must not both be given")
  if (!is.null(newoffset)) stop_arg("newoffset", "is read from the offset() terms of 'newdata'")
  nd <- formula_newdata(fit, newdata)
  z <- if (is.null(newz)) local_z_of(fit, newdata) else newz
  if (length(z) != nrow(newdata))
    stop_arg("newz", sprintf("must hold one value per row of newdata (%d), not %d",
                             nrow(newdata), length(z)))
  complete <- nd$complete & !is.na(z)
  if (curves && !all(complete))
    stop_arg("newdata", "has missing values in row ", which(!complete)[1L],
             ": a survival curve needs every variable")
  x <- nd$x[complete, , drop = FALSE]
  rownames(x) <- nd$rows[complete]
  list(newx = x, newz = z[complete],
       newoffset = if (!is.null(nd$offset)) nd$offset[complete],
       complete = complete, rows = nd$rows)
}

# The observations to predict, from newx, newz and newoffset or from a
# formula fit's newdata: `nd` as local_newdata() gives them, and `rows`
# (local_frame_rows()) to pad the results back with pad_complete().
local_rows <- function(fit, newx, newz, newoffset, newdata, curves = FALSE) {
  rows <- local_frame_rows(fit, newx, newz, newoffset, newdata, curves)
  list(nd = local_newdata(fit, rows$newx, rows$newz, rows$newoffset), rows = rows)
}

# Per-row results of the complete rows of new data (local_frame_rows())
# padded with NA at the others.
pad_complete <- function(value, rows) {
  if (is.null(rows$complete) || all(rows$complete)) return(value)
  out <- matrix(NA_real_, length(rows$complete), ncol(value),
                dimnames = list(rows$rows, colnames(value)))
  out[rows$complete, ] <- value
  out
}
