# Compiles a small C or C++ file against R (and, for C++, Eigen and the
# installed Velkan library) into a temporary directory and loads it, the way
# another package's native code would be built.  Skips the calling test when
# no compiler is at hand.
native_cache <- new.env()

compile_native <- function(name, code, cpp = FALSE, link_velkan = FALSE) {
  if (!is.null(native_cache[[name]])) return(native_cache[[name]])
  rbin <- file.path(R.home("bin"), "R")
  if (!nzchar(Sys.which("gcc")) && !nzchar(Sys.which("cc")))
    testthat::skip("no C compiler available to build a native client")
  dir <- tempfile(paste0("velkan-", name, "-"))
  dir.create(dir)
  src <- file.path(dir, paste0(name, if (cpp) ".cpp" else ".c"))
  writeLines(code, src)
  env <- c(PKG_CPPFLAGS = "", PKG_CXXFLAGS = "", PKG_LIBS = "")
  if (cpp) {
    eigen <- system.file("include", package = "RcppEigen")
    env["PKG_CPPFLAGS"] <- sprintf("-I%s -DEIGEN_NO_DEBUG", eigen)
    env["PKG_CXXFLAGS"] <- "-std=gnu++17"
  }
  if (link_velkan) {
    so <- system.file("libs", "Velkan.so", package = "Velkan")
    env["PKG_LIBS"] <- sprintf("%s -Wl,-rpath,%s", so, dirname(so))
  }
  old <- Sys.getenv(names(env), unset = NA)
  do.call(Sys.setenv, as.list(env))
  on.exit(for (k in names(old)) if (is.na(old[[k]])) Sys.unsetenv(k) else do.call(Sys.setenv, as.list(old[k])))
  out <- suppressWarnings(system2(rbin, c("CMD", "SHLIB", "-o", shQuote(file.path(dir, paste0(name, .Platform$dynlib.ext))),
                                          shQuote(src)), stdout = TRUE, stderr = TRUE))
  lib <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  if (!file.exists(lib)) stop("building the native test client failed:\n", paste(out, collapse = "\n"))
  dll <- dyn.load(lib)
  native_cache[[name]] <- dll
  dll
}

# Direct calls of the internal likelihood primitives, with the breakdown flag
# passed by reference and handed back, which the entry points never do.
likelihood_shim <- function() {
  compile_native("vkshim", cpp = TRUE, link_velkan = TRUE, code = '
#include <Eigen/Core>
#include <R.h>
#include <Rinternals.h>
namespace velkan {
double pletaCm(Eigen::VectorXd&, Eigen::VectorXd&, Eigen::VectorXi&, Eigen::VectorXi&,
               Eigen::VectorXi&, int&, int&, int&);
void dletaCm(Eigen::VectorXd&, Eigen::VectorXd&, Eigen::VectorXi&, Eigen::VectorXi&,
             Eigen::VectorXi&, int&, Eigen::VectorXd&, Eigen::VectorXd&, int&, int&);
}
static Eigen::VectorXd dvec(SEXP x) { return Eigen::Map<Eigen::VectorXd>(REAL(x), Rf_length(x)); }
static Eigen::VectorXi ivec(SEXP x) { return Eigen::Map<Eigen::VectorXi>(INTEGER(x), Rf_length(x)); }
static SEXP dout(const Eigen::VectorXd& v) {
  SEXP out = Rf_allocVector(REALSXP, v.size());
  for (int k = 0; k < v.size(); ++k) REAL(out)[k] = v[k];
  return out;
}
// list(value, itwo, grad, w): pletaCm and then dletaCm with one shared itwo
// (only dletaCm when only_derivatives); grad and w start as `fill` so that
// unwritten positions show.
extern "C" SEXP vk_shim(SEXP eta, SEXP status, SEXP nobs, SEXP nevent, SEXP gstart,
                        SEXP ngroup, SEXP ifast, SEXP itwo, SEXP fill, SEXP only_derivatives) {
  Eigen::VectorXd e = dvec(eta), s = dvec(status), x = e.array().exp().matrix();
  Eigen::VectorXi no = ivec(nobs), ne = ivec(nevent), gs = ivec(gstart);
  int ng = Rf_asInteger(ngroup), f = Rf_asInteger(ifast), t = Rf_asInteger(itwo);
  double value = Rf_asLogical(only_derivatives) ? NA_REAL : velkan::pletaCm(e, x, no, ne, gs, ng, f, t);
  int t_after_pleta = t;
  Eigen::VectorXd grad = Eigen::VectorXd::Constant(e.size(), Rf_asReal(fill)), w = grad;
  velkan::dletaCm(x, s, no, ne, gs, ng, grad, w, f, t);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(value));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(t_after_pleta));
  SET_VECTOR_ELT(out, 2, dout(grad));
  SET_VECTOR_ELT(out, 3, dout(w));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(t));
  UNPROTECT(1);
  return out;
}')
  function(d, eta, ifast = 0L, itwo = 0L, fill = NA_real_, only_derivatives = FALSE) {
    r <- .Call("vk_shim", as.numeric(eta), as.numeric(d$status), d$nobs, d$nevent, d$gstart,
               as.integer(d$ngroup), as.integer(ifast), as.integer(itwo), as.numeric(fill),
               only_derivatives, PACKAGE = "vkshim")
    list(value = r[[1]], itwo_pleta = r[[2]], grad = r[[3]], w = r[[4]], itwo = r[[5]])
  }
}

# A C client that calls any callable of Velkan by name, with the elements of
# a list as its arguments, the way another package's native code would; the
# callables are registered first.
callable_client <- function() {
  cases <- vapply(1:27, function(n) sprintf("  case %d: return ((SEXP (*)(%s)) f)(%s);", n,
                                            paste(rep("SEXP", n), collapse = ", "),
                                            paste(sprintf("VECTOR_ELT(a, %d)", 0:(n - 1)), collapse = ", ")), "")
  code <- c("#include <R.h>", "#include <Rinternals.h>", "#include <R_ext/Rdynload.h>",
            "SEXP client_call(SEXP name, SEXP a) {",
            "  DL_FUNC f = R_GetCCallable(\"Velkan\", CHAR(STRING_ELT(name, 0)));",
            "  switch (LENGTH(a)) {", cases, "  }", "  return R_NilValue;", "}")
  compile_native("vkcall", paste(code, collapse = "\n"))
  .Call("Velkan_RcppExport_registerCCallable", PACKAGE = "Velkan")
  function(name, args) .Call("client_call", paste0("Velkan_", name), args, PACKAGE = "vkcall")
}
