#!/bin/sh
# Installs what the package needs to build and test, from Debian's packages
# when we can; otherwise says what to install.
need=""
Rscript -e 'for (p in c("Rcpp", "RcppEigen", "Matrix", "testthat", "survival", "callr", "future", "future.apply", "progressr", "parallelly", "knitr", "rmarkdown", "riskRegression", "pec", "generics", "broom", "future.batchtools", "bigmemory")) if (!requireNamespace(p, quietly = TRUE)) quit(status = 1)' >/dev/null 2>&1 || need=yes
# Packages some tests compare with (never dependencies of the package): when
# missing, CRAN's copies go into the private library ./.lib-oracles, which
# tools/run-tests.R adds to the library path. Best effort: without CRAN (or
# when a build fails) the tests that need them are skipped.
oracles() {
  Rscript -e 'lib <- ".lib-oracles"; pkgs <- c("selectiveInference", "grpreg", "ncvreg"); missing <- pkgs[!vapply(pkgs, function(p) nzchar(system.file(package = p, lib.loc = c(lib, .libPaths()))), TRUE)]; if (length(missing)) { dir.create(lib, showWarnings = FALSE); options(timeout = 60); .libPaths(c(lib, .libPaths())); try(utils::install.packages(missing, lib = lib, repos = "https://cloud.r-project.org", quiet = TRUE)) }' >/dev/null 2>&1 || true
}
[ -z "$need" ] && [ -f "$(R CMD config --cppflags 2>/dev/null | sed "s/^-I//")/R.h" ] && { oracles; exit 0; }
pkgs="r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-matrix r-cran-testthat r-cran-survival r-cran-callr r-cran-glmnet r-cran-future r-cran-future.apply r-cran-progressr r-cran-parallelly r-cran-knitr r-cran-rmarkdown r-cran-riskregression r-cran-pec r-cran-generics r-cran-broom r-cran-future.batchtools r-cran-bigmemory pandoc"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing Debian packages: $pkgs"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y --no-install-recommends $pkgs >/dev/null || exit 1
  oracles
else
  echo "Velkan needs R with the packages Rcpp, RcppEigen, Matrix, future, future.apply, testthat, survival, callr, progressr, parallelly, knitr and rmarkdown (glmnet too for the benchmarks and its comparison tests)."
  echo "Install them from R with:"
  echo '  install.packages(c("Rcpp", "RcppEigen", "Matrix", "future", "future.apply", "testthat", "survival", "callr", "progressr", "parallelly", "knitr", "rmarkdown", "glmnet"))'
  exit 1
fi
