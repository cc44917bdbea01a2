# Offer the native functions to other packages' compiled code as soon as the
# package is loaded, so that a client only needs R_GetCCallable("Velkan", ...).
.onLoad <- function(libname, pkgname) {
  .Call("Velkan_RcppExport_registerCCallable", PACKAGE = "Velkan")
  invisible()
}
