# Builds bench/kernel.cpp with the compiler and flags R uses for packages
# (plus OpenMP, as the package build has it) and runs it:
#   Rscript bench/kernel.R [N ncol [sweeps [threads]]]
# Default: N = 10000 and N = 2500, 1300 columns, on one and four threads.
rcfg <- function(v) system2(file.path(R.home("bin"), "R"), c("CMD", "config", v), stdout = TRUE)
cxx <- rcfg("CXX17")
flags <- c(rcfg("CXX17STD"), rcfg("CXX17FLAGS"), rcfg("CXX17PICFLAGS"), "-fopenmp")
exe <- file.path(tempdir(), "velkan-kernel")
src <- file.path("bench", "kernel.cpp")
cat(sprintf("%s %s\n", cxx, paste(flags, collapse = " ")))
status <- system2(strsplit(cxx, " ")[[1]][1],
                  c(strsplit(cxx, " ")[[1]][-1], flags, "-o", exe, src))
if (status != 0) stop("could not build ", src)
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args)) list(args) else
  list(c(10000, 1300, 20, 4), c(2500, 1300, 20, 4), c(100000, 200, 10, 4))
for (a in runs) system2(exe, format(as.numeric(a), scientific = FALSE, trim = TRUE))
