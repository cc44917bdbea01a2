// A double matrix whose storage is a file mapped into memory: the sorted,
// standardised copy of a file-backed x, written once by the design pass and
// read in place by every path.  The matrix is an ALTREP vector whose data
// pointer is the mapping, so the fits read it exactly as they read an R
// matrix (the same doubles in the same order) while the operating system
// pages it in and out: the pages are the file's, never the process's own
// memory.
//
// The mapping is private and writable without reserving memory: the fits
// only read it, and anything that writes through the pointer writes to
// private copies of the pages it touches, never to the file.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "filemap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace velkan {

MapAttempt open_mapping(const std::string& file, double bytes, bool writable, const char* what) {
  MapAttempt out;
  if (!(bytes > 0)) return out;
  char text[64];
  auto count = [&text](double v) {
    std::snprintf(text, sizeof text, "%.0f", v);
    return std::string(text);
  };
  // rows x columns x entry size can pass what a size_t (or the address
  // space) holds: such a count must not wrap round to a small mapping
  if (bytes >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) {
    out.why = std::string(what) + " '" + file + "' would need " + count(bytes) +
              " bytes, more than can be mapped";
    return out;
  }
#ifdef _WIN32
  out.why = "file-backed matrices are read in place on POSIX systems only";
  return out;
#else
  const std::size_t size = static_cast<std::size_t>(bytes);
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) {
    out.why = std::string("cannot open ") + what + " '" + file + "': " + std::strerror(errno);
    return out;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    out.why = std::string("cannot read the size of ") + what + " '" + file + "': " + std::strerror(errno);
    close(fd);
    return out;
  }
  if (static_cast<double>(st.st_size) < bytes) {
    const double held = static_cast<double>(st.st_size);
    close(fd);
    out.why = std::string(what) + " '" + file + "' holds " + count(held) + " bytes, fewer than the " +
              count(bytes) + " it must hold";
    return out;
  }
  void* addr = writable ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0)
                        : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  close(fd);
  if (addr == MAP_FAILED) {
    out.why = std::string("cannot map ") + what + " '" + file + "': " + std::strerror(err);
    return out;
  }
  out.addr = addr;
  return out;
#endif
}

void close_mapping(void* addr, std::size_t bytes) {
#ifndef _WIN32
  if (addr != nullptr && bytes > 0) munmap(addr, bytes);
#endif
}

FileMapping::FileMapping(const std::string& file, double bytes, const char* what) {
  MapAttempt m = open_mapping(file, bytes, false, what);
  if (!m.why.empty()) throw std::runtime_error(m.why);
  addr_ = m.addr;
  bytes_ = m.addr != nullptr ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace velkan

namespace {

R_altrep_class_t mapped_class;

struct Mapping {
  void* addr;
  size_t bytes;
};

// A matrix of no entries still needs a data pointer.
double empty_storage = 0.0;

void release(SEXP ptr) {
  Mapping* m = static_cast<Mapping*>(R_ExternalPtrAddr(ptr));
  if (m == nullptr) return;
  velkan::close_mapping(m->addr, m->bytes);
  delete m;
  R_ClearExternalPtr(ptr);
}

double* mapped_data(SEXP x) {
  Mapping* m = static_cast<Mapping*>(R_ExternalPtrAddr(R_altrep_data1(x)));
  if (m == nullptr) Rf_error("the mapping of a file-backed matrix was released");
  return m->bytes > 0 ? static_cast<double*>(m->addr) : &empty_storage;
}

// data2: list(path, length as a double)
R_xlen_t mapped_length(SEXP x) {
  return static_cast<R_xlen_t>(REAL(VECTOR_ELT(R_altrep_data2(x), 1))[0]);
}

void* mapped_dataptr(SEXP x, Rboolean) { return mapped_data(x); }
const void* mapped_dataptr_or_null(SEXP x) { return mapped_data(x); }
double mapped_elt(SEXP x, R_xlen_t i) { return mapped_data(x)[i]; }

R_xlen_t mapped_region(SEXP x, R_xlen_t i, R_xlen_t n, double* buf) {
  const R_xlen_t len = mapped_length(x);
  const R_xlen_t k = i + n > len ? len - i : n;
  if (k > 0) std::memcpy(buf, mapped_data(x) + i, static_cast<size_t>(k) * sizeof(double));
  return k > 0 ? k : 0;
}

Rboolean mapped_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" file-backed doubles (%s)\n", CHAR(STRING_ELT(VECTOR_ELT(R_altrep_data2(x), 0), 0)));
  return TRUE;
}

}  // namespace

// The doubles of the file `path` as an nrow x ncol
// matrix (column-major) read in place.
extern "C" attribute_visible SEXP Velkan_mapC(SEXP path, SEXP nrow, SEXP ncol) {
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    Rf_error("mapC: 'path' must be one file name");
  const double r = Rf_asReal(nrow), c = Rf_asReal(ncol);
  if (!(r >= 0 && c >= 0 && r <= 2147483647.0 && c <= 2147483647.0))
    Rf_error("mapC: the dimensions must be counts of at most 2^31 - 1");
  const std::string file = R_ExpandFileName(CHAR(STRING_ELT(path, 0)));
  const double len = r * c;
  const double bytes = len * sizeof(double);
  Mapping* m = new Mapping{nullptr, 0};
  SEXP ptr = PROTECT(R_MakeExternalPtr(m, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, release, TRUE);
  if (bytes > 0) {
    // the reason is copied out so that no C++ object lives across the error
    char why[2048] = "";
    {
      const velkan::MapAttempt map = velkan::open_mapping(file, bytes, true, "the file-backed matrix");
      if (map.addr == nullptr) std::snprintf(why, sizeof why, "%s", map.why.c_str());
      m->addr = map.addr;
      m->bytes = map.addr != nullptr ? static_cast<size_t>(bytes) : 0;
    }
    if (why[0] != '\0') Rf_error("%s (a %.0f x %.0f double matrix)", why, r, c);
  }
  SEXP info = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(info, 0, Rf_mkString(file.c_str()));
  SET_VECTOR_ELT(info, 1, Rf_ScalarReal(len));
  SEXP out = PROTECT(R_new_altrep(mapped_class, ptr, info));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(r);
  INTEGER(dim)[1] = static_cast<int>(c);
  Rf_setAttrib(out, R_DimSymbol, dim);
  UNPROTECT(4);
  return out;
}

// The file behind a matrix made by Velkan_mapC, or NULL for any other object.
extern "C" attribute_visible SEXP Velkan_mappedC(SEXP x) {
  if (!ALTREP(x) || !R_altrep_inherits(x, mapped_class)) return R_NilValue;
  return VECTOR_ELT(R_altrep_data2(x), 0);
}

namespace velkan {

void register_mapped(DllInfo* dll) {
  mapped_class = R_make_altreal_class("velkan_mapped", "Velkan", dll);
  R_set_altrep_Length_method(mapped_class, mapped_length);
  R_set_altrep_Inspect_method(mapped_class, mapped_inspect);
  R_set_altvec_Dataptr_method(mapped_class, mapped_dataptr);
  R_set_altvec_Dataptr_or_null_method(mapped_class, mapped_dataptr_or_null);
  R_set_altreal_Elt_method(mapped_class, mapped_elt);
  R_set_altreal_Get_region_method(mapped_class, mapped_region);
}

}  // namespace velkan
