# The worked analysis of the vignette, run as a demo: knits
# vignettes/velkan.Rmd with every plot written as a PNG file under demo/
# (or the folder given as the first argument), converts the result to HTML
# when pandoc is there, and says where everything went.
lib <- Sys.getenv("VELKAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
for (pkg in c("Velkan", "knitr"))
  if (!requireNamespace(pkg, quietly = TRUE))
    stop("the demo needs the package '", pkg, "'; run it with 'make demo'", call. = FALSE)

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "demo"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
out <- normalizePath(out)
rmd <- normalizePath("vignettes/velkan.Rmd", mustWork = TRUE)
# Files of the previous run are listed in the folder's manifest; only those
# are removed, whatever else the folder holds.
manifest <- file.path(out, ".demo-files")
if (file.exists(manifest)) unlink(file.path(out, readLines(manifest)))

# knitr writes every figure of a chunk as <chunk label>-<n>.png.
knitr::opts_chunk$set(fig.path = paste0(out, "/"), dev = "png")
started <- Sys.time()
md <- knitr::knit(rmd, output = file.path(out, "velkan.md"), quiet = TRUE,
                  envir = new.env())
# Figures are referred to by their absolute path; make them relative so that
# the folder can be moved.
text <- readLines(md)
writeLines(gsub(paste0(out, "/"), "", text, fixed = TRUE), md)

html <- NULL
if (requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()) {
  html <- file.path(out, "velkan.html")
  rmarkdown::pandoc_convert(md, to = "html", from = "markdown", output = html,
                            options = "--standalone",
                            wd = out)
}

pngs <- list.files(out, pattern = "\\.png$", full.names = TRUE)
pngs <- pngs[file.mtime(pngs) >= started - 1]
writeLines(basename(c(pngs, md, html)), manifest)
cat(sprintf("The analysis of vignettes/velkan.Rmd ran in %.1f s.\n",
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
cat(sprintf("%d plots in %s:\n", length(pngs), out))
cat(sprintf("  %s\n", basename(pngs)), sep = "")
cat("The text with the code and its output:", md, "\n")
if (!is.null(html)) cat("The same as a web page:", html, "\n")
