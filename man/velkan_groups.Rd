\name{velkan_groups}
\alias{velkan_groups}
\title{Time groups of survival data}
\description{
Sorts observations by ascending survival time, with events before censored
observations at a tied time, and cuts them into consecutive groups of tied
times: the layout that the native fits of the package read.
}
\usage{
velkan_groups(time, status)
}
\arguments{
  \item{time}{numeric survival or censoring times.}
  \item{status}{event indicator: 1 for an event, 0 for a censored observation.}
}
\value{
A list with \code{order} (the permutation that sorts the data; apply it to
the rows of the design matrix), \code{status} (the sorted event indicator),
\code{nobs}, \code{nevent} and \code{gstart} (per group: the number of
observations, the number of events, which come first in the group, and the
1-based position of the group's first observation), and \code{ngroup}.
}
\examples{
g <- velkan_groups(c(5, 2, 5, 7), c(1, 0, 0, 1))
g$nobs; g$nevent; g$gstart
}
