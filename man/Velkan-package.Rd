\name{Velkan-package}
\alias{Velkan-package}
\alias{Velkan}
\docType{package}
\title{Penalized Cox regression paths}
\description{
Velkan's native core fits penalized Cox proportional-hazards models: Breslow
log partial likelihoods over tied time groups, whole paths of elastic-net and
network-penalized fits by coordinate descent with warm starts, their
cross-validated forms, held-out scoring of nested models, and kernel-weighted
local fits.  R code reaches each native function through its entry point
\code{Velkan_<name>}, called with \code{.Call(..., PACKAGE = "Velkan")}; time
groups are built with \code{\link{velkan_groups}}.  Every native function is
also offered to other packages' compiled code through
\code{R_GetCCallable("Velkan", "Velkan_<name>")}.
}
